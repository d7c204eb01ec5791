"""vxapi.check and vxapi.repair: the library's examination and repair, as vxboard's."""

import os
import random
import subprocess

import pytest

import vxapi
from conftest import VXBOARD, make_board, remove_board


@pytest.fixture
def damaged():
    """A board of 40 users whose USERS.DAT ends in a partial record, whose USERS.IDX holds only
    garbage in its first 300 slots, and whose headers are out of order."""
    node = make_board(message_areas=1)
    mwork = os.path.join(node, "MWORK")
    names = [f"Caller {n:02}" for n in range(1, 41)]
    with open(os.path.join(mwork, "USERS.DAT"), "wb") as users:
        for name in names:
            users.write(bytes(vxapi.USERSDATA(Name=name)))
        users.write(b"\x01" * 100)
    with open(os.path.join(mwork, "USERS.SPM"), "wb") as spm:
        spm.write(bytes(len(bytes(vxapi.USERSSUPMESSAGES())) * 40))
    garbage = random.Random(29)
    with open(os.path.join(mwork, "USERS.IDX"), "wb") as index:
        index.write(bytes(garbage.randrange(256) for _ in range(65 * 300)))
    with open(os.path.join(mwork, "M0001.HDR"), "wb") as headers:
        for number in (7, 5, 9):
            headers.write(bytes(vxapi.MHDRDATA(Number=number)))
    yield node
    remove_board(node)


def vxboard_problems(node):
    """The problem lines of vxboard check --verbose, each as one line without its lead, and the
    board's directory of its heading."""
    run = subprocess.run([VXBOARD, "check", "--verbose", node], capture_output=True, text=True)
    assert run.returncode == 1, run.stdout
    text = run.stdout.replace("\n  ", " ")
    lines = text.splitlines()
    assert lines[0].startswith("board: ")
    problems = [line[len("problem: "):] for line in lines if line.startswith("problem: ")]
    return lines[0][len("board: "):], problems


def shown(finding, board):
    name = os.path.relpath(finding.file, board) if finding.file else ""
    return (name + ": " if name and name != "." else "") + finding.line


def test_python_finds_what_vxboard_check_finds(damaged):
    board, expected = vxboard_problems(damaged)
    exam = vxapi.check(damaged)
    assert exam.loaded and not exam.busy and exam.board == board
    found = [shown(f, exam.board) for f in exam if f.problem]
    assert found == expected and len(found) > 40
    assert exam.problems == len(expected)
    kinds = {f.kind for f in exam.findings if f.problem}
    assert {"file", "index-entry", "unindexed-user", "headers"} <= kinds
    cut = next(f for f in exam.findings if f.mend == "cut-partial")
    assert cut.file == os.path.join(damaged, "MWORK", "USERS.DAT") and cut.record == 41
    assert "not a whole number of 1024-byte records" in cut.text
    assert cut.advice.startswith("run vxboard repair")


def test_a_dry_run_plans_and_a_repair_mends(damaged, tmp_path):
    before = open(os.path.join(damaged, "MWORK", "USERS.IDX"), "rb").read()
    plan = vxapi.repair(damaged)
    assert plan.result == "planned" and plan.events == []
    planned = {os.path.basename(step.file): [m.mend for m in step.mends] for step in plan.steps}
    assert planned["USERS.DAT"] == ["cut-partial"]
    assert planned["USERS.IDX"] == ["rebuild-index"]
    assert planned["M0001.HDR"] == ["sort-headers"]
    assert open(os.path.join(damaged, "MWORK", "USERS.IDX"), "rb").read() == before

    report = vxapi.repair(damaged, dry_run=False, backup=str(tmp_path / "saved"))
    assert report.result == "done", report.events
    assert any(line.startswith("mended ") for line in report.events)
    saved = tmp_path / "saved" / os.path.basename(damaged) / "MWORK" / "USERS.IDX"
    assert saved.read_bytes() == before
    assert [f for f in vxapi.check(damaged) if f.problem] == []
    assert vxapi.repair(damaged).steps == []
