// The user indexes' rules of walk, and a whole index held in memory (see vxapi/userindex.h).
#include <cstring>

#include "ascii.h"
#include "vxapi/userindex.h"
#include "vxapi/users.h"

namespace vx::index {

LONG StartSlot(const char* name) {
  LONG hash = VxHashIt(name);
  // VxHashIt can return a negative value, since byte 0xFF counts as -1; a name of that single byte
  // hashes to -1 and starts at slot kSlots.
  if (hash < 0) hash += kSlots;
  return hash + 1;
}

LONG StartSlot(const USERSINDEX& entry) {
  // One byte longer than the field and zeroed, so a name that fills the whole field still ends for
  // VxHashIt.
  char name[sizeof entry.Name + 1] = {};
  std::memcpy(name, entry.Name, strnlen(entry.Name, sizeof entry.Name));
  return StartSlot(name);
}

bool SameName(const USERSINDEX& entry, const char* name) {
  const size_t length = strnlen(entry.Name, sizeof entry.Name);
  for (size_t i = 0; i < length; ++i) {
    // Testing for the end of `name` first keeps the loop from reading past a shorter one.
    if (name[i] == '\0' || vx::ascii::ToUpper(entry.Name[i]) != vx::ascii::ToUpper(name[i]))
      return false;
  }
  return name[length] == '\0';
}

bool Insertable(const char* name) {
  return name != nullptr && strnlen(name, kLongestName + 1) <= kLongestName;
}

Table::Table() : slots_(static_cast<size_t>(kSlots)) {}

Table::Table(const void* bytes, size_t size) : Table() {
  const size_t most = static_cast<size_t>(kSlots) * sizeof(USERSINDEX);
  if (size > most) size = most;
  if (size > 0) std::memcpy(slots_.data(), bytes, size);
  // Rounds up, so a cut-off last entry still counts as a slot: two entries and one byte give 3.
  length_ = static_cast<LONG>((size + sizeof(USERSINDEX) - 1) / sizeof(USERSINDEX));
}

LONG Table::Search(const char* name) const {
  // No slot holds a longer name than Insert writes, so such a name is in none.
  if (!Insertable(name)) return 0;
  return Walk(name, [&](LONG slot) {
    const USERSINDEX& entry = Slot(slot);
    // Insert takes the first empty slot on the same walk, so the name cannot lie beyond one.
    if (IsEmpty(entry)) return Step::kStop;
    return SameName(entry, name) ? Step::kFound : Step::kNext;
  });
}

LONG Table::Insert(const char* name, LONG recordNumber) {
  if (!Insertable(name)) return 0;
  // Names are not compared here: a name already present gets a second slot, further along the
  // walk.
  const LONG slot =
      Walk(name, [&](LONG at) { return IsEmpty(Slot(at)) ? Step::kFound : Step::kNext; });
  if (slot == 0) return 0;
  USERSINDEX& entry = slots_[static_cast<size_t>(slot - 1)];
  entry = USERSINDEX{};
  std::memcpy(entry.Name, name, std::strlen(name));
  // Only the low 16 bits are kept: 65537 is stored as 1.
  entry.RecordNumber = recordNumber & 0xFFFF;
  if (slot > length_) length_ = slot;
  return slot;
}

std::string Table::Image() const {
  return std::string(reinterpret_cast<const char*>(slots_.data()),
                     static_cast<size_t>(length_) * sizeof(USERSINDEX));
}

}  // namespace vx::index
