#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs them for a bounded time, each starting from a copy of its seed corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS [WORKERS [BUILD_DIR]]]
#
# All targets run at the same time, for SECONDS (default 60), each in WORKERS processes (default
# 1), so the run takes SECONDS however many targets there are. The executions of every target are
# added up from the fuzzer's final statistics and printed, with the total. Any finding (a crash,
# a failed check, a leak, a timeout, running out of memory) leaves its input beside the logs and
# makes the script end with exit code 1. Without clang, or without libFuzzer, the targets are
# skipped with a message and the script ends with 0.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
workers=${2:-1}
build=${3:-build-fuzz}
targets=(breader dospath fsgetstring index header chat config)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; the fuzz targets are skipped"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVXAPI_BUILD_FUZZERS=ON -DVXAPI_BUILD_TESTS=OFF -DVXAPI_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# The targets keep their scratch files on a memory file system where there is one.
scratch=${TMPDIR:-}
if [[ -z $scratch ]]; then
  if [[ -w /dev/shm ]]; then scratch=/dev/shm; else scratch=/tmp; fi
fi
work=$(mktemp -d "$scratch/vxfuzz-run-XXXXXX")
export TMPDIR=$work

# All targets at once, each in its own directory, where each worker logs to fuzz-N.log.
for target in "${targets[@]}"; do
  fuzzer=$PWD/$build/fuzz/${target}_fuzz
  [[ $build == /* ]] && fuzzer=$build/fuzz/${target}_fuzz
  if [[ ! -x $fuzzer ]]; then
    echo "fuzz: $fuzzer was not built (libFuzzer missing?); skipped"
    continue
  fi
  corpus=$work/corpus-$target
  mkdir -p "$corpus" "$work/$target"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Small inputs keep every execution fast.
  (cd "$work/$target" &&
    "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
      -jobs="$workers" -workers="$workers" -artifact_prefix="$work/$target/" "$corpus" \
      >"$work/$target/fuzz.log" 2>&1) &
done
wait

total=0
found=0
for target in "${targets[@]}"; do
  [[ -d $work/$target ]] || continue
  runs=$(cat "$work/$target"/*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{ sum += $1 } END { print sum + 0 }')
  findings=$(find "$work/$target" -maxdepth 1 \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if grep -qE '^(==[0-9]+==ERROR|fuzz check failed|SUMMARY: )' "$work/$target"/*.log; then
    findings=$((findings > 0 ? findings : 1))
  fi
  printf 'fuzz: %-12s %12d executions in %ss x %d, %d findings\n' "$target" "$runs" "$seconds" \
    "$workers" "$findings"
  total=$((total + runs))
  found=$((found + findings))
done
printf 'fuzz: %-12s %12d executions, %d findings\n' "all" "$total" "$found"
if ((found > 0)); then
  echo "fuzz: the logs and the inputs found are in $work"
  exit 1
fi
rm -rf "$work"
