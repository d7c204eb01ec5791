#!/usr/bin/env bash
# Runs the reliability suite's full-size scenarios (the CTest label "stress") and prints the
# figures each scenario reports, one line per scenario, then CTest's summary.
#
#   scripts/reliability.sh [BUILD_DIR]      (default: build)
#
# The quick forms of the same scenarios run with the normal tests (ctest -LE stress).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vxapi_reliability vxapi_foreign_locker >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$build" -L stress --output-on-failure -V >"$log" 2>&1 || status=$?
grep -o '\[ figures  \] .*' "$log" | sed 's/^\[ figures  \] //'
grep -E 'tests passed|Total Test time' "$log"
if ((status != 0)); then
  grep -E '(Failure|Failed|FAILED)' "$log" | head -40
fi
exit "$status"
