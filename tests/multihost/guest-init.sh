#!/bin/sh
# /init of the multi-host test's virtual machines (busybox sh). The kernel command line says who this machine
# is: mh.name=NAME mh.ip=ADDR/PREFIX. The host's control directory arrives over 9p (tag "ctl") and
# carries the programs (ctl/bin, with their shared libraries in ctl/lib) and the jobs: the host writes ctl/jobs/N.sh, this machine runs it
# in the background and leaves ctl/jobs/N.out and, when it ended, ctl/jobs/N.rc.
export PATH=/ctl/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The project's programs are the host's own builds: their libraries come along in ctl/lib.
export LD_LIBRARY_PATH=/ctl/lib
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mkdir -p /run/rpc_pipefs /var/lib/nfs/rpc_pipefs /var/lib/nfs/v4recovery

MH_name=vm
MH_ip=
for a in $(cat /proc/cmdline); do
  case "$a" in
    mh.name=*) MH_name=${a#mh.name=} ;;
    mh.ip=*) MH_ip=${a#mh.ip=} ;;
  esac
done
hostname "$MH_name"
echo "$MH_name" > /etc/hostname

for m in virtio_pci virtio_net virtio_console 9pnet_virtio 9p sunrpc; do modprobe "$m"; done
# Each client must present its own NFSv4 client identity to the server.
modprobe nfs nfs4_unique_id="mh-$MH_name"
modprobe nfsv4

ip link set lo up
ip link set eth0 up
[ -n "$MH_ip" ] && ip addr add "$MH_ip" dev eth0

mkdir -p /ctl
if ! mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 ctl /ctl; then
  echo "mh-init: no control directory" > /dev/console
  exec sh
fi
mkdir -p /ctl/jobs
echo "up $(cat /proc/uptime | cut -d' ' -f1) $(uname -r)" > /ctl/booted.tmp && mv /ctl/booted.tmp /ctl/booted

# The agent: every job runs in the background, so that the host can start several at once.
while :; do
  for j in /ctl/jobs/*.sh; do
    [ -e "$j" ] || continue
    b=${j%.sh}
    mv "$j" "$b.run" || continue
    ( cd /tmp && sh "$b.run" > "$b.out" 2>&1; echo $? > "$b.rc.tmp"; mv "$b.rc.tmp" "$b.rc" ) &
  done
  usleep 100000
done
