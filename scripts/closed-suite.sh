#!/usr/bin/env bash
# scripts/closed-suite.sh [BUILD]: the quick suite of the build tree BUILD (default build) again,
# with the checkout, and so the build, under a directory only its owner may enter.
#
# Where the clone sits must not matter: as root, the tests that run a command as another user
# then meet a build that user cannot reach, and must skip saying so, not fail. The checkout's own
# directory is closed for the run (mode 0700) and given its mode back after, so the suite runs from
# the tree already built instead of a copy built again. The Samba test (label interop) and the
# browser test (label browser) ran with the README's command, the multi-host test (label
# multihost) in its own stage, and are not run again here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$PWD
mode=$(stat -c %a "$root")
trap 'chmod "$mode" "$root"' EXIT
chmod 0700 "$root"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE 'stress|interop|browser|multihost'
