/*
 * The record hold, as src/transfers.cpp, src/streams.cpp and src/recordfile.cpp do it (the
 * design is described at the top of src/streamhandle.h):
 *   - vx::RecordHold's constructor, Acquired and Release: TakeHold (a hold of a record the object
 *     holds already is a share of its entry, counted) and ReleaseHold (the last share to end
 *     releases the lock, whatever order the shares end in);
 *   - TransferOn: MayTransfer with WriteRefused (a write over an entry that is lost, or lapsed and
 *     not read since, is refused), Covered (no lock of its own inside locked entries), and Move
 *     (its own lock otherwise, from LockRange with the attempts of WithRetries, given back by
 *     UnlockOutsideHolds only where no locked entry covers it; NoteRead after a read);
 *   - RecordFileTransfer: one retry of a failed transfer, on the same stream for a record past the
 *     end or a lock another node kept, and after Reopen only for a stream that failed;
 *   - Reopen: the old descriptor is closed (every lock of that open goes), then each entry's lock
 *     is taken again on the new one: had, the entry is lapsed; refused, it is lost;
 *   - fswrite on the object's stream: TransferAt to TransferOn, with no retry and no reopening
 *     (fputs and the like on it, SharedStream::Write, refuse a write by WriteRefused as well:
 *     the model's fswrite stands for them too);
 *   - a child made by fork() opens anew on first use (EnsureOwnOpen): its locks are its own.
 *
 * Two records, A (0) and B (1), past which the file ends, and three nodes:
 *   node 0  a door moving a count from one record to another: holds A, then B (a second hold on
 *           the same object), reads A, reads B, reads on past the end of the file (Read of a
 *           record that is not there; the door expects false and carries on), adds one to each,
 *           and writes A with fswrite on the object's stream and B with Write, in either order
 *           (SPANNING: holds only A, reads A and B in one transfer, writes A)
 *   node 1  updates A as DATAFILE<T>::Update does (read, change, Acquired, write) inside a
 *           second hold of A that outlives the first: the first ends before the read
 *   node 2  updates B the same way with one hold
 *           (FORK: node 2 is a child node 1 made by fork() after its Open, and updates A; the
 *           child starts on its own open, since EnsureOwnOpen closes the descriptor it inherited
 *           before its first lock, and it takes no lock before that)
 * Every write that succeeds is an update reported done of its record: the caller was told the
 * change is in the file.
 *
 * State:
 *   rec[r]      the record's value
 *   desc[p]       the open file description node p's stream is on; refs[o] the processes whose
 *               descriptors refer to it (two only for a child that shares its parent's open)
 *   LK(o, r)    open o has record r locked: an exclusive F_OFD_SETLK lock, which one attempt
 *               either gets or is refused; locks of one open merge (so two processes sharing an
 *               open never refuse each other), an unlock drops every lock of that open in its
 *               range, and they go when the last descriptor of the open is closed
 *   cnt[r], locked[r], lapsed[r], lost[r]
 *               the stream's entry for record r (HeldBytes: count, locked, lapsed, lost); no entry
 *               when cnt[r] is 0
 * A transfer may fail as a stream gone bad does (FAULTS of them in the whole run), which sends
 * RecordFileTransfer through Reopen. One node may die at any step; the kernel then closes its
 * descriptors.
 *
 * Left out: offsets and lengths beyond which records a range covers (records do not overlap, so a
 * hold that would overlap a held record in part, which TakeHold refuses, cannot arise), the
 * number of attempts (WithRetries' 60 become ATTEMPTS; vx::EndWaits only cuts them short, and
 * the safety run holds with -DATTEMPTS=1 too), the length of the wait between them (its
 * deadline may come at any moment of it; a program's own sleep after a brief wait is the same
 * wait ending early), the lock the read
 * past the end takes on bytes no other node locks, read-only objects (their read locks keep
 * writers out the same way, and they never write), the wait notice, the failure record, entry
 * ids and serials (each RecordHold here knows whether it stands on its record's entry; a new hold
 * taken after its record's entry was lost does not arise, since every hold is taken before the
 * first transfer), Close and Open while a hold stands, Update's own copy and its refusal of an
 * Update inside its change, Append, a file renamed over the path (PathNamesAnotherFile: a
 * reopening it causes is the reopening modelled here), and the sharing check of the reopening
 * (sharing.pml): the new open is taken to succeed, since a reopening that fails closes the object
 * and only makes the transfer fail. The release of the parts of a range is one step: the parts
 * are released after the transfer either way.
 *
 * Configurations (spin -D...):
 *   (none)     safety: no update reported done is lost (the assertion in Check), no deadlock
 *              ltl kept: the door's writes succeed when none of its transfers failed
 *   SPANNING   node 0 reads across a held and an unheld record       safety
 *   FORK       node 2 is node 1's child, both update A                safety
 *   UNBOUNDED  lock attempts ask for ever                             ltl settles
 *   STOPPING   the node with a fate stops for ever instead of dying, keeping its locks: every
 *              other update still ends (safety: no node is left waiting)    safety
 * Mutants (each must be caught):
 *   PER_TRANSFER          a hold takes nothing, each transfer locks on its own     (safety)
 *   NESTED_TAKES_NOTHING  a second hold on a stream that holds a record already takes nothing
 *                                                                                   (safety)
 *   NO_COUNT              a hold of a record held already takes nothing and counts nothing, so
 *                         the first hold to end releases the lock the other still stands on
 *                                                                                   (safety)
 *   UNLOCK_WHOLE          a transfer's own lock is given back over its whole range, held bytes
 *                         included                                     (safety, SPANNING)
 *   NO_REHOLD             the entries are not taken again on the reopened stream   (safety)
 *   LOST_STILL_WRITES     a write over a lost entry is not refused: it takes a lock of its own
 *                                                                                   (safety)
 *   RETRY_WRITE           the retry of a failed write after the reopening is not refused
 *                                                                                   (safety)
 *   NO_LAPSE_CHECK        a write over a lapsed entry not read since is not refused (safety)
 *   FSWRITE_UNCHECKED     fswrite on the object's stream writes over lapsed and lost entries
 *                                                                                   (safety)
 *   EOF_REOPENS           a read past the end is taken for a failed stream: the stream is
 *                         opened again and the holds lapse                         (ltl kept)
 *                         (with FSWRITE_UNCHECKED, and FAULTS=0: safety)
 *   SHARED_OPEN           the child keeps using its parent's open, and with it its locks
 *                                                                        (safety, FORK)
 *   REPORT_ANYWAY         an update is reported done whatever its write gave      (safety)
 *   DEATH_KEEPS_LOCK      a dead node's locks stay                                 (ltl settles)
 *   NO_DEADLINE           the wait for a lock between attempts has no deadline    (safety,
 *                                                                        STOPPING)
 */

#define N 3
#define R 2
#define A 0
#define B 1
#define RUNS 0
#define KILLED 1
#define STOPPED 2

/* Open file descriptions: one per node, and one more for a reopening in a process whose old
 * open another process still refers to. */
#define ODS 4
#define SPARE 3

/* What a transfer came to (Moved::kind, and Moved::refused) */
#define DONE 0
#define NO_RECORD 1
#define BUSY 2
#define FAILED 3
#define REFUSED 4

#ifndef ATTEMPTS
#define ATTEMPTS 2
#endif
#ifndef FAULTS
#define FAULTS 1
#endif

#define LK(o, r) lk[(o) * R + (r)]
#define OTHER_FREE(o, q, r) ((o) == (q) || !LK(q, r))
#define FREE(o, r) (OTHER_FREE(o, 0, r) && OTHER_FREE(o, 1, r) && OTHER_FREE(o, 2, r) && \
                    OTHER_FREE(o, 3, r))

/* WriteRefused, entry by entry */
#ifdef LOST_STILL_WRITES
#define LOST_REFUSES(r) false
#else
#define LOST_REFUSES(r) lost[r]
#endif
#ifdef NO_LAPSE_CHECK
#define LAPSED_REFUSES(r) false
#else
#define LAPSED_REFUSES(r) lapsed[r]
#endif
#define REFUSES(r) (LOST_REFUSES(r) || LAPSED_REFUSES(r))

byte rec[R];
bool lk[ODS * R];
byte desc[N];
byte refs[ODS];
byte faults = FAULTS;
byte reported[R];   /* writes of record r that succeeded: updates reported done */
byte ended;         /* nodes whose update is over, however it ended */
bool did[N];        /* node p's whole update was done */
bool hurt[N];       /* a transfer of node p failed */
byte fate[N];
bool refusedClean;  /* a write of the door failed though none of its transfers did */

/* One lock attempt on records lo..hi by open o: the burst of tries that is one attempt. The
 * open's own locks already there merge with the new one. */
inline TryLock(o, lo, hi, ok, attempt) {
  atomic {
    if
    :: FREE(o, lo) && FREE(o, hi) -> LK(o, lo) = true; LK(o, hi) = true; ok = true
    :: else ->
       ok = false;
#ifndef UNBOUNDED
       attempt++
#endif
    fi
  }
}

/* The wait between two attempts (WaitForLock): a blocking request that the kernel grants the
 * moment the records are free, or that the attempt's deadline ends (the thread's timer) with a
 * refusal. Time is not modelled, so the deadline may come at any moment of the wait, which blocks
 * until one of the two. NO_DEADLINE: the wait has no deadline. To the other nodes a wait that its
 * release ends is the same as a slow node whose next attempt is granted, and one that its deadline
 * ends the same as a refused attempt, so only the STOPPING runs, where the deadline is what lets a
 * node go on, make the wait a step of its own; the others' states stay those of the attempts. */
inline WaitForLock(o, lo, hi, ok) {
  if
  :: atomic { FREE(o, lo) && FREE(o, hi) -> LK(o, lo) = true; LK(o, hi) = true; ok = true }
#ifndef NO_DEADLINE
  :: true  /* the deadline: refused */
#endif
  fi
}

/* LockRange: WithRetries around TryLock, the wait for the lock between the attempts. */
inline LockRange(p, lo, hi, ok) {
  attempt = 0;
  do
  :: TryLock(desc[p], lo, hi, ok, attempt);
     if
     :: ok -> break
     :: else ->
#ifdef STOPPING
        WaitForLock(desc[p], lo, hi, ok);
#endif
        if
        :: ok || attempt == ATTEMPTS -> break
        :: else
        fi
     fi
  od;
  attempt = 0
}

/* The last descriptor of open o closed (by a close or by the kernel at a death): its locks go. */
inline CloseOpen(o) {
  refs[o]--;
  if
  :: refs[o] == 0 -> LK(o, A) = false; LK(o, B) = false
  :: else
  fi
}

/* The pread or pwrite of Move, which fails when the stream went bad; a read makes the entries
 * inside it current again (NoteRead). */
inline Move(p, lo, hi, write, kind) {
  atomic {
    if
    :: faults > 0 -> faults--; hurt[p] = true; kind = FAILED
    :: true ->
       if
       :: write -> rec[lo] = value[lo]; rec[hi] = value[hi]
       :: else ->
          value[lo] = rec[lo]; value[hi] = rec[hi];
          lapsed[lo] = false; lapsed[hi] = false
       fi;
       kind = DONE
    fi
  }
}

/* TransferOn: a write is refused over a lost entry or a lapsed one (WriteRefused, unless `check`
 * is false); inside locked entries the transfer takes no lock of its own (Covered); otherwise it
 * locks around the move and gives the lock back where no locked entry covers it
 * (UnlockOutsideHolds). */
inline TransferOn(p, lo, hi, write, check, kind) {
  if
  :: write && check && (REFUSES(lo) || REFUSES(hi)) -> kind = REFUSED
  :: else ->
     if
     :: locked[lo] && locked[hi] -> Move(p, lo, hi, write, kind)
     :: else ->
        LockRange(p, lo, hi, gotLock);
        if
        :: gotLock ->
           Move(p, lo, hi, write, kind);
           atomic {
#ifdef UNLOCK_WHOLE
             LK(desc[p], lo) = false;
             LK(desc[p], hi) = false;
#else
             if :: !locked[lo] -> LK(desc[p], lo) = false :: else fi;
             if :: !locked[hi] -> LK(desc[p], hi) = false :: else fi;
#endif
             gotLock = false
           }
        :: else -> kind = BUSY
        fi
     fi
  fi
}

/* Reopen: a new open of the same file; the old descriptor is closed first, so every lock of the
 * old open goes (unless another process still refers to that open), and then each entry is taken
 * again on the new one: lapsed when had, lost when refused. */
inline Retake(p, r) {
  if
  :: cnt[r] > 0 && !lost[r] ->
     LockRange(p, r, r, gotLock);
     atomic {
       if
       :: gotLock -> locked[r] = true; lapsed[r] = true
       :: else -> locked[r] = false; lost[r] = true
       fi;
       gotLock = false
     }
  :: else
  fi
}

inline Reopen(p) {
  atomic {
    CloseOpen(desc[p]);
    if
    :: refs[desc[p]] > 0 -> assert(refs[SPARE] == 0); desc[p] = SPARE
    :: else  /* the old open is gone: its number stands for the new one */
    fi;
    refs[desc[p]]++
  };
#ifndef NO_REHOLD
  Retake(p, A);
  Retake(p, B);
#endif
  skip
}

/* The retry after a reopening checks the write as the first attempt did (RETRY_WRITE: not). */
#ifdef RETRY_WRITE
#define CHECK_RETRY (tried == 0)
#else
#define CHECK_RETRY true
#endif

/* RecordFileTransfer: one retry of a failed transfer; a stream that failed is opened again
 * first, anything else is tried again on the same stream. */
inline RecordFileTransfer(p, lo, hi, write, ok) {
  tried = 0;
  do
  :: TransferOn(p, lo, hi, write, CHECK_RETRY, kind);
     if
     :: kind == DONE -> ok = true; break
     :: kind == REFUSED || tried == 1 -> ok = false; break
     :: else ->
        if
        :: kind == FAILED -> Reopen(p)
        :: else  /* a lock another node kept: the same stream */
        fi;
        tried = 1
     fi
  od;
  atomic { tried = 0; kind = DONE }
}

/* Read of a record past the end of the file through RecordFileTransfer: no such record, tried
 * again on the same stream, unless the read failed as a stream does. */
inline ReadPastEnd(p) {
  tried = 0;
  do
  :: atomic {
       if
       :: faults > 0 -> faults--; hurt[p] = true; kind = FAILED
       :: true -> kind = NO_RECORD
       fi
     };
     if
     :: tried == 1 -> break
     :: kind == FAILED -> Reopen(p); tried = 1
#ifdef EOF_REOPENS
     :: else -> Reopen(p); tried = 1
#else
     :: else -> tried = 1  /* the same stream: nothing is closed, no hold lapses */
#endif
     fi
  od;
  atomic { tried = 0; kind = DONE }
}

/* fswrite on the object's stream: TransferAt, with no retry and no reopening. */
inline FsWrite(p, r, ok) {
#ifdef FSWRITE_UNCHECKED
  TransferOn(p, r, r, true, false, kind);
#else
  TransferOn(p, r, r, true, true, kind);
#endif
  atomic { ok = kind == DONE; kind = DONE }
}

/* vx::RecordHold's constructor for record r (TakeHold): `acq` is what Acquired() gives, `had`
 * whether the hold stands on the record's entry, which its Release ends. */
inline Hold(p, r, acq, had) {
  assert(!lost[r]);
  if
  :: cnt[r] > 0 ->
#ifdef NO_COUNT
     acq = true; had = false  /* the enclosing hold has it, and releases it */
#else
     cnt[r]++; acq = true; had = true
#endif
#ifdef PER_TRANSFER
  :: else -> acq = true; had = false
#else
#ifdef NESTED_TAKES_NOTHING
  :: cnt[r] == 0 && (cnt[A] > 0 || cnt[B] > 0) -> acq = true; had = false
#endif
  :: else ->
     LockRange(p, r, r, acq);
     if
     :: acq -> atomic { cnt[r] = 1; locked[r] = true }; had = true
     :: else -> had = false
     fi
#endif
  fi
}

/* vx::RecordHold::Release (ReleaseHold): the last share of the entry to end unlocks it when its
 * lock is had. */
inline Unhold(p, r, had) {
  atomic {
    if
    :: had && cnt[r] > 0 ->
       cnt[r]--;
       if
       :: cnt[r] == 0 ->
          if :: locked[r] -> LK(desc[p], r) = false :: else fi;
          locked[r] = false; lapsed[r] = false; lost[r] = false
       :: else
       fi
    :: else
    fi;
    had = false
  }
}

/* A write's result as its caller sees it: done means reported done. */
inline Wrote(r, ok) {
#ifdef REPORT_ANYWAY
  ok = true;
#endif
  if :: ok -> reported[r]++ :: else fi
}

/* DATAFILE<T>::Update of record r inside a hold that Acquired() says stands. */
inline Update(p, r, acq) {
  RecordFileTransfer(p, r, r, false, ok);
  if
  :: ok ->
     value[r]++;
     if
     :: acq && !lost[r] ->
        RecordFileTransfer(p, r, r, true, ok);
        Wrote(r, ok);
        if :: ok -> did[p] = true :: else fi
     :: else
     fi
  :: else
  fi
}

proctype Node(byte p) {
  bool ok, acq, had, acq2, had2, gotLock;
  byte cnt[R];
  bool locked[R], lapsed[R], lost[R];
  byte value[R], attempt, kind, tried;

  {
    if
    :: p == 0 ->
#ifdef SPANNING
       Hold(p, A, acq, had);
       if
       :: acq ->
          RecordFileTransfer(p, A, B, false, ok);  /* one read across A and B */
          if
          :: ok ->
             value[A]++;
             RecordFileTransfer(p, A, A, true, ok);
             Wrote(A, ok);
             if :: ok -> did[p] = true :: else fi
          :: else
          fi
       :: else
       fi;
       Unhold(p, A, had)
#else
       Hold(p, A, acq, had);
       if
       :: acq ->
          Hold(p, B, acq2, had2);
          if
          :: acq2 ->
             RecordFileTransfer(p, A, A, false, ok);
             if :: ok -> RecordFileTransfer(p, B, B, false, ok) :: else fi;
             if
             :: ok ->
                ReadPastEnd(p);
                value[A]++;
                value[B]++;
                if
                :: FsWrite(p, A, ok);
                   Wrote(A, ok);
                   if :: ok -> RecordFileTransfer(p, B, B, true, ok); Wrote(B, ok) :: else fi
                :: RecordFileTransfer(p, B, B, true, ok);
                   Wrote(B, ok);
                   if :: ok -> FsWrite(p, A, ok); Wrote(A, ok) :: else fi
                fi;
                if
                :: ok -> did[p] = true
                :: !ok && !hurt[p] -> refusedClean = true
                :: else
                fi
             :: else
             fi
          :: else
          fi;
          Unhold(p, B, had2)
       :: else
       fi;
       Unhold(p, A, had)
#endif
    :: p == 1 ->
       /* a second hold of A inside the first, which ends first */
       Hold(p, A, acq, had);
       Hold(p, A, acq2, had2);
       Unhold(p, A, had);
       if :: acq2 -> Update(p, A, acq2) :: else fi;
       Unhold(p, A, had2)
    :: else ->
#ifdef FORK
       Hold(p, A, acq, had);
       if :: acq -> Update(p, A, acq) :: else fi;
       Unhold(p, A, had)
#else
       Hold(p, B, acq, had);
       if :: acq -> Update(p, B, acq) :: else fi;
       Unhold(p, B, had)
#endif
    fi;
    ended++
  } unless {
    atomic {
      fate[p] != RUNS ->
#ifndef DEATH_KEEPS_LOCK
      if :: fate[p] == KILLED -> CloseOpen(desc[p]) :: else fi;
#endif
      ended++  /* a stopped node keeps its locks and never moves again */
    }
  }
}

/* The one node that may die at any step, or none. */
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

/* Every update is over in the end (a node that waits for ever is an invalid end state here), and
 * none of those reported done was lost: each added one to the record it wrote. */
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
    desc[0] = 0;
    desc[1] = 1;
#if defined(FORK) && defined(SHARED_OPEN)
    desc[2] = 1;  /* the child's descriptor refers to the parent's open */
#else
    desc[2] = 2;  /* its own open (FORK: made by EnsureOwnOpen on first use) */
#endif
    refs[desc[0]]++;
    refs[desc[1]]++;
    refs[desc[2]]++;
    run Node(0);
    run Node(1);
    run Node(2)
  }
}

/* The door holds both records all along: a read past the end keeps the stream and the holds, so
 * its writes can only fail when one of its own transfers failed. */
ltl kept { [] !refusedClean }

/* UNBOUNDED: a node that is not killed and whose transfers do not fail gets its update done, even
 * when another node dies holding a record: the kernel drops the dead node's locks. Holds under
 * weak fairness. With bounded attempts it cannot hold (a live holder may outlast another node's
 * attempts); every update then ends, refused or done, which the safety run's end states show. */
ltl settles { (<> (did[0] || hurt[0] || fate[0] != RUNS)) &&
              (<> (did[1] || hurt[1] || fate[1] != RUNS)) &&
              (<> (did[2] || hurt[2] || fate[2] != RUNS)) }
