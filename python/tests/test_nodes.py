"""Several processes on one board: counting through holds, records shared with C++ programs,
an interrupted wait, and starts of a process's own."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys

import pytest

import vxapi
from conftest import CHILD_PRELUDE, PEER, make_board, remove_board, run_child, start_child

COUNTER = """
# The library's waits do not sleep here: each sleep gives the processor away instead.
vxapi._set_sleep_for_tests(lambda milliseconds: os.sched_yield())
board = vxapi.start_node(sys.argv[1])
board.sysdat1.open()
print("ready", flush=True)
sys.stdin.readline()  # all of them at once
counted = busy = 0
while counted < int(sys.argv[2]):
    try:
        with board.sysdat1.hold(1) as record:
            record.CallsToday += 1
        counted += 1
    except vxapi.Busy:
        busy += 1  # held elsewhere through every attempt: nothing written, try again
print(counted, busy)
"""


def test_eight_processes_count_every_call_through_holds():
    node = make_board()
    try:
        counters = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + COUNTER, node, "3000"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for _ in range(8)]
        for counter in counters:
            assert counter.stdout.readline() == "ready\n"
        for counter in counters:
            counter.stdin.write("\n")
            counter.stdin.flush()
        for counter in counters:
            out, _ = counter.communicate(timeout=600)
            assert counter.returncode == 0 and out.split()[0] == "3000"
        result = run_child("print(vxapi.load_node(sys.argv[1]).sysdat1[1].CallsToday)", node)
        assert result.stdout.strip() == "24000", result.stderr
    finally:
        remove_board(node)


@pytest.mark.skipif(not PEER, reason="the C++ peer program is not built")
def test_records_written_in_python_and_in_cxx_are_the_same_bytes(board):
    # The user the C++ peer writes, built here field by field.
    user = vxapi.USERSDATA(Name="Zoë Ñandú", Alias="ÇÉ", City="Zürich",
                           DateAndTimeOfLastCall="12-24-9623:59", SecurityLevel=-32768,
                           NumberOfCalls=32767, NumberOfMessagesPosted=-2**31,
                           NumberOfBytesDownloadedToday=2**31 - 1)
    user.BitFields[9] = True
    user.NetworkFlags[15] = True
    from_cxx = len(board.users) + 1
    subprocess.run([PEER, "write", board.directory, str(from_cxx)], check=True)
    assert board.users[from_cxx] == user
    assert bytes(board.users[from_cxx]) == bytes(user)
    board.users[from_cxx + 1] = user
    assert subprocess.run([PEER, "same", board.directory, str(from_cxx),
                           str(from_cxx + 1)]).returncode == 0


WAITER = """
import signal
board = vxapi.start_node(sys.argv[1])
sleeps = []
def sleep(milliseconds):
    # Stands for the library's sleep of 1000 ms: says so, and lasts until the test's Ctrl-C
    # arrives, which ends the read with KeyboardInterrupt as it would end a real sleep.
    sleeps.append(milliseconds)
    print("sleeping", flush=True)
    sys.stdin.readline()
vxapi._set_sleep_for_tests(sleep)
vxapi.on_wait(lambda path, offset, length: print("waiting", flush=True))
print("started", flush=True)
sys.stdin.readline()                     # the record is locked elsewhere now
try:
    with board.sysdat1.hold(1):
        print("held it", flush=True)
except KeyboardInterrupt:
    print("interrupted after", len(sleeps), flush=True)
vxapi._set_sleep_for_tests(None)
sys.stdin.readline()                     # the test looks at the locks meanwhile
with board.sysdat1.hold(1) as record:   # and the record can be had again
    record.CallsToday += 1
print("counted", board.sysdat1[1].CallsToday, flush=True)
"""


def test_ctrl_c_ends_a_wait_at_once_and_leaves_nothing_held():
    node = make_board()
    path = os.path.join(node, "SYSDAT1.DAT")
    waiter = start_child(WAITER, node)
    assert waiter.stdout.readline() == "started\n"
    locker = start_child("""
import fcntl
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX, 4096, 0)
print("held", flush=True)
sys.stdin.readline()
fcntl.lockf(f, fcntl.LOCK_UN, 4096, 0)
print("released", flush=True)
sys.stdin.readline()
""", path)
    try:
        assert locker.stdout.readline() == "held\n"
        waiter.stdin.write("\n")
        waiter.stdin.flush()
        assert waiter.stdout.readline() == "waiting\n"
        assert waiter.stdout.readline() == "sleeping\n"
        waiter.send_signal(signal.SIGINT)
        # Ended at once: no attempt after the signal slept again.
        assert waiter.stdout.readline() == "interrupted after 1\n"

        locker.stdin.write("\n")
        locker.stdin.flush()
        assert locker.stdout.readline() == "released\n"
        # The interrupted process, still running, holds no byte of the record.
        with open(path, "r+b") as raw:
            fcntl.lockf(raw, fcntl.LOCK_EX | fcntl.LOCK_NB, 4096, 0)
            fcntl.lockf(raw, fcntl.LOCK_UN, 4096, 0)
        out, _ = waiter.communicate("\n", timeout=60)
        assert out == "counted 1\n"
    finally:
        for child in (locker, waiter):
            if child and child.poll() is None:
                child.kill()
                child.wait()
        remove_board(node)


def test_starts_refused_and_look_only():
    node = make_board()
    try:
        result = run_child("""
import errno, pathlib, threading
node = pathlib.Path(sys.argv[1])
for bad, number in [(node / "missing", errno.ENOENT), ("x" * 81, errno.ENAMETOOLONG)]:
    try:
        vxapi.start_node(bad)
    except vxapi.NotANode as refused:
        assert isinstance(refused, vxapi.Error) and refused.errno == number, refused
    else:
        raise AssertionError("started on " + str(bad))
for bad, error in [(None, TypeError), ("", vxapi.NotANode)]:
    try:
        vxapi.start_node(bad)
    except error:
        pass
    else:
        raise AssertionError("started on " + repr(bad))

# Looking only creates nothing and writes nothing.
(node / "MWORK" / "FAREA.DAT").unlink(missing_ok=True)
board = vxapi.load_node(node)
assert board.look_only and board.sysdat1[1].BoardName
# Its own close, as in C++: the file is opened again on its next use.
assert board.sysdat1.open_read_close() == board.sysdat1[1]
try:
    board.farea[1]
except FileNotFoundError as missing:
    assert isinstance(missing, vxapi.FileError)
else:
    raise AssertionError("opened a missing file")
assert not (node / "MWORK" / "FAREA.DAT").exists()
before = (node / "SYSDAT1.DAT").read_bytes()
for write in (lambda: board.sysdat1.__setitem__(1, board.sysdat1[1]),
              lambda: board.sysdat1.update(lambda record: None),
              lambda: board.add_user(vxapi.USERSDATA(Name="Nobody"))):
    try:
        write()
    except vxapi.Error:
        pass
    else:
        raise AssertionError("a look-only board wrote")
assert (node / "SYSDAT1.DAT").read_bytes() == before
try:
    board.sysdat1[1] = board.sysdat1[1]
except vxapi.FileError as refused:
    # The host path, as every failure names it, not the library's DOS form of it.
    assert refused.errno == errno.EBADF and refused.filename == str(node / "SYSDAT1.DAT"), refused
else:
    raise AssertionError("a look-only board wrote")
# A hold whose change is refused ends with the refusal, even while its object lives on.
hold = board.sysdat1.hold(1)
try:
    with hold as record:
        record.CallsToday += 1
except vxapi.FileError:
    pass
else:
    raise AssertionError("a look-only board wrote")
other = threading.Thread(target=board.sysdat1.update, args=(1, lambda record: None))
other.start()
other.join()  # another thread of the process gets the record
del hold

# Starting for real after looking: the same board, now writable, its files those it chose.
(node / "NWORK" / "OTHER.DAT").write_bytes(bytes(vxapi.EVENTSDATA(File="OTHER")))
board.events.open("OTHER.DAT")
started = vxapi.start_node(node)
assert started is board and not board.look_only
assert board.events[1].File == "OTHER" and board.events.name.endswith("OTHER.DAT")
board.sysdat1.update(lambda record: setattr(record, "CallsToday", 5))
print(board.sysdat1[1].CallsToday)
""", node)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "5\n"
    finally:
        remove_board(node)


def test_a_board_without_its_mwork_directory_is_no_node_and_gets_none():
    node = make_board()
    try:
        shutil.rmtree(os.path.join(node, "MWORK"))
        result = run_child("""
import errno
try:
    vxapi.start_node(sys.argv[1])
except vxapi.NotANode as refused:
    assert refused.errno == errno.ENOENT
    print(refused.filename)
""", node)
        assert result.returncode == 0, result.stderr
        assert "MWORK" in result.stdout
        assert not os.path.exists(os.path.join(node, "MWORK"))
    finally:
        remove_board(node)
