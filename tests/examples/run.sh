#!/usr/bin/env bash
# The example doors as a door author meets them: the build is installed into a scratch prefix, the
# doors are built against it with CMake (find_package) and with pkg-config, a two-node board is
# made with the installed vxboard, and the doors run on it. Last, 8 call counters race on
# SYSDAT1.DAT record 1, 3,000 calls each, and every call must be counted.
#
#   run.sh SOURCE_DIR BUILD_DIR WORK_DIR SANITIZE
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3 sanitize=$4
nodes=8 calls=3000

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
# The installed commands find the library from their own directory, never the working one.
bash "$source_dir/tests/runpath_check.sh" "$prefix/bin/ulratio" "$prefix/bin/vxboard"

flags=()
# shellcheck disable=SC2054 # one compiler option, whose value holds commas
if [[ $sanitize == ON ]]; then flags=(-fsanitize=address,undefined); fi

echo "== the doors and the commands, built with find_package(vxapi)"
build() {  # build SOURCE BINARY [CMAKE ARGUMENTS...]
  local source=$1 binary=$2
  shift 2
  cmake -S "$source" -B "$binary" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" "$@" >"$binary.log" 2>&1 ||
    { cat "$binary.log"; fail "configure $source"; }
  cmake --build "$binary" -j4 >>"$binary.log" 2>&1 || { cat "$binary.log"; fail "build $source"; }
}
build "$source_dir/examples" "$work/examples"
build "$source_dir/tests/examples" "$work/fixture" -DTOOLS_DIR="$source_dir/tools"
doors=$work/examples fixture=$work/fixture vxboard=$prefix/bin/vxboard

echo "== a door that uses curses too"
# curses' getch macro would rewrite WHOSON_DAT::getch; the guide's two ways around it compile.
cat >"$work/curses_door.cpp" <<'DOOR'
#ifdef FIRST_WAY
#define NCURSES_NOMACROS
#include <curses.h>
#include <vxapi.h>
int Next() { return VxWhoson_Dat.getch(1) + getch(); }
#else
#include <vxapi.h>
#include <curses.h>
int Next() { return (VxWhoson_Dat.getch)(1) + getch(); }
#endif
DOOR
if [[ -e /usr/include/curses.h ]]; then
  for way in -DFIRST_WAY -DSECOND_WAY; do
    c++ -std=c++20 -c "$way" -I"$prefix/include" "$work/curses_door.cpp" -o "$work/curses_door.o" ||
      fail "a door with curses ($way)"
  done
else
  echo "curses.h is not installed (libncurses-dev): not tried"
fi

echo "== a two-node board"
# In a short scratch directory of its own: the board's paths hold at most 80 characters, and a
# build directory can lie deep enough to leave none for the files' names.
board=$(mktemp -d /tmp/vxapi-examples-XXXXXXXX)
trap 'rm -rf "$board"' EXIT
"$vxboard" init --new "$board/node1" >/dev/null
"$vxboard" init "$board/node2" "$board/node1" >/dev/null
"$fixture/make_board" "$board/node1" >/dev/null || fail "make_board"
# The commands built from their sources against the package work on it too.
"$fixture/vxboard" show "$board/node2" >/dev/null || fail "vxboard built against the package"
touch "$board/node2/NWORK/DOORS.TMP"
"$fixture/ulratio" "$board/node2" 4 || fail "ulratio built against the package"
"$vxboard" show "$board/node1" | grep -qx "UploadTimeCompensationRatio: 4" || fail "ratio not stored"

expect() {  # expect WHAT PATTERN COMMAND...: the command succeeds and prints a line matching
  local what=$1 pattern=$2 out
  shift 2
  local code=0
  out=$("$@" 2>&1) || code=$?
  ((code == 0)) || { echo "$out"; fail "$what: exit code $code"; }
  grep -q -- "$pattern" <<<"$out" || { echo "$out"; fail "$what: no line matching '$pattern'"; }
}

echo "== user_lookup"
for name in "alice liddell" WONDERLAND; do
  expect "user_lookup $name" "^Waiting in area 1 (General): 2$" \
    "$doors/user_lookup" "$board/node2" "$name"
done
if "$doors/user_lookup" "$board/node2" "Nobody" >/dev/null; then fail "an unknown user was found"; fi

echo "== chat_send"
expect "chat_send" "^sent 12 characters to node 1$" \
  "$doors/chat_send" "$board/node2" 1 hello there
expect "the line in node 1's ring" "hello there" "$vxboard" whoson "$board/node1"
if "$doors/chat_send" "$board/node2" 3 nobody there 2>/dev/null; then
  fail "a line went to a node without a who's-on record"
fi

echo "== start-up refused where no board is"
mkdir "$work/empty"
if "$doors/call_counter" "$work/empty" 2>/dev/null; then fail "a door started without a board"; fi
[[ -z $(ls -A "$work/empty") ]] || fail "a door created files where no board is"

echo "== $nodes call counters, $calls calls each, at once"
before=$("$vxboard" show "$board/node1" | sed -n 's/^CallsToday: //p')
pids=()
for ((i = 0; i < nodes; i++)); do
  node=$board/node$((i % 2 + 1))
  "$doors/call_counter" "$node" "$calls" >"$work/counter$i.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a call counter failed: $(cat "$work"/counter*.log)"; done
after=$("$vxboard" show "$board/node1" | sed -n 's/^CallsToday: //p')
echo "CallsToday $before -> $after"
((after - before == nodes * calls)) || fail "$((after - before)) calls counted of $((nodes * calls))"

echo "== the doors, built with pkg-config"
pc=$(find "$prefix" -name vxapi.pc -print -quit)
[[ -n $pc ]] || fail "vxapi.pc is not installed under $prefix"
export PKG_CONFIG_PATH=${pc%/*}
mkdir -p "$work/pkg-config"
for door in call_counter user_lookup chat_send; do
  # --define-prefix: the package was installed to a prefix other than the one it was built for.
  # shellcheck disable=SC2046
  c++ -std=c++20 "${flags[@]}" "$source_dir/examples/$door.cpp" -o "$work/pkg-config/$door" \
    $(pkg-config --define-prefix --cflags --libs vxapi) || fail "pkg-config build of $door"
done
# A door linked by hand against a prefix outside the loader's search path finds the shared
# library there as any such program would: through LD_LIBRARY_PATH.
libdir=$(pkg-config --define-prefix --variable=libdir vxapi)
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
expect "call_counter (pkg-config)" "^CallsToday $((after + 1))$" \
  "$work/pkg-config/call_counter" "$board/node2"
expect "user_lookup (pkg-config)" "^Name: Alice Liddell$" \
  "$work/pkg-config/user_lookup" "$board/node1" wonderland
expect "chat_send (pkg-config)" "^sent" "$work/pkg-config/chat_send" "$board/node1" 2 hi
echo "all examples passed"
