// The shape of the user indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX, and the walk every program
// of the board makes through them: the one place these rules are written down. USERS_IDX (in
// vxapi/users.h) walks a file with these rules under the nodes' locks; vx::index::Table walks a
// whole index held in memory with the same rules, for a program that builds or examines one while
// no node writes it.
//
// An index is a table of kSlots slots of 65 bytes (USERSINDEX) with open addressing and linear
// probing: a name starts at StartSlot(name) and walks upward, slot kSlots being followed by slot 1.
// An empty Name marks a free slot; there is no deletion marker. A file need not hold every slot:
// one past its end is empty. Names are compared with only a to z folded to capitals.
#ifndef VXAPI_USERINDEX_H_
#define VXAPI_USERINDEX_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxapi/records.h"
#include "vxapi/types.h"

namespace vx::index {

// The slots of each index, the largest prime below 65536. The name hash (VxHashIt) is taken
// modulo it, and a walk wraps from the last slot to slot 1.
inline constexpr LONG kSlots = 65521;
// The longest name an entry holds: its field less the NUL that ends it.
inline constexpr size_t kLongestName = sizeof(USERSINDEX::Name) - 1;

// A name's first slot, 1 to kSlots. A name with a byte 0xFF can hash below 0 (down to -65520);
// it starts where the same value taken modulo kSlots would put it.
LONG StartSlot(const char* name);
// The start slot of the name an entry holds (a damaged entry may fill all 61 bytes; nothing past
// the field is read).
LONG StartSlot(const USERSINDEX& entry);

inline LONG NextSlot(LONG slot) {
  return slot == kSlots ? 1 : slot + 1;
}

inline bool IsEmpty(const USERSINDEX& entry) {
  return entry.Name[0] == '\0';
}

// Same length, and the same bytes with only a to z folded to capitals. Nothing past the entry's
// field is read.
bool SameName(const USERSINDEX& entry, const char* name);

// A name an Insert may write: not null, and at most kLongestName characters.
bool Insertable(const char* name);

// What a step of a walk tells the walk to do.
enum class Step {
  kNext,   // go on to the next slot
  kFound,  // the walk ends at this slot, with it as its result
  kStop,   // the walk ends here with no result (an empty slot, or a failure)
};

// The walk of `name`: `visit(slot)` for its start slot and each one after it, at most kSlots of
// them. The slot a visit answered kFound for, or 0.
template <typename Visit>
LONG Walk(const char* name, Visit&& visit) {
  LONG slot = StartSlot(name);
  for (LONG probes = 0; probes < kSlots; ++probes, slot = NextSlot(slot)) {
    switch (visit(slot)) {
      case Step::kNext:
        break;
      case Step::kFound:
        return slot;
      case Step::kStop:
        return 0;
    }
  }
  return 0;
}

// A whole index in memory. Search and Insert walk it exactly as USERS_IDX walks the file, so a
// table built by Inserts into an empty one holds, slot for slot, what the same Inserts one by one
// write into an empty file, and Image() is that file's bytes.
class Table {
 public:
  Table();
  // The table an index file holds: `size` bytes of slots from `bytes` (a partial slot at the
  // end is taken as far as it goes; a slot past the end is empty).
  Table(const void* bytes, size_t size);

  // The slot whose name matches, or 0 (an empty slot or a full walk first).
  LONG Search(const char* name) const;
  // Writes the name into the first empty slot of its walk; the slot, or 0 when the name is not
  // Insertable or the walk meets no empty slot.
  LONG Insert(const char* name, LONG recordNumber);

  const USERSINDEX& Slot(LONG slot) const { return slots_[static_cast<size_t>(slot - 1)]; }
  // The slots a file holding this table has: up to the highest slot ever written or read in.
  LONG Length() const { return length_; }
  // The file's bytes: Length() slots.
  std::string Image() const;

 private:
  std::vector<USERSINDEX> slots_;
  LONG length_ = 0;
};

// A whole index answering, for any name, what Table::Search answers (the first slot holding the
// name on the walk from its start slot, before an empty slot ends the walk) at the cost of a map
// search: a walk reads slot after slot of a run, and names that crowd into one run (User 1, User
// 2, ...) make that a long walk per name. For a program that looks up every user of a board.
class Finder {
 public:
  explicit Finder(const Table& table);
  // The slot Search finds `name` in, 0 when it finds none; *record its entry's record number.
  LONG Search(const char* name, LONG* record) const;

 private:
  std::vector<LONG> run_;       // per slot: its run, counted in walk order; 0 for an empty slot
  std::vector<LONG> position_;  // per slot: its step on the walk
  bool full_ = false;
  std::unordered_map<std::string, std::vector<LONG>> slotsOf_;  // folded name -> its slots
  std::unordered_map<LONG, LONG> records_;                      // slot -> record number
};

}  // namespace vx::index

#endif  // VXAPI_USERINDEX_H_
