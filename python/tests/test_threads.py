"""Threads of one process keep out of each other's records as processes do."""

import threading

import pytest

import vxapi


@pytest.fixture
def record(board):
    """A user record of the test's own, its number."""
    return board.users.append(vxapi.USERSDATA(Name="Thread Counter"))


class Waits:
    """on_wait, counting the attempts and telling a holder that someone waits."""

    def __init__(self):
        self.calls = []
        self.waiting = threading.Event()

    def __call__(self, path, offset, length):
        self.calls.append((path, offset, length))
        self.waiting.set()


@pytest.fixture
def waits():
    told = Waits()
    vxapi.on_wait(told)
    yield told
    vxapi.on_wait(None)



def test_a_plain_change_in_another_thread_waits_for_the_hold(board, record, waits):
    users = board.users
    for trial in range(200):
        waits.waiting.clear()
        before = users[record].NumberOfCalls
        errors = []

        def plain():
            try:
                r = users[record]
                r.NumberOfCalls += 1
                users[record] = r
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        with users.hold(record) as held:
            thread = threading.Thread(target=plain)
            thread.start()
            assert waits.waiting.wait(30), "the other thread never waited for the hold"
            held.NumberOfCalls += 1
        thread.join()
        assert not errors
        assert users[record].NumberOfCalls == before + 2, f"trial {trial}: a change was lost"
    path, offset, length = waits.calls[0]
    assert path.endswith("USERS.DAT")
    assert (offset, length) == ((record - 1) * vxapi.USERSDATA.size, vxapi.USERSDATA.size)


def test_holds_and_updates_of_many_threads_lose_nothing(board, record):
    users = board.users
    before = users[record].NumberOfCalls
    rounds = 200
    errors = []

    def by_hold():
        for _ in range(rounds):
            with users.hold(record) as r:
                r.NumberOfCalls += 1

    def by_update():
        for _ in range(rounds):
            users.update(record, lambda r: setattr(r, "NumberOfCalls", r.NumberOfCalls + 1))

    def run(target):
        try:
            target()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(t,)) for t in (by_hold, by_update) * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert users[record].NumberOfCalls == (before + 4 * rounds) % 32768


def test_a_nested_hold_of_one_record_is_refused_and_the_outer_change_kept(board, record):
    users = board.users
    before = users[record].NumberOfCalls
    with users.hold(record) as outer:
        outer.NumberOfCalls += 1
        with pytest.raises(vxapi.Error, match="held by this thread"):
            with users.hold(record):
                pass
        with pytest.raises(vxapi.Error, match="held by this thread"):
            users.update(record, lambda r: None)
    assert users[record].NumberOfCalls == before + 1
    # Another record of the file is no nesting.
    other = users.append(vxapi.USERSDATA(Name="Thread Other"))
    with users.hold(record), users.hold(other) as second:
        second.NumberOfCalls = 7
    assert users[other].NumberOfCalls == 7


def test_configuration_updates_and_reads_of_other_threads_wait_for_a_hold(board):
    sysdat1 = board.sysdat1
    before = sysdat1.open_read_close().CallsToday
    rounds = 100
    errors = []

    def by_hold():
        for _ in range(rounds):
            with sysdat1.hold(1) as r:
                r.CallsToday += 1

    def by_update():
        for _ in range(rounds):
            sysdat1.update(lambda r: setattr(r, "CallsToday", r.CallsToday + 1))

    def by_reading():
        for _ in range(rounds):
            sysdat1.open_read_close()

    def run(target):
        try:
            target()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(t,)) for t in (by_hold, by_update, by_reading)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert sysdat1.open_read_close().CallsToday == (before + 2 * rounds) % 32768
    with sysdat1.hold(1):
        with pytest.raises(vxapi.Error, match="held by this thread"):
            sysdat1.update(lambda r: None)
