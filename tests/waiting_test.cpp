// The posted and waiting-message counters.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/syscalls.h"
#include "support/board.h"

namespace {

// A board with 12 message areas and users 1 to 4: "Ann" (alias "Nan") is user 1, "Ben" user 2,
// "Cat" user 3, and user 4 is in no index.
class WaitingTest : public vxtest::BoardTest {
 protected:
  static constexpr SHORT kAreas = 12;

  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("MWORK/MCONF.DAT", std::string(kAreas * sizeof(MCONFDATA), '\0'));
    WriteFile("MWORK/USERS.DAT", std::string(4 * sizeof(USERSDATA), '\0'));
    VxInitialize();
    ASSERT_EQ(VxNumberOfMessageAreas, kAreas);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Nan", 1), 0);
    ASSERT_NE(VxUsers_Idx.Insert("Ben", 2), 0);
    ASSERT_NE(VxUsers_Idx.Insert("Cat", 3), 0);
  }

  template <typename T>
  T RecordIn(const std::string& file, LONG record) const {
    std::string bytes = ReadFile(file);
    T data{};
    size_t offset = static_cast<size_t>(record - 1) * sizeof(T);
    EXPECT_LE(offset + sizeof(T), bytes.size()) << file << " record " << record;
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&data, &bytes[offset], sizeof(T));
    return data;
  }
  USERSSUPMESSAGES Spm(LONG record) const {
    return RecordIn<USERSSUPMESSAGES>("MWORK/USERS.SPM", record);
  }
  // A copy of the packed field: gtest binds its arguments to references.
  SHORT Waiting(LONG record) const { return Spm(record).WaitingMessageCounter; }
  LONG Posted(LONG user) const {
    return RecordIn<USERSDATA>("MWORK/USERS.DAT", user).NumberOfMessagesPosted;
  }
  static LONG SpmRecord(LONG user, SHORT area) { return kAreas * (user - 1) + area; }

  void PutSpm(LONG record, SHORT waiting, unsigned char flags = 0) {
    VxUsers_Spm.Data = USERSSUPMESSAGES{};
    VxUsers_Spm.Data.WaitingMessageCounter = waiting;
    VxUsers_Spm.Data.BitFields[0] = flags;
    ASSERT_TRUE(VxUsers_Spm.Write(record));
  }
  // Every record of USERS.SPM from 1 to `last`, so none lies past the end.
  void FillSpm(LONG last) {
    for (LONG record = 1; record <= last; ++record) PutSpm(record, 0);
  }
};

TEST_F(WaitingTest, PostedMessageCountsForSenderAndRecipientInItsArea) {
  FillSpm(SpmRecord(4, kAreas));
  VxUpdateFromAndTo("ann", "CAT", 5);
  EXPECT_EQ(Posted(1), 1);
  EXPECT_EQ(Waiting(29), 1);  // user 3, area 5
  EXPECT_EQ(Posted(3), 0);
  EXPECT_EQ(Waiting(SpmRecord(1, 5)), 0);

  // Sender and recipient the same user, named once by name and once by alias.
  VxUpdateFromAndTo("Ann", "nan", 12);
  EXPECT_EQ(Posted(1), 2);
  EXPECT_EQ(Waiting(12), 1);
}

TEST_F(WaitingTest, AnUnknownNameSkipsOnlyItsOwnStep) {
  FillSpm(SpmRecord(4, kAreas));
  VxUpdateFromAndTo("Nobody", "Ben", 1);
  EXPECT_EQ(Waiting(SpmRecord(2, 1)), 1);
  VxUpdateFromAndTo("Ben", "Nobody", 1);
  EXPECT_EQ(Posted(2), 1);
  EXPECT_EQ(Waiting(SpmRecord(2, 1)), 1);
  VxAdjustWaitingMessages("Nobody", 1, 5);
  for (LONG user = 1; user <= 4; ++user) EXPECT_EQ(Waiting(SpmRecord(user, 1)), user == 2 ? 1 : 0);
}

TEST_F(WaitingTest, SenderRecordIsWrittenInItsDefinedForm) {
  VxUsers_Dat.Data = USERSDATA{};
  VxUsers_Dat.Data.NumberOfMessagesPosted = 41;
  std::memset(VxUsers_Dat.Data.BitFields, 0xFF, sizeof VxUsers_Dat.Data.BitFields);
  std::memset(VxUsers_Dat.Data.ReservedDataArea, 0x5A, sizeof VxUsers_Dat.Data.ReservedDataArea);
  ASSERT_TRUE(VxUsers_Dat.Write(2));

  VxUpdateFromAndTo("Ben", "Nobody", 3);
  USERSDATA after = RecordIn<USERSDATA>("MWORK/USERS.DAT", 2);
  EXPECT_EQ(LONG{after.NumberOfMessagesPosted}, 42);
  EXPECT_EQ(after.BitFields[0], 0xFF);  // flags 0 to 9 are kept
  EXPECT_EQ(after.BitFields[1], 0x03);
  for (size_t i = 2; i < sizeof after.BitFields; ++i) EXPECT_EQ(after.BitFields[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.ReservedDataArea),
                        sizeof after.ReservedDataArea),
            std::string(sizeof after.ReservedDataArea, '\0'));
}

TEST_F(WaitingTest, AdjustmentStaysWithin0And32767) {
  struct Case {
    SHORT before;
    SHORT amount;
    SHORT after;
  } cases[] = {
      {3, -5, 0}, {3, 2, 5}, {0, -1, 0}, {32767, 1, 32767}, {32000, 32767, 32767},
      {-4, 1, 0},  // a damaged negative count comes back into range
      {7, 0, 7},
  };
  const LONG record = SpmRecord(3, 7);
  FillSpm(SpmRecord(4, kAreas));
  for (const Case& c : cases) {
    PutSpm(record, c.before, 0xFF);
    VxAdjustWaitingMessages("Cat", 7, c.amount);
    USERSSUPMESSAGES after = Spm(record);
    EXPECT_EQ(SHORT{after.WaitingMessageCounter}, c.after) << c.before << " + " << c.amount;
    EXPECT_EQ(after.BitFields[0], 0x03);  // flags 2 to 7 cleared, even for an amount of 0
  }
  // The increment of a posted message stops at the top too.
  PutSpm(record, 32767);
  VxUpdateFromAndTo("Nobody", "Cat", 7);
  EXPECT_EQ(Waiting(record), 32767);
}

TEST_F(WaitingTest, AreaOutsideTheBoardChangesNothing) {
  FillSpm(SpmRecord(4, kAreas));
  const std::string spm = ReadFile("MWORK/USERS.SPM");
  const std::string users = ReadFile("MWORK/USERS.DAT");
  for (SHORT area : {SHORT{0}, SHORT{-1}, SHORT{kAreas + 1}}) {
    VxUpdateFromAndTo("Ann", "Ben", area);
    VxAdjustWaitingMessages("Ben", area, 1);
    VxAdjustAllWaitingMessages(area, 1);
  }
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM"), spm);
  EXPECT_EQ(ReadFile("MWORK/USERS.DAT"), users);
}

TEST_F(WaitingTest, RecordPastTheEndCountsAsZeroAndIsWritten) {
  // USERS.SPM is empty: Cat's block was never written.
  VxUpdateFromAndTo("Nobody", "Cat", 5);
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM").size(), 29 * sizeof(USERSSUPMESSAGES));
  EXPECT_EQ(Waiting(29), 1);
  EXPECT_EQ(Waiting(28), 0);
  VxAdjustWaitingMessages("Cat", 5, 2);
  EXPECT_EQ(Waiting(29), 3);
}

TEST_F(WaitingTest, AdjustAllMovesEveryUserRecordWhetherIndexedOrNot) {
  const SHORT area = 4;
  PutSpm(SpmRecord(1, area), 1);
  PutSpm(SpmRecord(2, area), 5);
  PutSpm(SpmRecord(3, 1), 9);  // another area of user 3; user 3 and 4's records for `area` are
                               // past the end or never written
  VxAdjustAllWaitingMessages(area, -2);
  EXPECT_EQ(Waiting(SpmRecord(1, area)), 0);
  EXPECT_EQ(Waiting(SpmRecord(2, area)), 3);
  EXPECT_EQ(Waiting(SpmRecord(3, area)), 0);
  EXPECT_EQ(Waiting(SpmRecord(3, 1)), 9);
  VxAdjustAllWaitingMessages(area, 3);
  EXPECT_EQ(Waiting(SpmRecord(4, area)), 3);  // user 4 is in no index
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM").size(), SpmRecord(4, area) * sizeof(USERSSUPMESSAGES));
}

TEST_F(WaitingTest, AdjustAllOnAnEmptyUserFileTouchesNothing) {
  VxUsers_Dat.Close();
  WriteFile("MWORK/USERS.DAT", "");
  VxUsers_Dat.Open();
  VxAdjustAllWaitingMessages(1, 1);
  EXPECT_TRUE(ReadFile("MWORK/USERS.SPM").empty());
}

long long (*gRealPread)(int, void*, unsigned long long, long long) = nullptr;
long long gFailReadsAt = -1;  // byte offset whose 13-byte reads fail
long long FailingPread(int fd, void* buffer, unsigned long long count, long long offset) {
  if (count == sizeof(USERSSUPMESSAGES) && offset == gFailReadsAt) {
    errno = EIO;
    return -1;
  }
  return gRealPread(fd, buffer, count, offset);
}

TEST_F(WaitingTest, ARecordThatCannotBeReadIsLeftAloneAndTheRestGoesOn) {
  FillSpm(SpmRecord(4, kAreas));
  PutSpm(SpmRecord(2, 6), 4);
  vx::platform::Syscalls saved = vx::platform::Os();
  gRealPread = saved.pread;
  gFailReadsAt = (SpmRecord(2, 6) - 1) * static_cast<long long>(sizeof(USERSSUPMESSAGES));
  vx::platform::Os().pread = FailingPread;
  VxAdjustAllWaitingMessages(6, 1);
  VxUpdateFromAndTo("Ann", "Ben", 6);
  vx::platform::Os() = saved;

  EXPECT_EQ(Waiting(SpmRecord(2, 6)), 4);
  EXPECT_EQ(Waiting(SpmRecord(1, 6)), 1);
  EXPECT_EQ(Waiting(SpmRecord(3, 6)), 1);
  EXPECT_EQ(Waiting(SpmRecord(4, 6)), 1);
  EXPECT_EQ(Posted(1), 1);  // the sender step came first and stands
}

TEST_F(WaitingTest, NodesUpdatingTheSameCountersLoseNoUpdate) {
  constexpr int kNodes = 4;
  constexpr int kRounds = 50;
  FillSpm(SpmRecord(4, kAreas));
  vxtest::StartingLine start(kNodes);
  ASSERT_TRUE(start.Ready());
  ASSERT_TRUE(vxtest::RunChildren(kNodes, [&](int) {
    vxtest::WaitForRefusedLocks();
    vxtest::CloseEverything();  // each node opens the board's files for itself
    VxInitialize();
    vxtest::SlowDownReads();
    start.Wait();
    for (int round = 0; round < kRounds; ++round) {
      VxUpdateFromAndTo("Ann", "Ben", 2);
      VxAdjustWaitingMessages("Cat", 2, 2);
      VxAdjustAllWaitingMessages(3, 1);
    }
    return true;
  }));
  EXPECT_EQ(Posted(1), kNodes * kRounds);
  EXPECT_EQ(Waiting(SpmRecord(2, 2)), kNodes * kRounds);
  EXPECT_EQ(Waiting(SpmRecord(3, 2)), 2 * kNodes * kRounds);
  for (LONG user = 1; user <= 4; ++user) {
    EXPECT_EQ(Waiting(SpmRecord(user, 3)), kNodes * kRounds) << user;
  }
}

// A damaged MCONF.DAT of 70,000 records counts 32,767 areas, not the 4,464 of its low 16 bits
// (nor, at 32,768 records, -32,768), so a user's record for an area stays in that user's block.
TEST_F(WaitingTest, ADamagedAreaFileNeverSendsACountIntoAnotherUsersBlock) {
  for (LONG records : {70000, 32768}) {
    vxtest::CloseEverything();
    std::filesystem::resize_file(HostPath("MWORK/MCONF.DAT"), records * sizeof(MCONFDATA));
    std::filesystem::remove(HostPath("MWORK/USERS.SPM"));
    VxInitialize();
    EXPECT_EQ(VxNumberOfMessageAreas, 32767) << records;
    VxAdjustWaitingMessages("Ben", 1, 5);  // user 2, area 1: record 32767 + 1
    vxtest::CloseEverything();
    EXPECT_EQ(ReadFile("MWORK/USERS.SPM").size(), 32768u * sizeof(USERSSUPMESSAGES)) << records;
    EXPECT_EQ(Spm(32768).WaitingMessageCounter, 5) << records;
  }
}

// The counters read USERS.DAT through the global object, whose Data an Update of that object
// around them works beside: the updated record stays the one being updated.
TEST_F(WaitingTest, ACounterInsideAnUpdateOfTheUsersFileLeavesTheUpdatedRecordItsOwn) {
  USERSDATA ann{}, ben{};
  std::strcpy(ann.Name, "Ann");
  std::strcpy(ann.Password, "SECRET");
  std::strcpy(ben.Name, "Ben");
  std::strcpy(ben.Password, "OTHER");
  VxUsers_Dat.Data = ann;
  ASSERT_TRUE(VxUsers_Dat.Write(1));
  VxUsers_Dat.Data = ben;
  ASSERT_TRUE(VxUsers_Dat.Write(2));
  EXPECT_TRUE(VxUsers_Dat.Update(1, [](USERSDATA& user) {
    std::strcpy(user.City, "Leeds");
    VxUpdateFromAndTo("Ben", "Ann", 1);  // reads and writes Ben's record 2 through VxUsers_Dat
    return true;
  }));
  const USERSDATA one = RecordIn<USERSDATA>("MWORK/USERS.DAT", 1);
  EXPECT_STREQ(one.Name, "Ann");
  EXPECT_STREQ(one.Password, "SECRET");
  EXPECT_STREQ(one.City, "Leeds");
  EXPECT_EQ(Posted(2), 1);
  EXPECT_EQ(Waiting(SpmRecord(1, 1)), 1);
}

}  // namespace
