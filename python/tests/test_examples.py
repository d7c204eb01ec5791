"""The example scripts of examples/python, run as a sysop would run them."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, make_board, remove_board, run_child

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


def example(name, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def node():
    made = make_board(message_areas=2)
    seeded = run_child("""
board = vxapi.start_node(sys.argv[1])
for name, city, last in [("Ann Early", "Bern", "01-02-9608:00"), ("Bob Late", "Zürich", "12-31-9923:59"),
                         ("Cy Never", "", "")]:
    board.add_user(vxapi.USERSDATA(Name=name, City=city, DateAndTimeOfLastCall=last))
board.whoson[1] = vxapi.WHOSONDATA(Name="Bob Late")
board.whoson[2] = vxapi.WHOSONDATA()
""", made)
    assert seeded.returncode == 0, seeded.stderr
    yield made
    remove_board(made)


def test_a_look_only_board_finds_its_users(node):
    found = run_child("""
board = vxapi.load_node(sys.argv[1])
print(board.find_user("bob late"), board.find_user("Nobody"))
""", node)
    assert found.stdout == "2 None\n", found.stderr


def test_call_counter_counts_on(node):
    assert example("call_counter.py", node, 3).stdout == "CallsToday 3\n"
    assert example("call_counter.py", node).stdout == "CallsToday 4\n"
    assert example("call_counter.py", node, "x").returncode == 2
    refused = example("call_counter.py", os.path.join(node, "missing"))
    assert refused.returncode == 1 and "cannot start the node" in refused.stderr


def test_bulletin_lists_the_last_callers_and_each_node(node):
    out = example("bulletin.py", node).stdout.splitlines()
    callers = [line.split()[0:2] for line in out[2:4]]
    assert callers == [["Bob", "Late"], ["Ann", "Early"]]
    assert "Cy Never" not in "\n".join(out)
    assert out[-2:] == ["  node   1  Bob Late", "  node   2  (waiting for a call)"]


def test_statistics_page_is_written_whole(node, tmp_path):
    target = tmp_path / "stats.html"
    assert example("statistics_page.py", node, target).returncode == 0
    text = target.read_text(encoding="utf-8")
    assert "<title>Unnamed BBS: statistics</title>" in text and "Users: 3." in text
    assert "<td>Area 2</td>" in text and "<td>Bob Late</td>" in text
    assert os.listdir(tmp_path) == ["stats.html"]


def test_a_board_no_node_has_used_yet(tmp_path):
    bare = make_board()
    try:
        bulletin = example("bulletin.py", bare)
        assert bulletin.returncode == 0, bulletin.stderr
        assert "nobody has called yet" in bulletin.stdout
        assert example("statistics_page.py", bare, tmp_path / "s.html").returncode == 0
        assert not os.path.exists(os.path.join(bare, "MWORK", "WHOSON.DAT"))  # nothing created
    finally:
        remove_board(bare)
