// No torn or stale read: writers and readers on one file of 4096-byte records at once. Every write
// stamps a whole record with one pattern carrying a sequence number; a reader must see one whole
// pattern, never parts of two, and never an older one than a write that had returned before the
// reader asked for the record. Also with writers killed at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reliability.h"
#include "vxapi.h"

namespace {

using vxrel::Report;
using vxrel::Shared;

constexpr int kRecords = 8;

// One record: 512 copies of the same stamp.
struct Block {
  struct Stamp {
    uint32_t record;
    uint32_t sequence;
  } stamps[512];
};
static_assert(sizeof(Block) == 4096);

// What the processes know of each record, in shared memory.
struct Ledger {
  // The sequence number of the last write begun, taken under the record's hold, so that the
  // numbers of one record follow the order of its writes.
  std::atomic<uint32_t> begun{0};
  // The sequence number of the last write that had returned.
  std::atomic<uint32_t> completed{0};
};

struct Figures {
  std::atomic<long> writes{0};
  std::atomic<long> reads{0};
  std::atomic<long> rereads{0};
  std::atomic<long> torn{0};
  std::atomic<long> stale{0};
  std::atomic<long> unwritten{0};  // a sequence number no writer had begun: not from the file
  std::atomic<long> refused{0};
  std::atomic<long> kills{0};
  std::atomic<long> killsHolding{0};
  std::atomic<bool> stop{false};
};

struct Load {
  int writers;
  int readers;
  int operations;     // per process; 0 for no limit
  int64_t duration;   // microseconds; 0 for no limit
  int kills;          // writers killed at random moments (quick runs); 0 for none
  bool killUntilEnd;  // kill writers until the duration is over
};

void Stamp(Block& block, uint32_t record, uint32_t sequence) {
  for (auto& stamp : block.stamps) stamp = {record, sequence};
}

// Checks one read of `record`: `floor` is what had completed before the read was asked for,
// `ceiling` what had begun once it returned.
void Check(const Block& block, uint32_t record, uint32_t floor, uint32_t ceiling, Figures& f) {
  const Block::Stamp first = block.stamps[0];
  for (const auto& stamp : block.stamps) {
    if (stamp.record != first.record || stamp.sequence != first.sequence) {
      ++f.torn;
      return;
    }
  }
  if (first.record != record) {
    ++f.torn;
  } else if (first.sequence < floor) {
    ++f.stale;
  } else if (first.sequence > ceiling) {
    ++f.unwritten;
  }
}

class FreshReadTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    path_ = BoardPath("BLOCKS.DAT");
    DATAFILE<Block> file;
    file.Open(path_.c_str());
    for (uint32_t r = 0; r < kRecords; ++r) {
      Stamp(file.Data, r, 0);
      ASSERT_TRUE(file.Write(r + 1));
    }
  }

  bool Running(int done, int64_t deadline, const Load& load) {
    if (figures_->stop.load()) return false;
    if (load.operations > 0 && done >= load.operations) return false;
    return deadline == 0 || vxrel::NowMicroseconds() < deadline;
  }

  // Writes stamped records until told to stop. `holding` is raised while a record is held.
  void Write(uint64_t seed, int64_t deadline, const Load& load, std::atomic<int>* holding) {
    vxrel::ContendForReal();
    vxrel::Random random(seed);
    DATAFILE<Block> file;
    file.Open(path_.c_str());
    for (int done = 0; Running(done, deadline, load); ++done) {
      const uint32_t r = static_cast<uint32_t>(random.Below(kRecords));
      vx::RecordHold hold(file, r + 1);
      if (!hold.Acquired()) {
        ++figures_->refused;
        continue;
      }
      if (holding) *holding = 1;
      const uint32_t sequence = ledger_[r].begun.load() + 1;
      ledger_[r].begun = sequence;
      Stamp(file.Data, r, sequence);
      if (file.Write(r + 1)) {
        ledger_[r].completed = sequence;
        ++figures_->writes;
      } else {
        ++figures_->refused;
      }
      if (holding) *holding = 0;
    }
  }

  // Reads whole records through a record-file object.
  void ReadRecords(uint64_t seed, int64_t deadline, const Load& load) {
    vxrel::ContendForReal();
    vxrel::Random random(seed);
    DATAFILE<Block> file;
    file.Open(path_.c_str());
    for (int done = 0; Running(done, deadline, load); ++done) {
      const uint32_t r = static_cast<uint32_t>(random.Below(kRecords));
      const uint32_t floor = ledger_[r].completed.load();
      if (!file.Read(r + 1)) {
        ++figures_->refused;
        continue;
      }
      ++figures_->reads;
      Check(file.Data, r, floor, ledger_[r].begun.load(), *figures_);
    }
  }

  // Reads through a stream of its own: first the start of a record, then, after a seek back, the
  // whole record again. A buffered stream would serve the second read from the buffer filled by
  // the first one, however much had been written in between.
  void ReadThroughStream(uint64_t seed, int64_t deadline, const Load& load) {
    vxrel::ContendForReal();
    vxrel::Random random(seed);
    FILE* stream = fsopen(path_.c_str(), "rb", SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    Block block;
    for (int done = 0; Running(done, deadline, load); ++done) {
      const uint32_t r = static_cast<uint32_t>(random.Below(kRecords));
      const long offset = static_cast<long>(r) * sizeof(Block);
      fseek(stream, offset, SEEK_SET);
      const uint32_t firstFloor = ledger_[r].completed.load();
      Block::Stamp head[2];
      if (fsread(head, sizeof head, 1, stream) != 1) {
        ++figures_->refused;
        continue;
      }
      ++figures_->reads;
      if (head[0].record != r || head[1].record != r || head[0].sequence != head[1].sequence) {
        ++figures_->torn;
      } else if (head[0].sequence < firstFloor) {
        ++figures_->stale;
      }
      fseek(stream, offset, SEEK_SET);
      const uint32_t floor = ledger_[r].completed.load();
      if (fsread(&block, sizeof block, 1, stream) != 1) {
        ++figures_->refused;
        continue;
      }
      ++figures_->rereads;
      Check(block, r, floor, ledger_[r].begun.load(), *figures_);
    }
    fclose(stream);
  }

  void RunLoad(const Load& load, const char* scenario) {
    vxtest::CloseEverything();
    const int64_t deadline = load.duration ? vxrel::NowMicroseconds() + load.duration : 0;
    const bool killing = load.kills > 0 || load.killUntilEnd;
    Shared<std::atomic<int>> holding(load.writers);

    // Without kills, every process is a child of the test. With kills, child 0 supervises the
    // writers: it starts them, kills one at a random moment, starts it again, and so on.
    const int children = (killing ? 1 : load.writers) + load.readers;
    ASSERT_TRUE(vxtest::RunChildren(children, [&](int index) {
      if (!killing && index < load.writers) {
        Write(index + 1, deadline, load, nullptr);
        return true;
      }
      if (killing && index == 0) return Supervise(load, deadline, holding);
      const int reader = index - (killing ? 1 : load.writers);
      if (reader % 2 == 0) {
        ReadRecords(1000 + reader, deadline, load);
      } else {
        ReadThroughStream(1000 + reader, deadline, load);
      }
      return true;
    }));

    // Every record holds a whole pattern that some writer wrote, no older than the last write
    // that returned.
    DATAFILE<Block> file;
    file.Open(path_.c_str());
    EXPECT_EQ(file.Length(), kRecords);
    long badRecords = 0;
    for (uint32_t r = 0; r < kRecords; ++r) {
      Figures check;
      ASSERT_TRUE(file.Read(r + 1));
      Check(file.Data, r, ledger_[r].completed.load(), ledger_[r].begun.load(), check);
      badRecords += check.torn + check.stale + check.unwritten;
    }
    Figures& f = *figures_;
    EXPECT_GT(f.writes, 0);
    EXPECT_GT(f.reads, 0);
    EXPECT_EQ(f.torn, 0);
    EXPECT_EQ(f.stale, 0);
    EXPECT_EQ(f.unwritten, 0);
    EXPECT_EQ(badRecords, 0);
    if (killing) {
      EXPECT_GT(f.kills, 0);
    }
    Report(scenario, {{"writers", load.writers},
                      {"readers", load.readers},
                      {"seconds", load.duration / 1000000},
                      {"writes", f.writes},
                      {"reads", f.reads},
                      {"rereads_inside_a_stream_buffer", f.rereads},
                      {"torn", f.torn},
                      {"stale", f.stale},
                      {"never_written", f.unwritten},
                      {"writers_killed", f.kills},
                      {"killed_holding_a_record", f.killsHolding},
                      {"records_not_whole_afterwards", badRecords},
                      {"refused", f.refused}});
  }

  bool Supervise(const Load& load, int64_t deadline, Shared<std::atomic<int>>& holding) {
    vxrel::Random random(77);
    std::vector<pid_t> writers(load.writers);
    uint64_t generation = 0;
    auto start = [&](int w) {
      std::fflush(nullptr);
      const uint64_t seed = 5000 + generation++;
      pid_t pid = fork();
      if (pid == 0) {
        Write(seed, 0, Load{load.writers, load.readers, 0, 0, 0, false}, &holding[w]);
        _exit(0);
      }
      writers[w] = pid;
    };
    for (int w = 0; w < load.writers; ++w) start(w);
    for (int kill = 0; load.killUntilEnd ? vxrel::NowMicroseconds() < deadline : kill < load.kills;
         ++kill) {
      usleep(static_cast<useconds_t>(random.Below(3000)));
      const int w = static_cast<int>(random.Below(load.writers));
      const bool held = holding[w].load() != 0;
      ::kill(writers[w], SIGKILL);
      waitpid(writers[w], nullptr, 0);
      ++figures_->kills;
      if (held) ++figures_->killsHolding;
      holding[w] = 0;
      start(w);
    }
    figures_->stop = true;
    bool clean = true;
    for (pid_t pid : writers) {
      int status = 0;
      waitpid(pid, &status, 0);
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return clean;
  }

  std::string path_;
  Shared<Ledger> ledger_{kRecords};
  Shared<Figures> figures_;
};

using StressFreshRead = FreshReadTest;

TEST_F(FreshReadTest, ReadersSeeWholeRecordsNeverOlderThanAFinishedWrite) {
  RunLoad({4, 4, 300, 0, 0, false}, "fresh-read.writers-and-readers");
}
TEST_F(StressFreshRead, ReadersSeeWholeRecordsNeverOlderThanAFinishedWrite) {
  VXREL_SKIP_UNDER_SANITIZER();
  RunLoad({16, 16, 0, 10000000, 0, false}, "fresh-read.writers-and-readers");
}

TEST_F(FreshReadTest, WritersKilledAtRandomMomentsLeaveOnlyWholeRecords) {
  RunLoad({4, 2, 0, 0, 40, false}, "fresh-read.writers-killed");
}
TEST_F(StressFreshRead, WritersKilledAtRandomMomentsLeaveOnlyWholeRecords) {
  VXREL_SKIP_UNDER_SANITIZER();
  RunLoad({16, 16, 0, 10000000, 0, true}, "fresh-read.writers-killed");
}

}  // namespace
