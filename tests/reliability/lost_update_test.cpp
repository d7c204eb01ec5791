// No update lost: many nodes, each a process of its own, read, change and write the same records
// at once through the library, and every change they report done is in the file afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "reliability.h"
#include "ulratio.h"
#include "vxapi.h"
#include "waits.h"

namespace {

using vxrel::Report;
using vxrel::Shared;
using vxrel::WaitFigures;

constexpr int kNodes = 8;

class LostUpdateTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    VxSysDat1_Dat.Initialize();
    VxSysDat2_Dat.Initialize();
    WriteFile("NWORK/DOORS.TMP", "");
  }

  template <typename T>
  T RecordOnDisk(const std::string& file, LONG record) const {
    std::string bytes = ReadFile(file);
    T data{};
    const size_t offset = static_cast<size_t>(record - 1) * sizeof(T);
    EXPECT_LE(offset + sizeof(T), bytes.size()) << file << " record " << record;
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&data, &bytes[offset], sizeof(T));
    return data;
  }
  SYSDAT1DATA Sysdat1() const { return RecordOnDisk<SYSDAT1DATA>("SYSDAT1.DAT", 1); }

  // ---- SYSDAT1.DAT record 1: the ratio command's update and the same update as a count ----

  // Processes 0 .. counters - 1 count TotalCalls up `increments` times each, the way the ratio
  // command updates the record: open, hold record 1, read, change, write, close. The other
  // `commands` processes meanwhile run the ratio command itself `runs` times each.
  void CountInSysdat1(int counters, int increments, int commands, int runs) {
    Shared<WaitFigures> waits(counters + commands);
    Shared<std::atomic<long>> commandsFailed;
    vxtest::CloseEverything();  // each node opens its files for itself
    const std::string directory = root_;
    ASSERT_TRUE(vxtest::RunChildren(counters + commands, [&](int node) {
      vxrel::ContendForReal();
      if (node >= counters) {
        for (int run = 0; run < runs; ++run) {
          std::string ratio = std::to_string(1 + run % 100);
          char* argv[] = {const_cast<char*>("ulratio"), const_cast<char*>(directory.c_str()),
                          ratio.data(), nullptr};
          vxrel::BeginOperation();
          if (UlratioMain(3, argv) != 0) ++*commandsFailed;
          vxrel::EndOperation(waits[node]);
        }
        return true;
      }
      for (int i = 0; i < increments; ++i) {
        for (;;) {
          vxrel::BeginOperation();
          bool done = false;
          VxSysDat1_Dat.Open();
          {
            vx::RecordHold hold(VxSysDat1_Dat.SysDat1_Dat, 1);
            if (hold.Acquired() && VxSysDat1_Dat.Read()) {
              VxSysDat1_Dat.TotalCalls(VxSysDat1_Dat.TotalCalls() + 1);
              done = VxSysDat1_Dat.Write();
            }
          }
          VxSysDat1_Dat.Close();
          vxrel::EndOperation(waits[node]);
          if (done) break;
          ++waits[node].refused;  // reported as not done: counted again
        }
      }
      return true;
    }));

    WaitFigures all;
    for (int node = 0; node < counters + commands; ++node) vxrel::MergeInto(all, waits[node]);
    const SYSDAT1DATA record = Sysdat1();
    const long expected = static_cast<long>(counters) * increments;
    const long total = record.TotalCalls;
    EXPECT_EQ(total, expected);
    EXPECT_EQ(*commandsFailed, 0);
    if (commands > 0 && runs > 0) {
      const int ratio = record.UploadTimeCompensationRatio;
      EXPECT_GE(ratio, 1);
      EXPECT_LE(ratio, 100);
    }
    EXPECT_STREQ(record.BoardName, "Unnamed BBS");  // the rest of the record as it was
    Report("lost-update.sysdat1-record", {{"processes", counters},
                                          {"increments_each", increments},
                                          {"ratio_command_processes", commands},
                                          {"ratio_command_runs_each", runs},
                                          {"expected", expected},
                                          {"total", total},
                                          {"lost", expected - total},
                                          {"ratio_commands_failed", *commandsFailed},
                                          {"refused_and_retried", all.refused},
                                          {"longest_wait_attempts", all.longestWait}});
  }

  // ---- Two objects on one file in each process ----

  void CountThroughTwoObjects(int processes, int increments) {
    Shared<WaitFigures> waits(processes);
    vxtest::CloseEverything();
    const std::string path = BoardPath("SYSDAT1.DAT");
    ASSERT_TRUE(vxtest::RunChildren(processes, [&](int node) {
      vxrel::ContendForReal();
      DATAFILE<SYSDAT1DATA> objects[2];
      objects[0].Open(path.c_str());
      objects[1].Open(path.c_str());
      for (int i = 0; i < increments; ++i) {
        DATAFILE<SYSDAT1DATA>& file = objects[i % 2];
        for (;;) {
          vxrel::BeginOperation();
          bool done = false;
          {
            vx::RecordHold hold(file, 1);
            if (hold.Acquired() && file.Read(1)) {
              ++file.Data.TotalCalls;
              done = file.Write(1);
            }
          }
          vxrel::EndOperation(waits[node]);
          if (done) break;
          ++waits[node].refused;
        }
      }
      return true;
    }));
    WaitFigures all;
    for (int node = 0; node < processes; ++node) vxrel::MergeInto(all, waits[node]);
    const long expected = static_cast<long>(processes) * increments;
    const long total = Sysdat1().TotalCalls;
    EXPECT_EQ(total, expected);
    Report("lost-update.two-objects-per-process", {{"processes", processes},
                                                   {"objects_each", 2},
                                                   {"increments_each", increments},
                                                   {"expected", expected},
                                                   {"total", total},
                                                   {"lost", expected - total},
                                                   {"refused_and_retried", all.refused},
                                                   {"longest_wait_attempts", all.longestWait}});
  }

  // ---- NODE_DAT::Initialize: every node of a new board gets its own number ----

  // In every other round the board is new: there is no SYSDAT1.DAT yet, and each node creates
  // the default one before it sets itself up, as a node's set-up does on a new board. The nodes
  // that come second must leave the record of the one that came first, and its count, alone. A
  // node that looks for record 1 in the moment between another node's creation of the file and
  // its write of the default finds no record and is not set up (as with an unreadable record 1);
  // on a new board that is allowed, but never a number given twice or a count lost.
  void SetUpNodesAtOnce(int rounds) {
    long duplicates = 0, missing = 0, notSetUp = 0, lostCounts = 0;
    for (int round = 0; round < rounds; ++round) {
      const bool newBoard = round % 2 == 1;
      std::filesystem::remove(HostPath("SYSDAT1.DAT"));
      if (!newBoard) VxSysDat1_Dat.Initialize();  // TotalNodes 0
      vxtest::CloseEverything();
      const std::string base = root_ + "/round" + std::to_string(round);
      for (int i = 0; i < kNodes; ++i) {
        std::filesystem::create_directories(base + "/n" + std::to_string(i));
      }
      ASSERT_TRUE(vxtest::RunChildren(kNodes, [&](int i) {
        vxrel::ContendForReal();
        std::strcpy(VxNodesMainDirectory, (base + "/n" + std::to_string(i)).c_str());
        if (newBoard) VxSysDat1_Dat.Initialize();
        VxNode_Dat.Initialize();
        return true;
      }));
      std::multiset<int> numbers;
      for (int i = 0; i < kNodes; ++i) {
        const std::string node = "round" + std::to_string(round) + "/n" + std::to_string(i);
        if (!FileExists(node + "/NODE.DAT")) continue;
        numbers.insert(RecordOnDisk<NODEDATA>(node + "/NODE.DAT", 1).NodeNumber);
      }
      const int setUp = static_cast<int>(numbers.size());
      if (newBoard) {
        notSetUp += kNodes - setUp;
      } else {
        EXPECT_EQ(setUp, kNodes) << "round " << round;
      }
      for (int number = 1; number <= setUp; ++number) {
        const size_t seen = numbers.count(number);
        if (seen == 0) ++missing;
        if (seen > 1) duplicates += static_cast<long>(seen) - 1;
      }
      const int counted = Sysdat1().TotalNodes;
      if (counted != setUp) ++lostCounts;
      EXPECT_EQ(counted, setUp) << "round " << round;
      EXPECT_STREQ(Sysdat1().BoardName, "Unnamed BBS") << "round " << round;
    }
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missing, 0);
    Report("lost-update.node-numbers", {{"rounds", rounds},
                                        {"new_board_rounds", rounds / 2},
                                        {"processes_each_round", kNodes},
                                        {"duplicate_numbers", duplicates},
                                        {"numbers_skipped", missing},
                                        {"counts_lost", lostCounts},
                                        {"nodes_not_set_up_on_a_new_board", notSetUp}});
  }

  // ---- USERS.SPM: the waiting-message counters of eight adjacent 13-byte records ----

  // User 1 ("Ann") with eight message areas owns records 1 to 8; record 9 (user 2, area 1) is a
  // neighbour nobody changes. Process p's i-th change goes to area (p + i) % 8 + 1, so every
  // record gets `changes` increments in all, each from every process, while its neighbours are
  // written at the same moment. Every eighth change is a posted message from Ann to Ann, which
  // also counts the message in USERS.DAT.
  void CountWaitingMessages(int processes, int changes) {
    constexpr SHORT kAreas = 8;
    WriteFile("MWORK/MCONF.DAT", std::string(kAreas * sizeof(MCONFDATA), '\0'));
    WriteFile("MWORK/USERS.DAT", std::string(2 * sizeof(USERSDATA), '\0'));
    VxInitialize();
    ASSERT_EQ(VxNumberOfMessageAreas, kAreas);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    ASSERT_NE(VxUsers_Idx.Insert("Ben", 2), 0);
    for (LONG record = 1; record <= kAreas + 1; ++record) {
      VxUsers_Spm.Data = USERSSUPMESSAGES{};
      VxUsers_Spm.Data.LastMessageRead = 1000 + record;
      VxUsers_Spm.Data.WaitingMessageCounter = record == kAreas + 1 ? 77 : 0;
      VxUsers_Spm.Data.BitFields[0] = 0x03;  // the two defined flags, kept by every change
      ASSERT_TRUE(VxUsers_Spm.Write(record));
    }
    const std::string before = ReadFile("MWORK/USERS.SPM");
    vxtest::CloseEverything();

    Shared<WaitFigures> waits(processes);
    ASSERT_TRUE(vxtest::RunChildren(processes, [&](int node) {
      vxrel::ContendForReal();
      VxInitialize();
      for (int i = 0; i < changes; ++i) {
        const SHORT area = static_cast<SHORT>((node + i) % kAreas + 1);
        vxrel::BeginOperation();
        if (i % 8 == 7) {
          VxUpdateFromAndTo("Ann", "ann", area);
        } else {
          VxAdjustWaitingMessages("ANN", area, 1);
        }
        vxrel::EndOperation(waits[node]);
      }
      return true;
    }));

    WaitFigures all;
    for (int node = 0; node < processes; ++node) vxrel::MergeInto(all, waits[node]);
    const std::string after = ReadFile("MWORK/USERS.SPM");
    EXPECT_EQ(after.size(), before.size());
    long total = 0, lost = 0;
    for (LONG record = 1; record <= kAreas; ++record) {
      const auto spm = RecordOnDisk<USERSSUPMESSAGES>("MWORK/USERS.SPM", record);
      EXPECT_EQ(int{spm.WaitingMessageCounter}, changes) << "record " << record;
      EXPECT_EQ(LONG{spm.LastMessageRead}, 1000 + record) << "record " << record;
      EXPECT_EQ(int{spm.BitFields[0]}, 0x03) << "record " << record;
      total += spm.WaitingMessageCounter;
      lost += changes - spm.WaitingMessageCounter;
    }
    EXPECT_EQ(after.substr(kAreas * sizeof(USERSSUPMESSAGES)),
              before.substr(kAreas * sizeof(USERSSUPMESSAGES)));  // the neighbour untouched
    const long posted = RecordOnDisk<USERSDATA>("MWORK/USERS.DAT", 1).NumberOfMessagesPosted;
    const long expectedPosted = static_cast<long>(processes) * (changes / 8);
    EXPECT_EQ(posted, expectedPosted);
    EXPECT_EQ(LONG{RecordOnDisk<USERSDATA>("MWORK/USERS.DAT", 2).NumberOfMessagesPosted}, 0);
    EXPECT_LT(all.longestWait, vx::detail::kAttempts) << "a change may have given up waiting";
    Report("lost-update.waiting-counters",
           {{"processes", processes},
            {"changes_each", changes},
            {"records", kAreas},
            {"expected", static_cast<long long>(processes) * changes},
            {"total", total},
            {"lost", lost},
            {"posted_expected", expectedPosted},
            {"posted", posted},
            {"longest_wait_attempts", all.longestWait}});
  }
};

using StressLostUpdate = LostUpdateTest;

TEST_F(LostUpdateTest, CountsInTheSystemRecordAddUpWhileTheRatioCommandRuns) {
  CountInSysdat1(kNodes, 100, 2, 10);
}
TEST_F(StressLostUpdate, CountsInTheSystemRecordAddUpWhileTheRatioCommandRuns) {
  VXREL_SKIP_UNDER_SANITIZER();
  CountInSysdat1(kNodes, 10000, 2, 1000);
}

TEST_F(LostUpdateTest, TwoObjectsOnOneFileInOneProcessExcludeEachOther) {
  const std::string path = BoardPath("SYSDAT1.DAT");
  DATAFILE<SYSDAT1DATA> a, b;
  a.Open(path.c_str());
  b.Open(path.c_str());
  {
    vx::RecordHold held(a, 1);
    ASSERT_TRUE(held.Acquired());
    ASSERT_TRUE(a.Read(1));
    // Another object's read-modify-write waits for the record like another node's would.
    {
      vx::RecordHold other(b, 1);
      EXPECT_FALSE(other.Acquired());
      EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts);
    }
    // Closing a third open of the file leaves the hold in place.
    DATAFILE<SYSDAT1DATA> c;
    c.Open(path.c_str());
    c.Close();
    vx::RecordHold again(b, 1);
    EXPECT_FALSE(again.Acquired());
    ++a.Data.TotalCalls;
    ASSERT_TRUE(a.Write(1));
  }
  vxtest::gSleeps = 0;
  vx::RecordHold hold(b, 1);
  ASSERT_TRUE(hold.Acquired());
  ASSERT_TRUE(b.Read(1));
  EXPECT_EQ(LONG{b.Data.TotalCalls}, 1);  // the other object's write, never an earlier copy
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(LostUpdateTest, CountsThroughTwoObjectsPerProcessAddUp) {
  CountThroughTwoObjects(kNodes, 100);
}
TEST_F(StressLostUpdate, CountsThroughTwoObjectsPerProcessAddUp) {
  VXREL_SKIP_UNDER_SANITIZER();
  CountThroughTwoObjects(kNodes, 10000);
}

TEST_F(LostUpdateTest, NodesSetUpAtOnceGetTheNumbersOneToEight) {
  SetUpNodesAtOnce(10);
}
TEST_F(StressLostUpdate, NodesSetUpAtOnceGetTheNumbersOneToEight) {
  VXREL_SKIP_UNDER_SANITIZER();
  SetUpNodesAtOnce(200);
}

// Another node creates SYSDAT1.DAT and counts itself in it between this node's test for the file
// and its open: the default must not go in over that record.
std::string gSysdat1Host;
std::string gOtherNodesRecord;
int OpenAfterAnotherNodeCreatedTheFile(int directory, const char* path, int flags, unsigned mode) {
  // Opens are made in the held directory: the name alone reaches the hook.
  if (gSysdat1Host.ends_with(std::string("/") + path) && !gOtherNodesRecord.empty()) {
    const int fd = vx::platform::RealOs().open(directory, path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      vx::platform::RealOs().pwrite(fd, gOtherNodesRecord.data(), gOtherNodesRecord.size(), 0);
      vx::platform::RealOs().close(fd);
    }
    gOtherNodesRecord.clear();
  }
  return vx::platform::RealOs().open(directory, path, flags, mode);
}

TEST_F(LostUpdateTest, TheDefaultSystemFileNeverOverwritesARecordWrittenMeanwhile) {
  std::filesystem::remove(HostPath("SYSDAT1.DAT"));
  SYSDAT1DATA other{};
  std::strcpy(other.BoardName, "Other Node's Board");
  other.TotalNodes = 5;
  gOtherNodesRecord.assign(reinterpret_cast<const char*>(&other), sizeof other);
  gSysdat1Host = HostPath("SYSDAT1.DAT");
  const vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().open = OpenAfterAnotherNodeCreatedTheFile;
  VxSysDat1_Dat.Initialize();
  vx::platform::Os() = saved;
  EXPECT_TRUE(gOtherNodesRecord.empty());  // the other node did come in between
  EXPECT_EQ(ReadFile("SYSDAT1.DAT"),
            std::string(reinterpret_cast<const char*>(&other), sizeof other));

  // The next node counts on from the other node's count.
  std::filesystem::create_directories(HostPath("node6"));
  std::strcpy(VxNodesMainDirectory, HostPath("node6").c_str());
  VxNode_Dat.Initialize();
  EXPECT_EQ(int{RecordOnDisk<NODEDATA>("node6/NODE.DAT", 1).NodeNumber}, 6);
  EXPECT_EQ(int{Sysdat1().TotalNodes}, 6);
}

TEST_F(LostUpdateTest, WaitingCountersOfAdjacentRecordsAddUp) {
  CountWaitingMessages(kNodes, 200);
}
TEST_F(StressLostUpdate, WaitingCountersOfAdjacentRecordsAddUp) {
  VXREL_SKIP_UNDER_SANITIZER();
  CountWaitingMessages(kNodes, 10000);
}

}  // namespace
