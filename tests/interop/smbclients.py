"""SMB clients of the interoperability scenarios, one for SMB2 and one for SMB1, on impacket.

Both offer the same few requests a DOS or Windows node makes on a board file: open (asking for
an oplock or a lease, and telling what the server granted), lock and unlock a byte range (never
waiting: a conflict is refused at once), read, write and close. Every request gives the server's
NT status instead of raising, so that a scenario states which status it expects.
"""

import copy
import os
import struct

from impacket import nt_errors, smb, smb3, smb3structs as s3
from impacket.smbconnection import SMBConnection

STATUS_SUCCESS = nt_errors.STATUS_SUCCESS
# A lock request refused because another open holds the bytes, and a read or write refused for the
# same reason; Samba answers a repeated lock request with the second.
LOCK_REFUSALS = (nt_errors.STATUS_LOCK_NOT_GRANTED, nt_errors.STATUS_FILE_LOCK_CONFLICT)

READ_WRITE = s3.FILE_READ_DATA | s3.FILE_WRITE_DATA
SHARE_READ_WRITE = s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE


def status_name(status):
    return nt_errors.ERROR_MESSAGES.get(status, ("0x%08x" % status,))[0]


class Opened:
    """An open file: its handle, the oplock level granted, and the lease state granted."""

    def __init__(self, handle, oplock, lease):
        self.handle = handle
        self.oplock = oplock
        self.lease = lease


class Smb2Client:
    dialect_name = "SMB2"

    def __init__(self, port, user, password, share, dialect=s3.SMB2_DIALECT_21):
        self.connection = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                                        preferredDialect=dialect)
        self.connection.login(user, password)
        self.server = self.connection.getSMBServer()
        self.tree = self.connection.connectTree(share)

    def _request(self, command, data):
        packet = self.server.SMB_PACKET()
        packet["Command"] = command
        packet["TreeID"] = self.tree
        packet["Data"] = data
        return self.server.recvSMB(self.server.sendSMB(packet))

    def open(self, path, access=READ_WRITE, share=SHARE_READ_WRITE, oplock=False, lease=False):
        create = s3.SMB2Create()
        create["SecurityFlags"] = 0
        create["ImpersonationLevel"] = s3.SMB2_IL_IMPERSONATION
        create["DesiredAccess"] = access
        create["FileAttributes"] = 0
        create["ShareAccess"] = share
        create["CreateDisposition"] = s3.FILE_OPEN
        create["CreateOptions"] = s3.FILE_NON_DIRECTORY_FILE
        name = path.replace("/", "\\").encode("utf-16le")
        create["NameLength"] = len(name)
        create["Buffer"] = name
        create["CreateContextsOffset"] = 0
        create["CreateContextsLength"] = 0
        if lease:
            create["RequestedOplockLevel"] = s3.SMB2_OPLOCK_LEVEL_LEASE
            request = s3.SMB2_CREATE_REQUEST_LEASE()
            request["LeaseKey"] = os.urandom(16)
            request["LeaseState"] = (s3.SMB2_LEASE_READ_CACHING | s3.SMB2_LEASE_HANDLE_CACHING
                                     | s3.SMB2_LEASE_WRITE_CACHING)
            context = s3.SMB2CreateContext()
            context["Buffer"] = b"RqLs" + b"\x00" * 4 + request.getData()
            context["NameOffset"] = 16
            context["NameLength"] = 4
            context["DataOffset"] = 24
            context["DataLength"] = len(request)
            # The contexts start 8-byte aligned after the name.
            offset = 64 + s3.SMB2Create.SIZE + len(name)
            padding = (8 - offset % 8) % 8
            create["Buffer"] = name + b"\x00" * padding
            create["CreateContextsOffset"] = offset + padding
            create["CreateContextsLength"] = len(context.getData())
            create["Buffer"] += context.getData()
        else:
            create["RequestedOplockLevel"] = (s3.SMB2_OPLOCK_LEVEL_BATCH if oplock
                                              else s3.SMB2_OPLOCK_LEVEL_NONE)
        answer = self._request(s3.SMB2_CREATE, create)
        if answer["Status"] != STATUS_SUCCESS:
            return answer["Status"], None
        response = s3.SMB2Create_Response(answer["Data"])
        handle = response["FileID"].getData()
        # impacket's read, write and close accept only the opens it made itself.
        entry = copy.deepcopy(smb3.OPEN)
        entry["FileID"] = response["FileID"]
        entry["TreeConnect"] = self.tree
        self.server._Session["OpenTable"][handle] = entry
        return STATUS_SUCCESS, Opened(handle, response["OplockLevel"],
                                      _granted_lease(answer["Data"], response))

    def _lock(self, opened, offset, length, flags):
        element = s3.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        request = s3.SMB2Lock()
        request["FileID"] = opened.handle
        request["LockCount"] = 1
        request["LockSequence"] = 0
        request["Locks"] = element.getData()
        return self._request(s3.SMB2_LOCK, request)["Status"]

    def lock(self, opened, offset, length, shared=False):
        kind = s3.SMB2_LOCKFLAG_SHARED_LOCK if shared else s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK
        return self._lock(opened, offset, length, kind | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)

    def unlock(self, opened, offset, length):
        return self._lock(opened, offset, length, s3.SMB2_LOCKFLAG_UNLOCK)

    def read(self, opened, offset, length):
        try:
            return STATUS_SUCCESS, self.server.read(self.tree, opened.handle, offset, length)
        except smb3.SessionError as error:
            return error.get_error_code(), b""

    def write(self, opened, offset, data):
        try:
            self.server.write(self.tree, opened.handle, data, offset, len(data))
            return STATUS_SUCCESS
        except smb3.SessionError as error:
            return error.get_error_code()

    def close(self, opened):
        request = s3.SMB2Close()
        request["Flags"] = 0
        request["FileID"] = opened.handle
        self._request(s3.SMB2_CLOSE, request)
        del self.server._Session["OpenTable"][opened.handle]

    def disconnect(self):
        self.connection.close()


def _granted_lease(data, response):
    """The lease state in the create response's lease context; 0 when none came back."""
    if not response["CreateContextsLength"]:
        return 0
    # The offset counts from the start of the SMB2 header, 64 bytes before the data.
    at = response["CreateContextsOffset"] - 64
    while True:
        following, name_offset, name_length, _, data_offset, data_length = struct.unpack_from(
            "<LHHHHL", data, at)
        if data[at + name_offset:at + name_offset + name_length] == b"RqLs":
            lease = s3.SMB2_CREATE_RESPONSE_LEASE(data[at + data_offset:at + data_offset + 32])
            return lease["LeaseState"]
        if not following:
            return 0
        at += following


class Smb1Client:
    dialect_name = "SMB1"

    # NT_CREATE_ANDX flags asking for an exclusive and a batch oplock.
    REQUEST_OPLOCK = 0x02
    REQUEST_OPBATCH = 0x04
    LOCKING_SHARED = 0x01
    LOCKING_LARGE_FILES = 0x10

    def __init__(self, port, user, password, share):
        self.connection = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                                        preferredDialect=smb.SMB_DIALECT)
        self.connection.login(user, password)
        self.server = self.connection.getSMBServer()
        self.tree = self.connection.connectTree(share)

    def _request(self, command):
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tree
        packet.addCommand(command)
        self.server.sendSMB(packet)
        answer = self.server.recvSMB()
        status = answer["ErrorClass"] | (answer["_reserved"] << 8) | (answer["ErrorCode"] << 16)
        return status, answer

    def open(self, path, access=READ_WRITE, share=SHARE_READ_WRITE, oplock=False, lease=False):
        assert not lease, "SMB1 has no leases"
        flags2 = self.server.get_flags()[1]
        name = path.replace("/", "\\")
        name = name.encode("utf-16le") if flags2 & smb.SMB.FLAGS2_UNICODE else name.encode()
        command = smb.SMBCommand(smb.SMB.SMB_COM_NT_CREATE_ANDX)
        command["Parameters"] = smb.SMBNtCreateAndX_Parameters()
        command["Data"] = smb.SMBNtCreateAndX_Data(flags=flags2)
        command["Parameters"]["FileNameLength"] = len(name)
        command["Parameters"]["CreateFlags"] = (
            self.REQUEST_OPLOCK | self.REQUEST_OPBATCH if oplock else 0)
        command["Parameters"]["AccessMask"] = access
        command["Parameters"]["CreateOptions"] = s3.FILE_NON_DIRECTORY_FILE
        command["Parameters"]["ShareAccess"] = share
        command["Parameters"]["Disposition"] = smb.FILE_OPEN
        command["Parameters"]["Impersonation"] = 2
        command["Data"]["FileName"] = name
        command["Data"]["Pad"] = 0
        status, answer = self._request(command)
        if status != STATUS_SUCCESS:
            return status, None
        response = smb.SMBCommand(answer["Data"][0])
        parameters = smb.SMBNtCreateAndXResponse_Parameters(response["Parameters"])
        return STATUS_SUCCESS, Opened(parameters["Fid"], parameters["OplockLevel"], 0)

    def _locking(self, opened, offset, length, unlock, shared):
        command = smb.SMBCommand(smb.SMB.SMB_COM_LOCKING_ANDX)
        kind = self.LOCKING_LARGE_FILES | (self.LOCKING_SHARED if shared else 0)
        # AndX header, FID, TypeOfLock, NewOplockLevel, Timeout 0 (refuse at once), counts.
        command["Parameters"] = struct.pack("<BBHHBBLHH", 0xFF, 0, 0, opened.handle, kind, 0, 0,
                                            1 if unlock else 0, 0 if unlock else 1)
        # One large-file range: PID, pad, offset high/low, length high/low.
        command["Data"] = struct.pack("<HHLLLL", os.getpid() & 0xFFFF, 0, offset >> 32,
                                      offset & 0xFFFFFFFF, length >> 32, length & 0xFFFFFFFF)
        return self._request(command)[0]

    def lock(self, opened, offset, length, shared=False):
        return self._locking(opened, offset, length, False, shared)

    def unlock(self, opened, offset, length):
        return self._locking(opened, offset, length, True, False)

    def read(self, opened, offset, length):
        try:
            return STATUS_SUCCESS, self.server.read_andx(self.tree, opened.handle, offset,
                                                         length)[:length]
        except smb.SessionError as error:
            return error.get_error_code(), b""

    def write(self, opened, offset, data):
        try:
            self.server.write_andx(self.tree, opened.handle, data, offset)
            return STATUS_SUCCESS
        except smb.SessionError as error:
            return error.get_error_code()

    def close(self, opened):
        self.server.close(self.tree, opened.handle)

    def disconnect(self):
        self.connection.close()


CLIENTS = {"SMB2": Smb2Client, "SMB1": Smb1Client}
