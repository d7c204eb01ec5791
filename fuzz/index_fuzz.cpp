// Fuzzes the user-name index walks over index files of any content and length.
//
// Search and VxSearchIndices are checked against a plain walk of the same bytes: from the name's
// start slot upward, a slot with an empty name or past the end of the file ends the walk, a slot
// whose name matches (same length, a to z folded) is the answer. Insert must write the name into
// the first free slot of that walk and change nothing else. Replace must give the new name the old
// entry's record number and leave every other name that could be found findable, with its record.
// Damaged slots (names filling all 61 bytes, garbage, a partial slot at the end) are what random
// files mostly hold; the address sanitizer watches every walk.
//
// Input: the operation (byte: Search, Insert, Replace, VxSearchIndices), how many whole slots at
// the end form ALIAS.IDX (byte, for VxSearchIndices), two names, a record number (16 bits), then
// the bytes of USERS.IDX (and ALIAS.IDX). A name is a kind byte and its data:
//   kind & 3 == 0  a name that starts at slot 15 * i + j + 1 (i, j: the next two bytes), the
//                  letters of "O?Z?" in small letters where bits 2-5 of the kind say so
//   kind & 3 == 1  the name stored in a slot of the file (the next byte picks the slot)
//   kind & 3 == 2  the text up to the next NUL (at most 70 bytes)
//   kind & 3 == 3  the empty name
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t kSlotSize = sizeof(USERSINDEX);  // 65
constexpr size_t kNameSize = sizeof(USERSINDEX::Name);
constexpr LONG kSlots = vx::index::kSlots;

struct ChosenName {
  int kind = 3;
  std::string text;
  size_t slot = 0;
};

ChosenName ReadName(vxfuzz::Input& input) {
  ChosenName chosen;
  const uint8_t kind = input.Byte();
  chosen.kind = kind & 3;
  if (chosen.kind == 0) {
    const int i = input.Byte() % 15;
    const int j = input.Byte() % 26;
    chosen.text = {'O', static_cast<char>('L' + i), 'Z', static_cast<char>('A' + j)};
    for (int k = 0; k < 4; ++k) {
      if (kind & (4 << k)) chosen.text[k] = static_cast<char>(chosen.text[k] + 32);
    }
  } else if (chosen.kind == 1) {
    chosen.slot = input.Byte();
  } else if (chosen.kind == 2) {
    chosen.text = input.Text(70);
  }
  return chosen;
}

std::string NameInSlot(const std::string& file, size_t slot) {
  const size_t slots = file.size() / kSlotSize;
  if (slots == 0) return "";
  const char* entry = file.data() + (slot % slots) * kSlotSize;
  return std::string(entry, strnlen(entry, kNameSize));
}

char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool Same(const char* entry, const std::string& name) {
  const size_t length = strnlen(entry, kNameSize);
  if (length != name.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Fold(entry[i]) != Fold(name[i])) return false;
  }
  return true;
}

LONG StartSlot(const std::string& name) {
  LONG hash = VxHashIt(name.c_str());
  if (hash < 0) hash += kSlots;
  return hash + 1;
}

LONG RecordOf(const std::string& file, LONG slot) {
  LONG record;
  std::memcpy(&record, file.data() + (slot - 1) * kSlotSize + kNameSize, sizeof record);
  return record;
}

// The slot a walk for `name` ends at: the match (found true), or the first free slot.
LONG Walk(const std::string& file, const std::string& name, bool* found) {
  const LONG slots = static_cast<LONG>(file.size() / kSlotSize);
  LONG slot = StartSlot(name);
  *found = false;
  for (LONG probes = 0; probes < kSlots; ++probes) {
    if (slot > slots) return slot;
    const char* entry = file.data() + (slot - 1) * kSlotSize;
    if (entry[0] == '\0') return slot;
    if (Same(entry, name)) {
      *found = true;
      return slot;
    }
    slot = slot == kSlots ? 1 : slot + 1;
  }
  return 0;
}

// The first free slot from the name's start slot on: empty, or past the end of the file. A slot
// holding the same name is passed over like any other.
LONG FirstFree(const std::string& file, const std::string& name) {
  const LONG slots = static_cast<LONG>(file.size() / kSlotSize);
  LONG slot = StartSlot(name);
  for (LONG probes = 0; probes < kSlots; ++probes) {
    if (slot > slots || file[(slot - 1) * kSlotSize] == '\0') return slot;
    slot = slot == kSlots ? 1 : slot + 1;
  }
  return 0;
}

LONG Search(const std::string& file, const std::string& name) {
  if (name.size() > kNameSize - 1) return 0;
  bool found;
  const LONG slot = Walk(file, name, &found);
  return found ? slot : 0;
}

std::string WithEntry(std::string file, LONG slot, const std::string& name, LONG record) {
  USERSINDEX entry{};
  std::memcpy(entry.Name, name.data(), name.size());
  entry.RecordNumber = record & 0xFFFF;
  const size_t offset = static_cast<size_t>(slot - 1) * kSlotSize;
  if (file.size() < offset + kSlotSize) file.resize(offset + kSlotSize, '\0');
  std::memcpy(file.data() + offset, &entry, kSlotSize);
  return file;
}

// Every name that a walk finds in `file`, with its record number, except `skip1` and `skip2`.
std::vector<std::pair<std::string, LONG>> Findable(const std::string& file,
                                                   const std::string& skip1,
                                                   const std::string& skip2) {
  std::vector<std::pair<std::string, LONG>> names;
  const size_t slots = file.size() / kSlotSize;
  for (size_t slot = 1; slot <= slots; ++slot) {
    const std::string name = NameInSlot(file, slot - 1);
    const char* entry = file.data() + (slot - 1) * kSlotSize;
    if (name.empty() || Same(entry, skip1) || Same(entry, skip2)) continue;
    if (Search(file, name) == static_cast<LONG>(slot)) {
      names.push_back({name, RecordOf(file, static_cast<LONG>(slot))});
    }
  }
  return names;
}

const std::string& Mwork() {
  static const std::string mwork = [] {
    std::string board = vxfuzz::BoardDirectory();
    return board + "/MWORK";
  }();
  return mwork;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& mwork = Mwork();
  vxfuzz::ResetLibrary();
  std::strcpy(VxNode1sMainDirectory, "F:\\");
  vxfuzz::Input input(data, size);
  const int op = input.Byte() % 4;
  const size_t aliasSlots = input.Byte() % 16;
  ChosenName first = ReadName(input);
  ChosenName second = ReadName(input);
  const LONG record = input.Word();
  std::string users = input.Rest();
  std::string alias;
  if (op == 3 && users.size() >= aliasSlots * kSlotSize) {
    alias = users.substr(users.size() - aliasSlots * kSlotSize);
    users.resize(users.size() - aliasSlots * kSlotSize);
  }
  const std::string name1 = first.kind == 1 ? NameInSlot(users, first.slot) : first.text;
  const std::string name2 = second.kind == 1 ? NameInSlot(users, second.slot) : second.text;

  vxfuzz::WriteFile(mwork + "/USERS.IDX", users);
  vxfuzz::WriteFile(mwork + "/ALIAS.IDX", alias);
  VxUsers_Idx.Open(0);
  VxAlias_Idx.Open(1);
  vxfuzz::Check(VxUsers_Idx.OpenCloseFlag && VxAlias_Idx.OpenCloseFlag, "the indexes open");

  switch (op) {
    case 0: {
      const LONG slot = VxUsers_Idx.Search(name1.c_str());
      vxfuzz::Check(slot == Search(users, name1), "Search finds what the walk finds");
      if (slot) {
        vxfuzz::Check(
            std::memcmp(&VxUsers_Idx.Data, users.data() + (slot - 1) * kSlotSize, kSlotSize) == 0,
            "the found entry is in the buffer");
      }
      vxfuzz::Check(vxfuzz::ReadFile(mwork + "/USERS.IDX") == users, "Search writes nothing");
      break;
    }
    case 1: {
      const LONG slot = VxUsers_Idx.Insert(name1.c_str(), record);
      std::string expected = users;
      if (name1.size() <= kNameSize - 1) {
        const LONG free = FirstFree(users, name1);
        vxfuzz::Check(slot == free, "Insert takes the first free slot of the walk");
        expected = WithEntry(expected, free, name1, record);
      } else {
        vxfuzz::Check(slot == 0, "a name longer than 60 characters is not inserted");
      }
      vxfuzz::Check(vxfuzz::ReadFile(mwork + "/USERS.IDX") == expected,
                    "Insert writes its slot and nothing else");
      break;
    }
    case 2: {
      const LONG old = Search(users, name1);
      const LONG kept = old ? RecordOf(users, old) & 0xFFFF : 0;
      const auto others = Findable(users, name1, name2);
      const LONG slot = VxUsers_Idx.Replace(name1.c_str(), name2.c_str());
      const std::string after = vxfuzz::ReadFile(mwork + "/USERS.IDX");
      if (old == 0 || name2.size() > kNameSize - 1) {
        vxfuzz::Check(slot == 0, "Replace of a name in no slot gives 0");
        vxfuzz::Check(after == users, "and writes nothing");
        break;
      }
      vxfuzz::Check(slot > 0, "Replace of a name that is there gives a slot");
      vxfuzz::Check(after.size() >= static_cast<size_t>(slot) * kSlotSize &&
                        Same(after.data() + (slot - 1) * kSlotSize, name2) &&
                        RecordOf(after, slot) == kept,
                    "the new name holds the old entry's record number");
      for (const auto& [name, number] : others) {
        const LONG now = Search(after, name);
        vxfuzz::Check(now != 0 && RecordOf(after, now) == number,
                      "every other name stays findable with its record");
      }
      break;
    }
    case 3: {
      SHORT expected = -1;
      if (LONG slot = Search(users, name1)) {
        expected = static_cast<SHORT>(RecordOf(users, slot) & 0xFFFF);
      } else if (LONG found = Search(alias, name1)) {
        expected = static_cast<SHORT>(RecordOf(alias, found) & 0xFFFF);
      }
      vxfuzz::Check(VxSearchIndices(name1.c_str()) == expected,
                    "VxSearchIndices asks the user index, then the alias index");
      break;
    }
  }
  vxfuzz::ResetLibrary();
  return 0;
}
