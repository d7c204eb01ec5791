"""The exceptions of vxapi. Each is a vxapi.Error and also the built-in exception a Python program
would catch for it (OSError, IndexError, ValueError, ...), so that either kind of except clause
works."""

from __future__ import annotations


class Error(Exception):
    """Base of every failure the module reports."""


class NotANode(Error, OSError):
    """The directory is no node of a board: the library refused to start on it."""


class NoRecord(Error, IndexError):
    """The record lies wholly or partly past the end of its file."""


class Busy(Error, TimeoutError):
    """Another program (or another thread of this process) held the bytes, or kept the file out,
    through every attempt."""


class Closed(Error, ValueError):
    """The file is closed."""


class NameTaken(Error, ValueError):
    """A user of the board has the name already, as a name or an alias: `name` is the name,
    `record` that user's record number in USERS.DAT."""

    name: str | None = None
    record: int | None = None


class InvalidValue(Error, ValueError):
    """A value the board's files cannot hold or the call cannot take (an area outside the
    board's, a name too long, a record number past 16 bits for an index)."""


class WrongType(Error, TypeError):
    """An argument of a type the call does not take."""


class NotFound(Error, KeyError):
    """The name is in no slot of the index."""

    def __str__(self) -> str:
        """The name as given, without the quotes KeyError would add."""
        return str(self.args[0]) if self.args else ""


class FileError(Error, OSError):
    """The system refused or failed a call of the library; errno and strerror say why."""


_file_errors: dict[type, type] = {}


def _file_error_class(number: int) -> type:
    """FileError, combined with the built-in OSError subclass for the errno where there is one
    (FileNotFoundError, PermissionError, ...), so that both kinds of except clause catch it."""
    builtin = type(OSError(number, ""))
    if builtin is OSError:
        return FileError
    cls = _file_errors.get(builtin)
    if cls is None:
        cls = type(builtin.__name__, (FileError, builtin), {"__module__": "vxapi"})
        _file_errors[builtin] = cls
    return cls


for _cls in (Error, NotANode, NoRecord, Busy, Closed, FileError, NameTaken, InvalidValue,
             WrongType, NotFound):
    _cls.__module__ = "vxapi"
del _cls
