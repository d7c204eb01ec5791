"""The board's data files for programs written in Python: typed records, shared opens, locked
transfers and holds, through the vxapi library.

    import vxapi

    with vxapi.start_node("/srv/bbs/node1") as board:
        board.sysdat1.update(lambda config: setattr(config, "CallsToday", config.CallsToday + 1))

The compiled part, vxapi._vxapi, binds the library; this package adds what is plainly Python:
the exceptions (vxapi.errors), iteration, records as dicts and through pickle, and the board as a
context manager. docs/python.md is the guide.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Iterator

from . import _vxapi
from ._vxapi import *  # noqa: F401,F403 - the compiled module's names are the package's
from ._vxapi import __version__  # noqa: F401
from ._vxapi import _set_sleep_for_tests  # noqa: F401
from .errors import (  # noqa: F401
    Busy,
    Closed,
    Error,
    FileError,
    InvalidValue,
    NameTaken,
    NoRecord,
    NotANode,
    NotFound,
    WrongType,
)

# The data file classes, one per record type, and the record classes.
_FILES = tuple(getattr(_vxapi, name) for name in (
    "SYSDAT1_DAT", "SYSDAT2_DAT", "NODE_DAT", "USERS_DAT", "USERS_IDX", "USERS_SPM", "USERS_SPF",
    "MCONF_DAT", "NETWORK_DAT", "MNNNN_HDR", "FAREA_DAT", "DOORS_TMP", "WHOSON_DAT",
    "EVENTS_DAT"))
_RECORDS = tuple(getattr(_vxapi, name) for name in (
    "SYSDAT1DATA", "SYSDAT2DATA", "NODEDATA", "USERSDATA", "USERSINDEX", "USERSSUPMESSAGES",
    "USERSSUPFILES", "MCONFDATA", "NETWORKDATA", "MHDRDATA", "FAREADATA", "DOORSTMPDATA",
    "WHOSONDATA", "EVENTSDATA"))
# The board's files by attribute, in the order the board lists them.
FILE_NAMES = ("sysdat1", "sysdat2", "node", "users", "users_idx", "alias_idx", "users_spm",
              "users_spf", "mconf", "network", "mnnnn_hdr", "farea", "doors_tmp", "whoson",
              "events")


def _records(f: Any) -> Iterator[Any]:
    """Every record of the file in order, each read as f[n] reads it, until the first number past
    the end (so a file that grows meanwhile is read on)."""
    n = 1
    while True:
        try:
            record = f[n]
        except NoRecord:
            return
        yield record
        n += 1


def _reversed_records(f: Any) -> Iterator[Any]:
    """The records from the last there is now down to record 1."""
    for n in range(len(f), 0, -1):
        yield f[n]


for _cls in _FILES:
    _cls.__iter__ = _records
    _cls.__reversed__ = _reversed_records


def _to_dict(record: Any) -> dict[str, Any]:
    """The record's fields as a dict, name to value: flags as lists of the numbers set, raw areas
    as bytes. Type(**d) makes the record again."""
    out: dict[str, Any] = {}
    for name in record.fields:
        value = getattr(record, name)
        if isinstance(value, _vxapi.Flags):
            value = value.set()
        out[name] = value
    return out


def _reduce(record: Any) -> tuple[Any, tuple[bytes]]:
    """Pickles the record as its bytes, made again by from_bytes."""
    return (type(record).from_bytes, (bytes(record),))


for _cls in _RECORDS:
    _cls.to_dict = _to_dict
    _cls.__reduce__ = _reduce
del _cls


def _board_close(board: Any) -> None:
    """Closes every data file of the board that is open; each opens again with its open()."""
    for name in FILE_NAMES:
        f = getattr(board, name)
        if f.opened:
            f.close()


def _board_enter(board: Any) -> Any:
    """The board, for a with block that closes its files."""
    return board


def _board_exit(board: Any, *exc_info: object) -> None:
    """Closes the board's files (close())."""
    _board_close(board)


Board.close = _board_close  # noqa: F405
Board.__enter__ = _board_enter  # noqa: F405
Board.__exit__ = _board_exit  # noqa: F405


# The module's functions with real signatures (the compiled ones have none that inspect reads).


def start_node(directory: str | bytes | os.PathLike[str] | os.PathLike[bytes], *,
               timeout: float | None = None) -> Board:  # noqa: F405
    """Starts the library on the node's main directory (VxStartNode) and returns the board.
    NotANode when it is no node. A process may start several nodes, each its own board; starting
    the same node again returns the same board. timeout: the longest the start
    waits for other nodes, in seconds (None: the module's, see set_timeout)."""
    return _vxapi.start_node(directory, timeout=timeout)


def load_node(directory: str | bytes | os.PathLike[str] | os.PathLike[bytes], *,
              timeout: float | None = None) -> Board:  # noqa: F405
    """Points the library at the node without starting it (VxLoadNodeDirectories), for programs
    that must create nothing: the data files are opened for reading only, writes raise."""
    return _vxapi.load_node(directory, timeout=timeout)


def hash_name(name: str) -> int:
    """The name hash of the index files and of the headers' FromHash/ToHash."""
    return _vxapi.hash_name(name)


def copy_file(source: str | bytes | os.PathLike[str] | os.PathLike[bytes],
              destination: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
    """Copies the file in locked blocks, both opened deny write, with the source's time."""
    _vxapi.copy_file(source, destination)


def check(directory: str | bytes | os.PathLike[str] | os.PathLike[bytes], *,
          probe_locking: bool = True) -> Examination:  # noqa: F405
    """Examines the board of the node whose main directory this is, as vxboard check does, and
    returns what it found: exam.findings, each a Finding with kind, problem, file, record, text,
    advice and mend (None when the board's own data cannot mend it). Only reads."""
    return _vxapi.check(directory, probe_locking=probe_locking)


def repair(directory: str | bytes | os.PathLike[str] | os.PathLike[bytes], dry_run: bool = True,
           *, backup: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
           force: bool = False) -> RepairReport:  # noqa: F405
    """Mends what check finds that the board's own data can mend, as vxboard repair does; with
    dry_run (the default) it only says what it would do. Every file it changes is saved first into
    backup (default: a dated directory beside node 1's)."""
    return _vxapi.repair(directory, dry_run, backup=backup, force=force)


def on_wait(callback: Callable[[str, int, int], object] | None) -> None:
    """Calls callback(path, offset, length) at every refused attempt of a wait for another node or
    another thread's hold, before the sleep that follows it (length 0: an open kept out by another
    open's sharing mode). None stops it. An exception it raises ends the wait and is raised by the
    call that waited."""
    _vxapi.on_wait(callback)


def set_timeout(seconds: float | None) -> None:
    """The longest any call waits for other nodes and threads, in seconds (0 to 60), its waits
    added up, when the call has no timeout= of its own; vxapi.Busy when it is spent. 0 makes one
    attempt; None is the library's rule: 60 attempts a second apart for each wait."""
    _vxapi.set_timeout(seconds)


def get_timeout() -> float | None:
    """The timeout set_timeout set, in seconds; None for the library's rule."""
    return _vxapi.get_timeout()


def last_failure() -> dict[str, Any] | None:
    """The calling thread's last failure of the library as a dict (kind, operation, path, errno,
    offset, length, reason), or None."""
    return _vxapi.last_failure()
