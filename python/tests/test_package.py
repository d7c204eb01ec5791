"""The package as a Python developer meets it: its stub, signatures, records as dicts and through
pickle, files as sequences, the board as a context manager."""

import ast
import inspect
import os
import pickle

import pytest

import vxapi
from vxapi import _vxapi
from conftest import make_board, remove_board, run_child

STUB = os.path.join(os.path.dirname(vxapi.__file__), "_vxapi.pyi")


def stub_classes():
    with open(STUB) as stub:
        tree = ast.parse(stub.read())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_the_stub_has_every_field_and_the_module_every_method_of_the_stub():
    classes = stub_classes()
    for name in ("SYSDAT1DATA", "USERSDATA", "WHOSONDATA", "MHDRDATA", "EVENTSDATA"):
        fields = [n.target.id for n in classes[name].body if isinstance(n, ast.AnnAssign)]
        assert tuple(fields) == getattr(vxapi, name).fields, name
    for name, node in classes.items():
        if name.startswith("_") or not hasattr(_vxapi, name):
            continue
        methods = [n.name for n in node.body if isinstance(n, ast.FunctionDef)]
        for method in methods:
            assert hasattr(getattr(vxapi, name), method), f"{name}.{method}"
    assert os.path.exists(os.path.join(os.path.dirname(vxapi.__file__), "py.typed"))


def test_the_functions_have_real_signatures():
    assert list(inspect.signature(vxapi.start_node).parameters) == ["directory", "timeout"]
    assert list(inspect.signature(vxapi.on_wait).parameters) == ["callback"]


def test_records_go_through_dict_pickle_and_repr_unchanged():
    user = vxapi.USERSDATA(Name="Zoë", SecurityLevel=-5, BitFields=[0, 9])
    assert vxapi.USERSDATA(**user.to_dict()) == user
    assert pickle.loads(pickle.dumps(user)) == user
    assert eval(repr(user), vars(vxapi)) == user
    area = vxapi.FAREADATA(AdditionalFileAreaPaths=("C:\\A",) + ("",) * 9)
    assert eval(repr(area), vars(vxapi)) == area
    with pytest.raises(vxapi.InvalidValue, match="not 99"):
        vxapi.USERSDATA(BitFields=[99])


def test_files_are_sequences_of_records_from_1(board):
    users = board.users
    first = users.append(vxapi.USERSDATA(Name="Sequence One"))
    second = users.append(vxapi.USERSDATA(Name="Sequence Two"))
    assert [u.Name for u in reversed(users)][:2] == ["Sequence Two", "Sequence One"]
    assert second == first + 1 == len(users)
    assert [u.Name for u in users][-1] == "Sequence Two"
    with pytest.raises(vxapi.InvalidValue, match="from 1"):
        users[-1]


CLOSED_BY_WITH = """
with vxapi.start_node(sys.argv[1]) as board:
    board.sysdat1.update(lambda record: None)
    print(board.users.opened)
print(board.users.opened, board.sysdat1.opened)
try:
    board.users[1]
except vxapi.Closed:
    print("closed")
"""


def test_the_board_as_a_context_manager_closes_its_files():
    node = make_board()
    try:
        result = run_child(CLOSED_BY_WITH, node)
        assert result.stdout.split() == ["True", "False", "False", "closed"], result.stderr
    finally:
        remove_board(node)
