#!/bin/bash
# run.sh SERVER PROGRAM...: the multi-host test of one file server (ganesha, knfsd or smb), with the
# programs of this build (ulratio, vxboard, mhcount, mhmount, ofdprobe, closeprobe: their paths).
#
# Builds the virtual machines' image once (build-image.sh, cached in MH_CACHE, default
# /var/cache/vxapi-multihost), gives the machines the programs and the shared libraries they load,
# and runs scenario.sh SERVER; its results and logs stay in MH_RUN (default
# /tmp/vxapi-multihost/SERVER) until the next run of that server.
# Exit code: 0 when every test went as expected, 1 when one did not, 77 when the test cannot run
# here (the reason on a line starting with SKIP: not root, no /dev/net/tun, no network namespaces,
# a package missing, an image that cannot be built).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER=${1:?usage: run.sh ganesha|knfsd|smb PROGRAM...}
shift
skip() { echo "SKIP: $*"; exit 77; }

[[ $(id -u) == 0 ]] || skip "needs root: a network namespace, tap devices, mounts in the VMs"
[[ -e /dev/net/tun ]] || skip "no /dev/net/tun: the VMs' tap devices cannot be made"
command -v ip >/dev/null || skip "ip is missing (Debian package iproute2)"
probe=vxmhprobe$$
ip netns add "$probe" 2>/dev/null && ip netns del "$probe" || skip "ip netns add is refused here"
for tool in qemu-system-x86_64:qemu-system-x86 busybox:busybox-static kmod:kmod gzip:gzip \
  dpkg-deb:dpkg flock:util-linux; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is missing (Debian package ${tool#*:})"
done
case $SERVER in
  ganesha)
    command -v ganesha.nfsd >/dev/null || skip "ganesha.nfsd is missing (Debian package nfs-ganesha)"
    ls /usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so >/dev/null 2>&1 ||
      skip "nfs-ganesha's FSAL VFS is missing (Debian package nfs-ganesha-vfs)"
    ;;
  smb) command -v smbd >/dev/null && command -v pdbedit >/dev/null || skip "smbd is missing (Debian package samba)" ;;
  knfsd) ;;
  *) echo "unknown server $SERVER (ganesha, knfsd, smb)" >&2; exit 2 ;;
esac

export MH_RUN=${MH_RUN:-/tmp/vxapi-multihost/$SERVER}
rm -rf "$MH_RUN" && mkdir -p "$MH_RUN"
MH_IMAGE=$(bash "$HERE/build-image.sh" "${MH_CACHE:-/var/cache/vxapi-multihost}" | tail -1)
[[ -s $MH_IMAGE/vmlinuz ]] || skip "the VMs' image could not be built (see above)"
export MH_IMAGE

# The programs and every shared library they load, for the machines' loader (LD_LIBRARY_PATH);
# the guest is the same Debian as this host, so this host's libraries fit it.
export MH_BIN=$MH_RUN/programs
mkdir -p "$MH_BIN/bin" "$MH_BIN/lib"
for program in "$@"; do
  cp "$program" "$MH_BIN/bin/" || exit 1
  ldd "$program" | awk '/=> \// {print $3}' | while read -r library; do
    cp -L -n "$library" "$MH_BIN/lib/"
  done
done

# The scenario runs from a copy: bash reads a script as it goes, so an edit of the checkout during
# a run would otherwise change the rest of it.
mkdir -p "$MH_RUN/scripts"
cp "$HERE/scenario.sh" "$HERE/common.sh" "$HERE/ganesha.conf.in" "$MH_RUN/scripts/"
bash "$MH_RUN/scripts/scenario.sh" "$SERVER"
rc=$?
echo "## $SERVER (VM boot to agent, s: $(cat "$MH_RUN"/vm-*/boot-seconds 2>/dev/null | tr '\n' ' '); log $MH_RUN/log-$SERVER.txt)"
awk -F'\t' '{printf "%-18s %-6s %s\n                   expected: %s\n", $1, $4, $3, $2}' "$MH_RUN/results-$SERVER.tsv" 2>/dev/null
exit "$rc"
