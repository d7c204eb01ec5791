// vxboard users and vxboard find: what the user indexes hold.
//
// Both only read: every file is checked for before it is opened, because opening a missing data
// file would create it.
#include <cstdio>
#include <cstring>
#include <string>

#include "vxapi.h"
#include "vxboard.h"

namespace vxboard {
namespace {

constexpr const char* kUsersDat = "MWORK\\USERS.DAT";
constexpr const char* kIndexNames[] = {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
USERS_IDX* const kIndexes[] = {&VxUsers_Idx, &VxAlias_Idx};

std::string Node1Path(const char* name) {
  return PathIn(VxNode1sMainDirectory, name);
}

// Opens the index files that exist; says which are missing.
void OpenIndexes(bool present[2]) {
  for (int which = 0; which < 2; ++which) {
    present[which] = VxFileExist(Node1Path(kIndexNames[which]).c_str()) != 0;
    if (present[which]) kIndexes[which]->Open(which);
  }
}

// A name field as a NUL-ended text, also when a damaged record fills the whole field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// What one index says about `name`, which should be user record `record` (0: any record).
std::string IndexVerdict(int which, bool present, const std::string& name, LONG record) {
  if (!present) return "missing";
  if (name.empty()) return "-";
  LONG slot = kIndexes[which]->Search(name.c_str());
  if (slot == 0) return "not found";
  const USERSINDEX& entry = kIndexes[which]->Data;
  LONG found = entry.RecordNumber & 0xFFFF;
  std::string verdict = "slot " + std::to_string(slot);
  if (record != 0 && found != record) verdict += ", but for record " + std::to_string(found);
  return verdict;
}

}  // namespace

int UsersCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard users NODEDIR\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  std::string usersDat = Node1Path(kUsersDat);
  if (!VxFileExist(usersDat.c_str())) {
    std::fprintf(stderr, "vxboard: %s is missing: the board has no users yet\n", usersDat.c_str());
    return kFailed;
  }
  bool present[2];
  OpenIndexes(present);
  VxUsers_Dat.Open();

  const LONG users = VxUsers_Dat.Length();
  std::printf("%s: %ld user records\n", usersDat.c_str(), static_cast<long>(users));
  for (int which = 0; which < 2; ++which) {
    if (!present[which]) std::printf("%s: missing\n", Node1Path(kIndexNames[which]).c_str());
  }
  int result = kOk;
  for (LONG record = 1; record <= users; ++record) {
    std::printf("record %ld\n", static_cast<long>(record));
    if (!VxUsers_Dat.Read(record)) {
      std::printf("  (cannot be read)\n");
      result = kFailed;
      continue;
    }
    std::string name = FieldText(VxUsers_Dat.Data.Name);
    std::string alias = FieldText(VxUsers_Dat.Data.Alias);
    std::printf("  Name: %s\n", name.c_str());
    std::printf("  USERS.IDX: %s\n", IndexVerdict(0, present[0], name, record).c_str());
    std::printf("  Alias: %s\n", alias.c_str());
    std::printf("  ALIAS.IDX: %s\n", IndexVerdict(1, present[1], alias, record).c_str());
  }
  return result;
}

int FindCommand(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: vxboard find NODEDIR NAME\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  const char* name = argv[1];
  bool present[2];
  OpenIndexes(present);

  std::printf("name: %s\nhash: %ld\n", name, static_cast<long>(VxHashIt(name)));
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
                FieldText(entry.Name).c_str(), static_cast<long>(entry.RecordNumber & 0xFFFF));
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
