// Nodes that append at once, and doors that take the paths through a hold that lost updates
// before: each a process of its own, every library wait a real short sleep, and every update
// reported done found in the file afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "reliability.h"

namespace {

using vxrel::Report;
using vxrel::Shared;

struct Counter {
  LONG value;
  char padding[60];
};

// Counts record `record` up with Update, as the other node of each race does.
bool CountUp(DATAFILE<Counter>& file, LONG record) {
  return file.Update(record, [](Counter& c) {
    ++c.value;
    return true;
  });
}

class AppendsAndHoldsTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    vxtest::CloseEverything();  // each node opens its files for itself
  }

  // `nodes` processes append `each` records with DATAFILE<T>::Append; every record keeps its
  // node and number, and is found exactly once afterwards.
  void AppendRecords(int nodes, int each) {
    WriteFile("MWORK/LOG.DAT", "");
    const std::string path = BoardPath("MWORK\\LOG.DAT");
    Shared<std::atomic<long>> failed;
    vxtest::StartingLine line(nodes);
    ASSERT_TRUE(vxtest::RunChildren(nodes, [&](int node) {
      vxrel::ContendForReal();
      DATAFILE<USERSINDEX> log;
      log.Open(path.c_str());
      line.Wait();
      for (int i = 0; i < each; ++i) {
        USERSINDEX entry{};
        std::snprintf(entry.Name, sizeof entry.Name, "%d:%d", node, i);
        if (log.Append(entry) == 0) ++*failed;
      }
      return true;
    }));
    const std::string bytes = ReadFile("MWORK/LOG.DAT");
    std::set<std::string> seen;
    for (size_t offset = 0; offset + sizeof(USERSINDEX) <= bytes.size();
         offset += sizeof(USERSINDEX)) {
      seen.insert(bytes.c_str() + offset);
    }
    EXPECT_EQ(*failed, 0);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(nodes) * each * sizeof(USERSINDEX));
    EXPECT_EQ(seen.size(), static_cast<size_t>(nodes) * each);
    Report("appends.records", {{"processes", nodes},
                               {"appends_each", each},
                               {"kept", static_cast<long long>(seen.size())},
                               {"failed", *failed}});
  }

  // `nodes` processes write `each` 16-byte records with fswrite on streams opened "ab".
  void AppendThroughStreams(int nodes, int each) {
    WriteFile("NWORK/APPEND.LOG", "");
    const std::string path = BoardPath("NWORK\\APPEND.LOG");
    Shared<std::atomic<long>> failed;
    vxtest::StartingLine line(nodes);
    ASSERT_TRUE(vxtest::RunChildren(nodes, [&](int node) {
      vxrel::ContendForReal();
      FILE* stream = fsopen(path.c_str(), "ab", SH_DENYNO);
      if (stream == nullptr) return false;
      line.Wait();
      for (int i = 0; i < each; ++i) {
        char record[16];
        std::snprintf(record, sizeof record, "%02d:%011d", node, i);
        if (fswrite(record, sizeof record, 1, stream) != 1) ++*failed;
      }
      std::fclose(stream);
      return true;
    }));
    const std::string bytes = ReadFile("NWORK/APPEND.LOG");
    std::set<std::string> seen;
    for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 16) {
      seen.insert(bytes.substr(offset, 15));
    }
    EXPECT_EQ(*failed, 0);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(nodes) * each * 16);
    EXPECT_EQ(seen.size(), static_cast<size_t>(nodes) * each);
    Report("appends.streams", {{"processes", nodes},
                               {"appends_each", each},
                               {"kept", static_cast<long long>(seen.size())},
                               {"failed", *failed}});
  }

  // `nodes` processes each add one line to a new, empty text file, half with fsputs and half
  // with fsprintf, `rounds` times over (a new file each round).
  void AddLinesToANewFile(int nodes, int rounds) {
    long lost = 0;
    for (int round = 0; round < rounds; ++round) {
      WriteFile("NWORK/BULLETIN.TXT", "");
      const std::string path = BoardPath("NWORK\\BULLETIN.TXT");
      vxtest::StartingLine line(nodes);
      ASSERT_TRUE(vxtest::RunChildren(nodes, [&](int node) {
        vxrel::ContendForReal();
        FILE* stream = fsopen(path.c_str(), "ab", SH_DENYNO);
        if (stream == nullptr) return false;
        line.Wait();
        // At the end of the file as it is once the lock is had.
        const bool written =
            node % 2 == 0 ? fsputs(("node " + std::to_string(node) + "\n").c_str(), stream) >= 0
                          : fsprintf(stream, "node %d\n", node) > 0;
        std::fclose(stream);
        return written;
      }));
      const std::string text = ReadFile("NWORK/BULLETIN.TXT");
      for (int node = 0; node < nodes; ++node) {
        if (text.find("node " + std::to_string(node) + "\n") == std::string::npos) ++lost;
      }
    }
    EXPECT_EQ(lost, 0);
    Report("appends.lines", {{"processes", nodes}, {"rounds", rounds}, {"lines_lost", lost}});
  }

  // Node 0 runs `round` `each` times, each a count of record 1 up by a path through a hold (true
  // when it reports the count written); node 1 counts the same record up with Update meanwhile.
  // Every count reported done is found in the file, and the door's path gets some through.
  void RaceAnUpdate(int each, const char* name, bool (*round)(DATAFILE<Counter>& file)) {
    WriteFile("MWORK/COUNT.DAT", std::string(2 * sizeof(Counter), '\0'));
    const std::string path = BoardPath("MWORK\\COUNT.DAT");
    Shared<std::atomic<long>> done(2);
    vxtest::StartingLine line(2);
    ASSERT_TRUE(vxtest::RunChildren(2, [&](int node) {
      vxrel::ContendForReal();
      DATAFILE<Counter> file;
      file.Open(path.c_str());
      line.Wait();
      for (int i = 0; i < each; ++i) {
        if (node == 0 ? round(file) : CountUp(file, 1)) ++done[node];
      }
      return true;
    }));
    Counter counter{};
    std::memcpy(&counter, ReadFile("MWORK/COUNT.DAT").data(), sizeof counter);
    EXPECT_EQ(counter.value, done[0] + done[1]);
    EXPECT_GT(done[0], 0);  // the hold's path refuses no write of its own
    Report(name, {{"updates_done", done[0] + done[1]}, {"found", counter.value}});
  }

  // Holds record 1, reads it, reads on past the end of the file, and writes the record back with
  // fswrite on the object's own stream.
  static bool ReadOnToTheEndInsideAHold(DATAFILE<Counter>& file) {
    vx::RecordHold hold(file, 1);
    if (!hold.Acquired() || !file.Read(1)) return false;
    Counter counter = file.Data;
    for (LONG record = 2; file.Read(record); ++record) {
    }
    ++counter.value;
    return fseek(file.File, 0, SEEK_SET) == 0 &&
           fswrite(&counter, sizeof counter, 1, file.File) == 1;
  }

  // Takes a hold of record 1 inside an earlier hold of it, moves the later one into a longer-lived
  // owner and ends the earlier one first, then counts the record up inside the one left.
  static bool HoldsEndingOutOfOrder(DATAFILE<Counter>& file) {
    std::vector<vx::RecordHold> kept;
    {
      vx::RecordHold earlier(file, 1);
      if (!earlier.Acquired()) return false;
      kept.push_back(vx::RecordHold(file, 1));
    }
    if (!kept.back().Acquired() || !file.Read(1)) return false;
    ++file.Data.value;
    return file.Write(1);
  }

  // Node 0 holds records 1 and 2, reads both, looks for record 3 (past the end) and counts both
  // up; node 1 counts record 2 up with Update meanwhile.
  void TwoHoldsAndARecordNotThere(int each) {
    WriteFile("MWORK/COUNT.DAT", std::string(2 * sizeof(Counter), '\0'));
    const std::string path = BoardPath("MWORK\\COUNT.DAT");
    Shared<std::atomic<long>> first, second;
    vxtest::StartingLine line(2);
    ASSERT_TRUE(vxtest::RunChildren(2, [&](int node) {
      vxrel::ContendForReal();
      DATAFILE<Counter> file;
      file.Open(path.c_str());
      line.Wait();
      for (int i = 0; i < each; ++i) {
        if (node == 1) {
          if (CountUp(file, 2)) ++*second;
          continue;
        }
        vx::RecordHold one(file, 1), two(file, 2);
        if (!one.Acquired() || !two.Acquired() || !file.Read(1)) continue;
        Counter a = file.Data;
        if (!file.Read(2)) continue;
        Counter b = file.Data;
        if (file.Read(3)) return false;  // there is no record 3
        ++a.value;
        ++b.value;
        file.Data = b;
        if (!file.Write(2)) continue;
        ++*second;
        file.Data = a;
        if (file.Write(1)) ++*first;
      }
      return true;
    }));
    const std::string bytes = ReadFile("MWORK/COUNT.DAT");
    Counter a{}, b{};
    std::memcpy(&a, bytes.data(), sizeof a);
    std::memcpy(&b, bytes.data() + sizeof a, sizeof b);
    EXPECT_EQ(a.value, *first);
    EXPECT_EQ(b.value, *second);
    EXPECT_GT(*first, 0);  // looking for a record that is not there refuses no held write
    Report("holds.two-and-a-record-not-there",
           {{"updates_done", *first + *second}, {"found", a.value + b.value}});
  }

  // A node opens the file and forks; parent and child both count record 1 up with Update on the
  // object the parent opened.
  void UpdateAcrossAFork(int each) {
    WriteFile("MWORK/COUNT.DAT", std::string(sizeof(Counter), '\0'));
    const std::string path = BoardPath("MWORK\\COUNT.DAT");
    Shared<std::atomic<long>> done;
    ASSERT_TRUE(vxtest::RunChildren(1, [&](int) {
      vxrel::ContendForReal();
      DATAFILE<Counter> file;
      file.Open(path.c_str());
      auto count = [&] {
        for (int i = 0; i < each; ++i) {
          if (CountUp(file, 1)) ++*done;
        }
      };
      const pid_t child = fork();
      if (child == 0) {
        count();
        std::exit(0);  // the exit hook closes the child's streams
      }
      count();
      int status = 0;
      return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    }));
    Counter counter{};
    std::memcpy(&counter, ReadFile("MWORK/COUNT.DAT").data(), sizeof counter);
    EXPECT_EQ(counter.value, *done);
    EXPECT_GT(*done, 0);
    Report("holds.fork", {{"updates_done", *done}, {"found", counter.value}});
  }
};

// The full-size runs, labelled "stress".
class StressAppendsAndHolds : public AppendsAndHoldsTest {};

TEST_F(AppendsAndHoldsTest, NodesAppendingRecordsEachGetTheirOwn) {
  AppendRecords(8, 500);
}

TEST_F(AppendsAndHoldsTest, AppendingStreamsKeepEveryRecord) {
  AppendThroughStreams(2, 10000);
}

TEST_F(AppendsAndHoldsTest, NodesAddingLinesToANewFileKeepEveryLine) {
  AddLinesToANewFile(8, 10);
}
TEST_F(StressAppendsAndHolds, NodesAddingLinesToANewFileKeepEveryLine) {
  VXREL_SKIP_UNDER_SANITIZER();
  AddLinesToANewFile(8, 200);
}

TEST_F(AppendsAndHoldsTest, AReadPastTheEndInsideAHoldLosesNoUpdate) {
  RaceAnUpdate(2000, "holds.read-to-the-end", ReadOnToTheEndInsideAHold);
}
TEST_F(StressAppendsAndHolds, AReadPastTheEndInsideAHoldLosesNoUpdate) {
  VXREL_SKIP_UNDER_SANITIZER();
  RaceAnUpdate(50000, "holds.read-to-the-end", ReadOnToTheEndInsideAHold);
}

TEST_F(AppendsAndHoldsTest, TwoHoldsAndALookForARecordNotThereLoseNoUpdate) {
  TwoHoldsAndARecordNotThere(2000);
}

TEST_F(AppendsAndHoldsTest, HoldsEndingOutOfOrderLoseNoUpdate) {
  RaceAnUpdate(2000, "holds.out-of-order", HoldsEndingOutOfOrder);
}
TEST_F(StressAppendsAndHolds, HoldsEndingOutOfOrderLoseNoUpdate) {
  VXREL_SKIP_UNDER_SANITIZER();
  RaceAnUpdate(50000, "holds.out-of-order", HoldsEndingOutOfOrder);
}

TEST_F(AppendsAndHoldsTest, AParentAndItsForkedChildLoseNoUpdate) {
  UpdateAcrossAFork(2000);
}
TEST_F(StressAppendsAndHolds, AParentAndItsForkedChildLoseNoUpdate) {
  VXREL_SKIP_UNDER_SANITIZER();
  UpdateAcrossAFork(50000);
}

}  // namespace
