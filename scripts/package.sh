#!/usr/bin/env bash
# Builds the Debian packages (libvxapi1, libvxapi-dev, vxapi-tools, python3-vxapi) in BUILD_DIR
# (default: build-deb): a build for /usr with Debian's own compiler and linker flags (the Python
# module's too), then CPack.
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

# The hardening flags Debian builds its own packages with (dpkg-dev), all of them.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
eval "$(dpkg-buildflags --export=sh)"

# Given on the command line rather than through the environment, so that a build directory
# configured before takes them too.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" \
  -DVXAPI_BUILD_TESTS=OFF -DVXAPI_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"${VXAPI_JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
