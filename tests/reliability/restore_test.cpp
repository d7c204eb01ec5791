// A file restored while nodes update it with long-lived objects (the ones VxStartNode opens).
// `vxboard restore` renames the copy over the file under the restore lock: every update a node
// reports done lands either in the old file before the rename or in the restored one after it,
// never in a replaced file, so the updates found across all the files are exactly the updates
// reported. A plain rename without the lock may lose the updates made meanwhile to the old file,
// but every update after the rename lands in the new one.
#include <fcntl.h>
#include <unistd.h>

#include <sched.h>
#include <sys/wait.h>
#include <atomic>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

using vxrel::Shared;

struct Counter {
  LONG value;
  char rest[12];
};

// A board file the nodes update, with a counter in record 1 (the records' layout is the test's:
// the library and the restore do not look inside them).
constexpr const char* kFile = "MWORK/USERS.SPF";

class RestoreTest : public vxtest::BoardTest {
 public:
  void SetUp() override {
    BoardTest::SetUp();
    vxtest::CloseEverything();
    std::string output;
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", root_}, &output), 0) << output;
    WriteFile(kFile, std::string(sizeof(Counter), '\0'));
    WriteFile("USERS.SPF", std::string(sizeof(Counter), '\0'));  // the copy: a counter at 0
    host_ = HostPath(kFile);
  }
  // Puts the copy back with vxboard restore; the replaced file's descriptor, to look into it
  // afterwards.
  int RestoreKeepingTheOld() {
    const int old = open(host_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(old, 0);
    std::string output;
    EXPECT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"restore", root_, HostPath("USERS.SPF")}, &output),
              0)
        << output;
    return old;
  }
  std::string Dos() const { return BoardPath("MWORK\\USERS.SPF"); }
  static LONG CountIn(int fd) {
    Counter counter{};
    return pread(fd, &counter, sizeof counter, 0) == sizeof counter ? counter.value : -1;
  }
  LONG Found() {
    Counter counter{};
    const std::string bytes = vxtest::ReadHostFile(host_);
    if (bytes.size() >= sizeof counter) std::memcpy(&counter, bytes.data(), sizeof counter);
    return counter.value;
  }
  std::string host_;
};

// 8 nodes updating one record through objects opened once, while the file is restored
// `restores` times. Each replaced file's count is taken when its restore is over and again when
// the nodes have stopped: it must not have moved, and the counts of all the files must add up to
// the updates reported done.
void RestoreWhileNodesUpdate(RestoreTest& test, int restores) {
  constexpr int kNodes = 8, kMostEach = 1000000;
  const std::string path = test.Dos();
  Shared<std::atomic<long>> done;
  Shared<std::atomic<int>> restored;
  Shared<std::atomic<long>> movedAfter;  // counts of replaced files that grew after their restore
  Shared<std::atomic<long>> foundInReplaced;
  vxtest::StartingLine line(kNodes + 1);
  const pid_t restorer = fork();
  ASSERT_GE(restorer, 0);
  if (restorer == 0) {
    line.Wait();
    std::vector<int> replaced;
    std::vector<LONG> counted;
    for (int i = 0; i < restores; ++i) {
      const int old = test.RestoreKeepingTheOld();
      replaced.push_back(old);
      counted.push_back(RestoreTest::CountIn(old));
      ++*restored;
      sched_yield();  // the nodes at work on the restored file before the next restore
    }
    // Until the nodes have stopped: an update into a replaced file would come late.
    while (*restored <= restores) sched_yield();
    for (size_t i = 0; i < replaced.size(); ++i) {
      const LONG now = RestoreTest::CountIn(replaced[i]);
      if (now != counted[i]) ++*movedAfter;
      *foundInReplaced += now;
      close(replaced[i]);
    }
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  EXPECT_TRUE(vxtest::RunChildren(kNodes, [&](int) {
    vxrel::ContendForReal();
    DATAFILE<Counter> file;
    file.Open(path.c_str());
    line.Wait();
    // Until the restores are over, so that every one of them meets the nodes at work.
    for (int i = 0; i < kMostEach && *restored < restores; ++i) {
      if (file.Update(1, [](Counter& counter) {
            ++counter.value;
            return true;
          })) {
        ++*done;
      }
      sched_yield();  // a moment between two holds, as a door has
    }
    return true;
  }));
  ++*restored;  // the nodes have stopped
  int status = 0;
  ASSERT_EQ(waitpid(restorer, &status, 0), restorer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*restored, restores + 1);
  EXPECT_GT(*done, restores);
  EXPECT_EQ(*movedAfter, 0) << "replaced files that were written after their restore";
  EXPECT_EQ(*foundInReplaced + test.Found(), *done);
}

TEST_F(RestoreTest, RestoresLoseNoUpdate) {
  RestoreWhileNodesUpdate(*this, 5);
}

using StressRestoreTest = RestoreTest;
TEST_F(StressRestoreTest, RestoresLoseNoUpdate) {
  RestoreWhileNodesUpdate(*this, 100);
}

TEST_F(RestoreTest, AfterAPlainRenameEveryUpdateLandsInTheNewFile) {
  DATAFILE<Counter> file;
  file.Open(Dos().c_str());
  auto count = [](Counter& counter) {
    ++counter.value;
    return true;
  };
  ASSERT_TRUE(file.Update(1, count));
  for (int i = 0; i < 5; ++i) {
    const std::string copy = host_ + ".new";
    WriteFile(std::string(kFile) + ".new", vxtest::ReadHostFile(host_));
    ASSERT_EQ(rename(copy.c_str(), host_.c_str()), 0);
    EXPECT_TRUE(file.Update(1, count));
    EXPECT_TRUE(file.Update(1, count));
    EXPECT_EQ(Found(), 1 + 2 * (i + 1));
  }
}

}  // namespace
