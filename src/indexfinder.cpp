// Lookups in a whole index held in memory, each at the cost of a map search.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxapi/userindex.h"

namespace vx::index {
namespace {

// As Search compares names: only a to z folded.
std::string Folded(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

}  // namespace

Finder::Finder(const Table& table) : run_(kSlots + 1, 0), position_(kSlots + 1, 0) {
  std::vector<std::string> names(kSlots + 1);
  for (LONG slot = 1; slot <= table.Length(); ++slot) {
    const USERSINDEX& entry = table.Slot(slot);
    names[slot].assign(entry.Name, strnlen(entry.Name, sizeof entry.Name));
    if (!names[slot].empty()) records_.emplace(slot, entry.RecordNumber & 0xFFFF);
  }
  // Walked from just after an empty slot, no run is split by the walk's end; a full table is one
  // run that goes round.
  LONG hole = 0;
  for (LONG slot = 1; slot <= kSlots && hole == 0; ++slot) {
    if (names[slot].empty()) hole = slot;
  }
  full_ = hole == 0;
  const LONG origin = full_ ? kSlots : hole;
  LONG run = 0;
  for (LONG step = 1; step <= kSlots; ++step) {
    const LONG slot = (origin + step - 1) % kSlots + 1;
    if (names[slot].empty()) {
      ++run;
      continue;
    }
    run_[slot] = run + 1;
    position_[slot] = step;
    slotsOf_[Folded(names[slot])].push_back(slot);  // in walk order
  }
}

LONG Finder::Search(const char* name, LONG* record) const {
  if (!Insertable(name)) return 0;
  const LONG start = StartSlot(name);
  if (run_[start] == 0) return 0;  // an empty start slot ends the walk at once
  const auto found = slotsOf_.find(Folded(name));
  if (found == slotsOf_.end()) return 0;
  LONG best = 0, bestDistance = 0;
  for (const LONG slot : found->second) {
    if (run_[slot] != run_[start]) continue;
    LONG distance = position_[slot] - position_[start];
    if (distance < 0) {
      if (!full_) continue;  // before the start slot: the walk never gets there
      distance += kSlots;
    }
    if (best == 0 || distance < bestDistance) best = slot, bestDistance = distance;
  }
  if (best != 0) *record = records_.at(best);
  return best;
}

}  // namespace vx::index
