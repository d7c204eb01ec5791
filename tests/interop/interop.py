#!/usr/bin/python3
"""Locks between the library and SMB clients of a real Samba server.

Starts smbd on 127.0.0.1 only, on a free unprivileged port, with a throwaway configuration whose
private, lock, state, cache and pid directories and password database all live in a scratch
directory; shares a scratch board made by `vxboard init` with the recommended settings; and runs
the scenarios with SMB2 and SMB1 clients against lockprobe (the library's locks), the ratio
command and `vxboard locks`, which names who holds what. The SMB user is the account running the test, given a random password in the scratch
password database only: nothing outside the scratch directory is created or changed. smbd is
stopped at the end, also when a scenario fails or the test is interrupted.

Exit codes: 0 all scenarios passed, 1 one failed, 77 skipped (the reason on standard output): not
root (smbd serves files only as root), smbd, pdbedit or impacket missing, or smbd cannot listen
on loopback.

    interop.py --lockprobe PATH --vxboard PATH [--keep]
"""

import argparse
import ctypes
import os
import pwd
import random
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

try:
    import smbclients
    from smbclients import STATUS_SUCCESS, status_name
except ImportError as missing:  # impacket is not importable by this interpreter
    smbclients = None
    missing_clients = missing

SKIP = 77
RECORD = 1024  # USERSDATA
USERS = "MWORK/USERS.DAT"
RATIO_OFFSET = 1449  # UploadTimeCompensationRatio in SYSDAT1.DAT record 1
ANSWER_SECONDS = 30  # longest wait for one answer of a helper or the server; never reached

# The settings docs/deployment.md recommends for a share that holds a board.
RECOMMENDED_GLOBAL = """\
  oplocks = no
  level2 oplocks = no
  smb2 leases = no
"""
RECOMMENDED_SHARE = """\
  posix locking = yes
  strict locking = yes
  oplocks = no
  level2 oplocks = no
"""


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


class Lines:
    """The lines a helper process writes, each waited for at most ANSWER_SECONDS."""

    def __init__(self, stream, what):
        self.fd = stream.fileno()
        self.what = what
        self.pending = b""

    def next(self):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.fd], [], [], ANSWER_SECONDS)
            if not ready:
                raise Failure("no answer from %s within %d s" % (self.what, ANSWER_SECONDS))
            data = os.read(self.fd, 4096)
            if not data:
                raise Failure("%s ended without an answer" % self.what)
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().strip()


class Probe:
    """A running lockprobe: the library's side of a scenario."""

    def __init__(self, program, arguments=()):
        self.process = subprocess.Popen([program, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = Lines(self.process.stdout, "lockprobe")

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.lines.next()

    def answer(self):
        return self.lines.next()

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def finish(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.process.wait(ANSWER_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def end_with_parent():
    """In a child before it runs its program: a SIGTERM for it when this process ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Server:
    """smbd on loopback with a throwaway configuration in `scratch`."""

    def __init__(self, scratch, board):
        self.scratch = scratch
        self.board = board
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.password = secrets.token_hex(16)
        self.process = None
        self.port = None

    def configuration(self, port):
        s = self.scratch
        os.makedirs(os.path.join(s, "defaults"), exist_ok=True)
        return f"""\
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = {port}
  disable netbios = yes
  server min protocol = NT1
  private dir = {s}/private
  lock directory = {s}/lock
  state directory = {s}/state
  cache directory = {s}/cache
  pid directory = {s}/pid
  ncalrpc dir = {s}/ncalrpc
  log file = {s}/log/smbd.log
  passdb backend = tdbsam:{s}/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
{RECOMMENDED_GLOBAL}
[board]
  path = {self.board}
  read only = no
{RECOMMENDED_SHARE}
# Samba's own per-share oplock defaults, to show that the clients do ask for oplocks.
[defaults]
  path = {s}/defaults
  read only = no
  oplocks = yes
  level2 oplocks = yes
"""

    def start(self):
        for name in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
            os.makedirs(os.path.join(self.scratch, name), exist_ok=True)
        self.conf = os.path.join(self.scratch, "smb.conf")
        reasons = []
        for port in random.sample(range(44500, 45000), 5):
            with open(self.conf, "w") as conf:
                conf.write(self.configuration(port))
            if not reasons:
                added = subprocess.run(["pdbedit", "-s", self.conf, "-a", "-t", "-u", self.user],
                                       input="%s\n%s\n" % (self.password, self.password),
                                       text=True, capture_output=True)
                if added.returncode != 0:
                    skip("pdbedit cannot add the test user: " + added.stderr.strip())
            log = open(os.path.join(self.scratch, "log", "smbd.out"), "w")
            # A session of its own: smbd signals its whole process group when it ends, which
            # must not reach this script or the test runner. And it is told to end when this
            # script ends, however that happens (a test runner's timeout kills it outright).
            self.process = subprocess.Popen(
                ["smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1",
                 "-s", self.conf], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True, preexec_fn=end_with_parent)
            if self.wait_listening(port):
                self.port = port
                return
            self.stop()
            with open(os.path.join(self.scratch, "log", "smbd.out")) as out:
                reasons.append("port %d: %s" % (port, out.read().strip()[-300:]))
        skip("smbd cannot listen on 127.0.0.1: " + " | ".join(reasons))

    def wait_listening(self, port):
        deadline = time.monotonic() + ANSWER_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            with socket.socket() as probe:
                probe.settimeout(1)
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    return True
            time.sleep(0.05)  # smbd is starting up: nothing of the library's waits here
        return False

    def stop(self):
        """Ends smbd and every process of its session (its children serve the connections)."""
        if not self.process:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def children(self):
        """Pids of smbd's own children (one serves each client connection)."""
        pids = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid:
                pids.add(int(entry))
        return pids

    def client(self, dialect, share="board"):
        return smbclients.CLIENTS[dialect](self.port, self.user, self.password, share)


def wait_for_exit(pid):
    """Waits until process `pid` has ended, without polling."""
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        ready, _, _ = select.select([handle], [], [], ANSWER_SECONDS)
        expect(ready, "smbd's process for a killed client did not end")
    finally:
        os.close(handle)


# ---- Scenarios ----
# Each one gets the server, the lockprobe path, the board and one dialect; the records of
# USERS.DAT are 1024 bytes, and records 1 to 3 exist.


def gave_up(answer):
    """True for a library call that failed after all its attempts were refused (a read or write
    takes its 60 attempts twice, around a reopening of the file)."""
    words = answer.split()
    return words[0] == "failed" and int(words[1].split("=")[1]) in (60, 120)


def refused(status):
    return status in smbclients.LOCK_REFUSALS


def smb_lock_stops_library(server, lockprobe, board, dialect):
    client = server.client(dialect)
    status, opened = client.open(USERS)
    expect(status == STATUS_SUCCESS, "open: " + status_name(status))
    expect(client.lock(opened, RECORD, RECORD) == STATUS_SUCCESS, "client lock of record 2")
    probe = Probe(lockprobe)
    try:
        expect(probe.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        for command in ("read 2", "write 2 L", "hold 2"):
            answer = probe.ask(command)
            expect(gave_up(answer), "%s under the client's lock: %s" % (command, answer))
        for command in ("read 1", "read 3", "write 3 N"):
            answer = probe.ask(command)
            expect(answer.startswith("ok waits=0"), "%s beside the client's lock: %s"
                   % (command, answer))
        expect(probe.ask("read 2 wait") == "waiting", "library read did not wait")
        expect(client.unlock(opened, RECORD, RECORD) == STATUS_SUCCESS, "client unlock")
        probe.go()
        answer = probe.answer()
        expect(answer.startswith("ok waits=1"), "read after the client's unlock: " + answer)
    finally:
        probe.finish()
        client.close(opened)
        client.disconnect()


def library_hold_stops_client(server, lockprobe, board, dialect):
    probe = Probe(lockprobe)
    client = server.client(dialect)
    try:
        expect(probe.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        expect(probe.ask("write 2 H") == "ok waits=0", "library write of record 2")
        expect(probe.ask("hold 2") == "ok waits=0", "library hold of record 2")
        # The client asks for an oplock as DOS and Windows clients do; with one granted, Samba
        # would let it read and write its cached copy past the library's hold.
        status, opened = client.open(USERS, oplock=True)
        expect(status == STATUS_SUCCESS, "open: " + status_name(status))
        inside = RECORD + 100
        for name, status in (
                ("exclusive lock", client.lock(opened, inside, 8)),
                ("shared lock", client.lock(opened, inside, 8, shared=True)),
                ("unlocked read", client.read(opened, inside, 8)[0]),
                ("unlocked write", client.write(opened, inside, b"XXXXXXXX"))):
            expect(refused(status), "client's %s inside the held record: %s (wanted a lock "
                   "conflict)" % (name, status_name(status)))
        status, data = client.read(opened, 2 * RECORD, 8)
        expect(status == STATUS_SUCCESS and len(data) == 8,
               "client read of record 3: %s" % status_name(status))
        expect(client.lock(opened, 2 * RECORD, 8) == STATUS_SUCCESS, "client lock of record 3")
        client.unlock(opened, 2 * RECORD, 8)
        with open(os.path.join(board, USERS), "rb") as users:
            users.seek(RECORD)
            expect(users.read(RECORD) == b"H" * RECORD, "the held record was changed")
        expect(probe.ask("release") == "ok", "library release")
        expect(client.lock(opened, inside, 8) == STATUS_SUCCESS, "client lock after release")
        client.unlock(opened, inside, 8)
        client.close(opened)
    finally:
        probe.finish()
        client.disconnect()


def closed_client_frees_locks(server, lockprobe, board, dialect):
    client = server.client(dialect)
    probe = Probe(lockprobe)
    try:
        expect(probe.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        _, opened = client.open(USERS)
        expect(client.lock(opened, RECORD, RECORD) == STATUS_SUCCESS, "client lock")
        expect(gave_up(probe.ask("read 2")), "read under the client's lock")
        client.close(opened)
        answer = probe.ask("read 2")
        expect(answer.startswith("ok waits=0"), "read after the client closed: " + answer)
    finally:
        probe.finish()
        client.disconnect()


def killed_client_frees_locks(server, lockprobe, board, dialect):
    before = server.children()
    holder = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--hold", dialect, str(server.port),
         server.user, USERS, str(RECORD), str(RECORD)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, VX_INTEROP_PASSWORD=server.password))
    probe = Probe(lockprobe)
    try:
        expect(Lines(holder.stdout, "the holding client").next() == "locked", "holder's lock")
        serving = server.children() - before
        expect(probe.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        expect(gave_up(probe.ask("read 2")), "read under the holder's lock")
        holder.kill()
        holder.wait()
        for pid in serving:
            wait_for_exit(pid)
        answer = probe.ask("read 2")
        expect(answer.startswith("ok waits=0"), "read after the holder was killed: " + answer)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        probe.finish()


def ulratio_waits_out_smb_lock(server, lockprobe, board, dialect):
    ratio = {"SMB2": 7, "SMB1": 9}[dialect]
    client = server.client(dialect)
    try:
        _, opened = client.open("SYSDAT1.DAT")
        expect(client.lock(opened, 0, 4096) == STATUS_SUCCESS, "client lock of record 1")
        probe = Probe(lockprobe, ["ulratio", board, str(ratio)])
        try:
            expect(probe.answer() == "waiting", "the ratio command did not wait")
            expect(client.unlock(opened, 0, 4096) == STATUS_SUCCESS, "client unlock")
            probe.go()
        finally:
            code = probe.finish()
        expect(code == 0, "the ratio command exited with %d" % code)
        status, data = client.read(opened, RATIO_OFFSET, 2)
        expect(status == STATUS_SUCCESS and int.from_bytes(data, "little") == ratio,
               "stored ratio %r, wanted %d" % (data, ratio))
        client.close(opened)
    finally:
        client.disconnect()


def no_caching_grant(server, lockprobe, board, dialect):
    client = server.client(dialect)
    control = server.client(dialect, share="defaults")
    try:
        with open(os.path.join(server.scratch, "defaults", "F.DAT"), "wb") as control_file:
            control_file.write(b"\0" * RECORD)
        status, opened = control.open("F.DAT", oplock=True)
        expect(status == STATUS_SUCCESS and opened.oplock != 0,
               "the control share with oplocks on granted none: the request asks for nothing")
        control.close(opened)
        status, opened = client.open(USERS, oplock=True)
        expect(status == STATUS_SUCCESS and opened.oplock == 0,
               "oplock level %d granted on the board" % (opened.oplock if opened else -1))
        client.close(opened)
        if dialect == "SMB2":
            status, opened = client.open(USERS, lease=True)
            expect(status == STATUS_SUCCESS and opened.lease == 0 and opened.oplock == 0,
                   "lease state %d, oplock %d granted on the board" % (opened.lease,
                                                                       opened.oplock))
            client.close(opened)
    finally:
        control.disconnect()
        client.disconnect()


def locks_names_every_holder(server, lockprobe, board, dialect):
    """vxboard locks lists the client's lock with its address and the user's name, and a local
    door's hold and Update in flight with the door's process id; the client's lines go when it
    closes the file."""
    with open(os.path.join(board, USERS), "r+b") as users:
        for record, name in ((1, b"ALICE"), (2, b"BOB"), (3, b"CAROL")):
            users.seek((record - 1) * RECORD)
            users.write(name + b"\0")

    def listed():
        shown = subprocess.run([server.vxboard, "locks", "--tabs", "--smb-conf", server.conf,
                                board], capture_output=True, text=True)
        expect(shown.returncode == 0, "vxboard locks: " + shown.stderr)
        return ([line.split("\t") for line in shown.stdout.splitlines()[1:]],
                shown.stdout + shown.stderr)

    def rows(table, record):
        return [row for row in table if row[0].endswith("/" + USERS) and row[1] == record]

    client = server.client(dialect)
    holder = Probe(lockprobe)
    updater = Probe(lockprobe)
    opened = None
    try:
        status, opened = client.open(USERS)
        expect(status == STATUS_SUCCESS, "open: " + status_name(status))
        expect(client.lock(opened, RECORD, RECORD) == STATUS_SUCCESS, "client lock of record 2")
        expect(holder.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        expect(holder.ask("hold 3") == "ok waits=0", "library hold of record 3")
        expect(updater.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        expect(updater.ask("update 1") == "updating", "library Update of record 1")

        table, text = listed()
        smb = rows(table, "2")
        expect(len(smb) == 1, "record 2 of the client:\n" + text)
        expect(smb[0][2:4] == ["BOB", "write"] and smb[0][5] == server.user
               and smb[0][6].startswith("SMB client 127.0.0.1, share board"),
               "the client's lock of record 2: %r" % smb[0])
        for record, name, probe in (("3", "CAROL", holder), ("1", "ALICE", updater)):
            held = rows(table, record)
            expect(len(held) == 1 and held[0][2:5] == [name, "write", str(probe.process.pid)],
                   "the door's record %s:\n%s" % (record, text))
        opens = [row for row in rows(table, "open") if row[6].startswith("SMB client")]
        expect(len(opens) == 1 and opens[0][3] == "SMB deny none, writing",
               "the client's open:\n" + text)

        client.close(opened)
        opened = None
        table, text = listed()
        expect(not [row for row in table if row[6].startswith("SMB client")],
               "the client's lines after it closed the file:\n" + text)
        expect(len(rows(table, "3")) == 1 and len(rows(table, "1")) == 1,
               "the door's lines after the client closed:\n" + text)
        updater.go()
        expect(updater.answer() == "ok waits=0", "the Update after it went on")
    finally:
        if opened is not None:
            client.close(opened)
        holder.finish()
        updater.finish()
        client.disconnect()


def repair_refuses_while_client_has_file_open(server, lockprobe, board, dialect):
    """vxboard repair, with a partial record to cut, changes nothing while a client has USERS.DAT
    open without a lock: it names the client (asked of the server's configuration), or the smbd
    process that serves it (asked of the machine's own, which does not serve this share)."""
    users = os.path.join(board, USERS)
    size = os.path.getsize(users)
    with open(users, "ab") as out:
        out.write(b"p" * 100)
    before = open(users, "rb").read()
    backup = os.path.join(server.scratch, "repair-" + dialect)
    client = server.client(dialect)
    opened = None
    try:
        status, opened = client.open(USERS)
        expect(status == STATUS_SUCCESS, "open: " + status_name(status))
        for conf in (["--smb-conf", server.conf], []):
            ran = subprocess.run([server.vxboard, "repair", board, "--backup", backup] + conf,
                                 capture_output=True, text=True)
            said = ran.stdout + ran.stderr
            expect(ran.returncode == 3, "repair's exit code %d:\n%s" % (ran.returncode, said))
            who = ("SMB client 127.0.0.1, share board, user " + server.user if conf
                   else "(smbd ")
            expect(USERS + ": open" in said and who in said and "nothing was changed" in said,
                   "repair's refusal does not name %r:\n%s" % (who, said))
            expect(open(users, "rb").read() == before, "USERS.DAT changed under the client")
            expect(not os.path.exists(os.path.join(backup, "node1", USERS)),
                   "a copy saved for a refused repair")
        client.close(opened)
        opened = None
    finally:
        if opened is not None:
            client.close(opened)
        client.disconnect()
        os.truncate(users, size)


SCENARIOS = [smb_lock_stops_library, library_hold_stops_client, closed_client_frees_locks,
             killed_client_frees_locks, ulratio_waits_out_smb_lock, no_caching_grant,
             locks_names_every_holder, repair_refuses_while_client_has_file_open]


def hold(dialect, port, user, path, offset, length):
    """A client that locks a range and then blocks until it is killed."""
    client = smbclients.CLIENTS[dialect](int(port), user, os.environ["VX_INTEROP_PASSWORD"], "board")
    _, opened = client.open(path)
    status = client.lock(opened, int(offset), int(length))
    print("locked" if status == STATUS_SUCCESS else "refused", flush=True)
    sys.stdin.read()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hold":
        hold(*sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--lockprobe", required=True)
    parser.add_argument("--vxboard", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    arguments = parser.parse_args()

    if os.geteuid() != 0:
        skip("smbd serves files only when run as root")
    for program in ("smbd", "pdbedit"):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            skip(program + " is not installed (Debian package samba)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    if smbclients is None:
        skip("%s cannot import the SMB clients (%s): install Debian's python3-impacket"
             % (sys.executable, missing_clients))

    scratch = tempfile.mkdtemp(prefix="vx-interop-")
    board = os.path.join(scratch, "board", "node1")
    server = Server(scratch, board)
    server.vxboard = arguments.vxboard
    failed = 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        made = subprocess.run([arguments.vxboard, "init", "--new", board], capture_output=True, text=True)
        expect(made.returncode == 0, "vxboard init: " + made.stderr)
        probe = Probe(arguments.lockprobe)
        expect(probe.ask("open " + os.path.join(board, USERS)) == "ok", "library open")
        for record, fill in ((1, "A"), (2, "B"), (3, "C")):
            expect(probe.ask("write %d %s" % (record, fill)) == "ok waits=0", "fill USERS.DAT")
        probe.finish()
        server.start()
        print("smbd %d on 127.0.0.1:%d, board %s" % (server.process.pid, server.port, board))
        for dialect in ("SMB2", "SMB1"):
            for scenario in SCENARIOS:
                name = "%s %s" % (dialect, scenario.__name__)
                try:
                    scenario(server, arguments.lockprobe, board, dialect)
                    print("PASS " + name, flush=True)
                except Exception as error:  # one scenario's fault must not hide the others'
                    failed += 1
                    print("FAIL %s: %s" % (name, error), flush=True)
                    if not isinstance(error, Failure):
                        traceback.print_exc()
    finally:
        server.stop()
        if failed:
            log = os.path.join(scratch, "log", "smbd.out")
            if os.path.exists(log):
                with open(log) as out:
                    print("---- smbd's output ----\n" + out.read()[-3000:])
        if arguments.keep:
            print("scratch directory kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
