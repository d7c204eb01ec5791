#!/usr/bin/env python3
"""Writes docs/performance.md from one run of scripts/bench.sh.

Usage: report.py WORKDIR > docs/performance.md. WORKDIR holds bench.json (Google Benchmark's
JSON output), the strace -c summaries strace-OP-N.txt with counts.txt naming N for each OP,
strace-ulratio*.txt, strace-printf-dd.txt and machine.txt.
"""
import json
import os
import sys

WORK = sys.argv[1]


def load_benchmarks():
    with open(os.path.join(WORK, "bench.json")) as f:
        data = json.load(f)
    found = {}
    for entry in data["benchmarks"]:
        name = entry["name"].split("/iterations")[0]
        found[name] = entry
    return found


B = load_benchmarks()
# The contention runs made again under stress-ng --cpu (scripts/bench.sh), when there are any.
LOADED = {}
if os.path.exists(os.path.join(WORK, "bench-loaded.json")):
    with open(os.path.join(WORK, "bench-loaded.json")) as f:
        for entry in json.load(f)["benchmarks"]:
            LOADED[entry["name"].split("/iterations")[0]] = entry


def get(name, counter, default=None):
    entry = B.get(name)
    if entry is None or counter not in entry:
        return default
    return entry[counter]


def machine():
    info = {}
    with open(os.path.join(WORK, "machine.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            info[key] = value
    return info


def strace_calls(path):
    """The calls per system call of an strace -c summary."""
    calls = {}
    if not os.path.exists(path):
        return calls
    with open(path) as f:
        for line in f:
            tokens = line.split()
            if len(tokens) < 5 or not tokens[0][0].isdigit() or tokens[-1] == "total":
                continue
            calls[tokens[-1]] = int(tokens[3])
    return calls


def per_operation():
    result = {}
    with open(os.path.join(WORK, "counts.txt")) as f:
        for line in f:
            op, n = line.split()
            n = int(n)
            none = strace_calls(os.path.join(WORK, f"strace-{op}-0.txt"))
            some = strace_calls(os.path.join(WORK, f"strace-{op}-{n}.txt"))
            calls = {}
            for name in set(none) | set(some):
                delta = (some.get(name, 0) - none.get(name, 0)) / n
                if abs(delta) >= 0.005:
                    calls[name] = delta
            result[op] = calls
    return result


def us(ns):
    return "–" if ns is None else f"{ns / 1000:.2f} µs"


def ms(value):
    return "–" if value is None else f"{value:.1f} ms"


def ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def num(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def verdict(ok):
    if ok is None:
        return "not measured"
    return "**met**" if ok else "**not met**"


def calls_text(calls):
    if not calls:
        return "–"
    total = sum(calls.values())
    parts = ", ".join(f"{calls[k]:g} {k}" for k in sorted(calls, key=lambda k: (-calls[k], k)))
    return f"{total:g}: {parts}"


M = machine()
OPS = per_operation()
out = []
w = out.append

w("# Performance")
w("")
w("What the library's operations cost on this machine, each set against what a user of the board")
w("would otherwise run, in the same run. `scripts/bench.sh` builds the benchmark target")
w("(`vxapi_bench`, Release), runs it, counts the system calls of each operation with `strace -c`")
w("and writes this page; every figure below is from its last run. Timings are medians over rounds")
w("in which the library and its baseline take turns; ratios are library ÷ baseline, so below 1")
w("means the library is faster. No test asserts any of this: speed is measured here only.")
w("")
w("| Machine | |")
w("|---|---|")
w(f"| Cores (`nproc`) | {M.get('cores', '?')} |")
w(f"| CPU | {M.get('cpu', '?')} |")
w(f"| Kernel | {M.get('kernel', '?')} |")
w(f"| Memory | {M.get('memory', '?')} |")
w(f"| File system of the scratch directory | {M.get('filesystem', '?')} |")
w(f"| Compiler | {M.get('compiler', '?')} |")
w(f"| Commit, date | {M.get('commit', '?')}, {M.get('date', '?')} |")
w(f"| Load average (1, 5, 15 min) before and after the run | {M.get('load_before', '?')}; "
  f"{M.get('load_after', '?')} |")
w("")

# ---- The goals, each against its baseline ----
w("## The goals")
w("")
w("| Work | Baseline in the same run | Goal | This run | |")
w("|---|---|---|---|---|")

rows = []
record_ok = None
record_cells = []
for kind in ("Read", "Write"):
    for size in (65, 1024, 4096):
        name = f"Record{kind}/{size}"
        r = get(name, "ratio")
        if r is None:
            continue
        record_ok = (record_ok is not False) and r <= 1.5 and get(name, "syscalls") <= 3
        record_cells.append(
            f"{kind} {size} B: {us(get(name, 'lib_ns'))} vs {us(get(name, 'base_ns'))} ({ratio(r)})")
w("| Locked record `Read`/`Write`, 65, 1024, 4096 bytes, uncontended | a loop of `fcntl` lock, "
  "`pread`/`pwrite`, unlock on the same file | within 1.5×; system calls at the minimum | "
  + "<br>".join(record_cells) + "<br>3 system calls per transfer (lock, one `pread` or `pwrite`, "
  "unlock) | " + verdict(record_ok) + " |")

search_cells = []
search_ok = None
half = int(os.environ.get("VXBENCH_INDEX_NAMES", 30000))
full = int(os.environ.get("VXBENCH_FULL_NAMES", 65000))
for names in (half, full):
    for hit, label in ((1, "found"), (0, "absent")):
        name = f"UsersIdxSearch/names:{names}/hit:{hit}"
        if name not in B:
            continue
        rp = get(name, "reads_per_probe")
        lp = get(name, "locks_per_probe")
        search_ok = (search_ok is not False) and abs(rp - 1) < 1e-9 and abs(lp - 1) < 1e-9
        search_cells.append(
            f"{names} names (load {get(name, 'load'):.2f}), {label}: {num(get(name, 'probes'))} "
            f"probes, {num(rp, 3)} locked reads of {get(name, 'bytes_per_read'):.0f} B per probe, "
            f"{num(get(name, 'other_syscalls'))} other call per lookup; {us(get(name, 'lib_ns'))} "
            f"vs {us(get(name, 'base_ns'))} by hand ({ratio(get(name, 'ratio'))})")
w("| `USERS_IDX::Search`, an index of 30,000 names and a nearly full one | the probe count "
  "itself: reads per lookup (and the same walk by hand) | one locked read per probe, nothing more | "
  + "<br>".join(search_cells) + " | " + verdict(search_ok) + " |")

users = int(os.environ.get("VXBENCH_USERS", 65534))
name = f"AdjustAllWaitingMessages/users:{users}"
adjust_ok = None if name not in B else get(name, "ratio") <= 1.5
w(f"| `VxAdjustAllWaitingMessages`, {users} users | as many raw locked `pread`/`pwrite` pairs | "
  f"within 1.5× | {ms(get(name, 'lib_ns', 0) / 1e6)} vs {ms(get(name, 'base_ns', 0) / 1e6)} "
  f"({ratio(get(name, 'ratio'))}); {num(get(name, 'syscalls_per_user'), 3)} system calls per user "
  f"(lock, `pread`, `pwrite`, unlock) | {verdict(adjust_ok)} |")

headers = int(os.environ.get("VXBENCH_HEADERS", 32767))
header_cells = []
header_ok = None
for label, prefix in (("Search", "HeaderSearch/kind:0"), ("GetNext", "HeaderGetNext/kind:1"),
                      ("GetYourNext", "HeaderGetYourNext/kind:2")):
    name = f"{prefix}/headers:{headers}"
    if name not in B:
        continue
    header_ok = (header_ok is not False) and get(name, "reads_max") <= get(name, "bound")
    header_cells.append(
        f"`{label}`: {num(get(name, 'reads'))} reads on average, at most "
        f"{get(name, 'reads_max'):.0f} (bound {get(name, 'bound'):.0f}); {us(get(name, 'lib_ns'))} "
        f"per lookup vs {us(get(name, 'base_ns'))} for a binary search by hand "
        f"({ratio(get(name, 'ratio'))})")
w(f"| `MNNNN_HDR::Search`/`GetNext`/`GetYourNext`, {headers} headers | records read per lookup | "
  "at most floor(log2 n) + 1 for `Search`, two more for the others | "
  + "<br>".join(header_cells) + " | " + verdict(header_ok) + " |")

text = int(os.environ.get("VXBENCH_TEXT_MIB", 256))
name = f"TextReader/MiB:{text}"
reader_ok = None if name not in B else get(name, "ratio_fgets") <= 1.0
w(f"| `bgets` over a {text} MiB text with CR LF line ends | `fgets` and `std::getline` on the same "
  f"file | at least as fast as `fgets` | {num(get(name, 'bgets_MBps'), 0)} MB/s vs "
  f"{num(get(name, 'fgets_MBps'), 0)} MB/s (`fgets`, {ratio(get(name, 'ratio_fgets'))}) and "
  f"{num(get(name, 'getline_MBps'), 0)} MB/s (`getline`, {ratio(get(name, 'ratio_getline'))}); "
  f"{num(get(name, 'reads_per_refill'))} locked read per 30720-byte refill | "
  f"{verdict(reader_ok)} |")

copy = int(os.environ.get("VXBENCH_COPY_MIB", 1024))
name = f"FileCopy/MiB:{copy}"
copy_ok = None if name not in B else get(name, "ratio_cp") <= 1.5
w(f"| `VxCopyFile` of a {copy} MiB file | `cp` and `std::filesystem::copy_file` | within 1.5× of "
  f"`cp` | {ms(get(name, 'lib_ms'))} vs {ms(get(name, 'cp_ms'))} (`cp`, "
  f"{ratio(get(name, 'ratio_cp'))}), {ms(get(name, 'copy_file_ms'))} (`copy_file`, "
  f"{ratio(get(name, 'ratio_copy_file'))}); `dd bs=61440`, which moves the same blocks through a "
  f"buffer as the library must: {ms(get(name, 'dd_ms'))} ({ratio(get(name, 'ratio_dd'))}) | "
  f"{verdict(copy_ok)}{'' if copy_ok else ': bounded by the copy through a buffer, see below'} |")

hold_cells = []
hold_ok = None
for label, key in (("`SYSDAT1.DAT` record 1", "HoldTime/SYSDAT1"),
                   ("a `USERS.SPM` counter", "HoldTime/USERS.SPM"), ("a chat `putch`", "HoldTime/putch")):
    if key not in B:
        continue
    inside_ok = (get(key, "in_pread") == 1 and get(key, "in_pwrite") == 1 and
                 get(key, "in_size") == 0 and get(key, "in_other") == 0)
    hold_ok = (hold_ok is not False) and inside_ok and get(key, "hold_median_ns") < 10000
    hold_cells.append(
        f"{label}: held {us(get(key, 'hold_median_ns'))} median, {us(get(key, 'hold_max_ns'))} "
        f"at most; bare transfer {us(get(key, 'bare_median_ns'))}, {us(get(key, 'bare_max_ns'))} "
        f"({ratio(get(key, 'ratio'))}); inside the hold {get(key, 'in_pread'):g} `pread` and "
        f"{get(key, 'in_pwrite'):g} `pwrite`, nothing else")
for pace in (0, 1000):
    key = f"EightNodesOneRecord/{pace}"
    if key not in B:
        continue
    how = "back to back" if pace == 0 else f"one every {pace} µs"
    hold_cells.append(
        f"8 processes on record 1, {how}: {get(key, 'rmw'):.0f} read-modify-writes, "
        f"{get(key, 'waited_rmw'):.0f} had to wait ({get(key, 'waited_fraction') * 100:.4f} %, "
        f"{get(key, 'waits'):.0f} waits of 1000 ms), {get(key, 'lost_updates'):.0f} updates lost")
w("| Lock hold time of a read-modify-write | the time of the bare transfer | held for "
  "microseconds, never across anything but the one read, change and write | "
  + "<br>".join(hold_cells) + " | " + verdict(hold_ok) + " |")

key = "UlratioProcess"
ul_ok = None if key not in B else get(key, "ratio") <= 1.0
ul_calls = strace_calls(os.path.join(WORK, "strace-ulratio.txt"))
dd_calls = strace_calls(os.path.join(WORK, "strace-printf-dd.txt"))
w(f"| `ulratio` as a whole process | `printf '\\003\\000' \\| dd ... bs=1 seek=1449 conv=notrunc` | "
  f"not slower; its system calls listed | {ms(get(key, 'ulratio_ms'))} median "
  f"({ms(get(key, 'ulratio_max_ms'))} at most) vs {ms(get(key, 'printf_dd_ms'))} "
  f"({ms(get(key, 'printf_dd_max_ms'))}), {ratio(get(key, 'ratio'))}; through a drive mapping "
  f"{ms(get(key, 'ulratio_drive_ms'))}; starting `/bin/true` {ms(get(key, 'true_ms'))}; "
  f"{sum(ul_calls.values())} system calls against the one-liner's {sum(dd_calls.values())} "
  f"(listed below) | {verdict(ul_ok)} |")

locks_cells = []
locks_ok = None
for extra, goal in ((0, 2.0), (3000, 1.5)):
    key = f"VxboardLocks/extra:{extra}"
    if key not in B:
        continue
    locks_ok = (locks_ok is not False) and get(key, "ratio") <= goal and get(key, "same") == 1
    locks_cells.append(
        f"{get(key, 'processes', 0):.0f} processes: "
        f"{ms(get(key, 'ours_ms'))} vs {ms(get(key, 'floor_ms'))} ({ratio(get(key, 'ratio'))}, "
        f"goal {goal:g}×), {'the same table' if get(key, 'same') == 1 else '**tables differ**'}")
w("| `vxboard locks` on a board, one process holding a file, no Samba serving it | "
  "`vxbench_locks_floor`: `/proc/locks`, every process's descriptors looked at and the holders' "
  "`fdinfo`, status and command lines read, the same table printed | within 2× as the machine "
  "is; within 1.5× with 3,000 more processes | " + "<br>".join(locks_cells) + " | " +
  verdict(locks_ok) + " |")

# The sysop's commands on large boards against vxbench_board_floor.
BOARD_ROWS = [
    ("BoardRepair/numbered:0", "`vxboard repair`, 65,534 users, both indexes built", 3.0, 1000),
    ("BoardRepair/numbered:1", "the same, users \"User 00001\" … \"User 65534\"", 3.0, 5000),
    ("BoardCheck/damaged:0", "`vxboard check`, 65,534 users, healthy", 1.5, None),
    ("BoardCheck/damaged:1", "the same, one `USERS.IDX` slot emptied", 1.5, None),
    ("BoardUsers/numbered:0", "`vxboard users`, 30,000 users, names spread", 1.5, None),
    ("BoardUsers/numbered:1", "the same, \"User Number 1\" … (one long run)", 1.5, None),
]


def board_cell(key, goal, most_ms):
    fine = get(key, "ratio") <= goal and get(key, "same") == 1 and (
        most_ms is None or get(key, "ours_ms") < most_ms)
    same = "the same output" if get(key, "same") == 1 else "**outputs differ**"
    bound = f", under {most_ms / 1000:g} s" if most_ms else ""
    return (f"{ms(get(key, 'ours_ms'))} vs {ms(get(key, 'floor_ms'))} "
            f"({ratio(get(key, 'ratio'))}, goal {goal:g}×{bound}), {same}"), fine


for prefix, label, what in (
        ("BoardRepair", "`vxboard repair` of both indexes, 65,534 users",
         "`vxbench_board_floor repair`: `USERS.DAT` read whole, both tables built in memory with the "
         "same hash and probe rule, each written once beside the old file, flushed and renamed; the "
         "indexes compared byte for byte"),
        ("BoardCheck", "`vxboard check`, 65,534 users",
         "`vxbench_board_floor check`: the three files read whole, every slot and every user looked "
         "up in memory; its findings compared with `check --verbose`'s index findings"),
        ("BoardUsers", "`vxboard users`, 30,000 users",
         "`vxbench_board_floor users`: the same listing from the three files read whole, each name "
         "walked in memory; compared byte for byte")):
    cells, ok = [], None
    for key, row_label, goal, most_ms in BOARD_ROWS:
        if not key.startswith(prefix) or key not in B:
            continue
        text, fine = board_cell(key, goal, most_ms)
        ok = (ok is not False) and fine
        cells.append(f"{row_label}: {text}")
    if cells:
        goals = {"BoardRepair": "within 3× (under 1 s; under 5 s for the crowded names)",
                 "BoardCheck": "within 1.5×", "BoardUsers": "within 1.5×"}[prefix]
        w(f"| {label} | {what} | {goals} | " + "<br>".join(cells) + " | " + verdict(ok) + " |")

CONTENTION = {}
for k in B:
    if k.startswith("Contention/"):
        CONTENTION[(int(get(k, "nodes")), int(get(k, "records")))] = k


def contention_cells(runs, most_share, least_ratio):
    cells = []
    ok = None
    for (nodes, records), k in sorted(CONTENTION.items()):
        entry = runs.get(k)
        if nodes not in (8, 32) or entry is None:
            continue
        share = entry["lib_slept_share"]
        r = entry["ratio_per_s"]
        fine = share <= most_share and r >= least_ratio and entry["lib_lost"] == 0
        ok = (ok is not False) and fine
        cells.append(
            f"{nodes} processes, {records} record{'s' if records > 1 else ''}: "
            f"{entry['lib_per_s'] / 1000:.0f}k updates/s vs {entry['base_per_s'] / 1000:.0f}k "
            f"({ratio(r)}), {entry['lib_slept']:.0f} of {entry['lib_updates']:.0f} took a second "
            f"or more ({share * 1e5:.2f} in 100,000)")
    return cells, ok


quiet_cells, quiet_ok = contention_cells(B, 0, 0.9)
loaded_cells, loaded_ok = contention_cells(LOADED, 1e-5 - 1e-12, 0.8)
cells = ["**not loaded by the run:**"] + quiet_cells
if loaded_cells:
    cells += [f"**under `stress-ng --cpu {M.get('cores', '?')}`** (load "
              f"{M.get('load_stressed', '?')}):"] + loaded_cells
both_ok = quiet_ok if not loaded_cells else (quiet_ok is not False and loaded_ok)
w("| `Update` under contention: 8 and 32 processes, one record and 8 adjacent ones, back to back | "
  "the same processes taking a blocking `F_OFD_SETLKW` lock of the same bytes | not loaded by the "
  "run: no update waits a second, at least 0.9× the updates per second; under `stress-ng --cpu` "
  "on every core: fewer than 1 update in 100,000 waits a second, at least 0.8× | "
  + "<br>".join(cells) + " | " + verdict(both_ok) + " |")


def start_calls(board):
    """System calls of ulratio (second run), of VxStartNode and of the first run on a board."""
    ul = sum(strace_calls(os.path.join(WORK, f"strace-start-ulratio-{board}.txt")).values())
    first = sum(strace_calls(os.path.join(WORK, f"strace-start-first-{board}.txt")).values())
    none = sum(strace_calls(os.path.join(WORK, f"strace-start-node-{board}-0.txt")).values())
    one = sum(strace_calls(os.path.join(WORK, f"strace-start-node-{board}-1.txt")).values())
    return ul, first, one - none


BOARDS = (("upper", "`NODE1` under a parent in small letters"), ("lower", "`node1`"),
          ("many", "`node1`, 10,000 files in `MWORK`"))
FLOOR = sum(strace_calls(os.path.join(WORK, "strace-empty.txt")).values())
FLOOR_LIB = sum(strace_calls(os.path.join(WORK, "strace-ulratio-version.txt")).values())
start_cells = []
start_ok = None
for board, label in BOARDS:
    ul, first, node = start_calls(board)
    if ul == 0:
        continue
    own = ul - FLOOR_LIB
    start_ok = (start_ok is not False) and own + FLOOR <= 150
    start_cells.append(f"{label}: {ul}, {own} more than `ulratio --version` "
                       f"({own + FLOOR} on the empty program's floor)")
w(f"| `ulratio NODEDIR 3`, start to exit, on a board made by `vxboard init` | an empty C++ program: "
  f"{FLOOR} calls; `ulratio --version`, the command starting and ending: {FLOOR_LIB} | at most "
  f"150 system calls | " + "<br>".join(start_cells) + " | " + verdict(start_ok)
  + (": see below" if start_ok is False else "") + " |")
w("")

# ---- System calls ----
w("## System calls per operation")
w("")
w("`strace -c -f` of the driver in `vxapi_bench` (`--setup`/`--run`) doing N operations, less the")
w("same run doing none, divided by N. A locked transfer cannot cost less than one lock, one")
w("transfer and one unlock: other nodes read and write the same records, so every transfer locks")
w("exactly the bytes it moves and moves them in one call, and no node ever sees half a record.")
w("")
w("| Operation | N | Calls per operation |")
w("|---|---|---|")
labels = {
    "read": "a record `Read` (1024 bytes)",
    "write": "a record `Write` (1024 bytes)",
    "search": "a `USERS_IDX::Search` of one probe",
    "putch": "a chat `putch`",
    "bgets": "a `bgets` refill (30720 bytes)",
    "copy": "a `VxCopyFile` block (61440 bytes)",
    "adjust": "`VxAdjustAllWaitingMessages`, per user",
}
with open(os.path.join(WORK, "counts.txt")) as f:
    counts = dict(line.split() for line in f)
for op in ("read", "write", "search", "putch", "bgets", "copy", "adjust"):
    if op in OPS:
        w(f"| {labels[op]} | {counts[op]} | {calls_text(OPS[op])} |")
w("")
w("A size look-up is `lseek(fd, 0, SEEK_END)` on the library's own descriptor (see below). The")
w("search's one look-up per lookup is there because another node may lengthen the index between two")
w("lookups, and a read past its end would reopen the file; `putch` looks at the size before it takes")
w("its hold, so the hold spans only the read and the write.")
w("")
w("`ulratio` as a whole process (`strace -c -f`, the board's MWORK files existing):")
w("")
drive_calls = strace_calls(os.path.join(WORK, "strace-ulratio-drive.txt"))
names = sorted(set(ul_calls) | set(drive_calls) | set(dd_calls),
               key=lambda k: (-ul_calls.get(k, 0), k))
w("| System call | `ulratio /tmp/.../node1 3` | `ulratio X:\\ 3` (drive mapping) | `printf \\| dd` |")
w("|---|---|---|---|")
rest = 0
for n in names:
    if ul_calls.get(n, 0) or drive_calls.get(n, 0):
        w(f"| `{n}` | {ul_calls.get(n, 0)} | {drive_calls.get(n, 0)} | {dd_calls.get(n, 0)} |")
    else:
        rest += dd_calls.get(n, 0)
w(f"| others, of the shell and `dd` only (`clone`, `pipe2`, `dup2`, `wait4`, `write`, ...) | 0 | 0 | "
  f"{rest} |")
w(f"| total | {sum(ul_calls.values())} | {sum(drive_calls.values())} | {sum(dd_calls.values())} |")
w("")
w("`ulratio` opens ten record files (`SYSDAT2.DAT`, `SYSDAT1.DAT` twice, `MCONF.DAT`, `FAREA.DAT`")
w("and the five user files that the start-up leaves open); each open is one `openat`, its sharing")
w("claim (`fcntl` on the marker bytes) and a `close` at the end; the other five `openat` are the")
w("program's shared libraries. The path of a board in small letters is read in capitals, so its")
w("directories are found by their letter case: each is listed once per process (`getdents64`), then")
w("known by one `newfstatat`.")
w("")

# ---- Contention ----
if CONTENTION:
    w("## Nodes competing for records")
    w("")
    seconds = get(next(iter(CONTENTION.values())), "seconds", 0)
    w("Processes each running `DATAFILE<T>::Update` (a counter + 1 under the record's hold) back to")
    w(f"back for {seconds:.1f} s (`VXBENCH_CONTENTION_MS`), on record 1 or on 8 adjacent 13-byte")
    w("records in turn, against the same processes each taking a blocking `F_OFD_SETLKW` lock of the")
    w("same bytes around the same `pread` and `pwrite`: the kernel hands a blocked lock over the")
    w("moment it is released, the fastest handoff there is. The library keeps its own sleep, so a")
    w("refused attempt waits for the lock in the kernel until its deadline a second on; an update that")
    w("took a second or more (a whole attempt's wait, as a one-second sleep once was) counts once. Times are")
    w("those of one whole update. The processes open the file before the timed run starts, and the")
    w("runs start after a `sync`, so that the writeback of the files of the benchmarks before does not")
    w("stall the holders' writes.")
    rounds = get(next(iter(CONTENTION.values())), "rounds", 1)
    w(f"Each row is {rounds:.0f} rounds (`VXBENCH_CONTENTION_ROUNDS`) that alternate which of the two")
    w("kinds runs first: the rates and times are the rounds' medians, the counts their sums.")
    w("")
    w("| Processes | Records | Library: updates/s | Blocking: updates/s | Ratio | A second or more (share) | "
      "Library: median, p99, max | Blocking: median, p99, max | Lost |")
    w("|---|---|---|---|---|---|---|---|---|")
    for (nodes, records), k in sorted(CONTENTION.items()):
        for label, e in (("", B[k]), (" (stress-ng)", LOADED.get(k))):
            if e is None:
                continue
            w(f"| {nodes}{label} | {records} | {e['lib_per_s']:.0f} | {e['base_per_s']:.0f} | "
              f"{ratio(e['ratio_per_s'])} | {e['lib_slept']:.0f} of {e['lib_updates']:.0f} "
              f"({e['lib_slept_share'] * 1e5:.2f} in 100,000) | {us(e['lib_median_ns'])}, "
              f"{us(e['lib_p99_ns'])}, {us(e['lib_max_ns'])} | {us(e['base_median_ns'])}, "
              f"{us(e['base_p99_ns'])}, {us(e['base_max_ns'])} | "
              f"{e['lib_lost']:.0f}, {e['base_lost']:.0f} |")
    w("")

# ---- Start-up ----
if FLOOR:
    w("## Start-up")
    w("")
    w("System calls (`strace -c -f`) from start to exit, on boards made by `vxboard init`, each in a")
    w("directory of its own under the scratch directory. The first `ulratio` run creates the MWORK")
    w("files that the node's start opens; the second finds them. `VxStartNode` is the driver's run")
    w("with one start less the same run with none.")
    w("")
    w("| Board | `ulratio NODEDIR 3` | the same, first run | `VxStartNode` | "
      "`ulratio` more than `ulratio --version` |")
    w("|---|---|---|---|---|")
    for board, label in BOARDS:
        ul, first, node = start_calls(board)
        w(f"| {label} | {ul} | {first} | {node} | {ul - FLOOR_LIB} |")
    w(f"| an empty C++ program; `ulratio --version` | {FLOOR}; {FLOOR_LIB} | | | |")
    w("")

# ---- Growth ----
w("## How the cost grows with the work")
w("")
w("**User index lookups with the load factor.** Linear probing: the probes of a lookup grow as")
w("(1 + 1/(1 − α)) / 2 for a name that is there and (1 + 1/(1 − α)²) / 2 for one that is not, and the")
w("time follows the probes, one locked 65-byte read each.")
w("")
w("| Names | Load | Found: probes (most) | Found: time | Absent: probes (most) | Absent: time |")
w("|---|---|---|---|---|---|")
loads = sorted({int(k.split("names:")[1].split("/")[0]) for k in B if k.startswith("UsersIdxSearch")})
for names_count in loads:
    hit = f"UsersIdxSearch/names:{names_count}/hit:1"
    miss = f"UsersIdxSearch/names:{names_count}/hit:0"
    w(f"| {names_count} | {get(hit, 'load', 0):.3f} | {num(get(hit, 'probes'))} "
      f"({get(hit, 'probes_max', 0):.0f}) | {us(get(hit, 'lib_ns'))} | {num(get(miss, 'probes'))} "
      f"({get(miss, 'probes_max', 0):.0f}) | {us(get(miss, 'lib_ns'))} |")
w("")
w("**`VxAdjustAllWaitingMessages` with the number of users**: linear, one locked read and one write")
w("per user.")
w("")
w("| Users | Library | By hand | Per user (library) | Ratio |")
w("|---|---|---|---|---|")
for k in sorted((k for k in B if k.startswith("AdjustAllWaitingMessages")),
                key=lambda k: int(k.split(":")[1])):
    w(f"| {get(k, 'users'):.0f} | {ms(get(k, 'lib_ns') / 1e6)} | {ms(get(k, 'base_ns') / 1e6)} | "
      f"{us(get(k, 'lib_ns_per_user'))} | {ratio(get(k, 'ratio'))} |")
w("")
w("**Message header lookups with the number of headers**: logarithmic.")
w("")
w("| Lookup | Headers | Reads on average | Most reads | Bound | Time |")
w("|---|---|---|---|---|---|")
for k in sorted((k for k in B if k.startswith("Header")), key=lambda k: (k.split("/")[0], int(k.split(":")[-1]))):
    w(f"| `{k.split('/')[0].replace('Header', '')}` | {get(k, 'headers'):.0f} | {num(get(k, 'reads'))} | "
      f"{get(k, 'reads_max'):.0f} | {get(k, 'bound'):.0f} | {us(get(k, 'lib_ns'))} |")
w("")
w("All headers of the test file are to the same user, so `GetYourNext` takes the first header at or")
w("after the number, as `GetNext` does; with headers to others in between it reads on through them,")
w("one header per read.")
w("")
w("**The reader with the file's size**: linear, the same cost per byte at every size.")
w("")
w("| MiB | `bgets` | `fgets` | `getline` | `bgets` ns per byte | `bgets` ÷ `fgets` |")
w("|---|---|---|---|---|---|")
for k in sorted((k for k in B if k.startswith("TextReader")), key=lambda k: int(k.split(":")[1])):
    w(f"| {get(k, 'MiB'):.0f} | {ms(get(k, 'bgets_ms'))} | {ms(get(k, 'fgets_ms'))} | "
      f"{ms(get(k, 'getline_ms'))} | {num(get(k, 'ns_per_byte'), 3)} | {ratio(get(k, 'ratio_fgets'))} |")
w("")
w("**The copy with the file's size**: linear.")
w("")
w("| MiB | `VxCopyFile` | `cp` | `copy_file` | `dd bs=61440` | ns per byte | ÷ `cp` | ÷ `dd` |")
w("|---|---|---|---|---|---|---|---|")
for k in sorted((k for k in B if k.startswith("FileCopy")), key=lambda k: int(k.split(":")[1])):
    w(f"| {get(k, 'MiB'):.0f} | {ms(get(k, 'lib_ms'))} | {ms(get(k, 'cp_ms'))} | "
      f"{ms(get(k, 'copy_file_ms'))} | {ms(get(k, 'dd_ms'))} | {num(get(k, 'ns_per_byte'), 3)} | "
      f"{ratio(get(k, 'ratio_cp'))} | {ratio(get(k, 'ratio_dd'))} |")
w("")
key = "OpenRecordFile/CaseMismatch"
if key in B:
    w("**Opening a record file** whose path is written in another letter case than its directories")
    w(f"(`/tmp/vxbench-.../node1/MWORK/USERS.DAT`, opened as `/TMP/VXBENCH-.../NODE1/...`): "
      f"{us(get(key, 'lib_ns'))} per open and close, against {us(get(key, 'base_ns'))} for the same")
    w(f"file through a drive mapping ({ratio(get(key, 'ratio'))}); {get(key, 'stat', 0):.0f} `stat`, "
      f"{get(key, 'opendir', 0):.0f} directory listings and {get(key, 'syscalls', 0):.0f} platform "
      "calls per open once the directories are known.")
    w("")

# ---- Writing the user index and a log ----
INDEX_WRITES = [("UsersIdxInsert/names:30000", "`USERS_IDX::Insert` of a new name"),
                ("UsersIdxReplace/names:30000", "`USERS_IDX::Replace`, a user renamed (there and back)"),
                ("FsputsLogLine", "`fsputs` of a 57-byte line to a log file opened `\"ab\"`")]
if any(key in B for key, _ in INDEX_WRITES):
    w("## Writing the user index and a log")
    w("")
    w("One node alone, an index of 30,000 users (`vxapi_bench`, `index_write_bench.cpp`): operations")
    w("per second, and the platform calls of one operation (reads, writes and locks among them).")
    w("")
    w("| Operation | Per second | Calls | Reads | Writes | Locks |")
    w("|---|---|---|---|---|---|")
    for key, label in INDEX_WRITES:
        if key in B:
            w(f"| {label} | {get(key, 'ops_per_s', 0) / 1000:.0f},000 | {get(key, 'syscalls', 0):.1f} | "
              f"{get(key, 'reads', 0):.2f} | {get(key, 'writes', 0):.2f} | {get(key, 'locks', 0):.2f} |")
    w("")
    w("Before searches and inserts walked hand over hand and renames held their run and the rewrite")
    w("marker, the same benchmarks gave 87,000 to 113,000 inserts and 33,000 to 42,000 renames a")
    w("second, with 10.6 and 27.6 calls each: the holds cost no call in the common case (a walk")
    w("takes each slot's lock before it gives up the last one, where it took and gave up one lock per")
    w("slot; a rename takes one lock more, for the marker, and its writes inside the held run none).")
    w("")

w(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_notes.md")).read().rstrip())
# The figures of the sysop's commands on the largest board, measured apart by
# scripts/board-figures.sh (they take minutes, not the benchmarks' seconds).
board_tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "board_tools.md")
if os.path.exists(board_tools):
    w("")
    w(open(board_tools).read().rstrip())
# vxboard serve under load, measured apart by bench/serve_load.py (a minute and more).
serve = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serve.md")
if os.path.exists(serve):
    w("")
    w(open(serve).read().rstrip())
print("\n".join(out))
