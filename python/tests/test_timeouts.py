"""Timeouts of a call's waits, per call and for the module, and on_wait at every attempt."""

import threading

import pytest

import vxapi
from conftest import hold_in_child


@pytest.fixture
def locked(board):
    """Record 2 of MCONF.DAT locked by another process for the test."""
    child = hold_in_child(board.mconf.path, 1024, 1024)
    yield board.mconf
    child.communicate("\n")


@pytest.fixture
def waits():
    told = []
    vxapi.on_wait(lambda *wait: told.append(wait))
    yield told
    vxapi.on_wait(None)


@pytest.fixture
def module_timeout():
    yield vxapi.set_timeout
    vxapi.set_timeout(None)


def test_a_calls_timeout_cuts_the_librarys_wait_short(locked, sleeps, waits):
    del sleeps.calls[:]
    with pytest.raises(vxapi.Busy, match="timeout of 2.5 s") as raised:
        locked.read_record(2, timeout=2.5)
    assert (raised.value.offset, raised.value.length) == (1024, 1024)
    # The sleeps of all its waits add up to the timeout; each refused attempt is told.
    assert sleeps.calls == [1000, 1000, 500]
    assert len(waits) == 4 and set(waits) == {(locked.name, 1024, 1024)}
    assert vxapi.last_failure()["kind"] == "busy"


@pytest.mark.parametrize("call", [
    lambda f, t: f.read_record(2, timeout=t),
    lambda f, t: f.write_record(2, vxapi.MCONFDATA(), timeout=t),
    lambda f, t: f.hold(2, timeout=t).__enter__(),
    lambda f, t: f.update(2, lambda r: None, timeout=t),
])
def test_every_waiting_call_takes_a_timeout(locked, sleeps, call):
    del sleeps.calls[:]
    with pytest.raises(vxapi.Busy):
        call(locked, 1.25)
    assert sleeps.calls == [1000, 250]
    del sleeps.calls[:]
    with pytest.raises(vxapi.Busy, match="timeout of 0 s"):
        call(locked, 0)
    assert sleeps.calls == []


def test_the_modules_timeout_holds_for_calls_without_their_own(locked, sleeps, module_timeout):
    assert vxapi.get_timeout() is None
    module_timeout(1.5)
    assert vxapi.get_timeout() == 1.5
    del sleeps.calls[:]
    with pytest.raises(vxapi.Busy):
        locked[2]
    assert sleeps.calls == [1000, 500]
    del sleeps.calls[:]
    with pytest.raises(vxapi.Busy):
        locked.read_record(2, timeout=1)
    assert sleeps.calls == [1000]
    module_timeout(None)
    assert vxapi.get_timeout() is None
    assert locked[1] is not None  # the bytes beside the lock are free


@pytest.mark.parametrize("value, error", [
    (-1, vxapi.InvalidValue), (60.5, vxapi.InvalidValue), (float("nan"), vxapi.InvalidValue),
    ("1", vxapi.WrongType), (True, vxapi.WrongType),
])
def test_a_timeout_is_0_to_60_seconds(board, module_timeout, value, error):
    with pytest.raises(error):
        module_timeout(value)
    with pytest.raises(error):
        board.users.hold(1, timeout=value)
    assert vxapi.get_timeout() is None


def test_a_wait_for_another_threads_hold_keeps_the_timeout(board, sleeps, waits):
    users = board.users
    record = users.append(vxapi.USERSDATA(Name="Timeout Holder"))
    held = threading.Event()
    leave = threading.Event()

    def holder():
        with users.hold(record):
            held.set()
            leave.wait(30)

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        assert held.wait(30)
        del sleeps.calls[:]
        with pytest.raises(vxapi.Busy, match="another thread .*timeout of 0 s"):
            users.read_record(record, timeout=0)
        assert sleeps.calls == [] and len(waits) == 1
        assert waits[0][1:] == ((record - 1) * vxapi.USERSDATA.size, vxapi.USERSDATA.size)
    finally:
        leave.set()
        thread.join()
    assert users.read_record(record, timeout=0).Name == "Timeout Holder"
