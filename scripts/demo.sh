#!/usr/bin/env bash
# Sets up a demo board with vxboard and runs ulratio on it, showing the stored ratio before and
# after. Usage: scripts/demo.sh [BUILD_DIR] (default: build).
set -euo pipefail
build=${1:-build}
board=${DEMO_BOARD:-$PWD/demo-board}
rm -rf "$board"

echo "== vxboard init --new $board/node1"
"$build/vxboard" init --new "$board/node1"
echo "== ratio before"
"$build/vxboard" show "$board/node1" | grep '^UploadTimeCompensationRatio:'
echo "== ulratio $board/node1 3"
"$build/ulratio" "$board/node1" 3
echo "exit code $?"
echo "== ratio after"
"$build/vxboard" show "$board/node1" | grep '^UploadTimeCompensationRatio:'
