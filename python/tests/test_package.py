"""The package as a Python developer meets it: its stub, signatures, records as dicts and through
pickle, files as sequences, the board as a context manager."""

import ast
import inspect
import os
import pickle
import pydoc
import re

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


def module_classes():
    """The classes of the package: records, files, holds, the board, the reader, the errors."""
    seen = {}
    for module in (vxapi, _vxapi):
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__.startswith("vxapi"):
                seen[value.__qualname__] = value
    return seen.values()


def test_every_function_and_method_has_a_signature_and_a_docstring():
    functions = [value for name, value in vars(vxapi).items()
                 if inspect.isroutine(value) and not name.startswith("__")]
    methods = [(cls, name, value) for cls in module_classes() for name, value in vars(cls).items()
               if inspect.isroutine(value) and name not in ("__new__", "__init_subclass__")]
    assert len(functions) > 8 and len(methods) > 200
    for function in functions:
        assert function.__doc__, function.__name__
        inspect.signature(function)
    for cls, name, method in methods:
        assert method.__doc__, f"{cls.__name__}.{name}"
        inspect.signature(getattr(cls, name))
    assert list(inspect.signature(vxapi.start_node).parameters) == ["directory", "timeout"]
    assert list(inspect.signature(vxapi._vxapi.start_node).parameters) == ["directory", "timeout"]
    assert list(inspect.signature(vxapi.USERS_DAT.hold).parameters) == ["self", "n", "timeout"]
    assert list(inspect.signature(vxapi.SYSDAT1_DAT.update).parameters)[:2] == ["self", "change"]
    assert list(inspect.signature(vxapi.TextReader).parameters) == ["path"]


def test_every_field_and_property_has_a_docstring_and_help_names_no_cpp_type():
    for cls in module_classes():
        for name, value in vars(cls).items():
            if inspect.isgetsetdescriptor(value) or isinstance(value, property):
                if name not in ("__dict__", "__weakref__"):
                    assert value.__doc__, f"{cls.__name__}.{name}"
    for record in (vxapi.SYSDAT1DATA, vxapi.USERSDATA, vxapi.WHOSONDATA, vxapi.FAREADATA):
        for field in record.fields:
            assert getattr(record, field).__doc__, f"{record.__name__}.{field}"
    assert "of code page 437" in vxapi.USERSDATA.Name.__doc__
    text = pydoc.render_doc(vxapi, renderer=pydoc.plaintext)
    text += "".join(pydoc.render_doc(cls, renderer=pydoc.plaintext) for cls in module_classes())
    assert not re.findall(r"\b(arg\d|handle)\b", text)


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
    assert list(inspect.signature(users.update).parameters) == ["n", "change", "timeout"]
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
