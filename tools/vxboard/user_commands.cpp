// vxboard users and vxboard find: what the user indexes hold.
//
// Both only read: every file is opened for reading only, so a missing one is reported, never
// created.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <vxapi.h>

#include "messages.h"
#include "vxboard.h"

namespace vxboard {
namespace {

constexpr const char* kUsersDat = "MWORK\\USERS.DAT";
constexpr const char* kIndexNames[] = {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
USERS_IDX* const kIndexes[] = {&VxUsers_Idx, &VxAlias_Idx};

// The indexes cannot name a user record beyond this one, so the listing stops there.
constexpr LONG kMostUsers = vx::limits::kMostUsers;

// Opens the index files that exist, for reading; says which are missing.
void OpenIndexes(bool present[2]) {
  for (int which = 0; which < 2; ++which) {
    const std::string path = Node1Path(kIndexNames[which]);
    present[which] = VxFileExist(path.c_str()) && OpenExisting(*kIndexes[which], path);
  }
}

// One index read whole, answering for any name what USERS_IDX::Search answers: the first slot
// holding the name on the walk from its start slot, before an empty slot ends the walk. A walk
// per user reads slot after slot of a run; names that crowd into one run (User Number 1, 2, ...)
// make that one long walk per user. Here the table is read once and each lookup is a map search.
class IndexLookups {
 public:
  static constexpr LONG kSlots = vx::index::kSlots;
  static constexpr size_t kLongestName = vx::index::kLongestName;

  // Reads every slot of the open index, many slots to a read; a slot past its end is empty, as
  // Search takes it.
  explicit IndexLookups(USERS_IDX& index) : run_(kSlots + 1, 0), position_(kSlots + 1, 0) {
    std::vector<std::string> names(kSlots + 1);
    const LONG stored = std::min<LONG>(index.Length(), kSlots);
    // The whole table under one shared lock: the slots as they stand at one moment.
    std::string bytes;
    if (stored > 0) {
      vx::ReadShared(index.File, static_cast<long long>(stored) * sizeof(USERSINDEX), &bytes);
    }
    const vx::index::Table table(bytes.data(), bytes.size());
    for (LONG first = 1; first <= table.Length(); ++first) {
      const USERSINDEX& entry = table.Slot(first);
      names[first].assign(entry.Name, strnlen(entry.Name, sizeof entry.Name));
      if (!names[first].empty()) records_.emplace(first, entry.RecordNumber & 0xFFFF);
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

  // The slot Search finds `name` in, 0 when it finds none; *record its entry's record number.
  LONG Search(const char* name, LONG* record) const {
    if (strnlen(name, kLongestName + 1) > kLongestName) return 0;
    LONG start = VxHashIt(name);
    if (start < 0) start += kSlots;
    ++start;
    if (run_[start] == 0) return 0;  // an empty start slot ends the walk at once
    const auto found = slotsOf_.find(Folded(name));
    if (found == slotsOf_.end()) return 0;
    LONG best = 0, bestDistance = 0;
    for (LONG slot : found->second) {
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

 private:
  // As Search compares names: only a to z folded.
  static std::string Folded(std::string text) {
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
  }

  std::vector<LONG> run_;       // per slot: its run, counted in walk order; 0 for an empty slot
  std::vector<LONG> position_;  // per slot: its step on the walk
  bool full_ = false;
  std::unordered_map<std::string, std::vector<LONG>> slotsOf_;  // folded name -> its slots
  std::unordered_map<LONG, LONG> records_;                      // slot -> record number
};

// What one index says about `name`, which should be user record `record`.
std::string IndexVerdict(const IndexLookups* index, const char* name, LONG record) {
  if (index == nullptr) return "missing";
  if (name[0] == '\0') return "-";
  LONG found = 0;
  const LONG slot = index->Search(name, &found);
  if (slot == 0) return "not found";
  std::string verdict = "slot " + std::to_string(slot);
  if (found != record) verdict += ", but for record " + std::to_string(found);
  return verdict;
}

}  // namespace

int UsersCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard users NODEDIR\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  const std::string usersDat = Node1Path(kUsersDat);
  Table table({"Record", "Name", "USERS.IDX", "Alias", "ALIAS.IDX"});
  // A board just set up has no users, and no user files until a node makes them with the first
  // user: a healthy board, whose table is empty.
  if (NameAbsent(usersDat) && vx::DescribePath(Node1Path("MWORK").c_str()).directory) {
    std::printf("%s: 0 user records (no such file yet: the board has no users)\n",
                vxtools::Shown(usersDat).c_str());
    table.Print(stdout, gOptions.aligned);
    return kOk;
  }
  if (!OpenExisting(VxUsers_Dat, usersDat)) return kFailed;
  bool present[2];
  OpenIndexes(present);

  const LONG records = VxUsers_Dat.Length();
  const LONG users = records > kMostUsers ? kMostUsers : records;
  std::printf("%s: %ld user records\n", vxtools::Shown(usersDat).c_str(),
              static_cast<long>(records));
  if (users < records) {
    std::printf(
        "(listing the first %ld: user record numbers are 16 bits wide, so no index can "
        "name the others)\n",
        static_cast<long>(users));
  }
  for (int which = 0; which < 2 && records > 0; ++which) {
    if (!present[which]) {
      std::printf("%s: missing\n", vxtools::Shown(Node1Path(kIndexNames[which])).c_str());
    }
  }
  std::unique_ptr<IndexLookups> lookups[2];
  for (int which = 0; which < 2; ++which) {
    if (present[which]) lookups[which] = std::make_unique<IndexLookups>(*kIndexes[which]);
  }
  int result = kOk;
  // The users whole, under one shared lock, in a few large reads; a file that cannot be read so
  // is read record by record, so that each record that cannot be read is said.
  std::string whole;
  const bool read =
      users > 0 &&
      vx::ReadShared(VxUsers_Dat.File, static_cast<long long>(users) * sizeof(USERSDATA), &whole) &&
      whole.size() == static_cast<size_t>(users) * sizeof(USERSDATA);
  for (LONG record = 1; record <= users; ++record) {
    if (read) {
      std::memcpy(&VxUsers_Dat.Data, whole.data() + (record - 1) * sizeof(USERSDATA),
                  sizeof(USERSDATA));
    } else if (!VxUsers_Dat.Read(record)) {
      table.Add({std::to_string(record), "(cannot be read)", "", "", ""});
      result = kFailed;
      continue;
    }
    // A name the record did not end is taken whole, as the indexes take it.
    char name[sizeof VxUsers_Dat.Data.Name + 1] = {};
    char alias[sizeof VxUsers_Dat.Data.Alias + 1] = {};
    std::memcpy(name, VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name);
    std::memcpy(alias, VxUsers_Dat.Data.Alias, sizeof VxUsers_Dat.Data.Alias);
    table.Add({std::to_string(record), Printable(name, std::strlen(name)),
               IndexVerdict(lookups[0].get(), name, record), Printable(alias, std::strlen(alias)),
               IndexVerdict(lookups[1].get(), alias, record)});
  }
  table.Print(stdout, gOptions.aligned);
  return result;
}

int FindCommand(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: vxboard find NODEDIR NAME\n", stderr);
    return kUsage;
  }
  const char* name = argv[1];
  if (name[0] == '\0') {
    // No user has an empty name: the indexes keep an empty slot that way.
    vxtools::Say("the name is empty; give a user name or alias");
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  bool present[2];
  OpenIndexes(present);

  std::printf("name: %s\nhash: %ld\n", Printable(name, std::strlen(name)).c_str(),
              static_cast<long>(VxHashIt(name)));
  for (int which = 0; which < 2; ++which) {
    const char* file = kIndexNames[which] + sizeof "MWORK\\" - 1;
    if (!present[which]) {
      std::printf("%s: missing\n", file);
      continue;
    }
    LONG slot = kIndexes[which]->Search(name);
    if (slot == 0) {
      std::printf("%s: not found\n", file);
      continue;
    }
    const USERSINDEX& entry = kIndexes[which]->Data;
    std::printf("%s: slot %ld holds \"%s\" for record %ld\n", file, static_cast<long>(slot),
                Printable(entry.Name, strnlen(entry.Name, sizeof entry.Name), true).c_str(),
                static_cast<long>(entry.RecordNumber & 0xFFFF));
  }
  // The board's own answer: the user-name index first, then the alias index.
  SHORT record = VxSearchIndices(name);
  if (record == -1) {
    std::printf("not found\n");
    return kFailed;
  }
  std::printf("record: %u\n", static_cast<unsigned>(static_cast<USHORT>(record)));
  return kOk;
}

}  // namespace vxboard
