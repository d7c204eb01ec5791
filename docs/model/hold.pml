/*
 * The record hold, as src/transfers.cpp, src/streams.cpp and src/recordfile.cpp do it (the
 * design is described at the top of src/streamhandle.h): vx::RecordHold's constructor and
 * Release (TakeHold, ReleaseHold), Covered, TransferOn (no lock of its own inside held bytes, its
 * own lock otherwise, given back by UnlockOutsideHolds only where no hold covers it, and NoteRead
 * after a read), LockRange with the retries of WithRetries (src/sharedfile_internal.h), the
 * refused write over a lapsed hold (WriteRefused), and the reopening in RecordFileTransfer
 * (Reopen), which closes the old descriptor (dropping all of its locks) before it takes the holds
 * again on the new one. The inlines below named HeldRanges, Rehold and HoldLapsed stand for the
 * saving of the holds, their taking again in Reopen and WriteRefused; the model keeps the earlier
 * all-or-none taking again, where Reopen now marks each hold it cannot take again lost.
 *
 * Two records, A (0) and B (1), and three nodes that update them the way the library's updates do
 * (DATAFILE<T>::Update, the node count in NODE_DAT::Initialize, the chat ring): hold, read, add
 * one, write, report the update done only when its writes succeeded, release.
 *   node 0  holds A, then B as a second hold on the same stream (a door moving a count from one
 *           record to another), reads A, reads B, writes A, writes B
 *           (SPANNING: holds only A, reads A and B in one transfer, writes A)
 *   node 1  updates A          node 2  updates B
 * State:
 *   rec[r]      the record's value
 *   LK(p, r)    node p's current stream has record r locked: an exclusive F_OFD_SETLK lock, which
 *               one attempt either gets or is refused; locks of one open merge, and an unlock
 *               drops every lock of that open in its range
 *   holds[r]    the stream's list of held bytes (SharedStream::holds)
 *   lapsed[r]   the hold of record r lapsed in a reopening, and r was not read since
 *   mine[r]     the RecordHold of record r took the lock and must release it (holding_)
 * A transfer may fail as a stream gone bad does (FAULTS of them in the whole run), which sends
 * RecordFileTransfer through its one reopening. One node may die at any step; the kernel then
 * drops its locks.
 *
 * Left out: offsets and lengths beyond which records a range covers (records do not overlap, so a
 * hold that would overlap a held record in part, which the constructor refuses, cannot arise),
 * the number of attempts (WithRetries' 60 become ATTEMPTS), the sleeps between them, the asking
 * again inside one attempt (SetLockBriefly: a burst of refused tries is one refused attempt
 * here), read-only objects (their read locks keep writers out the same way, and they never
 * write), the wait notice, and the sharing check of the reopening (sharing.pml): the new stream's
 * open is taken to succeed, since a reopening that fails only makes the update fail. The release
 * of the parts of a range is one step: the parts are released after the transfer either way.
 *
 * Configurations (spin -D...):
 *   (none)     safety: no update reported done is lost (the assertion in Check), no deadlock
 *   SPANNING   node 0 reads across a held and an unheld record       safety
 *   UNBOUNDED  lock attempts ask for ever                             ltl settles
 * Mutants (each must be caught):
 *   PER_TRANSFER          a hold takes nothing, each transfer locks on its own     (safety)
 *   NESTED_TAKES_NOTHING  a second hold on a stream that holds a record already takes nothing
 *                                                                                   (safety)
 *   UNLOCK_WHOLE          a transfer's own lock is given back over its whole range, held bytes
 *                         included                                     (safety, SPANNING)
 *   NO_REHOLD             the holds are not taken again on the reopened stream     (safety)
 *   RETRY_WRITE           a held write that failed is made again after the reopening (safety)
 *   NO_LAPSE_CHECK        a record held across a reopening is written though it was read only
 *                         before it                                                (safety)
 *   REPORT_ANYWAY         an update is reported done whatever its write gave      (safety)
 *   DEATH_KEEPS_LOCK      a dead node's locks stay                                 (ltl settles)
 */

#define N 3
#define R 2
#define A 0
#define B 1
#define RUNS 0
#define KILLED 1

#ifndef ATTEMPTS
#define ATTEMPTS 2
#endif
#ifndef FAULTS
#define FAULTS 1
#endif

#define O1(p) (((p) + 1) % N)
#define O2(p) (((p) + 2) % N)
#define LK(p, r) lk[(p) * R + (r)]
#define FREE(p, r) (!LK(O1(p), r) && !LK(O2(p), r))

byte rec[R];
bool lk[N * R];
byte faults = FAULTS;
byte reported[R];  /* updates reported done that wrote record r */
byte ended;        /* nodes whose update is over, however it ended */
bool did[N];       /* node p reported its update done */
bool hurt[N];      /* a transfer of node p failed */
byte fate[N];

/* One lock attempt on records lo..hi: LockRange's TryLock, the burst of tries that is one
 * attempt. The own locks already there merge with the new one. */
inline TryLock(p, lo, hi, ok, attempt) {
  atomic {
    if
    :: FREE(p, lo) && FREE(p, hi) -> LK(p, lo) = true; LK(p, hi) = true; ok = true
    :: else ->
       ok = false;
#ifndef UNBOUNDED
       attempt++
#endif
    fi
  }
}

/* LockRange: WithRetries around TryLock, VxSleepRoutine between the attempts. */
inline LockRange(p, lo, hi, ok, attempt) {
  attempt = 0;
  do
  :: TryLock(p, lo, hi, ok, attempt);
     if
     :: ok || attempt == ATTEMPTS -> break
     :: else  /* VxSleepRoutine */
     fi
  od;
  attempt = 0
}

/* ReadAt or WriteAt of records lo..hi: one pread or pwrite, which fails when the stream went bad. */
inline Move(p, lo, hi, write, ok) {
  atomic {
    if
    :: faults > 0 -> faults--; hurt[p] = true; ok = false
    :: true ->
       if
       :: write -> rec[lo] = value[lo]; rec[hi] = value[hi]
       :: else -> value[lo] = rec[lo]; value[hi] = rec[hi]
       fi;
       ok = true
    fi
  }
}

/* TransferAt: no lock of its own where the stream's holds cover the range, its own lock around
 * the move otherwise, given back by UnlockOutsideHolds where no hold covers it. */
inline TransferAt(p, lo, hi, write, ok) {
  if
  :: holds[lo] && holds[hi] -> Move(p, lo, hi, write, ok)  /* Covered */
  :: else ->
     LockRange(p, lo, hi, ok, attempt);
     if
     :: ok ->
        Move(p, lo, hi, write, ok);
        atomic {
#ifdef UNLOCK_WHOLE
          LK(p, lo) = false;
          LK(p, hi) = false
#else
          if :: !holds[lo] -> LK(p, lo) = false :: else fi;
          if :: !holds[hi] -> LK(p, hi) = false :: else fi
#endif
        }
     :: else
     fi
  fi
}

/* The stream's list of holds, emptied. */
inline DropHolds() {
  holds[A] = false;
  holds[B] = false;
  lapsed[A] = false;
  lapsed[B] = false
}

/* Rehold: every hold the old stream had, on the new one, each marked as lapsed, or none. */
inline Rehold(p, ok) {
  ok = true;
  if
  :: saved[A] ->
     LockRange(p, A, A, ok, attempt);
     if :: ok -> holds[A] = true; lapsed[A] = true :: else fi
  :: else
  fi;
  if
  :: ok && saved[B] ->
     LockRange(p, B, B, ok, attempt);
     if :: ok -> holds[B] = true; lapsed[B] = true :: else fi
  :: else
  fi;
  if
  :: !ok -> atomic { LK(p, A) = false; LK(p, B) = false; DropHolds() }
  :: else
  fi
}

/* RecordFileTransfer: one reopening after a failed transfer. A write of held bytes whose hold
 * lapsed in an earlier reopening, not read since, fails (HoldLapsed); a read makes the holds
 * inside it current again (NoteRead, in TransferAt). */
inline RecordFileTransfer(p, lo, hi, write, ok) {
  if
#ifndef NO_LAPSE_CHECK
  :: write && (lapsed[lo] || lapsed[hi]) -> ok = false
#endif
  :: else ->
     reopened = false;
     do
     :: TransferAt(p, lo, hi, write, ok);
        if
        :: ok && !write -> lapsed[lo] = false; lapsed[hi] = false; break
        :: ok || reopened -> break
        :: else ->
           reopened = true;
           saved[A] = holds[A];  /* HeldRanges */
           saved[B] = holds[B];
           /* RecordFileOpen: fclose drops the old stream's locks; the new stream holds nothing */
           atomic { LK(p, A) = false; LK(p, B) = false; DropHolds() };
           if
           :: saved[A] || saved[B] ->
#ifndef NO_REHOLD
              Rehold(p, ok);
              if :: !ok -> break :: else fi;
#endif
#ifndef RETRY_WRITE
              if
              :: write -> ok = false; break  /* the change was made to the record read before */
              :: else
              fi
#endif
              skip
           :: else
           fi;
           saved[A] = false;
           saved[B] = false
        fi
     od;
     reopened = false
  fi
}

/* vx::RecordHold's constructor for record r. */
inline Hold(p, r, acquired) {
  if
  :: holds[r] -> acquired = true  /* an enclosing hold has it already, and releases it */
#ifdef PER_TRANSFER
  :: else -> acquired = true
#else
#ifdef NESTED_TAKES_NOTHING
  :: !holds[r] && (holds[A] || holds[B]) -> acquired = true
#endif
  :: else ->
     LockRange(p, r, r, acquired, attempt);
     if :: acquired -> holds[r] = true; mine[r] = true :: else fi
#endif
  fi
}

/* vx::RecordHold::Release for record r: its bytes on whichever stream the object has now. */
inline Unhold(p, r) {
  atomic {
    if
    :: mine[r] && holds[r] -> holds[r] = false; lapsed[r] = false; LK(p, r) = false
    :: else
    fi;
    mine[r] = false
  }
}

inline Report(p, r) {
  atomic { reported[r]++; did[p] = true }
}

proctype Node(byte p) {
  bool ok, acquired, reopened;
  bool holds[R], lapsed[R], mine[R], saved[R];
  byte value[R], attempt;

  {
    if
    :: p == 0 ->
#ifdef SPANNING
       Hold(p, A, acquired);
       if
       :: acquired ->
          RecordFileTransfer(p, A, B, false, ok);  /* one read across A and B */
          if
          :: ok ->
             value[A]++;
             RecordFileTransfer(p, A, A, true, ok);
#ifdef REPORT_ANYWAY
             ok = true;
#endif
             if :: ok -> Report(p, A) :: else fi
          :: else
          fi
       :: else
       fi;
       Unhold(p, A)
#else
       Hold(p, A, acquired);
       if
       :: acquired ->
          Hold(p, B, acquired);
          if
          :: acquired ->
             RecordFileTransfer(p, A, A, false, ok);
             if :: ok -> RecordFileTransfer(p, B, B, false, ok) :: else fi;
             if
             :: ok ->
                value[A]++;
                value[B]++;
                RecordFileTransfer(p, A, A, true, ok);
                if :: ok -> RecordFileTransfer(p, B, B, true, ok) :: else fi;
#ifdef REPORT_ANYWAY
                ok = true;
#endif
                if :: ok -> atomic { Report(p, A); reported[B]++ } :: else fi
             :: else
             fi
          :: else
          fi;
          Unhold(p, B)
       :: else
       fi;
       Unhold(p, A)
#endif
    :: else ->
       /* node 1 updates A, node 2 updates B */
       Hold(p, p - 1, acquired);
       if
       :: acquired ->
          RecordFileTransfer(p, p - 1, p - 1, false, ok);
          if
          :: ok ->
             value[p - 1]++;
             RecordFileTransfer(p, p - 1, p - 1, true, ok);
#ifdef REPORT_ANYWAY
             ok = true;
#endif
             if :: ok -> Report(p, p - 1) :: else fi
          :: else
          fi
       :: else
       fi;
       Unhold(p, p - 1)
    fi;
    ended++
  } unless {
    atomic {
      fate[p] == KILLED ->
#ifndef DEATH_KEEPS_LOCK
      LK(p, A) = false;
      LK(p, B) = false;
#endif
      ended++
    }
  }
}

/* The one node that may die at any step, or none. */
active proctype Fate() {
  if
  :: fate[0] = KILLED
  :: fate[1] = KILLED
  :: fate[2] = KILLED
  :: skip
  fi
}

/* Every update is over in the end (a node that waits for ever is an invalid end state here), and
 * none of those reported done was lost: each added one to every record it wrote. */
hidden byte updateLost;

active proctype Check() {
  atomic {
    ended == N ->
    updateLost = rec[A] < reported[A] || rec[B] < reported[B];
    assert(!updateLost)
  }
}

init {
  atomic {
    run Node(0);
    run Node(1);
    run Node(2)
  }
}

/* UNBOUNDED: a node that is not killed and whose transfers do not fail gets its update done, even
 * when another node dies holding a record: the kernel drops the dead node's locks. Holds under
 * weak fairness. With bounded attempts it cannot hold (a live holder may outlast another node's
 * attempts); every update then ends, refused or done, which the safety run's end states show. */
ltl settles { (<> (did[0] || hurt[0] || fate[0] != RUNS)) &&
              (<> (did[1] || hurt[1] || fate[1] != RUNS)) &&
              (<> (did[2] || hurt[2] || fate[2] != RUNS)) }
