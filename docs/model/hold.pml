/*
 * The record hold, as src/sharedfile.cpp and src/datafile.cpp do it: RecordHold's constructor and
 * destructor, Rehold, HeldRange, TransferAt (its Covered test and the lock of its own it takes
 * otherwise), LockRange with the retries of WithRetries (src/sharedfile_internal.h), and the
 * reopening in RecordFileTransfer, whose RecordFileOpen closes the stream (dropping its locks)
 * before it opens the next one.
 *
 * Three nodes each make one update of the same record the way the library's updates do (the node
 * count in NODE_DAT::Initialize, CountPosted, the chat ring): hold the record, read it, add one,
 * write it, and report the update done only when the write succeeded, then release the hold.
 *   rec      the record's value
 *   lk[p]    node p's current stream has the record's bytes locked (an exclusive
 *            F_OFD_SETLK lock; a try either gets it at once or is refused)
 *   holding  the stream's note that a hold covers the record (SharedStream::holding)
 * A transfer may fail as a stream gone bad does (FAULTS of them in the whole run), which sends
 * RecordFileTransfer through its one reopening. One node may die at any step; the kernel then
 * drops its locks.
 *
 * Left out: offsets and lengths (one record, so every hold and transfer covers the same bytes),
 * the number of attempts (WithRetries' 60 become ATTEMPTS), the sleeps between them, the short
 * asking again inside one attempt (a burst of tries refused is one refused try here), and the
 * sharing check of the reopening (sharing.pml); the new stream's open is taken to succeed, since
 * a reopening that fails only makes the update fail. A node holds one record at a time.
 *
 * Configurations (spin -D...):
 *   (none)     safety: no update reported done is lost (the assertion in Check), no deadlock
 *   UNBOUNDED  lock attempts ask for ever                       ltl settles
 * Mutants (each must be caught):
 *   PER_TRANSFER       the hold takes nothing, each transfer locks on its own   (safety)
 *   NO_REHOLD          the hold is not taken again on the reopened stream       (safety)
 *   RETRY_WRITE        a held write that failed is made again after the reopening (safety)
 *   REPORT_ANYWAY      the update is reported done whatever the write gave      (safety)
 *   DEATH_KEEPS_LOCK   a dead node's lock stays                                  (ltl settles)
 */

#define N 3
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

byte rec;
bool lk[N];
byte faults = FAULTS;
byte reported;       /* updates reported done */
byte ended;      /* nodes whose update is over, however it ended */
bool did[N];     /* node p reported its update done */
bool hurt[N];    /* a transfer of node p failed */
byte fate[N];

/* One lock attempt: LockRange's TryLock, or the burst of tries that is one attempt. */
inline TryLock(p, ok, attempt) {
  atomic {
    if
    :: !lk[O1(p)] && !lk[O2(p)] -> lk[p] = true; ok = true
    :: else ->
       ok = false;
#ifndef UNBOUNDED
       attempt++
#endif
    fi
  }
}

/* LockRange: WithRetries around TryLock, VxSleepRoutine between the attempts. */
inline LockRange(p, ok, attempt) {
  attempt = 0;
  do
  :: TryLock(p, ok, attempt);
     if
     :: ok || attempt == ATTEMPTS -> break
     :: else  /* VxSleepRoutine */
     fi
  od;
  attempt = 0
}

/* ReadAt or WriteAt of the record: one pread or pwrite, which fails when the stream went bad. */
inline Move(p, write, value, ok) {
  atomic {
    if
    :: faults > 0 -> faults--; hurt[p] = true; ok = false
    :: true ->
       if
       :: write -> rec = value
       :: else -> value = rec
       fi;
       ok = true
    fi
  }
}

/* TransferAt: no lock of its own inside a hold of this stream, its own lock around the move
 * otherwise. */
inline TransferAt(p, write, value, ok, holding, attempt) {
  if
  :: holding -> Move(p, write, value, ok)
  :: else ->
     LockRange(p, ok, attempt);
     if
     :: ok ->
        Move(p, write, value, ok);
        lk[p] = false  /* Unlock */
     :: else
     fi
  fi
}

/* RecordFileTransfer: one reopening after a failed transfer. */
inline RecordFileTransfer(p, write, value, ok, holding, attempt, reopened, held) {
  reopened = false;
  do
  :: TransferAt(p, write, value, ok, holding, attempt);
     if
     :: ok || reopened -> break
     :: else ->
        reopened = true;
        held = holding;  /* HeldRange */
        /* RecordFileOpen: fclose drops the old stream's locks; the new stream holds nothing */
        atomic { lk[p] = false; holding = false };
        if
        :: held ->
#ifndef NO_REHOLD
           LockRange(p, ok, attempt);  /* Rehold */
           if
           :: ok -> holding = true
           :: else -> break
           fi;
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
        held = false
     fi
  od;
  reopened = false
}

proctype Node(byte p) {
  bool ok, holding, acquired, reopened, held;
  byte value, attempt;

  {
    /* RecordHold's constructor */
#ifdef PER_TRANSFER
    acquired = true;
#else
    LockRange(p, ok, attempt);  /* Rehold */
    acquired = ok;
    holding = ok;
#endif
    if
    :: acquired ->
       RecordFileTransfer(p, false, value, ok, holding, attempt, reopened, held);  /* Read */
       if
       :: ok ->
          value++;
          RecordFileTransfer(p, true, value, ok, holding, attempt, reopened, held);  /* Write */
#ifdef REPORT_ANYWAY
          ok = true;
#endif
          if
          :: ok -> atomic { reported++; did[p] = true }
          :: else
          fi
       :: else
       fi
    :: else
    fi;
    /* RecordHold's destructor: the hold's bytes on whichever stream holds them now */
    atomic {
      lk[p] = false;
      holding = false;
      ended++
    }
  } unless {
    atomic {
      fate[p] == KILLED ->
#ifndef DEATH_KEEPS_LOCK
      lk[p] = false;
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
 * none of those reported done was lost: each added one to the record. */
hidden byte updateLost;

active proctype Check() {
  atomic {
    ended == N ->
    updateLost = rec < reported;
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
 * when another node dies holding the record: the kernel drops the dead node's lock. Holds under
 * weak fairness. With bounded attempts it cannot hold (a live holder may outlast another node's
 * attempts); every update then ends, refused or done, which the safety run's end states show. */
ltl settles { (<> (did[0] || hurt[0] || fate[0] != RUNS)) &&
              (<> (did[1] || hurt[1] || fate[1] != RUNS)) &&
              (<> (did[2] || hurt[2] || fate[2] != RUNS)) }
