"""The data files through the module, on the board the tests share."""

import fcntl
import os
import pathlib
import threading

import pytest

import vxapi
from conftest import MESSAGE_AREAS, hold_in_child, start_child


def test_records_by_number_length_and_iteration(board):
    networks = board.network
    assert len(networks) == 0 and list(networks) == []
    for number, name in enumerate(["FidoNet", "Ring", "Ünet"], 1):
        networks[number] = vxapi.NETWORKDATA(Name=name)
    assert len(networks) == 3
    assert [n.Name for n in networks] == ["FidoNet", "Ring", "Ünet"]
    assert networks[3].Name == "Ünet"
    assert networks.append(vxapi.NETWORKDATA(Name="Appended")) == 4
    assert networks[4].Name == "Appended" and len(networks) == 4


@pytest.mark.parametrize("number, error", [
    (0, ValueError), (-1, ValueError), (2**31, ValueError),
    ("1", TypeError), (1.0, TypeError), (None, TypeError), (True, TypeError),
])
def test_bad_record_numbers_raise_and_write_nothing(board, number, error):
    path = board.mconf.path
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(error):
        board.mconf[number]
    with pytest.raises(error):
        board.mconf[number] = vxapi.MCONFDATA(Name="x")
    with pytest.raises(error):
        with board.mconf.hold(number):
            pass
    assert pathlib.Path(path).read_bytes() == before


def test_a_record_past_the_end_is_no_record(board):
    count = len(board.mconf)
    with pytest.raises(vxapi.NoRecord) as raised:
        board.mconf[count + 1]
    assert isinstance(raised.value, IndexError)
    assert raised.value.filename.endswith("MWORK/MCONF.DAT")
    assert raised.value.offset == count * 1024 and raised.value.length == 1024
    with pytest.raises(vxapi.NoRecord):
        with board.mconf.hold(count + 1):
            pass
    assert len(board.mconf) == count


def test_a_record_of_another_type_is_refused(board):
    with pytest.raises(TypeError):
        board.mconf[1] = vxapi.NETWORKDATA()
    with pytest.raises(TypeError):
        board.mconf[1] = bytes(1024)


def test_hold_writes_a_changed_record_and_nothing_else(board):
    mconf = board.mconf
    with mconf.hold(2) as area:
        area.HighestMessageNumber += 7
    assert mconf[2].HighestMessageNumber == 7
    with pytest.raises(RuntimeError):
        with mconf.hold(2) as area:
            area.HighestMessageNumber = 999
            raise RuntimeError("changed my mind")
    assert mconf[2].HighestMessageNumber == 7
    # update: the same for a function; False from it writes nothing.
    mconf.update(2, lambda area: setattr(area, "HighestMessageNumber", 8))
    mconf.update(2, lambda area: setattr(area, "HighestMessageNumber", 100) or False)
    assert mconf[2].HighestMessageNumber == 8
    # After a hold, another process can lock the bytes: nothing stays held.
    with open(mconf.path, "r+b") as raw:
        fcntl.lockf(raw, fcntl.LOCK_EX | fcntl.LOCK_NB, 1024, 1024)
        fcntl.lockf(raw, fcntl.LOCK_UN, 1024, 1024)


def test_a_closed_file_raises_until_opened_again(board):
    board.network.close()
    assert not board.network.opened
    for use in (lambda: board.network[1], lambda: len(board.network),
                lambda: board.network.hold(1).__enter__()):
        with pytest.raises(vxapi.Closed):
            use()
    board.network.open()
    assert board.network[1].Name == "FidoNet" and len(board.network) == 4
    with pytest.raises(vxapi.Closed):
        vxapi.MNNNN_HDR.open  # noqa: B018  (the class is there; its file is not open yet)
        board.mnnnn_hdr[1]


def test_a_fifo_is_refused_without_blocking_or_writing(board):
    fifo = os.path.join(os.path.dirname(board.doors_tmp.path), "FIFO.DAT")
    os.mkfifo(fifo)
    with pytest.raises(vxapi.FileError) as raised:
        board.events.open("FIFO.DAT")
    assert isinstance(raised.value, OSError)
    assert raised.value.filename.endswith("FIFO.DAT")
    assert not board.events.opened
    assert pathlib.Path(fifo).is_fifo()


def test_busy_after_the_librarys_attempts_names_the_file_and_bytes(board, sleeps):
    path = board.mconf.path
    child = hold_in_child(path, 1024, 1024)
    waits = []
    vxapi.on_wait(lambda *wait: waits.append(wait))
    try:
        del sleeps.calls[:]
        with pytest.raises(vxapi.Busy) as raised:
            board.mconf[2]
        assert isinstance(raised.value, TimeoutError)
        assert (raised.value.filename, raised.value.offset, raised.value.length) == (path, 1024, 1024)
        # 60 attempts, and as many again after the library reopened the file to read once more.
        assert len(sleeps.calls) >= 59 and set(sleeps.calls) == {1000}
        # Told of every refused attempt, each before the sleep that follows it.
        assert len(waits) == len(sleeps.calls)
        assert set(waits) == {(board.mconf.name, 1024, 1024)}
        with pytest.raises(vxapi.Busy):
            with board.mconf.hold(2):
                pass
        assert board.mconf[1] is not None  # the bytes beside it are free
    finally:
        vxapi.on_wait(None)
        child.communicate("\n")
    assert board.mconf[2].HighestMessageNumber == 8


def test_an_exception_of_the_wait_callback_ends_the_wait(board, sleeps):
    child = hold_in_child(board.mconf.path, 0, 1024)

    def impatient(path, offset, length):
        raise KeyError("no waiting")

    vxapi.on_wait(impatient)
    try:
        del sleeps.calls[:]
        with pytest.raises(KeyError):
            board.mconf[1]
        assert sleeps.calls == []
    finally:
        vxapi.on_wait(None)
        child.communicate("\n")


def test_configuration_files_update_and_accessors(board):
    sysdat1 = board.sysdat1

    def count_and_mark(record):
        record.TotalCalls += 1
        record.BitFields[8] = True   # AllowAliases
        record.BitFields[40] = True  # undefined: cleared by the write

    before = sysdat1.open_read_close().TotalCalls
    written = sysdat1.update(count_and_mark)
    assert written.TotalCalls == before + 1
    record = sysdat1[1]
    assert record.TotalCalls == before + 1
    assert record.BitFields[8] and not record.BitFields[40]
    # The attributes read the buffer and write through, each set a held update of its own.
    sysdat1.read()
    assert sysdat1.AllowAliases and sysdat1.TotalCalls == before + 1
    sysdat1.BoardName = "Die Höhle"
    sysdat1.CallsToday += 1
    sysdat1.AllowAliases = False
    assert sysdat1[1].BoardName == "Die Höhle" and not sysdat1[1].BitFields[8]
    assert sysdat1[1].TotalCalls == before + 1
    with pytest.raises(ValueError):
        sysdat1.BoardName = "x" * 41
    assert sysdat1[1].BoardName == "Die Höhle"
    # A change returns None or True to write, False to leave the file; nothing else.
    with pytest.raises(TypeError, match="not int"):
        sysdat1.update(lambda record: setattr(record, "TotalCalls", 0) or 0)
    sysdat1.update(lambda record: setattr(record, "TotalCalls", 0) or False)
    assert sysdat1[1].TotalCalls == before + 1
    with pytest.raises(ZeroDivisionError):
        sysdat1.update(lambda record: 1 / 0)
    assert sysdat1[1].TotalCalls == before + 1
    assert board.sysdat2[1].Node1sMainDirectory.rstrip("\\/") == board.node1_directory.rstrip("\\/")


def test_users_are_added_found_and_counted(board):
    number = board.add_user(vxapi.USERSDATA(Name="Ann Example", Alias="Annie"))
    other = board.add_user(vxapi.USERSDATA(Name="Bob Example"))
    assert other == number + 1 and board.users[number].Name == "Ann Example"
    assert board.find_user("ANN EXAMPLE") == number
    assert board.find_user("annie") == number
    assert board.find_user("Nobody") is None
    assert board.users_idx.search("bob example") is not None
    assert len(board.users_spm) >= MESSAGE_AREAS * other and len(board.users_spf) >= other
    with pytest.raises(ValueError):
        board.add_user(vxapi.USERSDATA(Name="ann example"))
    with pytest.raises(ValueError):
        board.add_user(vxapi.USERSDATA(Name="Cy", Alias="ANNIE"))

    board.update_from_and_to("Ann Example", "Bob Example", 2)
    board.adjust_waiting_messages("Bob Example", 2, 4)
    assert board.users[number].NumberOfMessagesPosted == 1
    assert board.users_spm[MESSAGE_AREAS * (other - 1) + 2].WaitingMessageCounter == 5
    board.adjust_all_waiting_messages(2, -10)
    assert board.users_spm[MESSAGE_AREAS * (other - 1) + 2].WaitingMessageCounter == 0
    with pytest.raises(ValueError):
        board.adjust_waiting_messages("Bob Example", 2, 40000)


def test_chat_ring(board):
    whoson = board.whoson
    assert not whoson.kbhit(2) and whoson.getch(2) is None
    whoson.puts(2, "Grüße")
    whoson.putch(2, "!")
    assert whoson.kbhit(2)
    assert whoson.getch(2) == ord("G")
    assert whoson.read_chat(2) == "rüße!"
    with pytest.raises(vxapi.NoRecord) as raised:
        whoson.puts(len(whoson) + 1, "nobody there")
    assert raised.value.filename == whoson.path
    # A ring another program keeps locked is no empty ring.
    child = hold_in_child(whoson.path, 0, vxapi.WHOSONDATA.size)
    try:
        for take in (whoson.getch, whoson.read_chat):
            with pytest.raises(vxapi.Busy):
                take(1)
    finally:
        child.communicate("\n")
    with pytest.raises(ValueError):
        whoson.puts(0, "x")
    with pytest.raises(ValueError):
        whoson.puts(1, "☺ is not in code page 437")


def test_message_headers_of_an_area(board):
    headers = board.mnnnn_hdr
    headers.open(1)
    to = vxapi.hash_name("Bob Example")
    for record, number in enumerate([10, 20, 30], 1):
        headers[record] = vxapi.MHDRDATA(Number=number, ToHash=to if number == 30 else 0)
    assert headers.name.endswith("M0001.HDR")
    found = headers.search(20)
    assert found[0] == 2 and found[1].Number == 20
    assert headers.search(25) is None
    assert headers.get_next(11)[0] == 2
    assert headers.get_your_next(to, 11)[0] == 3
    assert headers.get_next(31) is None


def test_text_reader_and_file_copy(board, tmp_path):
    text = tmp_path / "BULLETIN.TXT"
    text.write_bytes(b"Caf\x82 open\r\nline two\n" + b"x" * 5000 + b"\r\n\x1aafter the end")
    with vxapi.TextReader(text) as reader:
        assert reader.readline() == "Café open\n"
        assert list(reader) == ["line two\n", "x" * 5000 + "\n"]
        assert reader.readline() == ""
    with pytest.raises(vxapi.Closed):
        reader.readline()
    with pytest.raises(FileNotFoundError):
        vxapi.TextReader(tmp_path / "missing")
    vxapi.copy_file(text, tmp_path / "COPY.TXT")
    assert (tmp_path / "COPY.TXT").read_bytes() == text.read_bytes()
    with pytest.raises(vxapi.FileError) as raised:
        vxapi.copy_file(tmp_path / "missing", tmp_path / "COPY2.TXT")
    assert isinstance(raised.value, FileNotFoundError)


def test_a_second_start_gives_the_same_board_and_refuses_another(board, tmp_path):
    assert vxapi.start_node(pathlib.Path(board.directory)) is board
    assert vxapi.load_node(board.directory) is board
    with pytest.raises(vxapi.Error):
        vxapi.start_node(tmp_path)


def test_threads_are_serialised(board):
    board.mconf[3] = vxapi.MCONFDATA(Name="Threads")

    def count():
        for _ in range(300):
            with board.mconf.hold(3) as area:
                area.HighestMessageNumber += 1

    threads = [threading.Thread(target=count) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert board.mconf[3].HighestMessageNumber == 1200


def test_a_threads_hold_keeps_the_librarys_own_updates_of_other_threads_out(board):
    # The library lets an operation's hold of a record through when the same open already holds it;
    # another thread's counter must wait for a hold from Python instead of being overwritten by it.
    user = board.add_user(vxapi.USERSDATA(Name="Held Counter"))
    record = board.message_areas * (user - 1) + 1
    counter = threading.Thread(target=board.adjust_waiting_messages, args=("Held Counter", 1, 5))
    with board.users_spm.hold(record) as waiting:
        counter.start()
        for _ in range(2000):  # it may run now, never sleeping: it must not get in
            os.sched_yield()
        assert counter.is_alive()
        waiting.WaitingMessageCounter += 1
    counter.join()
    assert board.users_spm[record].WaitingMessageCounter == 6
