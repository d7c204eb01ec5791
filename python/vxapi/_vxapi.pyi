"""Types of the compiled part of vxapi (vxapi._vxapi), for type checkers and editors."""

from __future__ import annotations

import os
from typing import Any, Callable, Generic, Iterable, Iterator, TypeVar, overload

from .errors import (
    Busy as Busy,
    Closed as Closed,
    Error as Error,
    FileError as FileError,
    InvalidValue as InvalidValue,
    NameTaken as NameTaken,
    NoRecord as NoRecord,
    NotANode as NotANode,
    NotFound as NotFound,
    WrongType as WrongType,
)

__version__: str
SYSDAT1_FLAGS: tuple[str, ...]

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_FlagsArgument = Flags | bytes | Iterable[int]
_R = TypeVar("_R", bound="_Record")

class Flags:
    """A record's flag array by number: flag k is bit k % 8 of byte k / 8."""
    def __len__(self) -> int: ...
    def __getitem__(self, k: int) -> bool: ...
    def __setitem__(self, k: int, value: bool) -> None: ...
    def __iter__(self) -> Iterator[bool]: ...
    def __bytes__(self) -> bytes: ...
    def set(self) -> list[int]: ...

class _Record:
    size: int
    fields: tuple[str, ...]
    def __bytes__(self) -> bytes: ...
    def copy(self: _R) -> _R: ...
    def to_dict(self) -> dict[str, Any]: ...
    @classmethod
    def from_bytes(cls: type[_R], data: bytes) -> _R: ...

class SYSDAT1DATA(_Record):
    OpaqueText: str
    BoardName: str
    SysopName: str
    DefaultArchiveExtension: str
    SystemPassword: str
    VirusCheckerCommandLine: str
    ZIPCompressCommandLine: str
    ZIPUnCompressCommandLine: str
    ARJCompressCommandLine: str
    ARJUnCompressCommandLine: str
    LZHCompressCommandLine: str
    LZHUnCompressCommandLine: str
    ARCCompressCommandLine: str
    ARCUnCompressCommandLine: str
    PAKCompressCommandLine: str
    PAKUnCompressCommandLine: str
    SDNCompressCommandLine: str
    SDNUnCompressCommandLine: str
    RARCompressCommandLine: str
    RARUnCompressCommandLine: str
    BoardStartDate: str
    TotalNodes: int
    CallsToday: int
    MessagesToday: int
    UploadsToday: int
    DownloadsToday: int
    DefaultDailyTimeLimit: int
    DefaultDailyLogons: int
    DefaultTimePerLogon: int
    MinimumSysopSecurityLevel: int
    NewUserSecurityLevel: int
    NewUserTimeLimit: int
    UploadTimeCompensationRatio: int
    MinimumFileAttachmentSecurityLev: int
    MinimumAtVariableSecurityLevel: int
    FastLogonSecurityLevel: int
    TotalCalls: int
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        OpaqueText: str = ...,
        BoardName: str = ...,
        SysopName: str = ...,
        DefaultArchiveExtension: str = ...,
        SystemPassword: str = ...,
        VirusCheckerCommandLine: str = ...,
        ZIPCompressCommandLine: str = ...,
        ZIPUnCompressCommandLine: str = ...,
        ARJCompressCommandLine: str = ...,
        ARJUnCompressCommandLine: str = ...,
        LZHCompressCommandLine: str = ...,
        LZHUnCompressCommandLine: str = ...,
        ARCCompressCommandLine: str = ...,
        ARCUnCompressCommandLine: str = ...,
        PAKCompressCommandLine: str = ...,
        PAKUnCompressCommandLine: str = ...,
        SDNCompressCommandLine: str = ...,
        SDNUnCompressCommandLine: str = ...,
        RARCompressCommandLine: str = ...,
        RARUnCompressCommandLine: str = ...,
        BoardStartDate: str = ...,
        TotalNodes: int = ...,
        CallsToday: int = ...,
        MessagesToday: int = ...,
        UploadsToday: int = ...,
        DownloadsToday: int = ...,
        DefaultDailyTimeLimit: int = ...,
        DefaultDailyLogons: int = ...,
        DefaultTimePerLogon: int = ...,
        MinimumSysopSecurityLevel: int = ...,
        NewUserSecurityLevel: int = ...,
        NewUserTimeLimit: int = ...,
        UploadTimeCompensationRatio: int = ...,
        MinimumFileAttachmentSecurityLev: int = ...,
        MinimumAtVariableSecurityLevel: int = ...,
        FastLogonSecurityLevel: int = ...,
        TotalCalls: int = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class SYSDAT2DATA(_Record):
    Node1sMainDirectory: str
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Node1sMainDirectory: str = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class NODEDATA(_Record):
    InitializationString: str
    ErrorCorrectingConnectionMessage: str
    ATZString: str
    ATAString: str
    ATH0String: str
    ATH1String: str
    DateOfLastCall: str
    NodeNumber: int
    SerialPort: int
    DelayBeforeATA: int
    NumberOfRings: int
    NodeSecurityLevel: int
    MaximumKeyboardIdleTime: int
    NonStandardIRQNumber: int
    DelayAfterCONNECT: int
    MaximumBaudRate: int
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        InitializationString: str = ...,
        ErrorCorrectingConnectionMessage: str = ...,
        ATZString: str = ...,
        ATAString: str = ...,
        ATH0String: str = ...,
        ATH1String: str = ...,
        DateOfLastCall: str = ...,
        NodeNumber: int = ...,
        SerialPort: int = ...,
        DelayBeforeATA: int = ...,
        NumberOfRings: int = ...,
        NodeSecurityLevel: int = ...,
        MaximumKeyboardIdleTime: int = ...,
        NonStandardIRQNumber: int = ...,
        DelayAfterCONNECT: int = ...,
        MaximumBaudRate: int = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class USERSDATA(_Record):
    Name: str
    Alias: str
    Password: str
    StreetAddress1: str
    StreetAddress2: str
    City: str
    State: str
    Country: str
    ZipCode: str
    PhoneNumber: str
    Birthday: str
    DateOfFirstCall: str
    DateOfLastFileCheck: str
    SubscriptionExpirationDate: str
    DateAndTimeOfLastCall: str
    ExpertMode: int
    SecurityLevel: int
    NumberOfCalls: int
    TimeLeftForToday: int
    LastMessageConference: int
    LastFileArea: int
    DefaultProtocol: int
    NumberOfCallsToday: int
    QWKNetworkNode: int
    DefaultEditor: int
    InitialChatStatus: int
    NumberOfFilesDownloadedToday: int
    ArchiveUsedInQWK: int
    NumberOfFilesUploaded: int
    NumberOfFilesDownloaded: int
    NumberOfKBytesUploaded: int
    NumberOfKBytesDownloaded: int
    NumberOfMessagesPosted: int
    NumberOfBytesDownloadedToday: int
    NetworkFlags: Flags
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Name: str = ...,
        Alias: str = ...,
        Password: str = ...,
        StreetAddress1: str = ...,
        StreetAddress2: str = ...,
        City: str = ...,
        State: str = ...,
        Country: str = ...,
        ZipCode: str = ...,
        PhoneNumber: str = ...,
        Birthday: str = ...,
        DateOfFirstCall: str = ...,
        DateOfLastFileCheck: str = ...,
        SubscriptionExpirationDate: str = ...,
        DateAndTimeOfLastCall: str = ...,
        ExpertMode: int = ...,
        SecurityLevel: int = ...,
        NumberOfCalls: int = ...,
        TimeLeftForToday: int = ...,
        LastMessageConference: int = ...,
        LastFileArea: int = ...,
        DefaultProtocol: int = ...,
        NumberOfCallsToday: int = ...,
        QWKNetworkNode: int = ...,
        DefaultEditor: int = ...,
        InitialChatStatus: int = ...,
        NumberOfFilesDownloadedToday: int = ...,
        ArchiveUsedInQWK: int = ...,
        NumberOfFilesUploaded: int = ...,
        NumberOfFilesDownloaded: int = ...,
        NumberOfKBytesUploaded: int = ...,
        NumberOfKBytesDownloaded: int = ...,
        NumberOfMessagesPosted: int = ...,
        NumberOfBytesDownloadedToday: int = ...,
        NetworkFlags: _FlagsArgument = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class USERSINDEX(_Record):
    Name: str
    RecordNumber: int
    def __init__(
        self,
        *,
        Name: str = ...,
        RecordNumber: int = ...,
    ) -> None: ...

class USERSSUPMESSAGES(_Record):
    LastMessageRead: int
    LastWaitingMessageRead: int
    WaitingMessageCounter: int
    QueuedConference: int
    BitFields: Flags
    def __init__(
        self,
        *,
        LastMessageRead: int = ...,
        LastWaitingMessageRead: int = ...,
        WaitingMessageCounter: int = ...,
        QueuedConference: int = ...,
        BitFields: _FlagsArgument = ...,
    ) -> None: ...

class USERSSUPFILES(_Record):
    BitFields: Flags
    def __init__(
        self,
        *,
        BitFields: _FlagsArgument = ...,
    ) -> None: ...

class MCONFDATA(_Record):
    Name: str
    ReadSecurityLevel: int
    PostSecurityLevel: int
    KelvoNumberOfDaysToSave: int
    HighestMessageNumber: int
    NetworkFlags: Flags
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Name: str = ...,
        ReadSecurityLevel: int = ...,
        PostSecurityLevel: int = ...,
        KelvoNumberOfDaysToSave: int = ...,
        HighestMessageNumber: int = ...,
        NetworkFlags: _FlagsArgument = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class NETWORKDATA(_Record):
    Name: str
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Name: str = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class MHDRDATA(_Record):
    From: str
    To: str
    Subject: str
    NameOfAttachedFile: str
    DateAndTime: str
    NetMailFromZone: int
    NetMailFromNet: int
    NetMailFromNode: int
    NetMailFromPoint: int
    NetMailToZone: int
    NetMailToNet: int
    NetMailToNode: int
    NetMailToPoint: int
    OffsetIntoTextFile: int
    MessageLength: int
    Number: int
    NumberOfMessageThisRepliesTo: int
    FromHash: int
    ToHash: int
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        From: str = ...,
        To: str = ...,
        Subject: str = ...,
        NameOfAttachedFile: str = ...,
        DateAndTime: str = ...,
        NetMailFromZone: int = ...,
        NetMailFromNet: int = ...,
        NetMailFromNode: int = ...,
        NetMailFromPoint: int = ...,
        NetMailToZone: int = ...,
        NetMailToNet: int = ...,
        NetMailToNode: int = ...,
        NetMailToPoint: int = ...,
        OffsetIntoTextFile: int = ...,
        MessageLength: int = ...,
        Number: int = ...,
        NumberOfMessageThisRepliesTo: int = ...,
        FromHash: int = ...,
        ToHash: int = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class FAREADATA(_Record):
    Name: str
    FileAreaPath: str
    FileAreaUploadPath: str
    FileAreaFileList: str
    FileAreaUploadList: str
    FileAreaIndexFile: str
    AdditionalFileAreaPaths: tuple[str, ...]
    SecurityLevel: int
    ViewSecurityLevel: int
    SortType: int
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Name: str = ...,
        FileAreaPath: str = ...,
        FileAreaUploadPath: str = ...,
        FileAreaFileList: str = ...,
        FileAreaUploadList: str = ...,
        FileAreaIndexFile: str = ...,
        AdditionalFileAreaPaths: Iterable[str] = ...,
        SecurityLevel: int = ...,
        ViewSecurityLevel: int = ...,
        SortType: int = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class DOORSTMPDATA(_Record):
    TimeLeftAtLogon: int
    CurrentFileArea: int
    CurrentMessageConference: int
    FrontEndTime: int
    WhereTheDoorWasCalledFrom: int
    LanguageNumber: int
    NumberOfFilesFlagged: int
    TimeInDOORSYS: int
    UserRecordNumber: int
    BaudRate: int
    FrontEndBaudRate: int
    TimeWhenUserLoggedOn: int
    BitFields: Flags
    def __init__(
        self,
        *,
        TimeLeftAtLogon: int = ...,
        CurrentFileArea: int = ...,
        CurrentMessageConference: int = ...,
        FrontEndTime: int = ...,
        WhereTheDoorWasCalledFrom: int = ...,
        LanguageNumber: int = ...,
        NumberOfFilesFlagged: int = ...,
        TimeInDOORSYS: int = ...,
        UserRecordNumber: int = ...,
        BaudRate: int = ...,
        FrontEndBaudRate: int = ...,
        TimeWhenUserLoggedOn: int = ...,
        BitFields: _FlagsArgument = ...,
    ) -> None: ...

class WHOSONDATA(_Record):
    Name: str
    ChatBuffer: bytes
    ChatStatus: int
    NodeChattingWith: int
    Head: int
    Tail: int
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Name: str = ...,
        ChatBuffer: bytes = ...,
        ChatStatus: int = ...,
        NodeChattingWith: int = ...,
        Head: int = ...,
        Tail: int = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...

class EVENTSDATA(_Record):
    Time: str
    File: str
    Day: int
    BitFields: Flags
    ReservedDataArea: bytes
    def __init__(
        self,
        *,
        Time: str = ...,
        File: str = ...,
        Day: int = ...,
        BitFields: _FlagsArgument = ...,
        ReservedDataArea: bytes = ...,
    ) -> None: ...


class _Hold(Generic[_R]):
    def __enter__(self) -> _R: ...
    def __exit__(self, *exc_info: object) -> bool: ...

class _File(Generic[_R]):
    """A data file: records numbered from 1, each read and written under a lock of its bytes."""
    record_type: type[_R]
    @property
    def opened(self) -> bool: ...
    @property
    def name(self) -> str: ...
    @property
    def path(self) -> str | None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, n: int) -> _R: ...
    def __setitem__(self, n: int, record: _R) -> None: ...
    def __iter__(self) -> Iterator[_R]: ...
    def __reversed__(self) -> Iterator[_R]: ...
    def read_record(self, n: int, *, timeout: float | None = None) -> _R: ...
    def write_record(self, n: int, record: _R, *, timeout: float | None = None) -> None: ...
    def hold(self, n: int, *, timeout: float | None = None) -> _Hold[_R]: ...
    def update(self, n: int, change: Callable[[_R], bool | None], *,
               timeout: float | None = None) -> _R: ...
    def append(self, record: _R) -> int: ...
    def open(self) -> None: ...
    def close(self) -> None: ...

class _ConfigFile(_File[_R]):
    """A one-record configuration file: its wrapper's calls, and record 1's fields as attributes
    that read the buffer and write through."""
    data: _R
    @overload  # type: ignore[override]
    def update(self, change: Callable[[_R], bool | None], *,
               timeout: float | None = None) -> _R: ...
    @overload
    def update(self, n: int, change: Callable[[_R], bool | None], *,
               timeout: float | None = None) -> _R: ...
    def read(self) -> _R: ...
    def write(self) -> None: ...
    def open_read_close(self) -> _R: ...
    def open_write_close(self) -> None: ...
    def initialize(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SYSDAT1_DAT(_ConfigFile[SYSDAT1DATA]): ...
class SYSDAT2_DAT(_ConfigFile[SYSDAT2DATA]): ...
class NODE_DAT(_ConfigFile[NODEDATA]): ...
class USERS_DAT(_File[USERSDATA]): ...

class USERS_IDX(_File[USERSINDEX]):
    def search(self, name: str) -> int | None: ...
    def insert(self, name: str, record: int) -> int: ...
    def replace(self, old: str, new: str) -> int: ...

class USERS_SPM(_File[USERSSUPMESSAGES]): ...
class USERS_SPF(_File[USERSSUPFILES]): ...
class MCONF_DAT(_File[MCONFDATA]): ...
class NETWORK_DAT(_File[NETWORKDATA]): ...

class MNNNN_HDR(_File[MHDRDATA]):
    def open(self, area: int) -> None: ...  # type: ignore[override]
    def search(self, number: int) -> tuple[int, MHDRDATA] | None: ...
    def get_next(self, number: int) -> tuple[int, MHDRDATA] | None: ...
    def get_your_next(self, hash: int, number: int) -> tuple[int, MHDRDATA] | None: ...

class FAREA_DAT(_File[FAREADATA]): ...
class DOORS_TMP(_File[DOORSTMPDATA]): ...

class WHOSON_DAT(_File[WHOSONDATA]):
    def puts(self, node: int, text: str) -> None: ...
    def putch(self, node: int, ch: str | int) -> None: ...
    def getch(self, node: int) -> int | None: ...
    def kbhit(self, node: int) -> bool: ...
    def read_chat(self, node: int) -> str: ...

class EVENTS_DAT(_File[EVENTSDATA]):
    def open(self, name: str = ...) -> None: ...  # type: ignore[override]

class Board:
    """A board, as start_node or load_node gave it: its fifteen data files as attributes, its
    users and counters. A process may use several boards at once."""
    sysdat1: SYSDAT1_DAT
    sysdat2: SYSDAT2_DAT
    node: NODE_DAT
    users: USERS_DAT
    users_idx: USERS_IDX
    alias_idx: USERS_IDX
    users_spm: USERS_SPM
    users_spf: USERS_SPF
    mconf: MCONF_DAT
    network: NETWORK_DAT
    mnnnn_hdr: MNNNN_HDR
    farea: FAREA_DAT
    doors_tmp: DOORS_TMP
    whoson: WHOSON_DAT
    events: EVENTS_DAT
    @property
    def directory(self) -> str: ...
    @property
    def node1_directory(self) -> str: ...
    @property
    def look_only(self) -> bool: ...
    @property
    def message_areas(self) -> int: ...
    @property
    def file_areas(self) -> int: ...
    def find_user(self, name: str) -> int | None: ...
    def add_user(self, user: USERSDATA, *, timeout: float | None = None) -> int: ...
    def update_from_and_to(self, sender: str, recipient: str, area: int) -> None: ...
    def adjust_waiting_messages(self, name: str, area: int, amount: int) -> None: ...
    def adjust_all_waiting_messages(self, area: int, amount: int) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Board: ...
    def __exit__(self, *exc_info: object) -> None: ...

class TextReader:
    def __init__(self, path: _Path) -> None: ...
    def readline(self) -> str: ...
    def getc(self) -> int | None: ...
    def close(self) -> None: ...
    def __iter__(self) -> Iterator[str]: ...
    def __next__(self) -> str: ...
    def __enter__(self) -> TextReader: ...
    def __exit__(self, *exc_info: object) -> bool: ...

class Finding:
    kind: str
    problem: bool
    file: str
    record: int
    text: str
    advice: str
    mend: str | None
    line: str

class Examination:
    board: str
    loaded: bool
    busy: bool
    findings: list[Finding]
    problems: int
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Finding]: ...

class RepairStep:
    file: str
    mends: list[Finding]

class RepairReport:
    result: str
    steps: list[RepairStep]
    unmendable: list[Finding]
    events: list[str]

def check(directory: _Path, *, probe_locking: bool = True) -> Examination: ...
def repair(directory: _Path, dry_run: bool = True, *, backup: _Path | None = None,
           force: bool = False) -> RepairReport: ...
def start_node(directory: _Path, *, timeout: float | None = None) -> Board: ...
def load_node(directory: _Path, *, timeout: float | None = None) -> Board: ...
def hash_name(name: str) -> int: ...
def copy_file(source: _Path, destination: _Path) -> None: ...
def on_wait(callback: Callable[[str, int, int], object] | None) -> None: ...
def set_timeout(seconds: float | None) -> None: ...
def get_timeout() -> float | None: ...
def last_failure() -> dict[str, Any] | None: ...
def _set_sleep_for_tests(sleep: Callable[[int], object] | None) -> None: ...
