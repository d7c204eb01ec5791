"""Boards for the module's tests.

The tests of this process share one board (the `board` fixture), each on records of its own; a
test that needs a start of its own (a refused one, a look-only load) runs a child process
(`run_child`) with the same interpreter, and one of several boards makes more (`make_board`).
"""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import vxapi

VXBOARD = os.environ.get("VXAPI_TEST_VXBOARD", "vxboard")
PEER = os.environ.get("VXAPI_TEST_PEER")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MESSAGE_AREAS = 3
WHOSON_NODES = 2


def make_board(message_areas=0):
    """A new board's node 1, in a short scratch directory (the board's paths hold 80 characters).
    `message_areas` areas are written into MCONF.DAT before any node starts."""
    root = tempfile.mkdtemp(prefix="vxpy", dir="/tmp")
    node = os.path.join(root, "node1")
    subprocess.run([VXBOARD, "init", "--new", node], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(node, "MWORK", "MCONF.DAT"), "wb") as mconf:
        for area in range(1, message_areas + 1):
            mconf.write(bytes(vxapi.MCONFDATA(Name=f"Area {area}")))
    return node


def remove_board(node):
    shutil.rmtree(os.path.dirname(node), ignore_errors=True)


CHILD_PRELUDE = """
import os, sys, time
import vxapi
"""


def run_child(code, *args, **kwargs):
    """Runs `code` in a child process of this interpreter; the module is found as here."""
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + code, *map(str, args)],
                          capture_output=True, text=True, timeout=kwargs.pop("timeout", 300),
                          **kwargs)


def start_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + code, *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)


def hold_in_child(path, offset, length):
    """A child process that keeps bytes of the file locked with a plain POSIX lock until it is
    sent a line."""
    child = start_child("""
import fcntl
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX, int(sys.argv[3]), int(sys.argv[2]))
print("held", flush=True)
sys.stdin.readline()
""", path, offset, length)
    assert child.stdout.readline() == "held\n"
    return child


class Sleeps:
    """The library's sleeps, counted instead of slept."""

    def __init__(self):
        self.calls = []

    def __call__(self, milliseconds):
        self.calls.append(milliseconds)


@pytest.fixture(scope="session")
def sleeps():
    counter = Sleeps()
    vxapi._set_sleep_for_tests(counter)
    yield counter
    vxapi._set_sleep_for_tests(None)


@pytest.fixture(scope="session")
def board(sleeps):
    node = make_board(MESSAGE_AREAS)
    started = vxapi.start_node(node)
    for number in range(1, WHOSON_NODES + 1):
        started.whoson[number] = vxapi.WHOSONDATA(Name=f"Caller {number}")
    yield started
    remove_board(node)
