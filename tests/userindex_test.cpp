// The name hash and the hashed user-name and alias indexes.

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "support/board.h"

namespace {

constexpr LONG kSlots = vx::index::kSlots;

// Packed fields go to gtest through a copy: it binds its arguments to references.
template <typename T>
T Copy(T value) {
  return value;
}

bool Printable(int byte) {
  return byte > 0x20 && byte < 0x7F && !(byte >= 'a' && byte <= 'z');
}

// A printable name whose hash is `hash`; each `variant` gives another one. The two bytes after a
// prefix are solved for: (x * 65536 + b1 * 256 + b2) rem 65521 = hash, x being the prefix's hash.
std::string NameWithHash(LONG hash, int variant = 0) {
  for (int prefix = 0;; ++prefix) {
    std::string name = "N" + std::to_string(prefix);
    int64_t x = VxHashIt(name.c_str());
    int64_t rest = ((hash - x * 65536) % kSlots + kSlots) % kSlots;
    int b1 = static_cast<int>(rest / 256);
    int b2 = static_cast<int>(rest % 256);
    if (Printable(b1) && Printable(b2) && variant-- == 0) {
      return name + static_cast<char>(b1) + static_cast<char>(b2);
    }
  }
}

class UserIndexTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    VxUsers_Idx.Open(0);
    VxAlias_Idx.Open(1);
  }

  // Slot `slot` as the file holds it; an empty entry for a slot past its end.
  USERSINDEX SlotIn(const std::string& file, LONG slot) const {
    std::string bytes = ReadFile(file);
    USERSINDEX entry{};
    size_t offset = static_cast<size_t>(slot - 1) * sizeof entry;
    if (offset + sizeof entry <= bytes.size()) std::memcpy(&entry, &bytes[offset], sizeof entry);
    return entry;
  }
  USERSINDEX Slot(LONG slot) const { return SlotIn("MWORK/USERS.IDX", slot); }

  std::string Index() const { return ReadFile("MWORK/USERS.IDX"); }
};

TEST(VxHashIt, FoldsOnlyAsciiLettersAndCountsHighBytesUnsigned) {
  struct Case {
    const char* name;
    LONG hash;
  } cases[] = {
      {"", 0},
      {"a", 65},
      {"A", 65},
      {"abc", 17938},
      {"ABC", 17938},
      {"aBc", 17938},
      {"zzz", 24480},  // 5921370 rem 65521: the running value wraps
      {"{", 0x7B},     // just past z: not folded onto [
      {"\x80", 128},
      {"\xE9", 233},  // a letter of the upper half keeps its value
      {"\xC9", 201},
      {"A\xFF", 65 * 256 - 1},  // 0xFF counts as -1
      {"\xFF", -1},             // ... and makes a running 0 negative
      {"\xFF"
       "A",
       -256 + 65},
      {"\xFF\xFF"
       "A",
       -206},  // -65727 rem 65521 truncates toward zero
  };
  for (const Case& c : cases) EXPECT_EQ(VxHashIt(c.name), c.hash) << '"' << c.name << '"';
}

TEST_F(UserIndexTest, StartsAtHashPlusOneAndWrapsAfterTheLastSlot) {
  EXPECT_EQ(VxUsers_Idx.Insert("abc", 1), 17939);
  EXPECT_EQ(VxUsers_Idx.Insert("a", 2), 66);

  std::string last = NameWithHash(65520);
  std::string next = NameWithHash(65520, 1);
  ASSERT_EQ(VxHashIt(last.c_str()), 65520);
  ASSERT_EQ(VxHashIt(next.c_str()), 65520);
  EXPECT_EQ(VxUsers_Idx.Insert(last.c_str(), 3), kSlots);
  EXPECT_EQ(VxUsers_Idx.Insert(next.c_str(), 4), 1);
  EXPECT_EQ(VxUsers_Idx.Search(last.c_str()), kSlots);
  EXPECT_EQ(VxUsers_Idx.Search(next.c_str()), 1);
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 4);
  EXPECT_EQ(VxUsers_Idx.Search("ABC"), 17939);
  // The file grew only to the slots written; the slots between them are empty.
  EXPECT_EQ(Index().size(), static_cast<size_t>(kSlots) * sizeof(USERSINDEX));
  EXPECT_EQ(Slot(100).Name[0], '\0');
}

TEST_F(UserIndexTest, MatchesIgnoringAsciiCaseAndKeepsTheInsertedCase) {
  LONG slot = VxUsers_Idx.Insert("MiXeD Case", 7);
  ASSERT_NE(slot, 0);
  EXPECT_STREQ(Slot(slot).Name, "MiXeD Case");
  EXPECT_EQ(VxUsers_Idx.Search("MIXED CASE"), slot);
  EXPECT_STREQ(VxUsers_Idx.Data.Name, "MiXeD Case");
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 7);
  EXPECT_EQ(VxUsers_Idx.Search("mixed case"), slot);

  // Letters of the upper half of the code page are not folded: \xC9 is not \xE9.
  ASSERT_NE(VxUsers_Idx.Insert("Ren\xE9", 8), 0);
  EXPECT_EQ(VxUsers_Idx.Search("REN\xC9"), 0);
  EXPECT_NE(VxUsers_Idx.Search("REN\xE9"), 0);

  // A name that runs on past a stored one, in the same slot path, is another name.
  std::string stored = NameWithHash(500);
  ASSERT_NE(VxUsers_Idx.Insert(stored.c_str(), 9), 0);
  EXPECT_EQ(VxUsers_Idx.Search(stored.substr(0, stored.size() - 1).c_str()), 0);
}

TEST_F(UserIndexTest, EmptyNameIsNeverFound) {
  EXPECT_EQ(VxUsers_Idx.Search(""), 0);
  EXPECT_EQ(VxUsers_Idx.Insert("", 5), 1);  // written, yet still an empty slot
  EXPECT_EQ(Slot(1).Name[0], '\0');
  EXPECT_EQ(VxUsers_Idx.Search(""), 0);
  EXPECT_EQ(VxUsers_Idx.Insert("", 6), 1);
}

TEST_F(UserIndexTest, DuplicateGetsASecondEntryAndSearchFindsTheFirst) {
  LONG first = VxUsers_Idx.Insert("Bob", 1);
  LONG second = VxUsers_Idx.Insert("BOB", 2);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(VxUsers_Idx.Search("bob"), first);
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 1);
}

TEST_F(UserIndexTest, InsertKeepsOnlyTheLow16BitsOfTheRecordNumber) {
  LONG slot = VxUsers_Idx.Insert("High", 0x12345);
  EXPECT_EQ(Copy(Slot(slot).RecordNumber), 0x2345);
}

TEST_F(UserIndexTest, NamesOver60CharactersAreRefusedUntouched) {
  std::string sixty(60, 'X');
  std::string longer(61, 'X');
  LONG slot = VxUsers_Idx.Insert(sixty.c_str(), 1);
  ASSERT_NE(slot, 0);
  EXPECT_EQ(VxUsers_Idx.Search(sixty.c_str()), slot);

  std::string before = Index();
  EXPECT_EQ(VxUsers_Idx.Insert(longer.c_str(), 2), 0);
  EXPECT_EQ(VxUsers_Idx.Replace(sixty.c_str(), longer.c_str()), 0);
  EXPECT_EQ(Index(), before);
  EXPECT_EQ(VxUsers_Idx.Search(sixty.c_str()), slot);
  EXPECT_EQ(VxUsers_Idx.Search(longer.c_str()), 0);
}

TEST_F(UserIndexTest, NegativeHashStartsInsideTheTableForSearchAndInsert) {
  // Hash -1 starts at slot 65521, where a name of hash 65520 starts too; both wrap as usual.
  std::string last = NameWithHash(65520);
  EXPECT_EQ(VxUsers_Idx.Insert("\xFF", 1), kSlots);
  EXPECT_EQ(VxUsers_Idx.Insert(last.c_str(), 2), 1);
  EXPECT_EQ(VxUsers_Idx.Search("\xFF"), kSlots);
  EXPECT_EQ(VxUsers_Idx.Search(last.c_str()), 1);
  // The most negative running values stay inside the table too.
  LONG slot = VxUsers_Idx.Insert(
      "\xFF\xFF"
      "A",
      3);
  EXPECT_EQ(slot, -206 + kSlots + 1);
  EXPECT_EQ(VxUsers_Idx.Search("\xFF\xFF"
                               "a"),
            slot);
}

TEST_F(UserIndexTest, FullTableEndsEveryWalkAfterAllSlots) {
  // Every slot taken by one name, so nothing else is found and nothing can be added.
  USERSINDEX entry{};
  std::strcpy(entry.Name, "Taken");
  entry.RecordNumber = 1;
  std::string table;
  for (LONG slot = 0; slot < kSlots; ++slot) {
    table.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  WriteFile("MWORK/USERS.IDX", table);

  EXPECT_EQ(VxUsers_Idx.Search("Missing"), 0);
  EXPECT_EQ(VxUsers_Idx.Search("\xFF"), 0);
  EXPECT_EQ(VxUsers_Idx.Insert("Missing", 2), 0);
  EXPECT_EQ(VxUsers_Idx.Replace("Missing", "Other"), 0);
  EXPECT_EQ(Index(), table);
  // The name present can still be moved: its own slot is free for the new name.
  const LONG home = VxHashIt("Taken") + 1;
  EXPECT_EQ(VxUsers_Idx.Replace("Taken", "Other"), home);
  EXPECT_EQ(VxUsers_Idx.Search("Other"), home);
  EXPECT_EQ(VxUsers_Idx.Search("Taken"), home + 1);
}

TEST_F(UserIndexTest, ReplaceBySameNameKeepsTheSlot) {
  std::string home = NameWithHash(40);
  std::string behind = NameWithHash(40, 1);
  LONG slot = VxUsers_Idx.Insert(home.c_str(), 11);
  ASSERT_EQ(VxUsers_Idx.Insert(behind.c_str(), 12), slot + 1);
  EXPECT_EQ(VxUsers_Idx.Replace(home.c_str(), home.c_str()), slot);
  EXPECT_EQ(VxUsers_Idx.Search(behind.c_str()), slot + 1);
  // Another letter case of the same name is the same name and takes its slot.
  std::string lower = home;
  lower[0] = 'n';
  EXPECT_EQ(VxUsers_Idx.Replace(home.c_str(), lower.c_str()), slot);
  EXPECT_STREQ(Slot(slot).Name, lower.c_str());
  EXPECT_EQ(Copy(Slot(slot).RecordNumber), 11);
}

TEST_F(UserIndexTest, ReplaceOfAMissingNameChangesNothing) {
  ASSERT_NE(VxUsers_Idx.Insert("Present", 1), 0);
  std::string before = Index();
  EXPECT_EQ(VxUsers_Idx.Replace("Absent", "New"), 0);
  EXPECT_EQ(Index(), before);
  EXPECT_EQ(VxUsers_Idx.Search("New"), 0);
}

TEST_F(UserIndexTest, ReplaceMovesTheRestOfTheRunAcrossTheWrap) {
  // A, B, C start at slot 65520 and take 65520, 65521 and 1; D starts at 65521 and takes 2; E
  // starts at 3 and takes 3. Replacing A by a name that lives elsewhere empties 65520.
  std::vector<std::string> run = {NameWithHash(65519), NameWithHash(65519, 1),
                                  NameWithHash(65519, 2), NameWithHash(65520), NameWithHash(2)};
  const LONG placed[] = {65520, 65521, 1, 2, 3};
  for (size_t i = 0; i < run.size(); ++i) {
    ASSERT_EQ(VxUsers_Idx.Insert(run[i].c_str(), static_cast<LONG>(100 + i)), placed[i]);
  }
  const LONG elsewhere = VxHashIt("Elsewhere") + 1;
  ASSERT_GT(elsewhere, 3);
  ASSERT_LT(elsewhere, 65520);
  EXPECT_EQ(VxUsers_Idx.Replace(run[0].c_str(), "Elsewhere"), elsewhere);

  // B, C and D each move one slot up to where an Insert would now put them; E stays at home.
  const LONG after[] = {0, 65520, 65521, 1, 3};
  for (size_t i = 1; i < run.size(); ++i) {
    EXPECT_EQ(VxUsers_Idx.Search(run[i].c_str()), after[i]) << i;
    EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), static_cast<LONG>(100 + i));
  }
  EXPECT_EQ(Slot(2).Name[0], '\0');
  EXPECT_EQ(Copy(Slot(2).RecordNumber), 0);
  EXPECT_EQ(VxUsers_Idx.Search(run[0].c_str()), 0);
  EXPECT_EQ(VxUsers_Idx.Search("Elsewhere"), elsewhere);
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 100);
}

TEST_F(UserIndexTest, ReplaceIntoTheSameRunKeepsEveryEntryFindable) {
  // The new name starts inside the run, behind the old entry: it is written after the run, then
  // moves up with the rest of the run, and Replace gives the slot where it ends.
  std::string old = NameWithHash(1000);
  std::string between = NameWithHash(1000, 1);
  std::string renamed = NameWithHash(1001);
  ASSERT_EQ(VxUsers_Idx.Insert(old.c_str(), 1), 1001);
  ASSERT_EQ(VxUsers_Idx.Insert(between.c_str(), 2), 1002);
  EXPECT_EQ(VxUsers_Idx.Replace(old.c_str(), renamed.c_str()), 1002);
  EXPECT_EQ(VxUsers_Idx.Search(between.c_str()), 1001);
  EXPECT_EQ(VxUsers_Idx.Search(renamed.c_str()), 1002);
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 1);
  EXPECT_EQ(Slot(1003).Name[0], '\0');
  EXPECT_EQ(VxUsers_Idx.Search(old.c_str()), 0);
}

TEST_F(UserIndexTest, ReplaceByTheEmptyNameKeepsTheRestOfTheRunFindable) {
  // Found by fuzzing. The empty name starts at slot 1; with slots 1 and 2 taken, the first slot
  // its walk could take was the old entry's own, slot 3. Written there, the empty name's entry
  // reads as an empty slot and ended every walk through it: the entry behind it, at 4, was lost.
  ASSERT_EQ(VxUsers_Idx.Insert(NameWithHash(0).c_str(), 10), 1);
  ASSERT_EQ(VxUsers_Idx.Insert(NameWithHash(1).c_str(), 11), 2);
  const std::string old = NameWithHash(2);
  const std::string behind = NameWithHash(2, 1);
  ASSERT_EQ(VxUsers_Idx.Insert(old.c_str(), 1), 3);
  ASSERT_EQ(VxUsers_Idx.Insert(behind.c_str(), 2), 4);

  // The entry behind moves up into the old slot; the empty name goes where an Insert of it now
  // goes, the slot that move left free.
  EXPECT_EQ(VxUsers_Idx.Replace(old.c_str(), ""), 4);
  EXPECT_EQ(VxUsers_Idx.Search(behind.c_str()), 3);
  EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), 2);
  EXPECT_EQ(VxUsers_Idx.Search(old.c_str()), 0);
  EXPECT_EQ(Slot(4).Name[0], '\0');
  EXPECT_EQ(Copy(Slot(4).RecordNumber), 1);
}

TEST_F(UserIndexTest, SearchIndicesAsksTheUserIndexFirst) {
  VxInitialize();
  ASSERT_NE(VxUsers_Idx.Insert("Shared Name", 3), 0);
  ASSERT_NE(VxAlias_Idx.Insert("shared name", 9), 0);
  ASSERT_NE(VxAlias_Idx.Insert("Only Alias", 40000), 0);
  EXPECT_EQ(VxSearchIndices("SHARED NAME"), 3);
  EXPECT_EQ(VxSearchIndices("only alias"), static_cast<SHORT>(40000));
  EXPECT_EQ(VxSearchIndices("Nobody"), -1);

  // Only the low 16 bits count: 65535 is indistinguishable from "not found".
  USERSINDEX entry{};
  std::strcpy(entry.Name, "Wide");
  entry.RecordNumber = 0x10005;
  VxUsers_Idx.Data = entry;
  ASSERT_TRUE(VxUsers_Idx.Write(VxHashIt("Wide") + 1));
  EXPECT_EQ(VxSearchIndices("wide"), 5);
  ASSERT_NE(VxUsers_Idx.Insert("Top", 65535), 0);
  EXPECT_EQ(VxSearchIndices("Top"), -1);
}

// Counts the reads of the index file and records their sizes.
std::vector<unsigned long long> gReadSizes;
long long (*gRealPread)(int, void*, unsigned long long, long long) = nullptr;
long long CountingPread(int fd, void* buffer, unsigned long long count, long long offset) {
  gReadSizes.push_back(count);
  return gRealPread(fd, buffer, count, offset);
}
int gFailReadsAt = -1;  // byte offset whose reads fail
long long FailingPread(int fd, void* buffer, unsigned long long count, long long offset) {
  if (offset == gFailReadsAt) {
    errno = EIO;
    return -1;
  }
  return gRealPread(fd, buffer, count, offset);
}

TEST_F(UserIndexTest, LookupReadsOneSlotPerProbeAndNothingElse) {
  std::string names[] = {NameWithHash(300), NameWithHash(300, 1), NameWithHash(300, 2)};
  for (const std::string& name : names) ASSERT_NE(VxUsers_Idx.Insert(name.c_str(), 1), 0);
  ASSERT_NE(VxUsers_Idx.Insert(NameWithHash(5000).c_str(), 1), 0);  // the file reaches past 304

  vx::platform::Syscalls saved = vx::platform::Os();
  gRealPread = saved.pread;
  gReadSizes.clear();
  vx::platform::Os().pread = CountingPread;
  LONG found = VxUsers_Idx.Search(names[2].c_str());
  LONG missing = VxUsers_Idx.Search(NameWithHash(300, 3).c_str());  // 3 entries, then an empty slot
  vx::platform::Os() = saved;

  EXPECT_EQ(found, 303);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(gReadSizes, std::vector<unsigned long long>(7, sizeof(USERSINDEX)));
}

TEST_F(UserIndexTest, InsertWritesNothingWhenASlotCannotBeRead) {
  std::string first = NameWithHash(700);
  ASSERT_EQ(VxUsers_Idx.Insert(first.c_str(), 1), 701);
  ASSERT_EQ(VxUsers_Idx.Insert(NameWithHash(900).c_str(), 2), 901);  // the file reaches past 702
  std::string before = Index();

  vx::platform::Syscalls saved = vx::platform::Os();
  gRealPread = saved.pread;
  gFailReadsAt = 701 * static_cast<int>(sizeof(USERSINDEX));  // slot 702
  vx::platform::Os().pread = FailingPread;
  LONG slot = VxUsers_Idx.Insert(NameWithHash(700, 1).c_str(), 3);
  vx::platform::Os() = saved;

  EXPECT_EQ(slot, 0);
  EXPECT_EQ(Index(), before);
}

TEST_F(UserIndexTest, AReplaceWaitsForTheRewriteMarkerAndWritesNothingWithoutIt) {
  // Another node's rename holds the marker, the 65 bytes of record 65522, past the last slot.
  const std::string name = NameWithHash(500);
  ASSERT_EQ(VxUsers_Idx.Insert(name.c_str(), 9), 501);
  const std::string before = Index();
  {
    vxtest::OtherNodesLock renaming(HostPath("MWORK/USERS.IDX"), 65521LL * 65, 65);
    EXPECT_EQ(VxUsers_Idx.Replace(name.c_str(), "Someone Else"), 0);
    EXPECT_EQ(vxtest::gSleeps, 60);
    EXPECT_EQ(Index(), before);
    // Searches and inserts do not take it.
    EXPECT_EQ(VxUsers_Idx.Search(name.c_str()), 501);
    EXPECT_NE(VxUsers_Idx.Insert("Another", 10), 0);
    EXPECT_EQ(vxtest::gSleeps, 60);
  }
  EXPECT_NE(VxUsers_Idx.Replace(name.c_str(), "Someone Else"), 0);
  EXPECT_EQ(VxUsers_Idx.Search(name.c_str()), 0);
  EXPECT_EQ(Index().size() % sizeof(USERSINDEX), 0u);
  EXPECT_LE(Index().size(), 65521u * sizeof(USERSINDEX));  // the marker is never written
}

TEST_F(UserIndexTest, NodesInsertingAtOnceNeverTakeTheSameSlot) {
  // Every name has the same start slot, so all nodes race for the same slots.
  constexpr int kNodes = 4;
  constexpr int kNamesEach = 25;
  std::vector<std::string> names;
  for (int i = 0; i < kNodes * kNamesEach; ++i) names.push_back(NameWithHash(12345, i));

  vxtest::StartingLine start(kNodes);
  ASSERT_TRUE(start.Ready());
  ASSERT_TRUE(vxtest::RunChildren(kNodes, [&](int node) {
    vxtest::WaitForRefusedLocks();
    vxtest::CloseEverything();  // each node opens the index for itself
    VxUsers_Idx.Open(0);
    vxtest::SlowDownReads();
    start.Wait();
    for (int i = 0; i < kNamesEach; ++i) {
      if (VxUsers_Idx.Insert(names[node * kNamesEach + i].c_str(), node + 1) == 0) return false;
    }
    return true;
  }));

  VxUsers_Idx.Open(0);
  std::set<LONG> slots;
  for (int i = 0; i < kNodes * kNamesEach; ++i) {
    LONG slot = VxUsers_Idx.Search(names[i].c_str());
    EXPECT_NE(slot, 0) << names[i];
    EXPECT_EQ(Copy(VxUsers_Idx.Data.RecordNumber), i / kNamesEach + 1);
    slots.insert(slot);
  }
  EXPECT_EQ(slots.size(), static_cast<size_t>(kNodes * kNamesEach));
  EXPECT_EQ(*slots.begin(), 12346);
  EXPECT_EQ(*slots.rbegin(), 12346 + kNodes * kNamesEach - 1);
}

}  // namespace

namespace {

// A table built in memory by the library's walk holds, byte for byte, what the same Inserts one
// by one write into an empty file: names that collide, that start in the last slot and wrap,
// that hash below 0, that differ only in case, and more names than the table holds; and the
// table's Search finds what the file's does.
TEST_F(UserIndexTest, ATableInMemoryIsByteForByteTheFileInsertsWrite) {
  std::vector<std::string> names;
  for (int variant = 0; variant < 6; ++variant) names.push_back(NameWithHash(kSlots - 1, variant));
  for (int variant = 0; variant < 4; ++variant) names.push_back(NameWithHash(7, variant));
  names.push_back("\xFF\xFF");
  names.push_back("ann");
  names.push_back("ANN");
  names.push_back(std::string(61, 'x'));  // refused by both
  vx::index::Table table;
  for (size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(table.Insert(names[n].c_str(), LONG(n + 1)),
              VxUsers_Idx.Insert(names[n].c_str(), LONG(n + 1)));
  }
  EXPECT_EQ(table.Image(), Index());
  for (const std::string& name : names) {
    EXPECT_EQ(table.Search(name.c_str()), VxUsers_Idx.Search(name.c_str())) << name;
  }
  // Read back from the file's bytes, the table is the same again.
  const std::string bytes = Index();
  EXPECT_EQ(vx::index::Table(bytes.data(), bytes.size()).Image(), bytes);
  // A full table takes no more, as the file takes no more.
  vx::index::Table full;
  LONG taken = 0;
  for (int u = 1; u <= kSlots + 5; ++u) {
    char name[16];
    std::snprintf(name, sizeof name, "User %05d", u);
    taken += full.Insert(name, u) != 0 ? 1 : 0;
  }
  EXPECT_EQ(taken, kSlots);
  EXPECT_EQ(full.Length(), kSlots);
}

}  // namespace
