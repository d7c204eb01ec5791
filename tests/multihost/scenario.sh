#!/bin/bash
# scenario.sh SERVER: one file server, its clients, and the tests on the board they share.
#
#   ganesha  nfs-ganesha (FSAL VFS) on this host exports the host's board directory over NFSv4.1;
#            VMs A and B mount it; processes on the host use the directory itself.
#   knfsd    a third VM S runs the kernel NFS server exporting its own board directory (tmpfs)
#            over NFSv4.1; VMs A and B mount it; processes on S use the directory itself.
#   smb      smbd on this host (own configuration and state, port 4455) shares the host's board
#            directory with the settings of docs/deployment.md, the keepalive of its socket
#            options included; VMs A and B mount it with the kernel cifs client (SMB 3.1.1);
#            processes on the host use the directory itself.
#
# Every participant runs its processes on its own node of one board (node1 where the files live,
# node2 on A, node3 on B), so all of them update record 1 of node 1's SYSDAT1.DAT.
# Results: one line per test in $MH_RUN/results-SERVER.tsv (test, expected, observed, verdict).
# A verdict is ok, FAULT, or known: what the Linux cifs client is measured to do to locks (it drops
# a process's lock when another descriptor of the file is closed), which the deployment guide
# lists as the reason that mount is unsafe, and the kernel server's occasional lost counts under
# read delegations; a known row is reported and fails nothing.
# Exit code: 0 when every test went as expected, 1 when one did not, 77 when it could not run.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/common.sh"
SERVER=${1:?usage: scenario.sh ganesha|knfsd|smb}
N=${MH_N:-100}          # Updates per process
P=${MH_P:-4}            # processes per participant
U=${MH_U:-10}           # ulratio calls per participant, beside the counting
HOLD=${MH_HOLD:-12}     # seconds a hold lasts in the crossing test
LEASE=${MH_LEASE:-}     # the NFSv4 lease; unset: the servers' defaults, 60 s (ganesha), 90 s (kernel)
CRASHWAIT=${MH_CRASHWAIT:-240}  # how long the others try for the record after a VM is killed
RUNS=${MH_COUNT_RUNS:-1}        # how many times the locked counting runs
BOARD=$MH_RUN/board
mkdir -p "$MH_RUN"
RES=$MH_RUN/results-$SERVER.tsv
LOG=$MH_RUN/log-$SERVER.txt
: > "$RES"
: > "$LOG"
FAULTS=0
SMBPW=
trap 'mh_cleanup' EXIT

note() { mh_log "$*"; echo "$*" >> "$LOG"; }
result() {  # TEST EXPECTED OBSERVED VERDICT
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$RES"
  note "RESULT $1 | expected: $2 | observed: $3 | $4"
  [[ $4 == ok || $4 == known ]] || FAULTS=$((FAULTS + 1))
}
# MH_TESTS: the tests to run, of check close count hold reopen killed crash ops (default: all).
want() { [[ " ${MH_TESTS:-all} " == *" all "* || " ${MH_TESTS:-all} " == *" $1 "* ]]; }
skip() { note "SKIP $SERVER: $*"; printf 'skip\t-\t%s\tskip\n' "$*" >> "$RES"; exit 77; }

# ---- participants ----
case $SERVER in
  ganesha | smb) LOCAL=host ;;
  knfsd) LOCAL=S ;;
  *) echo "unknown server $SERVER" >&2; exit 2 ;;
esac
PARTS="$LOCAL A B"
node_of() { case $1 in "$LOCAL") echo "$BOARD/node1" ;; A) echo "$BOARD/node2" ;; B) echo "$BOARD/node3" ;; esac; }

# ---- the server and the mounts ----
mh_netns_up
VMS="A B"
[[ $SERVER == knfsd ]] && VMS="S A B"
declare -A OCTET=([S]=10 [A]=11 [B]=12)
case $SERVER in
  ganesha)
    command -v ganesha.nfsd >/dev/null || skip "ganesha.nfsd missing (apt-get install nfs-ganesha nfs-ganesha-vfs)"
    rm -rf "$BOARD" "$MH_RUN/ganesha" && mkdir -p "$BOARD" "$MH_RUN/ganesha/recov"
    LEASE=${LEASE:-60}
    sed -e "s|@ADDR@|$MH_HOSTIP|; s|@LEASE@|$LEASE|g; s|@RUN@|$MH_RUN|; s|@BOARD@|$BOARD|" \
      "$HERE/ganesha.conf.in" > "$MH_RUN/ganesha/ganesha.conf"
    ip netns exec "$MH_NS" ganesha.nfsd -F -f "$MH_RUN/ganesha/ganesha.conf" \
      -L "$MH_RUN/ganesha/ganesha.log" -p "$MH_RUN/ganesha/ganesha.pid" -N NIV_EVENT \
      > "$MH_RUN/ganesha/stdout.log" 2>&1 &
    MH_PIDS+=("$!")
    MOUNT_TYPE=nfs4 MOUNT_SRC="$MH_HOSTIP:/board" SERVER_IP=$MH_HOSTIP
    ;;
  smb)
    command -v smbd >/dev/null || skip "smbd missing (apt-get install samba)"
    S=$MH_RUN/smb
    rm -rf "$BOARD" "$S" && mkdir -p "$BOARD" "$S"/{private,lock,state,cache,pid,ncalrpc,log}
    SMBPW=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    cat > "$S/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = $MH_HOSTIP
  bind interfaces only = yes
  smb ports = 4455
  disable netbios = yes
  server min protocol = SMB3
  private dir = $S/private
  lock directory = $S/lock
  state directory = $S/state
  cache directory = $S/cache
  pid directory = $S/pid
  ncalrpc dir = $S/ncalrpc
  log file = $S/log/smbd.log
  passdb backend = tdbsam:$S/private/passdb.tdb
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  oplocks = no
  level2 oplocks = no
  smb2 leases = no
$([[ ${MH_SMB_KEEPALIVE:-1} == 1 ]] && echo "  socket options = TCP_NODELAY TCP_KEEPIDLE=20 TCP_KEEPINTVL=5 TCP_KEEPCNT=3")
[bbs]
  path = $BOARD
  read only = no
  posix locking = yes
  strict locking = yes
  oplocks = no
  level2 oplocks = no
EOF
    printf '%s\n%s\n' "$SMBPW" "$SMBPW" | pdbedit -s "$S/smb.conf" -a -t -u root > "$S/log/pdbedit.log" 2>&1 ||
      skip "pdbedit cannot add root: $(tail -1 "$S/log/pdbedit.log")"
    ip netns exec "$MH_NS" setsid smbd --foreground --no-process-group --debug-stdout -d 1 \
      -s "$S/smb.conf" > "$S/log/smbd.out" 2>&1 </dev/null &
    MH_PIDS+=("$!")
    MOUNT_TYPE=cifs MOUNT_SRC="//$MH_HOSTIP/bbs" SERVER_IP=$MH_HOSTIP
    ;;
  knfsd)
    MOUNT_TYPE=nfs4 MOUNT_SRC="10.213.0.10:/" SERVER_IP=10.213.0.10
    ;;
esac

for v in $VMS; do mh_vm_start "$v" "${OCTET[$v]}"; done
for v in $VMS; do
  b=$(mh_vm_wait_boot "$v" 180) || skip "VM $v did not boot"
  note "boot $v: ${b}s to the agent ($(mh_accel))"
  echo "$b" > "$MH_RUN/vm-$v/boot-seconds"
done

if [[ $SERVER == knfsd ]]; then
  out=$(mh_run S "
    set -e
    modprobe nfsd
    mount -t nfsd nfsd /proc/fs/nfsd
    mkdir -p $BOARD
    echo 10 > /proc/fs/nfsd/nfsv4gracetime
    ${LEASE:+echo $LEASE > /proc/fs/nfsd/nfsv4leasetime}
    echo '$BOARD 10.213.0.0/24(rw,sync,no_subtree_check,no_root_squash,insecure,fsid=0)' > /etc/exports
    exportfs -ra
    rpc.mountd -N 3 -u 2>/tmp/mountd.err || true
    rpc.nfsd -N 3 -V 4.1 -U 8
    cat /proc/fs/nfsd/versions /proc/fs/nfsd/nfsv4leasetime /proc/fs/nfsd/portlist
    vxboard init $BOARD/node1 >/dev/null
  " 120) || skip "kernel NFS server did not start in S: $out"
  note "knfsd in S: $(echo $out)"
  LEASE=$(echo "$out" | sed -n 2p)
  sleep 10  # the grace period set above
else
  "$MH_BIN/bin/vxboard" init "$BOARD/node1" >/dev/null || skip "vxboard init failed on the host"
fi

for v in A B; do
  if [[ $MOUNT_TYPE == nfs4 ]]; then
    opts="vers=4.1,addr=$SERVER_IP,clientaddr=10.213.0.${OCTET[$v]}"
  else
    opts="ip=$SERVER_IP,port=4455,username=root,password=$SMBPW,vers=3.1.1,cache=strict,uid=0,gid=0,file_mode=0644,dir_mode=0755"
  fi
  out=$(mh_run "$v" "mkdir -p $BOARD && mhmount $MOUNT_TYPE $MOUNT_SRC $BOARD $opts && grep ' $BOARD ' /proc/mounts" 60) ||
    skip "mount in $v failed: $out $(mh_run "$v" 'dmesg | tail -5' 10)"
  note "mount $v: ${out//password=$SMBPW/password=...}"
done
mh_run A "vxboard init $BOARD/node2 $BOARD/node1 >/dev/null && vxboard init $BOARD/node3 $BOARD/node1 >/dev/null" 60 ||
  skip "vxboard init of nodes 2 and 3 on A failed"
shown() { sed "s|$BOARD|BOARD|g; s|password=[^,]*|password=...|g"; }
# check's findings, each on one line: it wraps a long one onto lines that start with spaces.
unwrapped() { awk 'NR > 1 && /^[[:space:]]/ {sub(/^[[:space:]]+/, " "); printf "%s", $0; next}
  NR > 1 {print ""} {printf "%s", $0} END {print ""}'; }
if want check; then
# On a client's mount, check names the file system, the server and the options it sees; over
# NFSv4.1 it finds nothing wrong, over cifs it calls the mount unsafe.
chk=$(mh_run A "vxboard check $BOARD/node2" 60 | unwrapped)
note "vxboard check on A: $(echo "$chk" | shown | tr '\n' ' ')"
if [[ $MOUNT_TYPE == nfs4 ]]; then
  expected="no problems found; a note names nfs4, the server $SERVER_IP and vers=4.1, local_lock=none"
  v=$(echo "$chk" | grep -q '^no problems found' && echo "$chk" | grep '^note:.*nfs4' |
    grep "$SERVER_IP" | grep -q 'local_lock=none' && echo ok || echo FAULT)
else
  expected="a problem: the cifs client is unsafe for a board"
  v=$(echo "$chk" | grep -q '^problem:.*cifs' && echo ok || echo FAULT)
fi
result "check-on-A" "$expected" "$(echo "$chk" | grep -E '^(problem|note):.*(mounted|cifs|nfs)|problems? found' | shown | tr '\n' ' ')" "$v"
# Where the files live, the same board is on a local file system; over smb, check also reads
# the share's settings (the keepalive among them) from smbd's own configuration.
conf=
[[ $SERVER == smb ]] && conf="--smb-conf $MH_RUN/smb/smb.conf"
chk=$(mh_run "$LOCAL" "vxboard check $BOARD/node1 $conf" 60 | unwrapped)
note "vxboard check on $LOCAL: $(echo "$chk" | shown | tr '\n' ' ')"
result "check-on-$LOCAL" "no problems found" "$(echo "$chk" | grep -E '^problem:|problems? found' | shown | tr '\n' ' ')" \
  "$(echo "$chk" | grep -q '^no problems found' && echo ok || echo FAULT)"
# Two opens of one file on one client must exclude each other with OFD locks, at a record's offset
# and at the sharing markers' (2^62): the library's sharing modes are built on that.
probe=$(mh_run A "ofdprobe $BOARD/node1/NODE.DAT" 60)
echo "$probe" > "$MH_RUN/ofdprobe-$SERVER.txt"
v=$(echo "$probe" | grep -q '^unexpected 0' && echo ok || echo FAULT)
[[ $v == FAULT && $SERVER == smb ]] && v=known
result "ofd-two-opens-A" "unexpected 0 (each lock request against a held lock refused, GETLK reports it)" \
  "$(echo "$probe" | grep -E 'UNEXPECTED|^unexpected' | awk '{print $1, $2, $3, $4, $5, $6}' | tr '\n' ';')" "$v"

fi

total() {  # TotalCalls, read by the participant where the files live
  mh_run "$LOCAL" "mhcount total $BOARD/node1" 60 | awk '/^total/ {print $2}'
}

if want close; then
# A record lock held through one descriptor must survive the close of another descriptor of the
# same file in the same process (closeprobe: W locks bytes 0..4095, P is opened and closed, with
# or without a plain POSIX lock taken and released on it first).
if :; then
  mh_run "$LOCAL" "head -c 8192 /dev/zero > $BOARD/PROBE.DAT" 30
  obs="" bad=0
  for how in none plain posix; do
    # The hold lasts 12 s past CLOSED; both tries start 1 s after it, at once, and must end
    # well inside it (their times are shown), so that a slow VM cannot make the hold end first.
    mh_job A "closeprobe $BOARD/PROBE.DAT hold 12 $how"
    h=$MH_LAST
    if ! mh_wait_line "$h" CLOSED 60; then obs="$obs $how: no hold ($(cat "$h.out"));"; bad=1; continue; fi
    tc=$(mh_now)
    sleep 1
    mh_job B "closeprobe $BOARD/PROBE.DAT try"
    bj=$MH_LAST
    mh_job "$LOCAL" "closeprobe $BOARD/PROBE.DAT try"
    lj=$MH_LAST
    b=$(mh_job_wait "$bj" 30)
    l=$(mh_job_wait "$lj" 30)
    te=$(mh_since "$tc")
    obs="$obs P $how: B $b, $LOCAL $l (both answered ${te}s after CLOSED);"
    awk -v t="$te" 'BEGIN {exit !(t < 9)}' || { obs="$obs (too slow to judge)"; bad=1; }
    [[ $b == refused && $l == refused ]] || bad=1
    mh_job_wait "$h" 30 >/dev/null
  done
  mh_run "$LOCAL" "rm -f $BOARD/PROBE.DAT" 30
  v=$([[ $bad == 0 ]] && echo ok || echo FAULT)
  [[ $v == FAULT && $SERVER == smb ]] && v=known
  result "close-second-open" "A holds bytes 0..4095 through W; after A opens and closes P (none / plain / posix lock), B and $LOCAL are still refused" \
    "${obs% }" "$v"
fi

fi

# ---- 1. counting with the library's Update, with ulratio beside it ----
count_test() {  # NAME VERB COUNT
  local name=$1 verb=$2 count=$3 t0 before after p ids=() done=0 failed=0 d f secs maxsecs=0 ulr="" waits=0
  before=$(total)
  t0=$(mh_now)
  for p in $PARTS; do
    local target
    target=$(node_of "$p")
    [[ $verb == nolock ]] && target=$BOARD/node1/SYSDAT1.DAT
    mh_job "$p" "
      T=\$(mktemp -d)
      for i in \$(seq $P); do mhcount $verb $target $count > \$T/c.\$i 2>&1 & done
      if [ $verb = update ]; then
        ok=0; for k in \$(seq $U); do ulratio $(node_of "$p") \$((k % 90 + 10)) >/dev/null 2>>\$T/ulr.err && ok=\$((ok + 1)); done
        echo \"ULRATIO-OK \$ok of $U\"
      fi
      wait
      cat \$T/c.* \$T/ulr.err 2>/dev/null
      rm -rf \$T"
    ids+=("$MH_LAST")
  done
  for id in "${ids[@]}"; do
    mh_job_wait "$id" 900 > "$id.res"
    read -r d f < <(mh_sum "$id.res")
    done=$((done + d)); failed=$((failed + f))
    secs=$(awk '/^done/ {if ($6 > m) m = $6} END {print m + 0}' "$id.res")
    maxsecs=$(awk -v a="$maxsecs" -v b="$secs" 'BEGIN {print (b > a) ? b : a}')
    ulr="$ulr $(grep -h '^ULRATIO-OK' "$id.res" | cut -d' ' -f2-)"
    waits=$((waits + $(grep -c 'waiting, trying' "$id.res")))
  done
  after=$(total)
  local found=$((after - before)) lost
  lost=$((done - found))
  local wall
  wall=$(mh_since "$t0")
  note "$name: participants [$PARTS] x $P processes x $count: done $done failed $failed found $found lost $lost; slowest process ${maxsecs}s, wall ${wall}s; ulratio ok:$ulr; ulratio said it waited $waits times"
  if [[ $verb == update ]]; then
    local ulr_bad
    ulr_bad=$(echo "$ulr" | awk -v u="$U" '{for (i = 1; i <= NF; i += 3) if ($i != u) b = 1} END {print b + 0}')
    if ((lost == 0 && failed == 0 && ulr_bad == 0)); then v=ok; else v=FAULT; fi
    # The kernel server now and then loses a few counts of this row while every Update says it
    # was done and its traces show a lock it never granted held on a client: the client's read
    # delegation is suspected, and the deployment guide advises ganesha or delegations off until
    # it is settled. Reported, counted in the summary, and not failed.
    [[ $v == FAULT && $SERVER == knfsd && $failed == 0 && $ulr_bad == 0 ]] && v=known
    result "$name" "done = found, no failed Update, every ulratio exit 0" \
      "done $done found $found lost $lost failed $failed; ulratio calls that exited 0, per participant, of $U:$ulr; ${wall}s" "$v"
  else
    if ((lost > 0)); then v=ok; else v=FAULT; fi
    result "$name" "counts lost (control without locks)" \
      "done $done found $found lost $lost; ${wall}s" "$v"
  fi
}
# MH_TRACE=1: the kernels' own record of the locked counting, one file per run and machine
# (trace-SERVER-RUN-MACHINE.txt): on the virtual machines every POSIX lock the kernel placed or
# refused (filelock, which on the kernel server's machine includes each lock nfsd placed for a
# client), the NFSv4 client's lock calls that failed, its state recovery and delegations, and
# the kernel server's client expiries, revocations and recalls. A count lost in a run is then
# set beside what the machines saw in it.
TRACED_EVENTS_ALL="filelock/posix_lock_inode filelock/locks_remove_posix"
TRACED_EVENTS_CLIENT="nfs4/nfs4_set_lock nfs4/nfs4_unlock nfs4/nfs4_get_lock nfs4/nfs4_state_mgr
  nfs4/nfs4_state_mgr_failed nfs4/nfs4_xdr_status nfs4/nfs4_set_delegation nfs4/nfs4_delegreturn
  nfs4/nfs4_cb_recall nfs4/nfs4_write nfs4/nfs4_read"
TRACED_EVENTS_SERVER="nfsd/nfsd_clid_expire_unconf nfsd/nfsd_clid_admin_expired nfsd/nfsd_clid_purged
  nfsd/nfsd_clid_stale nfsd/nfsd_clid_replaced nfsd/nfsd_stid_revoke nfsd/nfsd_deleg_read
  nfsd/nfsd_deleg_recall nfsd/nfsd_deleg_return nfsd/nfsd_cb_recall nfsd/nfsd_cb_lost"
trace_start() {
  local v events
  for v in $VMS; do
    events=$TRACED_EVENTS_ALL
    [[ $v == A || $v == B ]] && events="$events $TRACED_EVENTS_CLIENT"
    [[ $v == S ]] && events="$events $TRACED_EVENTS_SERVER"
    mh_run "$v" "
      t=/sys/kernel/tracing
      [ -e \$t/trace ] || mount -t tracefs nodev \$t
      echo 0 > \$t/tracing_on; echo > \$t/trace; echo 16384 > \$t/buffer_size_kb
      for e in $(echo $events); do echo 1 > \$t/events/\$e/enable; done
      # The client's lock calls: only the failed ones (a refusal under contention among them).
      for e in nfs4_set_lock nfs4_unlock nfs4_get_lock nfs4_write nfs4_read; do
        [ -e \$t/events/nfs4/\$e ] && echo 'error != 0' > \$t/events/nfs4/\$e/filter
      done
      echo 1 > \$t/tracing_on" 30 >/dev/null
  done
}
trace_save() {  # RUN
  local v
  for v in $VMS; do
    mh_run "$v" "t=/sys/kernel/tracing; echo 0 > \$t/tracing_on; cat \$t/per_cpu/cpu*/stats | awk '/overrun/ {o += \$2} END {print \"# overrun\", o + 0}'; grep -v '^#' \$t/trace; echo > \$t/trace; echo 1 > \$t/tracing_on" 60 \
      > "$MH_RUN/trace-$SERVER-$1-$v.txt"
  done
}
trace_summary() {  # RUN: what each machine's kernel saw, counted by event (and error for the failed calls)
  local v
  for v in $VMS; do
    printf '%s: %s; ' "$v" "$(awk '/^# overrun/ {o = $3; next}
      {for (i = 1; i <= NF; i++) if ($i ~ /^[a-z0-9_]+:$/) {e = $i; break}
       if (match($0, /error=[-0-9]+ \([A-Z_]+\)/)) {x = substr($0, RSTART, RLENGTH); sub(/.*\(/, "", x); sub(/\)/, "", x); e = e " " x}
       if (e ~ /posix_lock_inode/) e = e (($0 ~ /ret=0/) ? " ok" : " refused")
       n[e]++}
      END {printf "overrun %d", o; for (k in n) printf ", %s %d", k, n[k]}' "$MH_RUN/trace-$SERVER-$1-$v.txt")"
  done
  record1_locks "$1"
}
# The write locks of record 1 (bytes 0..4095 of SYSDAT1.DAT, the only record of that size) that
# each kernel placed and removed, by whom: on the server's machine nfsd's (for the clients) apart
# from its own processes'; the client's tests of its own list before it asks the server
# (FL_ACCESS) left out. Every lock the server gave a client must be one the client placed, and
# every one it took back one the client let go: a lock the server dropped on its own (a lease
# that ran out, a revoked state) shows as a difference.
record1_locks() {  # RUN
  local v
  printf 'record 1 write locks placed/removed:'
  for v in $VMS; do
    printf ' %s %s;' "$v" "$(awk '/ fl_start=0 fl_end=4095 / && !/FL_ACCESS/ && / ret=0$/ && /fl_type=F_(WR|UN)LCK/ {
        who = ($1 ~ /^nfsd-/) ? "for clients" : "own"
        n[who] += /F_WRLCK/; m[who] += /F_UNLCK/}
      END {for (k in n) printf "%s %d/%d ", k, n[k], m[k]}' "$MH_RUN/trace-$SERVER-$1-$v.txt")"
  done
}

if want count; then
[[ ${MH_TRACE:-0} == 1 ]] && trace_start
for ((run = 1; run <= RUNS; run++)); do
  count_test "count-locked$( ((RUNS > 1)) && echo "-$run")" update "$N"
  if [[ ${MH_TRACE:-0} == 1 ]]; then
    trace_save "$run"
    note "traces of run $run: $(trace_summary "$run")"
  fi
done
count_test "count-nolock" nolock "$((N * 5))"

fi

# ---- 2. a hold on one host keeps the others out, both ways ----
# The record locks of SYSDAT1.DAT in a `vxboard locks --tabs` listing: record, mode, pid, command.
locks_summary() {
  awk -F'\t' '$1 ~ /SYSDAT1.DAT$/ && $2 ~ /^[0-9]+$/ {split($7, c, " "); printf "record %s %s by pid %s %s; ", $2, $4, $5, c[1]}' "$1"
}
cross_test() {  # HOLDER
  local h=$1 hid w ids=() got
  mh_job "$h" "mhcount hold $(node_of "$h") $HOLD"
  hid=$MH_LAST
  mh_wait_line "$hid" HOLDING 120 || { result "hold-$h" "hold taken" "no HOLDING: $(cat "$hid.out")" FAULT; return; }
  local t0
  t0=$(mh_now)
  for w in $PARTS; do
    [[ $w == "$h" ]] && continue
    mh_job "$w" "mhcount wait $(node_of "$w") 120"
    ids+=("$w:$MH_LAST")
  done
  # Where the files live, the listing names the server's process (ganesha.nfsd, smbd) or, for
  # the kernel server, a lock without a process; on a client that does not hold, it says that
  # other machines' holders are seen only where the files live.
  mh_run "$LOCAL" "vxboard locks $BOARD/node1 --tabs" 30 > "$MH_RUN/locks-$SERVER-$h.txt" 2>&1
  local seen client
  seen=$(locks_summary "$MH_RUN/locks-$SERVER-$h.txt")
  note "vxboard locks on $LOCAL while $h holds record 1: $seen"
  # The kernel server's own view of its clients' locks.
  if [[ $SERVER == knfsd ]]; then
    note "the kernel server's clients and their states while $h holds record 1: $(mh_run S \
      'for c in /proc/fs/nfsd/clients/*; do grep -h "name\|address" $c/info; grep -h "type: lock\|type: open" $c/states; done' 30 | tr '\n' ' ')"
  fi
  client=$([[ $h == B ]] && echo A || echo B)
  mh_run "$client" "vxboard locks $(node_of "$client")" 30 > "$MH_RUN/locks-$SERVER-$h-on-$client.txt" 2>&1
  note "vxboard locks on $client while $h holds record 1: $(shown < "$MH_RUN/locks-$SERVER-$h-on-$client.txt" | tr '\n' ' ')"
  local obs="" bad=0
  [[ $seen == *"record 1 write"* ]] || { obs=" no record 1 write lock listed on $LOCAL;"; bad=1; }
  grep -q 'only where the files live' "$MH_RUN/locks-$SERVER-$h-on-$client.txt" ||
    { obs="$obs $client's listing does not say where other machines' holders are seen;"; bad=1; }
  for e in "${ids[@]}"; do
    w=${e%%:*}
    got=$(mh_job_wait "${e#*:}" 200)
    # When the waiter's job ended, by this host's clock (its exit file's time), counted from the
    # moment the hold was seen taken: a machine under load may start the waiter seconds late,
    # but it cannot end before the hold does, and ends soon after.
    secs=$(awk -v a="$t0" -v b="$(stat -c %.3Y "${e#*:}.rc")" 'BEGIN {printf "%.1f", b - a}')
    obs="$obs $w: $got, ended ${secs}s after the hold began;"
    [[ $got == GOT* ]] || bad=1
    awk -v s="$secs" -v h="$HOLD" 'BEGIN {exit !(s >= h - 1 && s <= h + 15)}' || bad=1
  done
  mh_job_wait "$hid" 60 >/dev/null
  result "hold-$h" "others get the record once the ${HOLD}s hold ends (${HOLD}-1 .. ${HOLD}+15 s after it began); $LOCAL's vxboard locks lists record 1, a client's says holders are seen where the files live" "${obs% ;}; $LOCAL sees: ${seen% ; }" \
    "$([[ $bad == 0 ]] && echo ok || echo FAULT)"
}
if want hold; then
for h in $PARTS; do cross_test "$h"; done

fi

# ---- 2b. a hold whose change opens and closes the same file once more (mhcount holdpeek) ----
if want reopen; then
before=$(total)
mh_job A "mhcount holdpeek $BOARD/node2 $HOLD"
hid=$MH_LAST
if mh_wait_line "$hid" REOPENED 120; then
  timed='t0=$(cut -d" " -f1 /proc/uptime); mhcount update NODE 5; t1=$(cut -d" " -f1 /proc/uptime); echo "process took $(awk -v a=$t0 -v b=$t1 "BEGIN {printf \"%.1f\", b - a}")s"'
  mh_job B "${timed//NODE/$BOARD/node3}"
  bid=$MH_LAST
  mh_job "$LOCAL" "${timed//NODE/$BOARD/node1}"
  lid=$MH_LAST
  bo=$(mh_job_wait "$bid" 200 | tr "\n" " ")
  lo=$(mh_job_wait "$lid" 200 | tr "\n" " ")
  mh_job_wait "$hid" 100 >/dev/null
  after=$(total)
  found=$((after - before))
  bs=$(echo "$bo" | grep -o 'process took [0-9.]*' | awk '{print $3 + 0}')
  v=$(awk -v f="$found" -v b="${bs:-0}" -v h="$HOLD" 'BEGIN {print (f == 11 && b >= h - 4) ? "ok" : "FAULT"}')
  result "hold-reopen" "while A's Update holds record 1 and has opened and closed SYSDAT1.DAT once more, B's process of 5 Updates waits for the hold (~${HOLD}s); TotalCalls grows by 11 (A 1, B 5, $LOCAL 5)" \
    "B: $bo; $LOCAL: $lo; TotalCalls grew by $found" "$v"
else
  result "hold-reopen" "hold taken" "no REOPENED: $(cat "$hid.out")" FAULT
fi

fi

# ---- 3. the holder process is killed (kill -9 inside its VM) ----
if want killed; then
mh_job A "mhcount hold $BOARD/node2 600 & echo \$! > /tmp/holder.pid; wait"
hid=$MH_LAST
if mh_wait_line "$hid" HOLDING 120; then
  mh_run A 'kill -9 $(cat /tmp/holder.pid)' 30
  mh_job B "mhcount wait $BOARD/node3 120"
  got=$(mh_job_wait "$MH_LAST" 200)
  secs=$(echo "$got" | awk '/^GOT/ {print $2}')
  v=$(awk -v s="${secs:-999}" 'BEGIN {print (s <= 5) ? "ok" : "FAULT"}')
  result "holder-killed" "B gets the record within 5 s of kill -9 of A's holder" "B: $got" "$v"
else
  result "holder-killed" "hold taken" "no HOLDING: $(cat "$hid.out")" FAULT
fi

fi

# ---- the network cost of a door's start: the NFS operations of one ulratio on a client ----
# Each is a round trip to the server. Counted from the client's own statistics of the mount
# (/proc/self/mountstats), three times in a row: the first after the client's caches of names,
# attributes and pages were dropped, the others with them warm.
if want ops && [[ $MOUNT_TYPE == nfs4 ]]; then
  out=$(mh_run A "
    ops() { awk -v m=$BOARD '\$1 == \"device\" {on = (\$5 == m)} on && \$1 ~ /^[A-Z_]+:\$/ {sub(\":\", \"\", \$1); print \$1, \$2}' /proc/self/mountstats; }
    for i in 1 2 3; do
      [ \$i = 1 ] && sync && echo 3 > /proc/sys/vm/drop_caches
      ops > /tmp/ops.0
      t0=\$(cut -d' ' -f1 /proc/uptime)
      ulratio $BOARD/node2 3 > /dev/null 2>&1; rc=\$?
      t1=\$(cut -d' ' -f1 /proc/uptime)
      ops > /tmp/ops.1
      awk -v rc=\$rc -v t0=\$t0 -v t1=\$t1 'NR == FNR {a[\$1] = \$2; next} {d = \$2 - a[\$1]; if (d) {n += d; s = s \" \" \$1 \"=\" d}} END {printf \"ulratio rc=%s ops %d in %.2fs:%s\\n\", rc, n, t1 - t0, s}' /tmp/ops.0 /tmp/ops.1
    done" 120)
  note "NFS operations of ulratio NODEDIR 3 on A: $(echo "$out" | tr '\n' ';')"
  v=$(echo "$out" | grep -c 'ulratio rc=0 ops' | awk '{print ($1 == 3) ? "ok" : "FAULT"}')
  result "ulratio-nfs-ops" "three runs of ulratio on A exit 0 (their NFS operations and wall time measured)" \
    "$(echo "$out" | tr '\n' ';')" "$v"
fi

# ---- 4. the VM holding the record is killed (kill -9 of its qemu) ----
if want crash; then
before=$(total)
mh_job A "mhcount hold $BOARD/node2 900"
hid=$MH_LAST
if mh_wait_line "$hid" HOLDING 120; then
  sleep 2
  mh_vm_kill A
  tk=$(mh_now)
  note "killed VM A's qemu while it held record 1"
  mh_job B "mhcount wait $BOARD/node3 $CRASHWAIT"
  bid=$MH_LAST
  mh_job "$LOCAL" "s=\$(date +%s.%N); ulratio $BOARD/node1 42; rc=\$?; e=\$(date +%s.%N); echo \"ulratio rc=\$rc after \$(awk -v a=\$s -v b=\$e 'BEGIN {printf \"%.1f\", b - a}')s\""
  lid=$MH_LAST
  got=$(mh_job_wait "$bid" $((CRASHWAIT + 60)))
  lgot=$(mh_job_wait "$lid" 400 | grep 'ulratio rc=')
  after=$(total)
  secs=$(echo "$got" | awk '/^GOT/ {print $2}')
  if [[ $SERVER == smb && ${MH_SMB_KEEPALIVE:-1} == 1 ]]; then
    limit=60 why="SMB has no lease: smbd drops the dead connection after its keepalive (20 + 3 x 5 s), within one wait of the library (60 s)"
  elif [[ $SERVER == smb ]]; then
    limit=180 why="SMB has no lease: until smbd drops the dead connection; at most ulratio's ~180 s"
  else
    limit=$((2 * LEASE + 10)) why="about the NFSv4 lease (${LEASE}s; at most 2 x lease + 10 s)"
  fi
  v=$(awk -v s="${secs:-999}" -v l="$limit" 'BEGIN {print (s <= l) ? "ok" : "FAULT"}')
  if [[ $SERVER != knfsd ]]; then
    conn=$(ip netns exec "$MH_NS" ss -tn state established "( sport = :4455 or sport = :2049 )" 2>/dev/null | grep -c "10.213.0.${OCTET[A]}:")
    note "after the wait: connections of the server to the killed VM A still established: $conn"
  fi
  result "vm-killed" "B gets the record within $why; ulratio on $LOCAL (waits up to ~180 s) exits 0" \
    "B: $got; $LOCAL: $lgot; TotalCalls $before -> $after" \
    "$([[ $v == ok && $lgot == *rc=0* ]] && echo ok || echo FAULT)"
else
  result "vm-killed" "hold taken" "no HOLDING: $(cat "$hid.out")" FAULT
fi

fi

note "done: $FAULTS test(s) not as expected"
[[ $FAULTS == 0 ]]
