#!/bin/bash
# build-image.sh CACHE: the kernel and initramfs of the multi-host test's virtual machines, made
# once into CACHE/image-RECIPE (CACHE: default /var/cache/vxapi-multihost) and reused while its
# STAMP is there. RECIPE is a digest of this script and of the guest's /init, so that a change to
# either makes a new image; prints the image's directory on its last line.
#
# Needs (Debian): dpkg-deb, apt-get (download only), gzip, depmod/modprobe (kmod),
# busybox (busybox-static), and on the host the shared libraries of kmod and of nfs-kernel-server's
# rpc.nfsd, rpc.mountd and exportfs (they come with nfs-common). Packages are fetched with
# `apt-get download` from whatever apt source this machine has; no source name is written here.
set -euo pipefail
CACHE=${1:-/var/cache/vxapi-multihost}
HERE=$(cd "$(dirname "$0")" && pwd)
RECIPE=$(cat "$HERE/build-image.sh" "$HERE/guest-init.sh" | sha256sum | cut -c1-12)
IMG=$CACHE/image-$RECIPE
STAMP=$IMG/STAMP
mkdir -p "$CACHE/debs"
# One builder at a time: a second one waits and then finds the image made.
exec 9> "$CACHE/lock"
flock 9
if [[ -s $STAMP && -s $IMG/vmlinuz && -s $IMG/initrd.img ]]; then
  echo "image: cached ($(cat "$STAMP"))" >&2
  echo "$IMG"
  exit 0
fi
cd "$CACHE/debs"

# The kernel: linux-image-amd64 names the versioned package it depends on.
KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[[ -n $KPKG ]] || { echo "image: apt-cache finds no linux-image-amd64 dependency (run apt-get update)" >&2; exit 1; }
ls "$KPKG"_*.deb >/dev/null 2>&1 || apt-get download "$KPKG" >/dev/null 2>&1 ||
  { echo "image: apt-get download $KPKG failed" >&2; exit 1; }
ls nfs-kernel-server_*.deb >/dev/null 2>&1 || apt-get download nfs-kernel-server >/dev/null 2>&1 ||
  { echo "image: apt-get download nfs-kernel-server failed" >&2; exit 1; }

WORK=$CACHE/work
rm -rf "$WORK" && mkdir -p "$WORK"
dpkg-deb -x "$(ls "$KPKG"_*.deb | head -1)" "$WORK/k"
dpkg-deb -x "$(ls nfs-kernel-server_*.deb | head -1)" "$WORK/nfsks"
KV=$(ls "$WORK/k/lib/modules" | head -1)
depmod -b "$WORK/k" "$KV"

R=$WORK/root
mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,proc,sys,dev,tmp,run,var/lib/nfs,ctl,lib64,lib/x86_64-linux-gnu}
mkdir -p "$R/lib/modules/$KV"

# Modules: what the machines load, with their dependencies, and all of crypto/ and lib/ for the
# algorithms cifs asks modprobe for by name.
MODS="virtio_pci virtio_net virtio_console 9p 9pnet_virtio nfsv4 nfsd cifs nls_utf8 cmac ccm gcm
ecb ctr des_generic sha512_generic aesni_intel"
K=$WORK/k/lib/modules/$KV
for m in $MODS; do
  modprobe -d "$WORK/k" -S "$KV" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
done | sort -u | while read -r f; do
  rel=${f#"$K"/}
  mkdir -p "$R/lib/modules/$KV/$(dirname "$rel")"
  cp "$f" "$R/lib/modules/$KV/$rel"
done
for d in crypto arch/x86/crypto lib; do
  mkdir -p "$R/lib/modules/$KV/kernel/$d"
  cp -r "$K/kernel/$d/." "$R/lib/modules/$KV/kernel/$d/"
done
cp "$K"/modules.order "$K"/modules.builtin "$K"/modules.builtin.modinfo "$R/lib/modules/$KV/"
depmod -b "$R" "$KV"

# busybox and its applets.
BB=$(command -v busybox)
file -L "$BB" | grep -q 'statically linked' || { echo "image: $BB is not static (install busybox-static)" >&2; exit 1; }
cp "$BB" "$R/bin/busybox"
for a in $("$BB" --list-full); do
  [[ -e $R/$a ]] || ln -s /bin/busybox "$R/$a"
done

# Dynamic programs with their libraries: kmod (modprobe, for the kernel's own requests) and the
# kernel NFS server's user part.
copy_with_libs() {  # SRC DEST-in-root
  cp "$1" "$R/$2"
  ldd "$1" | awk '/=>/ {print $3} /^\t\/lib64/ {print $1}' | while read -r lib; do
    [[ $lib == not ]] && { echo "image: a library of $1 is missing on this host" >&2; exit 1; }
    [[ -e $R$lib ]] || { mkdir -p "$R$(dirname "$lib")"; cp -L "$lib" "$R$lib"; }
  done
}
rm -f "$R/sbin/modprobe" "$R/sbin/insmod" "$R/sbin/lsmod" "$R/sbin/rmmod" "$R/sbin/depmod"
copy_with_libs "$(command -v kmod)" /sbin/kmod
for t in modprobe insmod lsmod rmmod depmod; do ln -sf kmod "$R/sbin/$t"; done
for b in rpc.nfsd rpc.mountd exportfs; do copy_with_libs "$WORK/nfsks/usr/sbin/$b" "/usr/sbin/$b"; done
cp -L /lib64/ld-linux-x86-64.so.2 "$R/lib64/"
for f in /etc/netconfig /etc/services /etc/protocols /etc/rpc; do [[ -e $f ]] && cp "$f" "$R/etc/"; done
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$R/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$R/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files\n' > "$R/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n' > "$R/etc/hosts"
: > "$R/etc/exports"
cp "$HERE/guest-init.sh" "$R/init"
chmod 755 "$R/init"

rm -rf "$IMG" && mkdir -p "$IMG"
cp "$WORK/k/boot/vmlinuz-$KV" "$IMG/vmlinuz"
(cd "$R" && find . | "$BB" cpio -o -H newc 2>/dev/null | gzip -1) > "$IMG/initrd.img"
rm -rf "$WORK"
echo "$KV $(du -h "$IMG/initrd.img" | cut -f1) $(date -u +%Y-%m-%dT%H:%M:%SZ)" > "$STAMP"
echo "image: built ($(cat "$STAMP"))" >&2
echo "$IMG"
