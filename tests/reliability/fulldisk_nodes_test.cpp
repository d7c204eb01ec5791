// Nodes at work on a disk that fills up under them and gets room back: 16 and 64 processes append
// records with fswrite, lines with fsputs and records with Append, and count in a record of their
// own whose page is a hole. Every call that fails says so (its return and vx::LastFailure), and
// leaves nothing behind: afterwards every file holds exactly the appends and lines reported done,
// each whole and where it belongs, and every count is the number of its Updates reported done.
// The disk is a small tmpfs the test mounts (as root).
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "reliability/reliability.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

namespace fs = std::filesystem;
using vxrel::Shared;

struct Thirteen {  // the size of a USERS.SPM record: records straddle pages
  char bytes[13];
};
constexpr size_t kRecordBytes = 65, kLineBytes = 60;
constexpr int64_t kPage = 4096;

// What one node did and saw.
struct NodeFigures {
  std::atomic<long> records{0}, lines{0}, appends{0}, updates{0};  // reported done
  std::atomic<long> failed{0};      // calls that reported their failure
  std::atomic<long> unreported{0};  // calls that failed without saying why, or said success wrongly
  std::atomic<bool> sawFullDisk{false};
};

class FullDiskNodesTest : public vxtest::BoardTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs needs root";
    disk_ = root_ + "/disk";
    fs::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    BoardTest::TearDown();
  }
  std::string disk_;
  bool mounted_ = false;
};

// Node n's count: a record that starts on page 2n, which is written, and reaches into page 2n + 1,
// a hole, so that an Update needs a page of the disk.
LONG CountRecord(int node) {
  const int64_t boundary = (2 * node + 1) * kPage;
  return static_cast<LONG>((boundary - 1) / static_cast<int64_t>(sizeof(Thirteen))) + 1;
}

// A failed call must have said why: the disk full, or a lock kept through every attempt.
bool Reported() {
  const vx::Failure& failure = vx::LastFailure();
  return (failure.kind == vx::FailureKind::kFailed && failure.error == ENOSPC) ||
         failure.kind == vx::FailureKind::kBusy;
}

TEST_P(FullDiskNodesTest, NothingHalfWrittenAndEveryFailureReported) {
  const int nodes = GetParam();
  const std::string records = disk_ + "/RECORDS.DAT", lines = disk_ + "/LINES.TXT",
                    appends = disk_ + "/APPENDS.DAT", counts = disk_ + "/USERS.SPM";
  {
    const int fd = open(counts.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    for (int node = 0; node < nodes; ++node) {
      const std::string page(kPage, '\0');
      ASSERT_EQ(pwrite(fd, page.data(), page.size(), 2 * node * kPage), kPage);
    }
    ASSERT_EQ(ftruncate(fd, 2 * nodes * kPage), 0);
    close(fd);
  }
  // Room the freer gives back once every node has met the full disk.
  const std::string filler = disk_ + "/FILLER";
  WriteFile("disk/FILLER", std::string(128 * 1024, 'f'));
  Shared<NodeFigures> figures(static_cast<size_t>(nodes));
  Shared<std::atomic<int>> full, freed;
  constexpr int kRoundsAfterRoom = 40, kMostRounds = 20000;

  EXPECT_TRUE(vxtest::RunChildren(nodes + 1, [&](int index) {
    if (index == nodes) {  // the freer
      while (*full < nodes) sched_yield();
      fs::remove(filler);
      *freed = 1;
      return true;
    }
    vxrel::ContendForReal();
    NodeFigures& mine = figures[static_cast<size_t>(index)];
    char record[kRecordBytes];
    std::memset(record, 'A' + index % 26, sizeof record);
    char line[kLineBytes + 1];
    DATAFILE<Thirteen> file, count;
    file.Open(appends.c_str());
    count.Open(counts.c_str());
    FILE* out = fsopen(records.c_str(), "ab", SH_DENYNO);
    FILE* text = fsopen(lines.c_str(), "a", SH_DENYNO);
    if (out == nullptr || text == nullptr || file.OpenCloseFlag != 1) return false;
    Thirteen thirteen;
    std::memset(thirteen.bytes, 'a' + index % 26, sizeof thirteen.bytes);
    int afterRoom = 0;
    for (int round = 0; round < kMostRounds && afterRoom < kRoundsAfterRoom; ++round) {
      if (*freed) ++afterRoom;
      bool failedNow = false;
      auto tell = [&](bool done, std::atomic<long>& counter) {
        if (done) {
          ++counter;
        } else if (Reported()) {
          ++mine.failed;
          failedNow = true;
        } else {
          ++mine.unreported;
        }
      };
      vx::ClearLastFailure();
      tell(fswrite(record, sizeof record, 1, out) == 1, mine.records);
      std::snprintf(line, sizeof line, "node %2d round %5d %*s\n", index, round,
                    static_cast<int>(kLineBytes) - 21, "");
      if (std::strlen(line) != kLineBytes) return false;
      vx::ClearLastFailure();
      tell(fsputs(line, text) >= 0, mine.lines);
      vx::ClearLastFailure();
      tell(file.Append(thirteen) != 0, mine.appends);
      vx::ClearLastFailure();
      tell(count.Update(CountRecord(index),
                        [](Thirteen& counted) {
                          LONG value;
                          std::memcpy(&value, counted.bytes, sizeof value);
                          ++value;
                          std::memcpy(counted.bytes, &value, sizeof value);
                          return true;
                        }),
           mine.updates);
      if (failedNow && !mine.sawFullDisk.exchange(true)) ++*full;
    }
    if (!mine.sawFullDisk.exchange(true)) ++*full;  // never met it: the freer waits no longer
    fclose(out);
    fclose(text);
    return true;
  }));

  long recordsDone = 0, linesDone = 0, appendsDone = 0, failed = 0;
  for (int node = 0; node < nodes; ++node) {
    const NodeFigures& f = figures[static_cast<size_t>(node)];
    EXPECT_EQ(f.unreported, 0) << "node " << node;
    recordsDone += f.records;
    linesDone += f.lines;
    appendsDone += f.appends;
    failed += f.failed;
  }
  EXPECT_GT(failed, nodes) << "the disk must have been full for the nodes";
  SCOPED_TRACE(testing::Message() << nodes << " nodes: " << recordsDone << " records, " << linesDone
                                  << " lines, " << appendsDone << " appends, " << failed
                                  << " failures");
  // Every append reported done is there, whole: no partial one in between.
  const std::string recordBytes = vxtest::ReadHostFile(records);
  EXPECT_EQ(recordBytes.size(), kRecordBytes * static_cast<size_t>(recordsDone));
  long torn = 0;
  for (size_t at = 0; at + kRecordBytes <= recordBytes.size(); at += kRecordBytes) {
    torn += recordBytes.find_first_not_of(recordBytes[at], at) < at + kRecordBytes;
  }
  EXPECT_EQ(torn, 0) << "records off their boundaries";
  const std::string text = vxtest::ReadHostFile(lines);
  EXPECT_EQ(text.size(), kLineBytes * static_cast<size_t>(linesDone));
  long broken = 0;
  for (size_t at = 0; at + kLineBytes <= text.size(); at += kLineBytes) {
    broken += text.compare(at, 5, "node ") != 0 || text[at + kLineBytes - 1] != '\n';
  }
  EXPECT_EQ(broken, 0) << "lines glued to a partial one";
  const std::string appended = vxtest::ReadHostFile(appends);
  EXPECT_EQ(appended.size(), sizeof(Thirteen) * static_cast<size_t>(appendsDone));
  long tornAppends = 0;
  for (size_t at = 0; at + sizeof(Thirteen) <= appended.size(); at += sizeof(Thirteen)) {
    tornAppends += appended.find_first_not_of(appended[at], at) < at + sizeof(Thirteen);
  }
  EXPECT_EQ(tornAppends, 0);
  // An Update reported failed counted nothing.
  const std::string counted = vxtest::ReadHostFile(counts);
  for (int node = 0; node < nodes; ++node) {
    LONG value = -1;
    const size_t at = static_cast<size_t>(CountRecord(node) - 1) * sizeof(Thirteen);
    ASSERT_LE(at + sizeof value, counted.size());
    std::memcpy(&value, counted.data() + at, sizeof value);
    EXPECT_EQ(value, figures[static_cast<size_t>(node)].updates) << "node " << node;
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, FullDiskNodesTest, testing::Values(16, 64),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Nodes";
                         });

}  // namespace
