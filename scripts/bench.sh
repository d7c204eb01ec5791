#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them, counts the system calls of each operation with
# strace -c, and writes docs/performance.md with the figures of this run.
#
#   scripts/bench.sh                 everything, about five minutes on a 15-core machine
#   BUILD_DIR=DIR scripts/bench.sh   another build directory (default: build-bench)
#   VXBENCH_FILTER=REGEX ...         only the benchmarks whose names match (the report then lacks
#                                    the others' rows)
# Sizes can be made smaller or larger: VXBENCH_COPY_MIB (1024), VXBENCH_TEXT_MIB (256),
# VXBENCH_USERS (65534), VXBENCH_HEADERS (32767), VXBENCH_INDEX_NAMES (30000), VXBENCH_FULL_NAMES
# (65000), VXBENCH_HAMMER_SECONDS (3), VXBENCH_SPAWNS (200), VXBENCH_CONTENTION_MS (1000, each of
# the contention runs: VXBENCH_CONTENTION_ROUNDS (3) rounds of both kinds for each of the 6 rows,
# and of the 4 run again under stress-ng --cpu $(nproc)), VXBENCH_BOARD_USERS (65534, the boards of
# repair and check), VXBENCH_LISTED_USERS (30000, of users), VXBENCH_BOARD_ROUNDS (5, each command
# against its floor) and VXBENCH_LOCKS_RUNS (30); VXBENCH_TMP is where the scratch
# directory goes (default /tmp). Large files live in the scratch directory and are removed at the
# end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
REPORT="$ROOT/docs/performance.md"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j3 --target vxapi_bench ulratio vxboard vxbench_empty vxbench_board_floor vxbench_locks_floor
BENCH="$BUILD_DIR/bench/vxapi_bench"
ULRATIO="$BUILD_DIR/ulratio"
VXBOARD="$BUILD_DIR/vxboard"
if [[ ! -x "$BENCH" ]]; then
  echo "bench.sh: $BENCH was not built (is Google Benchmark installed? Debian: libbenchmark-dev)" >&2
  exit 1
fi
if ! command -v strace >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y -q strace >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q strace >/dev/null; }
  fi
fi
command -v strace >/dev/null || { echo "bench.sh: strace is needed (Debian: strace)" >&2; exit 1; }
# The contention rows are run again with every core kept busy by stress-ng.
if ! command -v stress-ng >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y -q --no-install-recommends stress-ng >/dev/null ||
      { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends stress-ng >/dev/null; }
  fi
fi
command -v stress-ng >/dev/null || { echo "bench.sh: stress-ng is needed (Debian: stress-ng)" >&2; exit 1; }

WORK="$(mktemp -d "${VXBENCH_TMP:-/tmp}/vxbench-report-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# The machine may be shared: its load (1, 5 and 15 minutes) is noted before and after the run.
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- The benchmarks ----
"$BENCH" --benchmark_filter="${VXBENCH_FILTER:-.}" \
  --benchmark_out="$WORK/bench.json" --benchmark_out_format=json

# ---- The contention rows again, every core kept busy by stress-ng ----
if [[ "${VXBENCH_FILTER:-Contention}" == *Contention* ]]; then
  stress-ng --cpu "$(nproc)" --quiet &
  STRESS=$!
  sleep 2
  "$BENCH" --benchmark_filter='^Contention/procs:(8|32)/' \
    --benchmark_out="$WORK/bench-loaded.json" --benchmark_out_format=json
  LOAD_STRESSED="$(cut -d' ' -f1-3 /proc/loadavg)"  # the 1-minute figure has climbed by now
  kill "$STRESS"
  wait "$STRESS" 2>/dev/null || true
fi

# ---- System calls per operation: a run of COUNT operations less a run of none ----
declare -A COUNTS=([read]=1000 [write]=1000 [search]=1000 [putch]=1000 [bgets]=100 [copy]=100
                   [adjust]=1000)
for op in read write search putch bgets copy adjust; do
  echo "$op ${COUNTS[$op]}" >>"$WORK/counts.txt"
  for n in 0 "${COUNTS[$op]}"; do
    dir="$WORK/driver-$op-$n"
    "$BENCH" --setup "$op" "$n" "$dir"
    strace -f -c -o "$WORK/strace-$op-$n.txt" "$BENCH" --run "$op" "$n" "$dir" >/dev/null
    rm -rf "$dir"
  done
done

# ulratio on a board in small letters (the library reads its path in capitals), on the same board
# through a drive mapping, and the shell one-liner writing the same two bytes.
"$VXBOARD" init --new "$WORK/node1" >/dev/null
# A board is not set up a moment before a door runs: the library trusts what it found in a
# directory only once the directory has been unchanged for longer than its timestamps' granularity.
sleep 1
"$ULRATIO" "$WORK/node1" 3 >/dev/null  # creates the MWORK files; the counted run finds them
strace -f -c -o "$WORK/strace-ulratio.txt" "$ULRATIO" "$WORK/node1" 3 >/dev/null
mkdir -p "$WORK/MAPPED"
VX_DRIVE_X="$WORK/MAPPED" "$VXBOARD" init --new 'X:\' >/dev/null
VX_DRIVE_X="$WORK/MAPPED" "$ULRATIO" 'X:\' 3 >/dev/null
VX_DRIVE_X="$WORK/MAPPED" strace -f -c -o "$WORK/strace-ulratio-drive.txt" "$ULRATIO" 'X:\' 3 >/dev/null
strace -f -c -o "$WORK/strace-printf-dd.txt" sh -c \
  "printf '\\003\\000' | dd of=$WORK/node1/SYSDAT1.DAT bs=1 seek=1449 conv=notrunc status=none"

# Start-up on three boards, each in a directory of its own: NODE1 under a parent in small letters,
# node1, and node1 whose MWORK holds 10,000 other files. ulratio is counted on its first run,
# which creates the MWORK files, and on a second one, which finds them; VxStartNode is the
# driver's run with one start less the same run with none. The floors: an empty C++ program, and
# ulratio --version, which is ulratio starting (the library and its run path loaded) and ending.
declare -A BOARD=([upper]="$WORK/boards-upper/NODE1" [lower]="$WORK/boards-lower/node1"
                  [many]="$WORK/boards-many/node1")
for b in upper lower many; do
  mkdir -p "$(dirname "${BOARD[$b]}")"
  "$VXBOARD" init --new "${BOARD[$b]}" >/dev/null
done
(cd "${BOARD[many]}/MWORK" && seq -f 'F%05g.TXT' 1 10000 | xargs touch)
sleep 1
for b in upper lower many; do
  strace -f -c -o "$WORK/strace-start-first-$b.txt" "$ULRATIO" "${BOARD[$b]}" 3 >/dev/null
  strace -f -c -o "$WORK/strace-start-ulratio-$b.txt" "$ULRATIO" "${BOARD[$b]}" 3 >/dev/null
  for n in 0 1; do
    strace -f -c -o "$WORK/strace-start-node-$b-$n.txt" "$BENCH" --run startnode "$n" "${BOARD[$b]}"
  done
done
strace -f -c -o "$WORK/strace-empty.txt" "$BUILD_DIR/bench/vxbench_empty"
strace -f -c -o "$WORK/strace-ulratio-version.txt" "$ULRATIO" --version >/dev/null

# ---- The machine ----
{
  echo "cores=$(nproc)"
  echo "cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)"
  echo "kernel=$(uname -sr)"
  echo "memory=$(free -h | awk '/^Mem:/ {print $2}')"
  echo "filesystem=$(df -T "${VXBENCH_TMP:-/tmp}" | awk 'NR == 2 {print $2}')"
  echo "compiler=$(c++ --version | head -1)"
  echo "commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "date=$(date -u +%Y-%m-%d)"
  echo "load_before=$LOAD_BEFORE"
  echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "load_stressed=${LOAD_STRESSED:-}"
} >"$WORK/machine.txt"

python3 "$ROOT/bench/report.py" "$WORK" >"$REPORT"
echo "wrote $REPORT"
