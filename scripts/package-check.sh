#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian (no errors allowed), unpacks them into a
# scratch root (dpkg -x: nothing is installed on the machine) and uses them from there as a sysop
# and a door author would: the commands' --version, vxboard init and show and ulratio on a scratch
# board, each manual page through man, the example doors that libvxapi-dev carries, built
# against its files with pkg-config and with CMake and run on that board, and the Python module of
# python3-vxapi with Debian's python3, running the example scripts it carries on that board.
# Usage: scripts/package-check.sh [BUILD_DIR] (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

fail() {
  echo "package check: $*" >&2
  exit 1
}

rm -f "$build"/*.deb
scripts/package.sh "$build"
debs=("$build"/*.deb)
((${#debs[@]} == 4)) || fail "expected 4 packages in $build, found ${#debs[@]}" \
  "(python3-vxapi needs python3-dev and pybind11-dev)"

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
bash tests/runpath_check.sh "$root/usr/bin/ulratio" "$root/usr/bin/vxboard" \
  "$libdir/libvxapi.so.1" "$root"/usr/lib/python3/dist-packages/vxapi/_vxapi.cpython-*.so ||
  fail "a packaged program's RUNPATH names a relative directory"
# Debian's packages ship static libraries without debug information; so does this one.
if readelf -S "$libdir/libvxapi.a" | grep -q '\.debug_'; then
  fail "libvxapi.a carries debug sections"
fi
for command in ulratio vxboard; do
  printed=$("$root/usr/bin/$command" --version)
  [[ $printed == "$command $version" ]] || fail "$command --version printed '$printed'"
  echo "$printed"
done

echo "== vxboard init, show and ulratio on a scratch board"
node=$scratch/board/node1
"$root/usr/bin/vxboard" init --new "$node"
"$root/usr/bin/ulratio" "$node" 7
"$root/usr/bin/vxboard" show "$node" >"$scratch/show.txt"
grep -E '^UploadTimeCompensationRatio:?[[:space:]]+7$' "$scratch/show.txt" ||
  fail "vxboard show does not give the ratio ulratio stored"

echo "== vxboard serve from the package, and its systemd unit"
unit=$root/usr/lib/systemd/system/vxboard-serve@.service
[[ -f $unit ]] || fail "vxapi-tools carries no vxboard-serve@.service"
grep -q "^ExecStart=/usr/bin/vxboard serve " "$unit" || fail "the unit does not run /usr/bin/vxboard"
[[ -f $root/usr/share/doc/vxapi-tools/examples/vxboard-serve.conf ]] ||
  fail "vxapi-tools carries no example of /etc/vxboard/NAME.conf"
"$root/usr/bin/vxboard" serve "$node" --listen 127.0.0.1:0 >"$scratch/serve.txt" &
served=$!
for _ in $(seq 100); do
  grep -q "serving" "$scratch/serve.txt" && break
  sleep 0.1
done
url=$(grep -o 'http://[^ ]*' "$scratch/serve.txt") || fail "vxboard serve did not start"
python3 -c 'import json, sys, urllib.request
assert json.load(urllib.request.urlopen(sys.argv[1] + "api/nodes"))["version"] == 1' "$url" ||
  fail "vxboard serve does not answer /api/nodes"
kill -TERM "$served"
wait "$served" || fail "vxboard serve did not end cleanly on SIGTERM"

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

echo "== a door built against libvxapi-dev with pkg-config: the call counter, on the scratch board"
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
read -ra flags <<<"$(pkg-config --cflags --libs vxapi)"
echo "pkg-config --cflags --libs vxapi: ${flags[*]}"
examples=$root/usr/share/doc/libvxapi-dev/examples
g++ "$examples/call_counter.cpp" "${flags[@]}" -o "$scratch/call_counter"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
"$scratch/call_counter" "$node" 5 | grep -x 'CallsToday 5' || fail "the call counter did not count 5 calls"

echo "== the example doors with CMake: find_package(vxapi) from libvxapi-dev's files"
if ! { cmake -S "$examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$root/usr" &&
  cmake --build "$scratch/examples"; } >"$scratch/examples.log" 2>&1; then
  cat "$scratch/examples.log"
  fail "the example doors do not build against the package"
fi
grep -q "vxapi_DIR:PATH=$root/" "$scratch/examples/CMakeCache.txt" ||
  fail "CMake took vxapi from elsewhere than the scratch root"
"$scratch/examples/call_counter" "$node" 2 | grep -x 'CallsToday 7' ||
  fail "the call counter built with CMake did not count on"
"$root/usr/bin/vxboard" show "$node" | grep -E '^CallsToday:?[[:space:]]+7$' ||
  fail "vxboard show does not give the calls counted"
echo "== python3-vxapi: the module from the scratch root, with Debian's python3"
pydir=$root/usr/lib/python3/dist-packages
pyexamples=$root/usr/share/doc/python3-vxapi/examples/python
export PYTHONPATH=$pydir
found=$(cd "$scratch" && /usr/bin/python3 -c 'import vxapi; print(vxapi.__file__)')
[[ $found == "$pydir"/vxapi/__init__.py ]] || fail "python3 took vxapi from $found"
[[ -f $pydir/vxapi/py.typed && -f $pydir/vxapi/_vxapi.pyi ]] || fail "python3-vxapi lacks its type stub"
echo "vxapi: ${found#"$root"}"
(cd "$scratch" && /usr/bin/python3 "$pyexamples/call_counter.py" "$node" 3) | grep -x 'CallsToday 10' ||
  fail "the Python call counter did not count on"
(cd "$scratch" && /usr/bin/python3 "$pyexamples/statistics_page.py" "$node" "$scratch/stats.html") ||
  fail "the statistics page could not be made"
grep -q '<td>Calls</td><td>10</td>' "$scratch/stats.html" || fail "the statistics page lacks the calls"
unset PYTHONPATH
echo "package check: all passed"
