#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian (no errors allowed), unpacks them into a
# scratch root (dpkg -x: nothing is installed on the machine) and uses them from there as a sysop
# and a door author would: the commands' --version, vxboard init and show and ulratio on a scratch
# board, each manual page through man, and a door built against the -dev package with pkg-config
# and with CMake. Usage: scripts/package-check.sh [BUILD_DIR] (default: build-deb).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
source_dir=$PWD

fail() {
  echo "package check: $*" >&2
  exit 1
}

rm -f "$build"/*.deb
scripts/package.sh "$build"
debs=("$build"/*.deb)
((${#debs[@]} == 3)) || fail "expected 3 packages in $build, found ${#debs[@]}"

echo "== lintian"
lintian --fail-on error "${debs[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
for deb in "${debs[@]}"; do
  echo "== $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " $6 ($7 ? " " $7 " " $8 : "")}'
  dpkg -x "$deb" "$root"
done

version=$(dpkg-deb -f "$build"/vxapi-tools_*.deb Version)
version=${version%-*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$libdir

echo "== the commands use the packaged shared library"
readelf -d "$root/usr/bin/ulratio" | grep -q 'NEEDED.*\[libvxapi\.so\.1\]' ||
  fail "ulratio does not link libvxapi.so.1"
readelf -d "$libdir/libvxapi.so.1" | grep -q 'SONAME.*\[libvxapi\.so\.1\]' ||
  fail "libvxapi.so.1 has another SONAME"
for command in ulratio vxboard; do
  printed=$("$root/usr/bin/$command" --version)
  [[ $printed == "$command $version" ]] || fail "$command --version printed '$printed'"
  echo "$printed"
done

echo "== vxboard init, show and ulratio on a scratch board"
node=$scratch/board/node1
"$root/usr/bin/vxboard" init "$node"
"$root/usr/bin/ulratio" "$node" 7
"$root/usr/bin/vxboard" show "$node" >"$scratch/show.txt"
grep -E '^UploadTimeCompensationRatio:?[[:space:]]+7$' "$scratch/show.txt" ||
  fail "vxboard show does not give the ratio ulratio stored"

echo "== man pages"
pages=("$root"/usr/share/man/man*/*.gz)
((${#pages[@]} == 3)) || fail "expected 3 manual pages, found ${#pages[@]}"
for page in "${pages[@]}"; do
  # man's --warnings runs groff with -ww; any message on standard error is a fault of the page.
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$scratch/page.txt") ||
    fail "man -l $page failed: $warnings"
  [[ -z $warnings ]] || fail "man -l ${page#"$root"}: $warnings"
  [[ -s $scratch/page.txt ]] || fail "man -l ${page#"$root"} printed nothing"
  zcat "$page" | mandoc -T lint -W warning
  echo "${page#"$root"}: $(head -1 "$scratch/page.txt" | tr -s ' ')"
done

echo "== a door built against libvxapi-dev with pkg-config"
door=tests/consumer/main.cpp
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs vxapi)
echo "pkg-config --cflags --libs vxapi: $flags"
# shellcheck disable=SC2086 # the flags are words
g++ "$door" $flags -o "$scratch/door"
mkdir "$scratch/door-board"
"$scratch/door" "$scratch/door-board" | tee "$scratch/door.txt"
grep -q 'ratio 1, Unnamed BBS' "$scratch/door.txt" || fail "the door printed something else"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

echo "== the same door with CMake, find_package(vxapi) from the -dev package"
cmake -S tests/consumer -B "$scratch/cmake-door" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/cmake-door" >/dev/null
for program in consumer consumer_static; do
  mkdir "$scratch/board-$program"
  "$scratch/cmake-door/$program" "$scratch/board-$program" | grep -q 'ratio 1, Unnamed BBS' ||
    fail "$program built with CMake printed something else"
done
grep -q "$root" "$scratch/cmake-door/CMakeCache.txt" || fail "CMake did not use the scratch root"
echo "package check: all passed ($source_dir)"
