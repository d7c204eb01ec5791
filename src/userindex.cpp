// The hashed user-name and alias indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX.
//
// The table's shape and the walk through it (start slot, probe order, the empty-slot convention)
// are in vxapi/userindex.h; the board's other programs read and write the same files, so they
// must stay exactly as they are.
//
// Two things the format does not give, and which this module adds without changing it:
//  - An index file need not hold all its slots. The file grows only as slots are written (with
//    zero-filled, therefore empty, slots in between), so a slot past its end is an empty slot; it
//    is taken as one without a read.
//  - Emptying a slot in the middle of a probe run would hide every later entry of the run from
//    Search. Replace therefore moves those entries up to where a fresh Insert would put them.
//
// Many nodes search, insert and rename at once, and moving entries is what makes that delicate:
// a walk that has passed the slot an entry moves into, and then reaches the slot it moved from,
// would miss the entry; an Insert that has passed the slot that ends up empty would write its
// name behind that hole, where no Search reaches it. So, in slots and record holds
// (vx::RecordHold), without a byte of the file changed:
//  - Gap closing holds every slot it looks at, from the emptied slot to the first empty slot after
//    its run, before it moves anything, and writes only then. For every other node the run goes
//    from before to after in one step.
//  - Search and Insert walk hand over hand: each holds the slot it reads, and gives it up only once
//    it holds the next. A walk can therefore never pass a gap closing, nor be passed by one: if it
//    gets into the run first, the closing waits behind it; if the closing holds the run first, the
//    walk waits at its edge and then sees the run as the closing left it. Each step costs what a
//    single locked read did (one lock, one read, one unlock), and a walk holds at most two slots.
//  - Replace (a rename, or with the empty name a removal) holds the index's rewrite marker, a
//    record just past the table (slot 65522, which no walk reaches and no file holds), for the
//    whole of its search, its new entry and its gap closing. Only one Replace at a time moves
//    entries or gives up a slot, so the slot its search found still holds the old name when it is
//    reused or emptied, and two nodes renaming one user never both succeed.
//  - A renamed user is findable at every moment: the new entry is written before the old one is
//    given up (for an instant under both names, never under neither), except where the new entry
//    takes the old slot itself, which is one write.
//
// No deadlock between nodes: every node takes slots in probe order (upward, from the start of its
// walk or of the run it closes), and the marker before any slot. A node waits only for the slot
// after the ones it holds, so a ring of nodes each waiting for the next would need their held slots
// to cover the whole table, which a table with an empty slot cannot give: each walk ends at the
// first empty slot it reaches. And every hold is asked for with the usual bounded attempts, so
// even a full table ends in a refused operation, not a hang. Programs outside the library know
// nothing of the holds; against them each slot is still read and written whole, under its lock.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "recordfile.h"
#include "userindex.h"
#include "vxapi.h"
#include "vxapi/userindex.h"

namespace {

using vx::index::IsEmpty;
using vx::index::kSlots;
using vx::index::NextSlot;
using vx::index::SameName;
using vx::index::Step;
// Held by a Replace from its search to its last write: the record just past the table, which no
// walk reads and no index file holds.
constexpr LONG kRewriteMarker = kSlots + 1;

// True when `home` lies on the cyclic stretch of slots after `hole` up to and including `slot`:
// an entry at `slot` whose walk starts at `home` then never passes `hole`.
bool HomeBetween(LONG home, LONG hole, LONG slot) {
  if (hole < slot) return home > hole && home <= slot;
  return home > hole || home <= slot;
}

enum class SlotRead { kRead, kPastEnd, kFailed };

// Brings slot `slot` into the buffer. A slot past the end of the file is an empty slot and costs
// no read (a read there would fail and reopen the file, dropping any hold on the slot). `known`
// is the number of slots the file was last seen to hold; index files never shrink, so only a slot
// beyond it needs a new look at the file's size.
SlotRead ReadSlot(USERS_IDX& index, LONG slot, LONG& known) {
  if (slot > known) {
    const LONG measured = vx::detail::MeasuredLength(index);
    if (measured < 0) return SlotRead::kFailed;  // not to be taken for an empty slot
    known = measured;
  }
  if (slot > known) {
    index.Data = USERSINDEX{};
    return SlotRead::kPastEnd;
  }
  return index.Read(slot) ? SlotRead::kRead : SlotRead::kFailed;
}

// One walk's hold on the slot it stands on, handed over to the next slot only once that one is
// held (see the notes at the top).
class Walk {
 public:
  explicit Walk(USERS_IDX& index) : index_(index) {}

  // Holds `slot` and then gives up the slot held before; false when the hold was refused (the
  // slot before stays held until the walk ends).
  bool StepTo(LONG slot) {
    vx::RecordHold next(index_, slot);
    if (!next.Acquired()) return false;
    held_ = std::move(next);
    return true;
  }

 private:
  USERS_IDX& index_;
  std::optional<vx::RecordHold> held_;
};

// Writes `name` with `recordNumber` into the first free slot of the name's walk, and gives that
// slot, or 0 when nothing was written. A slot is free when it is empty or when it is `reuse` and
// still holds `reuseName` (Replace giving up the old entry). The walk goes hand over hand, and the
// free slot is held from the read that finds it free to the write that fills it, so two nodes
// never take the same slot, and no gap closing empties a slot behind the walk.
LONG Claim(USERS_IDX& index, const char* name, LONG recordNumber, LONG reuse,
           const char* reuseName) {
  Walk walk(index);
  LONG known = 0;
  bool failed = false;
  const LONG slot = vx::index::Walk(name, [&](LONG at) {
    if (!walk.StepTo(at) || ReadSlot(index, at, known) == SlotRead::kFailed) {
      failed = true;
      return Step::kStop;
    }
    const bool free = IsEmpty(index.Data) || (at == reuse && SameName(index.Data, reuseName));
    return free ? Step::kFound : Step::kNext;
  });
  if (slot == 0 || failed) return 0;
  USERSINDEX entry{};
  std::memcpy(entry.Name, name, std::strlen(name));
  entry.RecordNumber = recordNumber & 0xFFFF;
  index.Data = entry;
  return index.Write(slot) ? slot : 0;
}

// Gives up slot `hole`, which holds the entry of `oldName`, without cutting its probe run: each
// later entry of the run whose walk passes the hole is copied into it, and its own slot becomes
// the hole, until the run ends; the last hole is then written empty. The whole run, up to and
// including the empty slot that ends it, is held before the first write, so that no other node's
// walk sees it half moved. An entry is written to its new slot before its old one is given up, so
// that a program that does not hold slots still finds it at every moment. When a slot cannot be
// held or read nothing is written; when one cannot be written the move stops there, leaving an
// entry twice rather than none. `tracked` is a slot whose entry the caller follows; it moves with
// that entry. The caller holds the rewrite marker.
void CloseGap(USERS_IDX& index, LONG hole, const char* oldName, LONG& tracked) {
  std::vector<vx::RecordHold> held;
  held.emplace_back(index, hole);
  if (!held.back().Acquired() || !index.Read(hole) || !SameName(index.Data, oldName)) return;
  std::vector<USERSINDEX> run;  // the entries after the hole, in probe order
  LONG known = 0;
  LONG slot = hole;
  for (LONG step = 1; step < kSlots; ++step) {
    slot = NextSlot(slot);
    held.emplace_back(index, slot);
    if (!held.back().Acquired()) return;
    const SlotRead got = ReadSlot(index, slot, known);
    if (got == SlotRead::kFailed) return;
    if (got == SlotRead::kPastEnd || IsEmpty(index.Data)) break;
    run.push_back(index.Data);
  }
  slot = hole;
  for (const USERSINDEX& entry : run) {
    slot = NextSlot(slot);
    if (HomeBetween(vx::index::StartSlot(entry), hole, slot)) continue;
    index.Data = entry;
    if (!index.Write(hole)) return;
    if (tracked == slot) tracked = hole;
    hole = slot;
  }
  index.Data = USERSINDEX{};
  index.Write(hole);
}

}  // namespace

LONG USERS_IDX::Search(const char* name) {
  // No slot holds a longer name than Insert writes, so such a name is in none.
  if (!vx::index::Insertable(name)) return 0;
  Walk walk(*this);
  LONG known = 0;
  return vx::index::Walk(name, [&](LONG slot) {
    if (!walk.StepTo(slot) || ReadSlot(*this, slot, known) != SlotRead::kRead || IsEmpty(Data)) {
      return Step::kStop;
    }
    return SameName(Data, name) ? Step::kFound : Step::kNext;
  });
}

LONG USERS_IDX::Insert(const char* name, LONG recordNumber) {
  // Cutting a longer name to fit would give the entry another user's name.
  if (!vx::index::Insertable(name)) return 0;
  return Claim(*this, name, recordNumber, 0, nullptr);
}

LONG USERS_IDX::Replace(const char* oldName, const char* newName) {
  if (oldName == nullptr || !vx::index::Insertable(newName)) return 0;
  vx::RecordHold rewrite(*this, kRewriteMarker);
  if (!rewrite.Acquired()) return 0;
  const LONG old = Search(oldName);
  if (old == 0) return 0;
  const LONG recordNumber = Data.RecordNumber & 0xFFFF;
  if (newName[0] == '\0') {
    // The empty name's entry reads as an empty slot: written where the old entry was, it would
    // cut the run there. So the old slot is given up first, moving the rest of its run up, and
    // the empty name goes where an Insert puts it.
    LONG none = 0;
    CloseGap(*this, old, oldName, none);
    return Claim(*this, newName, recordNumber, 0, nullptr);
  }
  // The new entry goes where an Insert would put it once the old slot is free, which may be the
  // old slot itself; only when it lands elsewhere does the old slot have to be given up.
  // The new entry can lie in the run behind the old slot and then moves up with it.
  LONG slot = Claim(*this, newName, recordNumber, old, oldName);
  if (slot != 0 && slot != old) CloseGap(*this, old, oldName, slot);
  return slot;
}

namespace vx::detail {

bool RemoveName(USERS_IDX& index, const char* name) {
  vx::RecordHold rewrite(index, kRewriteMarker);
  if (!rewrite.Acquired()) return false;
  const LONG slot = index.Search(name);
  if (slot == 0) return true;
  LONG none = 0;
  CloseGap(index, slot, name, none);
  return index.Search(name) == 0;
}

}  // namespace vx::detail

SHORT VxSearchIndices(const char* name) {
  if (VxUsers_Idx.Search(name)) return static_cast<SHORT>(VxUsers_Idx.Data.RecordNumber & 0xFFFF);
  if (VxAlias_Idx.Search(name)) return static_cast<SHORT>(VxAlias_Idx.Data.RecordNumber & 0xFFFF);
  return -1;
}
