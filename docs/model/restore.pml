/*
 * A file put back under its path while the nodes update it with objects they opened once, as
 * src/transfers.cpp (Move's check after the lock, FollowPath), src/mend.cpp (RestoreHeld) and
 * src/recordfile.cpp (Open and Close refused while a hold stands) do it.
 *
 * Files: file 0 is the one the nodes open; restore r renames file r + 1 (a copy, its count 0)
 * over the path. `cur` is the file the path names. One record per file, `val[f]` its count; a
 * record's lock, `lk[f]`, is free (0), a node's (p + 1) or the restore lock (RESTORER), which
 * covers every record byte but not the sharing markers, so it waits for the nodes' holds only.
 *
 * A node updates as Update does: the record's lock on the file it has open, then the check that
 * the open file is still the one at the path (the link count: a file renamed over has none
 * left); where it is not, the lock is let go, the file at the path opened in its place and the
 * lock taken again there. Then the read, the change and the write, reported done.
 * With HOLD, node 0 is a door that takes a hold and calls Open on the object inside it (a
 * VxStartNode, an OpenRead): refused while the hold stands, so that the write under it still has
 * the lock its read had.
 *
 * Properties (safety): no update lands in a replaced file (the assertion at the write), and the
 * counts of all the files add up to the updates reported done (no lost update), no deadlock.
 *
 * Configurations (spin -D...):
 *   (none)              2 nodes, 2 restores
 *   HOLD                node 0 a door with a hold and an Open inside it, no restore
 * Mutants (each must be caught):
 *   NO_CHECK            no check after the lock: the open file is used whatever the path names
 *   CHECK_BEFORE_LOCK   the check made before the lock: a restore between the two is missed
 *   NO_RESTORE_LOCK     the copy renamed over the file without the restore lock (a plain mv)
 *   REOPEN_ENDS_HOLD    (with HOLD) the Open inside a hold is let through: the old descriptor is
 *                       closed, its lock with it, and the door's write goes through unlocked
 */

#define NODES 2
#ifdef HOLD
#define RESTORES 0
#else
#define RESTORES 2
#endif
#define UPDATES 2
#define FILES 3
#define RESTORER 3

byte val[FILES];
byte cur = 0;
byte lk[FILES];
byte done = 0;
byte finished = 0;

inline lock(f, who) {
  atomic { lk[f] == 0 -> lk[f] = who }
}

inline unlock(f, who) {
  atomic { if :: lk[f] == who -> lk[f] = 0 :: else -> skip fi }
}

/* The lock of the record, on the file the path names once the lock stands. */
inline lockAtPath(fd, who) {
#ifdef CHECK_BEFORE_LOCK
  if :: fd != cur -> fd = cur :: else -> skip fi;
  lock(fd, who);
#else
  lock(fd, who);
#ifndef NO_CHECK
  do
  :: fd != cur -> unlock(fd, who); fd = cur; lock(fd, who)
  :: else -> break
  od;
#endif
#endif
}

inline write(fd, v) {
  atomic {
    assert(fd == cur);  /* no update lands in a replaced file */
    val[fd] = v;
    done++
  }
}

proctype Node(byte p) {
  byte fd = 0;  /* opened once, before the restores */
  byte n = 0, v;
  do
  :: n < UPDATES ->
     lockAtPath(fd, p + 1);
     v = val[fd];
#ifdef HOLD
     if
     :: p == 0 ->
        /* The door's Open inside its hold. */
#ifdef REOPEN_ENDS_HOLD
        unlock(fd, p + 1);  /* the close drops the open's locks */
        fd = cur;
#else
        skip;  /* refused: the hold and its open stand */
#endif
     :: else -> skip
     fi;
#endif
     write(fd, v + 1);
     unlock(fd, p + 1);
     n++
  :: else -> break
  od;
  finished++
}

proctype Restorer() {
  byte r = 0, old;
  do
  :: r < RESTORES ->
     old = cur;
     /* The copy is written and flushed under its temporary name first: file r + 1, count 0. */
#ifndef NO_RESTORE_LOCK
     lock(old, RESTORER);
#endif
     cur = r + 1;  /* the rename */
#ifndef NO_RESTORE_LOCK
     unlock(old, RESTORER);
#endif
     r++
  :: else -> break
  od;
  finished++
}

init {
  byte i;
  atomic {
    run Node(0);
    run Node(1);
    run Restorer()
  }
  finished == NODES + 1;
  byte sum = 0;
  for (i : 0 .. FILES - 1) { sum = sum + val[i] }
  assert(sum == done)  /* no update reported done is lost */
}
