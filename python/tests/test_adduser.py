"""A user is added whole and once: by processes adding one name at the same moment, and by an add
that a Ctrl-C or another program's lock stops half way."""

import fcntl
import os
import signal
import subprocess
import sys

import pytest

import vxapi
from conftest import CHILD_PRELUDE, VXBOARD, make_board, remove_board

USER_FILES = ["USERS.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"]

ADDER = """
vxapi._set_sleep_for_tests(lambda milliseconds: os.sched_yield())
board = vxapi.start_node(sys.argv[1])
print("ready", flush=True)
for line in sys.stdin:  # each line a name, given to every adder at once
    while True:
        try:
            print("added", board.add_user(vxapi.USERSDATA(Name=line.strip())), flush=True)
        except vxapi.NameTaken as taken:
            print("taken", taken.record, flush=True)
        except vxapi.Busy:
            continue  # another add held the marker through every (unslept) attempt: add again
        break
"""


def new_board(message_areas):
    """A board whose areas have their (empty) header files, as vxboard check wants them."""
    node = make_board(message_areas)
    for area in range(1, message_areas + 1):
        open(os.path.join(node, "MWORK", f"M{area:04d}.HDR"), "ab").close()
    return node


def board_check(node):
    return subprocess.run([VXBOARD, "check", node], capture_output=True, text=True)


def test_processes_adding_one_name_at_once_add_it_once():
    node = new_board(2)
    adders = [subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + ADDER, node],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
              for _ in range(3)]
    try:
        for adder in adders:
            assert adder.stdout.readline() == "ready\n"
        for trial in range(200):
            # The barrier: every adder blocks in its read until the name reaches all of them.
            for adder in adders:
                adder.stdin.write(f"User Number {trial}\n")
            for adder in adders:
                adder.stdin.flush()
            answers = sorted(adder.stdout.readline().split() for adder in adders)
            added = [a for a in answers if a[0] == "added"]
            assert len(added) == 1, f"trial {trial}: {answers}"
            assert all(a == ["taken", added[0][1]] for a in answers if a[0] == "taken")
        for adder in adders:
            adder.stdin.close()
            assert adder.wait(60) == 0
        check = board_check(node)
        assert check.returncode == 0, check.stdout + check.stderr
        with open(os.path.join(node, "MWORK", "USERS.DAT"), "rb") as users:
            assert len(users.read()) == 200 * vxapi.USERSDATA.size
    finally:
        for adder in adders:
            adder.kill()
            adder.wait()
        remove_board(node)


STOPPED_ADDER = """
mode = sys.argv[2]
if mode == "busy":
    vxapi._set_sleep_for_tests(lambda milliseconds: None)
board = vxapi.start_node(sys.argv[1])
vxapi.on_wait(lambda path, offset, length: print("waiting", path, flush=True))
try:
    board.add_user(vxapi.USERSDATA(Name="Stopped Halfway", Alias="Halfway"))
    print("added", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except vxapi.Busy as busy:
    print("busy", busy.filename, flush=True)
"""


SETUP = """
board = vxapi.start_node(sys.argv[1])
for name in ("First User", "Second User"):
    board.add_user(vxapi.USERSDATA(Name=name))
"""


def snapshot(node):
    files = {}
    for name in USER_FILES:
        with open(os.path.join(node, "MWORK", name), "rb") as f:
            files[name] = f.read()
    return files


@pytest.mark.parametrize("mode, locked", [("interrupt", "USERS.SPF"), ("busy", "USERS.SPM"),
                                          ("interrupt", "ALIAS.IDX")])
def test_an_add_stopped_half_way_leaves_the_board_as_before(mode, locked):
    node = new_board(3)
    try:
        setup = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + SETUP, node],
                               capture_output=True, text=True)
        assert setup.returncode == 0, setup.stderr
        before = snapshot(node)
        sizes = {"USERS.SPF": vxapi.USERSSUPFILES.size, "USERS.SPM": 3 * vxapi.USERSSUPMESSAGES.size}
        with open(os.path.join(node, "MWORK", locked), "r+b") as held:
            if locked == "ALIAS.IDX":
                # The first slots of the alias's walk: its entry cannot go in.
                start, length = vxapi.hash_name("Halfway") * vxapi.USERSINDEX.size, 8 * vxapi.USERSINDEX.size
            else:
                start, length = 2 * sizes[locked], sizes[locked]
            fcntl.lockf(held, fcntl.LOCK_EX, length, start, os.SEEK_SET)
            adder = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + STOPPED_ADDER, node,
                                      mode], stdout=subprocess.PIPE, text=True)
            line = adder.stdout.readline()
            assert line.startswith("waiting") and line.rstrip().endswith(locked), line
            if mode == "interrupt":
                adder.send_signal(signal.SIGINT)
            out, _ = adder.communicate(timeout=120)
            assert adder.returncode == 0
            last = out.splitlines()[-1] if out.strip() else line
            assert last.startswith("interrupted" if mode == "interrupt" else "busy"), out
        assert snapshot(node) == before
        check = board_check(node)
        assert check.returncode == 0, check.stdout + check.stderr
        # Once the lock is gone the add is made whole, and once.
        again = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + STOPPED_ADDER, node, "-"],
                               capture_output=True, text=True)
        assert again.stdout.splitlines()[-1] == "added", again.stdout + again.stderr
        with open(os.path.join(node, "MWORK", "USERS.DAT"), "rb") as users:
            assert len(users.read()) == 3 * vxapi.USERSDATA.size
        assert board_check(node).returncode == 0
    finally:
        remove_board(node)


def test_a_taken_name_or_alias_names_the_user_who_has_it(board):
    number = board.add_user(vxapi.USERSDATA(Name="Taken Example", Alias="Taken Alias"))
    for name, alias in [("TAKEN EXAMPLE", ""), ("Someone New", "taken example"),
                        ("taken alias", ""), ("Another New", "TAKEN ALIAS")]:
        with pytest.raises(vxapi.NameTaken) as taken:
            board.add_user(vxapi.USERSDATA(Name=name, Alias=alias))
        assert isinstance(taken.value, ValueError) and isinstance(taken.value, vxapi.Error)
        assert taken.value.record == number
        assert taken.value.name.lower() in (name.lower(), alias.lower())
        assert f"user {number} (Taken Example)" in str(taken.value)
    with pytest.raises(vxapi.InvalidValue):
        board.add_user(vxapi.USERSDATA())
