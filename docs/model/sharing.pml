/*
 * The sharing-mode open, as src/platform/posix.cpp does it: Open, ClaimSharing, TakeGate,
 * OtherHolds, SetLock, Release and Close, with the retries of OpenWithRetries in
 * src/streams.cpp around them.
 *
 * Three nodes open one file. Each open is one open file description, and its locks are the
 * F_OFD_SETLK locks of that description:
 *   gate[p]           the gate marker (a write lock for a read-write descriptor, a read lock for
 *                     a read-only one), held only during the check
 *   wmark[p]          the "has write access" marker (a read lock)
 *   dmark[p]          the "denies write" marker (a read lock)
 * Every lock call is one indivisible step, as the kernel makes it; OtherHolds reads the other
 * descriptions' locks (F_OFD_GETLK never reports the caller's own). Closing the descriptor, or the
 * death of the process (the kernel closes its descriptors then), drops all of that open's locks.
 *
 * Left out: the offsets of the markers (only which marker is meant matters), the number of attempts
 * (fsopen's 60 attempts become ATTEMPTS), the length of the gate's wait (its deadline may come at
 * any moment of it), the sleeps between attempts (a step that does nothing), the
 * file's data (only the moment of truncation matters), path resolution, and lock calls that fail
 * with an error: OtherHolds and SetLock take an error for a refusal, and a gate release that keeps
 * failing makes Open close the descriptor and fsopen try again, so an error only adds refusals,
 * which the model has already. A foreign lock over the whole file likewise only refuses gate and
 * markers, and its lasting effect is that of a node stopped inside its check, which the model has.
 *
 * The modes (SetMode): "w" denying none, a deny-write open of a read-only file (its gate a read
 * lock), "w" denying write, a deny-write open of a writable file. Reads that deny none make no
 * check and meet none, so they are left out; an "r+" open differs from a "w" one only by the
 * truncation step, so "w" stands for both. The safety run leaves out the fourth mode (MODES 3),
 * whose gate, a write lock, only refuses more than the second's; MODES=4 puts it in, with the
 * same verdict and twice the states.
 *
 * One node may die, or (in the STOPPING configuration) stop for ever, at any step.
 *
 * Configurations (spin -D...):
 *   (none)     each node opens once, in a mode of its own choosing, with ATTEMPTS attempts
 *              safety: the assertions and the end states (no deadlock); ltl exclusive
 *   UNBOUNDED  three opens that each clash with both others, asking for ever   ltl entry
 *   STOPPING   the same three opens with ATTEMPTS attempts; the one node with a fate stops
 *              instead of dying                                               ltl returns
 *   STAYS_OPEN node 0 keeps a deny-write open for as long as it runs, node 1 is a "w" writer that
 *              it refuses, with ATTEMPTS attempts, node 2 a deny-write reader that it admits,
 *              asking for ever                                                ltl admitted
 *              (with WRITER_ASKS_FOR_EVER node 1 asks for ever too, and admitted fails)
 * Mutants (each must be caught):
 *   NO_GATE            the check runs without the gate                 (safety)
 *   SHARED_GATE        the gate is always taken as a read lock          (safety)
 *   MARKS_AFTER_GATE   the own markers are claimed after the gate is released   (safety)
 *   TRUNCATE_FIRST     an emptying open truncates before its check      (safety)
 *   KEEP_MARKERS       the markers outlive the close and the death      (ltl entry)
 *   MARKS_FIRST        the own markers are claimed first, then the others tested, no gate
 *                                                                         (ltl entry)
 *   NO_DEADLINE        the gate is waited for with no deadline           (ltl returns)
 */

#define N 3
#define NONE 0
#define RD 1
#define WR 2

#define RUNS 0
#define KILLED 1
#define STOPPED 2

#ifndef ATTEMPTS
#define ATTEMPTS 2
#endif
#ifndef MODES
#define MODES 3
#endif
#ifdef UNBOUNDED
#define ASKS true
#else
#define ASKS false
#endif

#define O1(p) (((p) + 1) % N)
#define O2(p) (((p) + 2) % N)

/* The open's mode. */
bool wantW[N];  /* asks for write access */
bool wantD[N];  /* denies write to the others */

/* The locks of each node's open. */
byte gate[N];
bool wmark[N];
bool dmark[N];

/* What the node has seen of its own open. */
bool est[N];      /* Open gave kOk and the descriptor is not closed */
bool got[N];      /* Open gave kOk at least once */
bool returned[N]; /* Open has returned, kOk or refused */
byte fate[N];

#define CLASH(p, q) ((wantW[p] && wantD[q]) || (wantD[p] && wantW[q]))
#define CLASHES_WITH_OPEN(p) \
  ((est[O1(p)] && CLASH(p, O1(p))) || (est[O2(p)] && CLASH(p, O2(p))))
#define DENIED_BY_OPEN(p) ((est[O1(p)] && wantD[O1(p)]) || (est[O2(p)] && wantD[O2(p)]))

#ifdef SHARED_GATE
#define GTYPE(p) RD
#else
#define GTYPE(p) (rw -> WR : RD)
#endif
#define GATE_GRANTS(p) \
  (GTYPE(p) == WR -> (gate[O1(p)] == NONE && gate[O2(p)] == NONE) \
                   : (gate[O1(p)] != WR && gate[O2(p)] != WR))

/* Close, or the kernel closing the descriptor of a dead process. */
inline DropLocks(p) {
  gate[p] = NONE;
#ifndef KEEP_MARKERS
  wmark[p] = false;
  dmark[p] = false;
#endif
  est[p] = false
}

/* TakeGate: one request, then a wait for the gate in the kernel (WaitForRange): the holder's
 * release ends it with the gate granted, the open's deadline (a timer of the thread) with a
 * refusal. Time is not modelled, so the deadline may come at any moment of the wait, which blocks
 * until one of the two. */
inline TakeGate(p, ok) {
  atomic {
    if
    :: GATE_GRANTS(p) -> gate[p] = GTYPE(p); ok = true
    :: else -> ok = false
    fi
  };
  if
  :: !ok ->
     if
     :: atomic { GATE_GRANTS(p) -> gate[p] = GTYPE(p); ok = true }
#ifndef NO_DEADLINE
     :: true  /* the deadline: the timer's signal ends the blocking request, refused */
#endif
     fi
  :: else
  fi
}

/* SetLock of the own markers: one lock call over the markers the open claims (the two are
 * neighbours, so an open that writes and denies write claims both with one call). A read lock on
 * a marker is refused only by a foreign write lock, which is left out. */
inline ClaimOwn(p, conflict) {
  atomic {
    if :: !conflict && w -> wmark[p] = true :: else fi;
    if :: !conflict && d -> dmark[p] = true :: else fi
  }
}

/* ClaimSharing: ok when the open may go on. OtherHolds is one F_OFD_GETLK over the markers the
 * open must not meet, both of them for an open that writes and denies write. */
inline ClaimSharing(p, ok, conflict) {
  conflict = false;
#if defined(NO_GATE) || defined(MARKS_FIRST)
  ok = true;
#else
  TakeGate(p, ok);
#endif
  if
  :: ok ->
#ifdef MARKS_FIRST
     ClaimOwn(p, conflict);
#endif
     atomic {
       if :: w -> conflict = (dmark[O1(p)] || dmark[O2(p)]) :: else fi;
       if :: !conflict && d -> conflict = (wmark[O1(p)] || wmark[O2(p)]) :: else fi
     };
#if !defined(MARKS_AFTER_GATE) && !defined(MARKS_FIRST)
     ClaimOwn(p, conflict);
#endif
#if !defined(NO_GATE) && !defined(MARKS_FIRST)
     gate[p] = NONE;  /* Release */
#endif
#ifdef MARKS_AFTER_GATE
     ClaimOwn(p, conflict);
#endif
     ok = !conflict;
     conflict = false
  :: else
  fi
}

/* ftruncate(fd, 0): no other open may deny write meanwhile. */
hidden byte truncatedUnderDenyWrite;
inline Truncate(p) {
  truncatedUnderDenyWrite = DENIED_BY_OPEN(p);
  assert(!truncatedUnderDenyWrite)
}

hidden byte conflictingOpens;

/* One node's fsopen, its use of the file, and its fclose. The mode is w (write access), d (denies
 * write), rw (the descriptor is read-write) and tr (the open empties the file). The truncation and
 * the return of Open are one step here: an open that another node makes in between would meet the
 * assertion at its own return. */
proctype Node(byte p; bool w; bool d; bool rw; bool tr; bool asksForEver; bool staysOpen) {
  bool ok, conflict;
  byte attempt;

  {
    do
    :: /* open(2) has made the descriptor, with no lock yet */
#ifdef TRUNCATE_FIRST
       if :: tr -> Truncate(p) :: else fi;
#endif
       ClaimSharing(p, ok, conflict);
       atomic {
         if
         :: ok -> break
         :: else ->
            DropLocks(p);  /* the refused open is closed, VxSleepRoutine waits */
            if
            :: asksForEver
            :: else ->
               attempt++;
               if
               :: attempt == ATTEMPTS -> returned[p] = true; break
               :: else
               fi
            fi
         fi
       }
    od;
    if
    :: ok ->
       atomic {
#ifndef TRUNCATE_FIRST
         if :: tr -> Truncate(p) :: else fi;
#endif
         /* Open gives kOk */
         conflictingOpens = CLASHES_WITH_OPEN(p);
         assert(!conflictingOpens);
         est[p] = true;
         got[p] = true;
         returned[p] = true
       };
       if
       :: staysOpen -> end_kept_open: (false)
       :: else  /* the node uses the file, then fclose */
       fi;
       atomic { DropLocks(p) }
    :: else  /* fsopen gave up */
    fi
  } unless {
    atomic {
      fate[p] != RUNS ->
      if
      :: fate[p] == KILLED -> DropLocks(p)
      :: else
      fi
    }
  }
  /* a stopped node keeps whatever it holds, and never moves again */
end_stopped:
  (fate[p] != STOPPED)
}

/* The one node that may die (or stop) at any step, or none. */
active proctype Fate() {
  byte f = KILLED;
#ifdef STOPPING
  f = STOPPED;
#endif
  if
  :: fate[0] = f
  :: fate[1] = f
  :: fate[2] = f
  :: skip
  fi
}

/* Mode m: 0 "w" denying none, 1 deny-write of a read-only file, 2 "w" denying write, 3 deny-write
 * of a writable file. */
#define MW(m) (m == 0 || m == 2)
#define MD(m) (m != 0)
#define MRW(m) (m != 1)
#define MTR(m) (m == 0 || m == 2)

inline Start(p, m, asksForEver, staysOpen) {
  wantW[p] = MW(m);
  wantD[p] = MD(m);
  run Node(p, MW(m), MD(m), MRW(m), MTR(m), asksForEver, staysOpen)
}

/* The nodes run the same code and any of them may die, so modes chosen in rising order stand for
 * every assignment. */
inline ChooseMode(m, lowest) {
  m = lowest;
  do
  :: m < MODES - 1 -> m++
  :: break
  od
}

init {
  byte m0, m1, m2;
  atomic {
#if defined(STAYS_OPEN)
    Start(0, 3, true, true);
#ifdef WRITER_ASKS_FOR_EVER
    Start(1, 0, true, false);
#else
    Start(1, 0, false, false);
#endif
    Start(2, 1, true, false)
#elif defined(UNBOUNDED) || defined(STOPPING)
    /* three opens that each clash with both others */
    Start(0, 0, ASKS, false);
    Start(1, 1, ASKS, false);
    Start(2, 2, ASKS, false)
#else
    ChooseMode(m0, 0);
    ChooseMode(m1, m0);
    ChooseMode(m2, m1);
    Start(0, m0, false, false);
    Start(1, m1, false, false);
    Start(2, m2, false, false)
#endif
  }
}

/* No two conflicting opens are ever established at once (the assertion at establishment checks
 * the same; this states it for the whole run). */
#define CLASH_OPEN(p, q) (est[p] && est[q] && CLASH(p, q))
ltl exclusive { [] !(CLASH_OPEN(0, 1) || CLASH_OPEN(0, 2) || CLASH_OPEN(1, 2)) }

/* UNBOUNDED: a node that keeps asking gets in, unless it dies, once every open it clashes with
 * has closed. Holds under weak fairness. */
ltl entry { (<> (got[0] || fate[0] != RUNS)) && (<> (got[1] || fate[1] != RUNS)) &&
            (<> (got[2] || fate[2] != RUNS)) }

/* STOPPING: every Open returns, kOk or refused, even when another node stops for ever in the
 * middle of its check, holding the gate: it holds because the gate's wait has a deadline and
 * fsopen's attempts are bounded. Holds under weak fairness. */
ltl returns { (<> (returned[0] || fate[0] != RUNS)) && (<> (returned[1] || fate[1] != RUNS)) &&
              (<> (returned[2] || fate[2] != RUNS)) }

/* STAYS_OPEN: the compatible reader gets in. The gate has no queue, so each of its gate waits may
 * end at its deadline while the refused writer holds the gate for its own check: it holds only because the
 * writer's attempts run out. */
ltl admitted { <> (got[2] || fate[2] != RUNS) }
