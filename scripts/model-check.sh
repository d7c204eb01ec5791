#!/usr/bin/env bash
# Model-checks the sharing-mode open, the record hold, a restore under running nodes and the user
# index's walks (docs/model/)
# with SPIN: every property must hold for the models of the code as it is, and every deliberately
# broken variant (a mutant, a #define switch in the model) must be caught. Prints states, depth and time for each run.
#
#   scripts/model-check.sh [WORKDIR]
#
# WORKDIR keeps the generated verifiers and the trails of the counterexamples (WORKDIR/runN/replay.sh
# replays one); without it a temporary directory is used and removed.
# MODEL_CHECK_JOBS runs that many checks at once (default: 2).
set -euo pipefail
cd "$(dirname "$0")/.."
models="$PWD/docs/model"

for tool in spin gcc; do
  command -v "$tool" >/dev/null || { echo "model-check: $tool is not installed" >&2; exit 2; }
done

if (($#)); then
  work="$1"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
work="$(cd "$work" && pwd)"
jobs="${MODEL_CHECK_JOBS:-2}"

# The search depth bound: far above the deepest run (about 6,000 steps for the liveness runs of
# the sharing model), and a run that meets it fails instead of passing on a cut search.
depth=100000

# model | defines | property ("safety" = assertions and end states, else an ltl name) |
# expect (holds or caught) | what the run shows
runs=(
  "sharing||safety|holds|no conflicting opens established, no truncation under a deny-write open, no deadlock"
  "sharing||exclusive|holds|ltl: never two conflicting opens established at once"
  "sharing|-DUNBOUNDED|entry|holds|ltl, weak fairness: a node asking for ever gets in unless it dies"
  "sharing|-DSTOPPING|returns|holds|ltl, weak fairness: every open returns though a node stops in its check"
  "sharing|-DSTAYS_OPEN|admitted|holds|ltl, weak fairness: a compatible opener gets in once the refused writer's attempts run out"
  "sharing|-DSTAYS_OPEN -DWRITER_ASKS_FOR_EVER|admitted|caught|limit: without that bound the gate lets the compatible opener starve"
  "sharing|-DNO_GATE|safety|caught|mutant: no gate"
  "sharing|-DSHARED_GATE|safety|caught|mutant: the gate always a read lock"
  "sharing|-DMARKS_AFTER_GATE|safety|caught|mutant: own markers claimed after the gate is released"
  "sharing|-DTRUNCATE_FIRST|safety|caught|mutant: truncation before the check"
  "sharing|-DUNBOUNDED -DKEEP_MARKERS|entry|caught|mutant: the close and the death keep the markers"
  "sharing|-DUNBOUNDED -DMARKS_FIRST|entry|caught|mutant: own markers claimed first, no gate"
  "sharing|-DSTOPPING -DNO_DEADLINE|returns|caught|mutant: the gate waited for with no deadline"
  "hold||safety|holds|no update reported done is lost: two holds on one stream, fswrite inside a hold, holds ending out of order, lost holds; no deadlock"
  "hold||kept|holds|ltl: a read past the end keeps the stream and the holds: the door's writes fail only after a failure of its own"
  "hold|-DSPANNING|safety|holds|no update reported done is lost when a transfer spans held and unheld bytes"
  "hold|-DFORK|safety|holds|no update reported done is lost when a forked child updates the record its parent updates"
  "hold|-DUNBOUNDED|settles|holds|ltl, weak fairness: every live update gets done, though a holder dies"
  "hold|-DSTOPPING -DATTEMPTS=1|safety|holds|every update ends (no node left waiting) though a holder stops for ever"
  "hold|-DPER_TRANSFER|safety|caught|mutant: a lock per transfer instead of the hold"
  "hold|-DNESTED_TAKES_NOTHING|safety|caught|mutant: a second hold on the stream takes nothing"
  "hold|-DNO_COUNT|safety|caught|mutant: holds of one record not counted: the first to end releases the lock"
  "hold|-DSPANNING -DUNLOCK_WHOLE|safety|caught|mutant: a transfer's own lock given back over held bytes too"
  "hold|-DNO_REHOLD|safety|caught|mutant: no hold taken again after a reopening"
  "hold|-DLOST_STILL_WRITES|safety|caught|mutant: a hold that could not be taken again still lets writes through"
  "hold|-DRETRY_WRITE|safety|caught|mutant: a failed held write retried after the reopening"
  "hold|-DNO_LAPSE_CHECK|safety|caught|mutant: a record held across a reopening written, read only before it"
  "hold|-DFSWRITE_UNCHECKED|safety|caught|mutant: fswrite on the object's stream writes over a lapsed hold"
  "hold|-DEOF_REOPENS -DFSWRITE_UNCHECKED -DFAULTS=0|safety|caught|mutant: a read past the end reopens, and fswrite writes over the lapsed hold"
  "hold|-DEOF_REOPENS|kept|caught|mutant: a read past the end reopens: the holds lapse and the write is refused"
  "hold|-DFORK -DSHARED_OPEN|safety|caught|mutant: a forked child uses its parent's open, and its locks"
  "hold|-DREPORT_ANYWAY|safety|caught|mutant: success reported whatever the write gave"
  "hold|-DUNBOUNDED -DDEATH_KEEPS_LOCK|settles|caught|mutant: a dead holder's lock stays"
  "hold|-DSTOPPING -DATTEMPTS=1 -DNO_DEADLINE|safety|caught|mutant: the wait for a lock has no deadline"
)

# A file restored under its path while the nodes update it, and an Open inside a hold
# (docs/model/restore.pml): safety runs only.
runs+=(
  "restore||safety|holds|no update lands in a replaced file, none is lost, through two restores; no deadlock"
  "restore|-DHOLD|safety|holds|an Open inside a hold is refused: the write under the hold keeps its lock"
  "restore|-DNO_CHECK|safety|caught|mutant: no check after the lock that the open file is the one at the path"
  "restore|-DCHECK_BEFORE_LOCK|safety|caught|mutant: the path checked before the lock"
  "restore|-DNO_RESTORE_LOCK|safety|caught|mutant: the copy renamed over without the restore lock"
  "restore|-DHOLD -DREOPEN_ENDS_HOLD|safety|caught|mutant: an Open inside a hold let through, ending it"
)

# The user index's walks and rewrites (docs/model/index.pml): safety runs only.
runs+=(
  "index||safety|holds|a search finds the untouched name throughout a rename; each user once after; no deadlock"
  "index|-DTWO_RENAMERS|safety|holds|the same with two nodes renaming one user at once"
  "index|-DONE_SLOT|safety|caught|mutant: one slot at a time, nothing held across slots"
  "index|-DNO_COUPLING|safety|caught|mutant: walks give up a slot before they take the next"
  "index|-DRUN_UNHELD|safety|caught|mutant: the gap closing holds each slot only for its own transfer"
  "index|-DTWO_RENAMERS -DNO_MARKER|safety|caught|mutant: Replace without the rewrite marker"
)

# Runs one check in its own directory and writes its one-line result to result.txt there.
check() {
  local index="$1" model="$2" defines="$3" property="$4" expect="$5"
  local dir="$work/run$index"
  mkdir -p "$dir"
  cp "$models/$model.pml" "$dir/"
  cd "$dir"
  # shellcheck disable=SC2016  # the replay script expands $0 itself
  printf '#!/bin/sh\ncd "$(dirname "$0")" && exec spin -t -p %s %s.pml\n' "$defines" "$model" >replay.sh
  chmod +x replay.sh
  # A run that must find a counterexample stops at the first: not worth optimising the verifier.
  local cflags=(-w -DNFAIR=3) panflags=(-m"$depth")
  # COLLAPSE: the larger models' runs that must hold keep a fraction of the memory, for a little time.
  if [[ "$expect" == holds ]]; then cflags+=(-O1 -DCOLLAPSE); fi
  if [[ "$property" == safety ]]; then
    cflags+=(-DSAFETY -DNOCLAIM)
  elif [[ "$property" == exclusive || "$property" == kept ]]; then  # ltl safety properties
    cflags+=(-DSAFETY)
    panflags+=(-N "$property")
  else
    panflags+=(-a -f -N "$property")
  fi
  # shellcheck disable=SC2086  # the defines are separate words
  if ! spin -a $defines "$model.pml" >spin.log 2>&1 || ! gcc "${cflags[@]}" -o pan pan.c 2>gcc.log; then
    echo "FAIL build: $(cat spin.log gcc.log 2>/dev/null | head -c 300 | tr '\n' ' ')" >result.txt
    return
  fi
  ./pan "${panflags[@]}" >pan.log 2>&1 || true
  local states depth_reached seconds errors verdict found
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.log | head -1)
  depth_reached=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' pan.log | head -1)
  seconds=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds.*/\1/p' pan.log | head -1)
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | head -1)
  found=$(grep -m1 '^pan:1:' pan.log | sed 's/^pan:1: //' || true)
  if grep -q 'max search depth too small\|out of memory\|reached -DMEMLIM' pan.log || [[ -z "$errors" ]]; then
    verdict=FAIL
    found="search incomplete: $(grep -m1 'error\|memory' pan.log || echo 'no result')"
  elif [[ "$expect" == holds ]]; then
    [[ "$errors" == 0 ]] && verdict=ok || verdict=FAIL
  else
    [[ "$errors" != 0 ]] && verdict=ok || verdict=FAIL
  fi
  printf '%s states=%s depth=%s time=%ss%s\n' "$verdict" "${states:-?}" "${depth_reached:-?}" \
    "${seconds:-?}" "${found:+ | found: $found}" >result.txt
}

started=$SECONDS
index=0
for run in "${runs[@]}"; do
  IFS='|' read -r model defines property expect _ <<<"$run"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  check "$index" "$model" "$defines" "$property" "$expect" &
  index=$((index + 1))
done
wait

failed=0
index=0
for run in "${runs[@]}"; do
  IFS='|' read -r model defines property expect what <<<"$run"
  result=$(cat "$work/run$index/result.txt" 2>/dev/null || echo "FAIL no result")
  [[ "$result" == ok* ]] || failed=1
  printf '%-8s %-38s %-9s %-6s %s\n    %s\n' "$model" "${defines:--}" "$property" "$expect" \
    "$what" "$result"
  index=$((index + 1))
done
echo "model-check: ${#runs[@]} runs in $((SECONDS - started)) s"
if ((failed)); then
  echo "model-check: FAILED (a property of a model does not hold, or a mutant went uncaught)" >&2
  exit 1
fi
echo "model-check: every property holds and every mutant is caught"
