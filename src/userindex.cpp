// The hashed user-name and alias indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX.
//
// Each index is a table of 65521 slots of 65 bytes with open addressing and linear probing: a
// name starts at slot VxHashIt(name) + 1 and walks upward, slot 65521 being followed by slot 1.
// An empty Name marks a free slot, and there is no deletion marker. The board's other programs
// read and write the same files, so the start slot, the probe order and the empty-slot convention
// must stay exactly as they are.
//
// Two things the format does not give, and which this module adds without changing it:
//  - An index file need not hold all 65521 slots. The file grows only as slots are written (with
//    zero-filled, therefore empty, slots in between), so a slot past its end is an empty slot; it
//    is taken as one without a read.
//  - Emptying a slot in the middle of a probe run would hide every later entry of the run from
//    Search. Replace therefore moves those entries up to where a fresh Insert would put them.
#include <cstring>

#include "ascii.h"
#include "sharedfile_internal.h"
#include "userindex.h"

namespace {

using vx::detail::kIndexSlots;
constexpr size_t kLongestName = sizeof(USERSINDEX::Name) - 1;  // 60

// A name's first slot. A name with a byte 0xFF can hash below 0 (down to -65520); it starts where
// the same value taken modulo the table size would put it, so that every walk for it, Search and
// Insert alike, starts at the same slot inside the table.
LONG StartSlot(const char* name) {
  LONG hash = VxHashIt(name);
  if (hash < 0) hash += kIndexSlots;
  return hash + 1;
}

LONG NextSlot(LONG slot) {
  return slot == kIndexSlots ? 1 : slot + 1;
}

// True when `home` lies on the cyclic stretch of slots after `hole` up to and including `slot`:
// an entry at `slot` whose walk starts at `home` then never passes `hole`.
bool HomeBetween(LONG home, LONG hole, LONG slot) {
  if (hole < slot) return home > hole && home <= slot;
  return home > hole || home <= slot;
}

bool IsEmpty(const USERSINDEX& entry) {
  return entry.Name[0] == '\0';
}

// Same length, and the same bytes with only a to z folded to capitals. A damaged slot may fill
// all 61 bytes of Name without a NUL; nothing past the field is read.
bool SameName(const USERSINDEX& entry, const char* name) {
  const size_t length = strnlen(entry.Name, sizeof entry.Name);
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || vx::ascii::ToUpper(entry.Name[i]) != vx::ascii::ToUpper(name[i]))
      return false;
  }
  return name[length] == '\0';
}

LONG EntryStartSlot(const USERSINDEX& entry) {
  char name[sizeof entry.Name + 1] = {};
  std::memcpy(name, entry.Name, strnlen(entry.Name, sizeof entry.Name));
  return StartSlot(name);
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

// Writes `name` with `recordNumber` into the first free slot of the name's walk, and gives that
// slot, or 0 when nothing was written. A slot is free when it is empty or when it is `reuse` and
// still holds `reuseName` (Replace giving up the old entry). Each slot is held from the read that
// finds it free to the write that fills it, so two nodes never take the same slot.
LONG Claim(USERS_IDX& index, const char* name, LONG recordNumber, LONG reuse,
           const char* reuseName) {
  LONG known = 0;
  LONG slot = StartSlot(name);
  for (LONG probes = 0; probes < kIndexSlots; ++probes, slot = NextSlot(slot)) {
    vx::RecordHold hold(index, slot);
    if (!hold.Acquired()) return 0;
    if (ReadSlot(index, slot, known) == SlotRead::kFailed) return 0;
    const bool free = IsEmpty(index.Data) || (slot == reuse && SameName(index.Data, reuseName));
    if (!free) continue;
    USERSINDEX entry{};
    std::memcpy(entry.Name, name, std::strlen(name));
    entry.RecordNumber = recordNumber & 0xFFFF;
    index.Data = entry;
    return index.Write(slot) ? slot : 0;
  }
  return 0;
}

// Gives up slot `hole`, which holds the entry of `oldName`, without cutting its probe run: each
// later entry of the run whose walk passes the hole is copied into it, and its own slot becomes
// the hole, until the run ends; the last hole is then written empty. An entry is written to its
// new slot before its old one is given up, so that Search finds it at every moment. When a slot
// cannot be read or written the move stops there, leaving an entry twice rather than none.
// `tracked` is a slot whose entry the caller follows; it moves with that entry.
void CloseGap(USERS_IDX& index, LONG hole, const char* oldName, LONG& tracked) {
  if (!index.Read(hole) || !SameName(index.Data, oldName)) return;  // changed by another node
  LONG known = 0;
  LONG slot = hole;
  for (LONG step = 1; step < kIndexSlots; ++step) {
    slot = NextSlot(slot);
    SlotRead got = ReadSlot(index, slot, known);
    if (got == SlotRead::kFailed) return;
    if (got == SlotRead::kPastEnd || IsEmpty(index.Data)) break;
    if (HomeBetween(EntryStartSlot(index.Data), hole, slot)) continue;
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
  if (name == nullptr || strnlen(name, kLongestName + 1) > kLongestName) return 0;
  LONG known = 0;
  LONG slot = StartSlot(name);
  for (LONG probes = 0; probes < kIndexSlots; ++probes, slot = NextSlot(slot)) {
    if (ReadSlot(*this, slot, known) != SlotRead::kRead || IsEmpty(Data)) return 0;
    if (SameName(Data, name)) return slot;
  }
  return 0;
}

LONG USERS_IDX::Insert(const char* name, LONG recordNumber) {
  // Cutting a longer name to fit would give the entry another user's name.
  if (name == nullptr || strnlen(name, kLongestName + 1) > kLongestName) return 0;
  return Claim(*this, name, recordNumber, 0, nullptr);
}

LONG USERS_IDX::Replace(const char* oldName, const char* newName) {
  if (oldName == nullptr || newName == nullptr ||
      strnlen(newName, kLongestName + 1) > kLongestName) {
    return 0;
  }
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

SHORT VxSearchIndices(const char* name) {
  if (VxUsers_Idx.Search(name)) return static_cast<SHORT>(VxUsers_Idx.Data.RecordNumber & 0xFFFF);
  if (VxAlias_Idx.Search(name)) return static_cast<SHORT>(VxAlias_Idx.Data.RecordNumber & 0xFFFF);
  return -1;
}
