/*
 * The user index's walks and rewrites, as src/userindex.cpp does them: Search and Claim (Insert,
 * and the new entry of Replace) walking hand over hand (Walk::StepTo), CloseGap holding the whole
 * run from the emptied slot to the empty slot that ends it before it writes, and Replace holding
 * the rewrite marker from its search to its last write.
 *
 * A table of T = 5 slots, 0 to 4, the slot after 4 being 0, and these names, each with its start
 * slot (home):
 *   A  home 0   the user that is renamed          U  home 0   untouched, behind A in A's run
 *   W  home 2   untouched, in the same run         B  home 3   A's new name
 *   Z  home 0   inserted meanwhile                 C  home 4   another new name (TWO_RENAMERS)
 * At the start slot 0 holds A, slot 1 U, slot 2 W; slots 3 and 4 are empty. Renaming A to B moves
 * U up into slot 0 and leaves slot 1 empty: an entry moves, and the hole that ends up empty lies
 * in the middle of the old run, behind W.
 * Nodes:
 *   renamer   Replace(A, B)
 *   searcher  Search(U), which must find it (U is never changed): assertion
 *   inserter  Insert(Z)
 *   renamer2  Replace(A, C), with TWO_RENAMERS (two nodes renaming one user at once)
 * Once every node is done, a final look walks the table as Search does and asserts that U, W and
 * Z are found, that the user is found under exactly one of its names (B, or C), never under A
 * once a rename succeeded, and that no name is in two slots.
 * State:
 *   slot[s]   the name in slot s (0: empty)
 *   lk[s]     the node holding slot s (0: none): an exclusive lock that a request either gets
 *             or waits for
 *   marker    the node holding the rewrite marker (0: none)
 *
 * Left out: the number of attempts and the sleeps between them (a lock request here waits until
 * the lock is free, which is what a node with attempts to spare does; a node that runs out of
 * attempts only fails its operation, before it wrote anything or, in CloseGap, leaving an entry
 * twice), record numbers (the entry moves with its name), slots past the end of the file (they
 * read as empty, as here), faults of single reads and writes, and nodes that die (the kernel
 * drops their locks; a node dying inside CloseGap leaves an entry twice, as a failed write does).
 * The table is far from full: a deadlock needs the held slots of waiting nodes to cover the table.
 *
 * Configurations (spin -D...):
 *   (none)         safety: the search finds U, the final look, no deadlock (end states)
 *   TWO_RENAMERS   the same with a second node renaming the same user
 * Mutants (each must be caught):
 *   ONE_SLOT       each slot read or written under a lock of its own, nothing held across slots,
 *                  no marker, Claim holding only the slot it takes: one slot at a time (safety)
 *   NO_COUPLING    walks give up each slot before they take the next; the run and the marker are
 *                  held as in the code                                               (safety)
 *   RUN_UNHELD     CloseGap holds each slot only for its own read or write; walks hand over hand
 *                                                                                    (safety)
 *   NO_MARKER      Replace takes no marker (with TWO_RENAMERS)                       (safety)
 */

#define T 5
#define EMPTY 0
#define A 1
#define U 2
#define W 3
#define B 4
#define Z 5
#define C 6
#define NONE 255

#define NEXT(s) (((s) + 1) % T)

byte slot[T];
byte lk[T];
byte marker;
byte home[7];
byte done;     /* nodes whose operation is over */
byte renamed;  /* Replace calls that gave a slot */

#ifdef ONE_SLOT
#define SLOT_AT_A_TIME
#define NO_MARKER
#endif

#ifdef TWO_RENAMERS
#define NODES 4
#else
#define NODES 3
#endif

inline take(s) {
  atomic { lk[s] == 0 -> lk[s] = _pid + 1 }
}
inline give(s) {
  assert(lk[s] == _pid + 1);
  lk[s] = 0
}

/* True when `h` lies on the cyclic stretch after `hole` up to and including `at`: an entry there
 * whose walk starts at `h` never passes the hole (HomeBetween). */
#define BETWEEN(h, hole, at) \
  (((hole) < (at) && (h) > (hole) && (h) <= (at)) || ((hole) >= (at) && ((h) > (hole) || (h) <= (at))))

/* One step of a walk onto slot `s`, `held` being the slot held before (NONE at the start). */
inline step(s, held) {
#if defined(SLOT_AT_A_TIME) || defined(NO_COUPLING)
  if
  :: held != NONE -> give(held)
  :: else -> skip
  fi;
  take(s);
#else
  take(s);
  if
  :: held != NONE -> give(held)
  :: else -> skip
  fi;
#endif
  held = s
}

/* Search for `name`: `found` becomes its slot, or NONE. */
inline search(name, found, s, held, probes) {
  s = home[name];
  held = NONE;
  found = NONE;
  probes = 0;
  do
  :: probes == T -> break
  :: else ->
    step(s, held);
    if
    :: slot[s] == EMPTY -> break
    :: slot[s] == name -> found = s; break
    :: else -> s = NEXT(s); probes++
    fi
  od;
  if
  :: held != NONE -> give(held)
  :: else -> skip
  fi
}

/* Claim: the first slot of `name`'s walk that is empty, or that is `reuse` and still holds
 * `reuseName`, gets `name`; `got` becomes that slot, or NONE. The slot is held from its read to
 * its write. */
inline claim(name, reuse, reuseName, got, s, held, probes) {
  s = home[name];
  held = NONE;
  got = NONE;
  probes = 0;
  do
  :: probes == T -> break
  :: else ->
    step(s, held);
    if
    :: slot[s] == EMPTY || (s == reuse && slot[s] == reuseName) ->
      slot[s] = name; got = s; break
    :: else -> s = NEXT(s); probes++
    fi
  od;
  if
  :: held != NONE -> give(held)
  :: else -> skip
  fi
}

/* CloseGap: gives up slot `hole`, which must still hold `old`, moving the rest of its run up. */
inline closeGap(hole, old, s, e, got, n) {
#if defined(SLOT_AT_A_TIME) || defined(RUN_UNHELD)
  /* each slot read, and each slot written, under a lock of its own */
  take(hole);
  got = slot[hole];
  give(hole);
  if
  :: got == old ->
    s = hole;
    n = 0;
    do
    :: n == T - 1 -> break
    :: else ->
      s = NEXT(s);
      n++;
      take(s);
      got = slot[s];
      give(s);
      if
      :: got == EMPTY -> break
      :: BETWEEN(home[got], hole, s) -> skip
      :: else ->
        take(hole);
        slot[hole] = got;
        give(hole);
        hole = s
      fi
    od;
    take(hole);
    slot[hole] = EMPTY;
    give(hole)
  :: else -> skip
  fi
#else
  /* hold the run, from the hole to the empty slot that ends it, then write */
  take(hole);
  if
  :: slot[hole] == old ->
    e = hole;
    n = 0;
    do
    :: n == T - 1 -> break
    :: else ->
      e = NEXT(e);
      n++;
      take(e);
      if
      :: slot[e] == EMPTY -> break
      :: else -> skip
      fi
    od;
    s = hole;
    do
    :: s == e -> break
    :: else ->
      s = NEXT(s);
      got = slot[s];
      if
      :: got == EMPTY -> break
      :: BETWEEN(home[got], hole, s) -> skip
      :: else -> slot[hole] = got; hole = s
      fi
    od;
    slot[hole] = EMPTY;
    /* give up the run: every slot from the first hole to e */
    s = e;
    do
    :: lk[s] == _pid + 1 -> give(s); s = (s + T - 1) % T
    :: else -> break
    od
  :: else -> give(hole)
  fi
#endif
}

inline replace(old, new) {
#ifndef NO_MARKER
  atomic { marker == 0 -> marker = _pid + 1 };
#endif
  search(old, r_old, r_s, r_held, r_probes);
  if
  :: r_old != NONE ->
    claim(new, r_old, old, r_got, r_s, r_held, r_probes);
    if
    :: r_got != NONE -> renamed++
    :: else -> skip
    fi;
    if
    :: r_got != NONE && r_got != r_old -> r_hole = r_old; closeGap(r_hole, old, r_s, r_e, r_n, r_probes)
    :: else -> skip
    fi
  :: else -> skip
  fi;
#ifndef NO_MARKER
  marker = 0;
#endif
  skip
}

proctype Renamer(byte new) {
  byte r_s, r_held, r_probes, r_old, r_got, r_e, r_n, r_hole;
  replace(A, new);
  done++
}

proctype Searcher() {
  byte found, s, held, probes;
  search(U, found, s, held, probes);
  assert(found != NONE);
  done++
}

proctype Inserter() {
  byte got, s, held, probes;
  claim(Z, NONE, EMPTY, got, s, held, probes);
  done++
}

/* Where Search, run alone, finds `name` (NONE: nowhere). */
inline look(name, found, s, n) {
  s = home[name];
  found = NONE;
  n = 0;
  do
  :: n == T || slot[s] == EMPTY -> break
  :: slot[s] == name -> found = s; break
  :: else -> s = NEXT(s); n++
  od
}

init {
  byte found, s, n, k, copies, names;
  home[A] = 0; home[U] = 0; home[W] = 2; home[B] = 3; home[Z] = 0; home[C] = 4;
  slot[0] = A; slot[1] = U; slot[2] = W;
  atomic {
    run Renamer(B);
    run Searcher();
    run Inserter();
#ifdef TWO_RENAMERS
    run Renamer(C);
#endif
  }
  done == NODES;
  /* nothing is held any more */
  k = 0;
  do
  :: k < T -> assert(lk[k] == 0); k++
  :: else -> break
  od;
  assert(marker == 0);
  look(U, found, s, n); assert(found != NONE);
  look(W, found, s, n); assert(found != NONE);
  look(Z, found, s, n); assert(found != NONE);
  /* the user: under exactly one name, the new one once a rename gave a slot */
  names = 0;
  look(A, found, s, n); if :: found != NONE -> names++ :: else -> skip fi;
  assert(renamed == 0 || found == NONE);
  look(B, found, s, n); if :: found != NONE -> names++ :: else -> skip fi;
  look(C, found, s, n); if :: found != NONE -> names++ :: else -> skip fi;
  assert(names == 1);
  assert(renamed <= 1);
  /* no name in two slots */
  k = 1;
  do
  :: k <= C ->
    copies = 0;
    s = 0;
    do
    :: s < T -> if :: slot[s] == k -> copies++ :: else -> skip fi; s++
    :: else -> break
    od;
    assert(copies <= 1);
    k++
  :: else -> break
  od
}
