"""Several boards in one process: each call is for its own board's files, whatever the other
boards do meanwhile, in one thread or in several."""

import os
import threading

import pytest

import vxapi
from conftest import make_board, remove_board


@pytest.fixture(scope="module")
def second(board):
    node = make_board(1)
    started = vxapi.start_node(node)
    yield started
    started.close()
    remove_board(node)


def stored(path, number, record_type):
    """The record as the file holds it, read without the library."""
    with open(path, "rb") as f:
        data = os.pread(f.fileno(), record_type.size, (number - 1) * record_type.size)
    return record_type.from_bytes(data)


def test_two_boards_keep_their_own_files_and_users(board, second):
    assert second is not board and second.directory != board.directory
    assert vxapi.start_node(os.path.relpath(second.directory)) is second
    assert (board.message_areas, second.message_areas) == (3, 1)
    mine = board.users.append(vxapi.USERSDATA(Name="First Board"))
    number = second.add_user(vxapi.USERSDATA(Name="First Board", SecurityLevel=5))
    assert number == len(second.users) and second.find_user("first board") == number
    with board.users.hold(mine) as held, second.users.hold(number) as other:
        held.NumberOfCalls = 11
        other.NumberOfCalls = 22
        second.sysdat1.update(lambda config: setattr(config, "BoardName", "Second"))
    assert stored(board.users.path, mine, vxapi.USERSDATA).NumberOfCalls == 11
    assert stored(second.users.path, number, vxapi.USERSDATA).NumberOfCalls == 22
    assert stored(second.sysdat1.path, 1, vxapi.SYSDAT1DATA).BoardName == "Second"
    assert board.sysdat1.open_read_close().BoardName != "Second"
    assert second.sysdat1.BoardName == "Second"


def test_threads_on_two_boards_lose_nothing(board, second):
    records = {b: b.users.append(vxapi.USERSDATA(Name="Board Counter")) for b in (board, second)}
    rounds = 200
    errors = []

    def count(b):
        try:
            for _ in range(rounds):
                with b.users.hold(records[b]) as r:
                    r.NumberOfCalls += 1
                b.mconf.update(1, lambda area: setattr(area, "HighestMessageNumber",
                                                       area.HighestMessageNumber + 1))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    before = {b: b.mconf[1].HighestMessageNumber for b in (board, second)}
    threads = [threading.Thread(target=count, args=(b,)) for b in (board, second, board, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for b in (board, second):
        assert stored(b.users.path, records[b], vxapi.USERSDATA).NumberOfCalls == 2 * rounds
        assert b.mconf[1].HighestMessageNumber == before[b] + 2 * rounds


def test_another_boards_hold_keeps_no_thread_waiting(board, second):
    held = threading.Event()
    leave = threading.Event()

    def holder():
        with board.users.hold(1):
            held.set()
            leave.wait(30)

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        assert held.wait(30)
        assert second.users.read_record(1, timeout=0) is not None
        with pytest.raises(vxapi.Busy):
            board.users.read_record(1, timeout=0)
    finally:
        leave.set()
        thread.join()


def test_a_change_function_using_another_board_is_refused(board, second):
    before = second.sysdat1.open_read_close().CallsToday

    def change(config):
        config.CallsToday += 1
        board.users[1]

    with pytest.raises(vxapi.Error, match="another board"):
        second.sysdat1.update(change)
    assert second.sysdat1.open_read_close().CallsToday == before
    assert board.users[1] is not None


def test_a_closed_board_closes_only_its_own_files(board):
    node = make_board()
    try:
        with vxapi.start_node(node) as third:
            third.users.append(vxapi.USERSDATA(Name="Third"))
            assert third.users.opened
        assert not third.users.opened and board.users.opened
        with pytest.raises(vxapi.Closed):
            third.users[1]
        assert board.users[1] is not None
        third.users.open()
        assert third.users[1].Name == "Third"
        third.close()
    finally:
        remove_board(node)
