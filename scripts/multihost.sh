#!/usr/bin/env bash
# scripts/multihost.sh [BUILD]: nodes on several Linux hosts, in QEMU machines (tests/multihost/).
#
# Registers the multi-host tests in the build tree BUILD (default build, configured already),
# builds their programs, and runs the nfs-ganesha setup (multihost.ganesha); then the kernel NFS
# server (multihost.knfsd) and smbd with the kernel's cifs client (multihost.smb), each one only
# while the stage is still inside its budget of MULTIHOST_BUDGET seconds (default 330), so that
# the whole stage stays under six minutes. MULTIHOST_SERVERS names the servers to try, in order
# (default "ganesha knfsd smb").
#
# Where the machine cannot run them (not root, no /dev/net/tun, no network namespaces, QEMU or
# the servers missing), the tests skip and say why; the stage then passes.
#
# Here the servers' leases are lowered to 20 s (MH_LEASE; nfs-ganesha's Lease_Lifetime and the
# kernel server's nfsv4leasetime both accept it), so that the test of a machine that dies holding
# a lock waits about 20 s, not a minute and a half, and holds last 8 s (MH_HOLD), not 12. The
# figures of docs/deployment.md name the lease they were measured with.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
budget=${MULTIHOST_BUDGET:-330}
servers=${MULTIHOST_SERVERS:-ganesha knfsd smb}
export MH_LEASE=${MH_LEASE:-20} MH_HOLD=${MH_HOLD:-8}
start=$(date +%s)

cmake -S . -B "$build" -DVXAPI_MULTIHOST_TESTS=ON >/dev/null
cmake --build "$build" -j"${MULTIHOST_JOBS:-$(nproc)}" --target ulratio vxboard mhcount mhmount ofdprobe closeprobe >/dev/null

# What each scenario took here, with 2 cores: the next one starts only if it fits the budget.
declare -A expected=([ganesha]=150 [knfsd]=170 [smb]=150)
ctest --test-dir "$build" --output-on-failure -V -R '^multihost\.image$'
for server in $servers; do
  elapsed=$(($(date +%s) - start))
  if [[ $server != ganesha ]] && ((elapsed + ${expected[$server]:-180} > budget)); then
    echo "== multihost.$server left out: ${elapsed}s of the stage's ${budget}s are gone, it takes about ${expected[$server]:-180}s"
    continue
  fi
  ctest --test-dir "$build" --output-on-failure -V -R "^multihost\.$server\$" -FA multihost_image
done
echo "== multi-host stage: $(($(date +%s) - start))s"
