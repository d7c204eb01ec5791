"""Every input is checked before anything is created, and every error is a vxapi.Error that
names what is at fault."""

import os

import pytest

import vxapi
from conftest import MESSAGE_AREAS, make_board, remove_board, run_child


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("call, error, words", [
    (lambda b: b.mnnnn_hdr.open(0), vxapi.InvalidValue, "1 to 3"),
    (lambda b: b.mnnnn_hdr.open(-1), vxapi.InvalidValue, "not -1"),
    (lambda b: b.mnnnn_hdr.open(MESSAGE_AREAS + 1), vxapi.InvalidValue, "1 to 3"),
    (lambda b: b.mnnnn_hdr.open(10000), vxapi.InvalidValue, "not 10000"),
    (lambda b: b.events.open("../../../ESCAPED"), vxapi.InvalidValue, "ESCAPED"),
    (lambda b: b.events.open("..\\OUTSIDE.DAT"), vxapi.InvalidValue, "OUTSIDE"),
    (lambda b: b.events.open(".."), vxapi.InvalidValue, "'..'"),
    (lambda b: b.events.open("C:EVENT.DAT"), vxapi.InvalidValue, "C:EVENT"),
    (lambda b: b.users_idx.insert("Big Number", 65537), vxapi.InvalidValue, "65537"),
    (lambda b: b.users_idx.replace("Nobody Here", "Somebody"), vxapi.NotFound, "Nobody Here"),
    (lambda b: b.users.__setitem__(1, None), vxapi.WrongType, "USERSDATA record, not NoneType"),
    (lambda b: b.users.append(vxapi.NODEDATA()), vxapi.WrongType, "not NODEDATA"),
    (lambda b: b.users[0], vxapi.InvalidValue, "not 0"),
    (lambda b: b.users["1"], vxapi.WrongType, "not str"),
    (lambda b: b.whoson.puts(1, "x" * 1100), vxapi.InvalidValue, "room for 1023"),
    (lambda b: b.users.update(1, 5), vxapi.WrongType, "function of the record, not int"),
    (lambda b: b.sysdat1.update(None), vxapi.WrongType, "not NoneType"),
    (lambda b: setattr(b.sysdat1, "data", 3), vxapi.WrongType, "SYSDAT1DATA record, not int"),
    (lambda b: setattr(b.sysdat1, "AllowAliases", 1), vxapi.WrongType, "True or False"),
    (lambda b: b.add_user(None), vxapi.WrongType, "USERSDATA record, not NoneType"),
])
def test_a_refused_input_creates_nothing_and_names_the_value(board, call, error, words):
    node = board.directory.rstrip("\\/")
    mwork = os.path.join(node, "MWORK")
    nwork = os.path.join(node, "NWORK")
    scratch = os.path.dirname(node)
    before = (listing(mwork), listing(nwork), listing(node), listing(scratch))
    with pytest.raises(error) as raised:
        call(board)
    assert isinstance(raised.value, vxapi.Error)
    assert words in str(raised.value)
    assert (listing(mwork), listing(nwork), listing(node), listing(scratch)) == before
    assert not os.path.exists(os.path.join(os.path.dirname(scratch), "ESCAPED"))


def test_chat_text_that_would_overwrite_unread_text_is_refused_whole(board):
    whoson = board.whoson
    whoson.read_chat(2)
    whoson.puts(2, "a" * 1000)
    with pytest.raises(vxapi.InvalidValue, match="room for 23 more"):
        whoson.puts(2, "b" * 24)
    whoson.puts(2, "c" * 23)
    assert whoson.read_chat(2) == "a" * 1000 + "c" * 23


START_ON_A_FIFO = """
os.remove(os.path.join(sys.argv[1], "SYSDAT1.DAT"))
os.mkfifo(os.path.join(sys.argv[1], "SYSDAT1.DAT"))
try:
    vxapi.start_node(sys.argv[1])
except vxapi.FileError as error:
    print(error.filename, error.strerror, sep="|")
    print(vxapi.last_failure()["path"])
try:
    vxapi.start_node("")
except vxapi.NotANode as error:
    print("not a node:", error.strerror)
"""


def test_a_start_names_the_file_that_failed_in_the_librarys_words():
    node = make_board()
    try:
        result = run_child(START_ON_A_FIFO, node)
        lines = result.stdout.splitlines()
        sysdat1 = os.path.join(node, "SYSDAT1.DAT")
        assert lines == [f"{sysdat1}|a FIFO, not a data file", sysdat1,
                         "not a node: no node directory given"], result.stderr
    finally:
        remove_board(node)


START_RELATIVE = """
os.chdir(os.path.dirname(sys.argv[1]))
board = vxapi.start_node(os.path.basename(sys.argv[1]))
os.chdir(sys.argv[2])
board.node.update(lambda record: None)
board.sysdat2.open_read_close()
board.doors_tmp.open()
print(sorted(os.listdir(sys.argv[2])))
"""


def test_a_relative_start_path_stays_where_it_was_after_a_change_of_directory(tmp_path):
    node = make_board()
    try:
        result = run_child(START_RELATIVE, node, tmp_path)
        assert result.stdout.strip() == "[]", result.stderr
    finally:
        remove_board(node)
