#!/usr/bin/python3
"""Reading 4096-byte records from Python: the module's f[n] against the same locked read written
in plain Python (fcntl.lockf, os.pread, unlock), on one board's FAREA.DAT.

    PYTHONPATH=build/python/module python/bench/read_bench.py VXBOARD [RECORDS] [READS]

VXBOARD is the built vxboard, which makes the scratch board. Each way reads READS (20,000)
records, walking the RECORDS (256) records of the file in turn, in 21 runs that take turns with
the other way's, so that the machine's other load meets both alike; the fastest and the median
time per read are printed, and their ratios. Speed is measured here, never asserted by a test.
"""

import fcntl
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import vxapi

RECORD = 4096


def plain_python(path, records, reads):
    """The locked read a Python program without the module would write: an exclusive lock of the
    record's bytes (which the library's locks and the board's other programs respect), one pread,
    the unlock."""
    fd = os.open(path, os.O_RDWR)
    try:
        started = time.perf_counter_ns()
        for i in range(reads):
            offset = (i % records) * RECORD
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, RECORD, offset)
            data = os.pread(fd, RECORD, offset)
            fcntl.lockf(fd, fcntl.LOCK_UN, RECORD, offset)
            assert len(data) == RECORD
        return (time.perf_counter_ns() - started) / reads
    finally:
        os.close(fd)


def module(area_file, records, reads):
    started = time.perf_counter_ns()
    for i in range(reads):
        area_file[i % records + 1]
    return (time.perf_counter_ns() - started) / reads


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    records = int(argv[2]) if len(argv) > 2 else 256
    reads = int(argv[3]) if len(argv) > 3 else 20_000
    root = tempfile.mkdtemp(prefix="vxpybench", dir="/tmp")
    try:
        node = os.path.join(root, "node1")
        subprocess.run([argv[1], "init", "--new", node], check=True, stdout=subprocess.DEVNULL)
        board = vxapi.start_node(node)
        assert vxapi.FAREADATA.size == RECORD
        for n in range(1, records + 1):
            board.farea[n] = vxapi.FAREADATA(Name=f"Area {n}")
        path = board.farea.path
        runs = {"f[n]": [], "lockf + pread": []}
        for _ in range(21):
            runs["f[n]"].append(module(board.farea, records, reads))
            runs["lockf + pread"].append(plain_python(path, records, reads))
        for name, times in runs.items():
            print(f"{name:<14} fastest {min(times) / 1000:5.2f} us, median "
                  f"{statistics.median(times) / 1000:5.2f} us per 4096-byte record")
        ours, theirs = runs["f[n]"], runs["lockf + pread"]
        print(f"f[n] / plain Python: fastest {min(ours) / min(theirs):.2f}, median "
              f"{statistics.median(ours) / statistics.median(theirs):.2f}")
        print(f"load average: {' '.join(f'{load:.2f}' for load in os.getloadavg())}; "
              f"{os.cpu_count()} processors")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
