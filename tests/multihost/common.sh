# common.sh: the host side of the multi-host test, sourced by scenario.sh.
#
# A network namespace of our own ($MH_NS) holds a bridge br0 (10.213.0.1/24, the "server" address
# of the host) and one tap device per virtual machine, and no route out of it: every byte of the
# test stays inside it. Each VM gets a control directory on the host, shared with it over 9p
# (never used for the board): $MH_RUN/vm-NAME/ctl, holding bin/ (the programs), lib/ (their
# shared libraries) and jobs/ (what it is asked to run).
MH_NS=${MH_NS:-vxmh$$}
MH_RUN=${MH_RUN:-/tmp/vxmultihost/run}
MH_IMAGE=${MH_IMAGE:?the directory of the image, from build-image.sh}
MH_BIN=${MH_BIN:-$MH_RUN/programs}  # bin/: ulratio, vxboard, mhcount, the probes; lib/: libraries
MH_HOSTIP=10.213.0.1
MH_PIDS=()                            # every process this run started, ended by PID at exit

mh_log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
mh_now() { date +%s.%N; }
mh_since() { awk -v a="$1" -v b="$(mh_now)" 'BEGIN {printf "%.1f", b - a}'; }

# The accelerator: KVM where the processor offers hardware virtualisation (vmx/svm), else TCG.
# A /dev/kvm without vmx/svm (here: the kvm_pvm module of a nested host) runs no stock kernel: the
# Debian kernel printed nothing past its real-mode setup. MH_ACCEL=kvm|tcg overrides.
mh_accel() {
  if [[ -n ${MH_ACCEL:-} ]]; then echo "$MH_ACCEL"
  elif [[ -w /dev/kvm ]] && grep -qwE 'vmx|svm' /proc/cpuinfo && [[ ! -d /sys/module/kvm_pvm ]]; then echo kvm
  else echo tcg
  fi
}
mh_accel_args() {
  case $(mh_accel) in
    kvm) echo "-enable-kvm -cpu host" ;;
    *) echo "-accel tcg,thread=multi -cpu max" ;;
  esac
}

mh_netns_up() {
  ip netns add "$MH_NS"
  ip -n "$MH_NS" link set lo up
  ip -n "$MH_NS" link add br0 type bridge
  ip -n "$MH_NS" addr add "$MH_HOSTIP/24" dev br0
  ip -n "$MH_NS" link set br0 up
}

# mh_vm_start NAME LASTOCTET: boots a VM with address 10.213.0.LASTOCTET on the bridge.
mh_vm_start() {
  local name=$1 octet=$2 dir=$MH_RUN/vm-$1
  rm -rf "$dir" && mkdir -p "$dir/ctl/jobs"
  cp -r "$MH_BIN/bin" "$MH_BIN/lib" "$dir/ctl/"
  ip -n "$MH_NS" tuntap add "tap$name" mode tap
  ip -n "$MH_NS" link set "tap$name" master br0
  ip -n "$MH_NS" link set "tap$name" up
  echo "$(mh_now)" > "$dir/started"
  ip netns exec "$MH_NS" qemu-system-x86_64 $(mh_accel_args) -m "${MH_VM_MEM:-768}" \
    -smp "${MH_VM_CPUS:-2}" -display none -no-reboot -monitor none \
    -serial "file:$dir/console.log" \
    -kernel "$MH_IMAGE/vmlinuz" -initrd "$MH_IMAGE/initrd.img" \
    -append "console=ttyS0 panic=-1 loglevel=4 mh.name=$name mh.ip=10.213.0.$octet/24" \
    -netdev "tap,id=n0,ifname=tap$name,script=no,downscript=no" \
    -device "virtio-net-pci,netdev=n0,mac=52:54:00:13:00:$(printf %02x "$octet")" \
    -virtfs "local,path=$dir/ctl,mount_tag=ctl,security_model=none,id=ctl" \
    -pidfile "$dir/qemu.pid" >"$dir/qemu.log" 2>&1 &
  echo $! > "$dir/qemu.bgpid"
  MH_PIDS+=("$!")
}

# mh_vm_wait_boot NAME [TIMEOUT]: waits for the VM's agent; prints the boot time in seconds.
mh_vm_wait_boot() {
  local name=$1 dir=$MH_RUN/vm-$1 t=${2:-60} start
  start=$(cat "$dir/started")
  for ((i = 0; i < t * 10; i++)); do
    if [[ -e $dir/ctl/booted ]]; then mh_since "$start"; return 0; fi
    if ! kill -0 "$(cat "$dir/qemu.bgpid")" 2>/dev/null; then
      echo "VM $name: qemu ended: $(tail -3 "$dir/qemu.log")" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "VM $name did not boot in ${t}s; console: $(tail -5 "$dir/console.log")" >&2
  return 1
}

MH_JOBSEQ=0
MH_LAST=
# mh_job NAME 'SCRIPT': starts SCRIPT in VM NAME, or on this host for NAME "host" (with the test's
# programs first on PATH); sets MH_LAST to the job's path stem, for mh_job_wait.
mh_job() {
  local dir=$MH_RUN/vm-$1/ctl/jobs id
  MH_JOBSEQ=$((MH_JOBSEQ + 1))
  if [[ $1 == host ]]; then
    dir=$MH_RUN/host-jobs
    mkdir -p "$dir"
    id=$dir/h$(date +%s%N)-$RANDOM
    printf '%s\n' "$2" > "$id.run"
    (cd /tmp && PATH=$MH_BIN/bin:$PATH bash "$id.run" > "$id.out" 2>&1; echo $? > "$id.rc.tmp"
     mv "$id.rc.tmp" "$id.rc") >/dev/null 2>&1 </dev/null &
    MH_PIDS+=("$!")
  else
    id=$dir/j$(date +%s%N)-$RANDOM
    printf '%s\n' "$2" > "$id.tmp"
    mv "$id.tmp" "$id.sh"
  fi
  MH_LAST=$id
}
# mh_job_wait STEM [TIMEOUT]: waits for the job; prints its output; returns its exit code
# (124 when it did not end in time).
mh_job_wait() {
  local id=$1 t=${2:-120}
  for ((i = 0; i < t * 10; i++)); do
    if [[ -e $id.rc ]]; then
      cat "$id.out"
      return "$(cat "$id.rc")"
    fi
    sleep 0.1
  done
  cat "$id.out" 2>/dev/null
  return 124
}
# mh_run NAME 'SCRIPT' [TIMEOUT]: runs SCRIPT in VM NAME (or on the host) and waits for it.
mh_run() { mh_job "$1" "$2"; mh_job_wait "$MH_LAST" "${3:-120}"; }
# mh_wait_line STEM PATTERN [TIMEOUT]: waits until the job's output has a line matching PATTERN.
mh_wait_line() {
  local t=${3:-120}
  for ((i = 0; i < t * 10; i++)); do
    grep -q "$2" "$1.out" 2>/dev/null && return 0
    [[ -e $1.rc ]] && return 1
    sleep 0.1
  done
  return 1
}

mh_vm_kill() {  # kill -9 the VM's qemu, as a host that loses power
  local pid
  pid=$(cat "$MH_RUN/vm-$1/qemu.bgpid")
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
}

mh_cleanup() {
  local p
  for p in "${MH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${MH_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$MH_NS" 2>/dev/null || true
}

# mh_sum FILE...: adds up the "done D failed F" lines of mhcount.
mh_sum() { cat "$@" | awk '/^done/ {d += $2; f += $4} END {printf "%d %d\n", d, f}'; }
