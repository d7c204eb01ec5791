#!/usr/bin/python3
"""A held increment and an add of a user from Python: the module's `with f.hold(n)` and
`board.add_user` against the same steps written in plain Python (fcntl.lockf, os.pread,
os.pwrite), on one board.

    PYTHONPATH=build/python/module python/bench/update_bench.py VXBOARD [COUNTS] [ADDS]

VXBOARD is the built vxboard, which makes the scratch board. The increment adds 1 to
NumberOfCalls of a 1,024-byte USERS.DAT record, walking 64 records, COUNTS (20,000) times a run,
in 21 runs taking turns with the other way's; the fastest and median time per count are printed,
and their ratios. The add is timed once per way for ADDS (500) new users: the module's whole add
(the add marker, both lookups, four files, the index entry) against a plain append of the record
alone. Speed is measured here, never asserted by a test.
"""

import fcntl
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import vxapi

RECORDS = 64


def plain_increment(path, offset_in_record, size, counts):
    """The held increment a Python program without the module would write: an exclusive lock of
    the record's bytes (waiting), pread, the change, pwrite, the unlock."""
    fd = os.open(path, os.O_RDWR)
    try:
        started = time.perf_counter_ns()
        for i in range(counts):
            offset = (i % RECORDS) * size
            fcntl.lockf(fd, fcntl.LOCK_EX, size, offset)
            data = bytearray(os.pread(fd, size, offset))
            (value,) = struct.unpack_from("<h", data, offset_in_record)
            struct.pack_into("<h", data, offset_in_record, (value + 1) & 0x7FFF)
            os.pwrite(fd, data, offset)
            fcntl.lockf(fd, fcntl.LOCK_UN, size, offset)
        return (time.perf_counter_ns() - started) / counts
    finally:
        os.close(fd)


def module_increment(users, counts):
    started = time.perf_counter_ns()
    for i in range(counts):
        with users.hold(i % RECORDS + 1) as user:
            user.NumberOfCalls = (user.NumberOfCalls + 1) & 0x7FFF
    return (time.perf_counter_ns() - started) / counts


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    counts = int(argv[2]) if len(argv) > 2 else 20_000
    adds = int(argv[3]) if len(argv) > 3 else 500
    root = tempfile.mkdtemp(prefix="vxpybench", dir="/tmp")
    try:
        node = os.path.join(root, "node1")
        subprocess.run([argv[1], "init", "--new", node], check=True, stdout=subprocess.DEVNULL)
        board = vxapi.start_node(node)
        for n in range(1, RECORDS + 1):
            board.users[n] = vxapi.USERSDATA(Name=f"Counted {n}")
        layout = {name: offset for name, offset, _, _ in vxapi.USERSDATA._layout}
        path = board.users.path
        runs = {"hold": [], "lockf + pread + pwrite": []}
        for _ in range(21):
            runs["hold"].append(module_increment(board.users, counts))
            runs["lockf + pread + pwrite"].append(
                plain_increment(path, layout["NumberOfCalls"], vxapi.USERSDATA.size, counts))
        for name, times in runs.items():
            print(f"{name:<24} fastest {min(times) / 1000:5.2f} us, median "
                  f"{statistics.median(times) / 1000:5.2f} us per held increment")
        ours, theirs = runs["hold"], runs["lockf + pread + pwrite"]
        print(f"hold / plain Python: fastest {min(ours) / min(theirs):.2f}, median "
              f"{statistics.median(ours) / statistics.median(theirs):.2f}")

        started = time.perf_counter_ns()
        for n in range(adds):
            board.add_user(vxapi.USERSDATA(Name=f"Added User {n}"))
        added = (time.perf_counter_ns() - started) / adds
        record = bytes(vxapi.USERSDATA(Name="Appended"))
        fd = os.open(path, os.O_RDWR)
        try:
            started = time.perf_counter_ns()
            for _ in range(adds):
                end = os.fstat(fd).st_size
                fcntl.lockf(fd, fcntl.LOCK_EX, len(record), end)
                os.pwrite(fd, record, end)
                fcntl.lockf(fd, fcntl.LOCK_UN, len(record), end)
            appended = (time.perf_counter_ns() - started) / adds
        finally:
            os.close(fd)
        print(f"add_user {added / 1000:7.1f} us a user; a plain locked append of the record "
              f"alone {appended / 1000:5.1f} us")
        print(f"load average: {' '.join(f'{load:.2f}' for load in os.getloadavg())}; "
              f"{os.cpu_count()} processors")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
