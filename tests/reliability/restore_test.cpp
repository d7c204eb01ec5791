// A file restored while nodes update it with long-lived objects (the ones VxStartNode opens). The
// documented restore takes the old file's every byte with a lock, renames the new file in place
// and lets go: no update lands in the replaced file, so every update reported done is found. A
// plain rename without the lock may lose the updates made meanwhile to the old file, but every
// update after the rename lands in the new one.
#include <fcntl.h>
#include <unistd.h>

#include <sched.h>
#include <sys/wait.h>
#include <atomic>

#include <cstdio>
#include <cstring>
#include <string>

#include "reliability/reliability.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

using vxrel::Shared;

struct Counter {
  LONG value;
  char rest[12];
};

class RestoreTest : public vxtest::BoardTest {
 public:
  void SetUp() override {
    BoardTest::SetUp();
    vxtest::CloseEverything();
    WriteFile("MWORK/COUNT.DAT", std::string(sizeof(Counter), '\0'));
    host_ = HostPath("MWORK/COUNT.DAT");
  }
  // The restore: the old file locked whole (an ordinary POSIX lock, which the nodes' locks meet),
  // a copy of it renamed over it while the lock stands, then the lock let go.
  void Restore(bool locked) {
    const int old = open(host_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(old, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (locked) {
      ASSERT_EQ(fcntl(old, F_SETLKW, &whole), 0);
    }
    const std::string copy = host_ + ".new";
    WriteFile("MWORK/COUNT.DAT.new", vxtest::ReadHostFile(host_));
    ASSERT_EQ(rename(copy.c_str(), host_.c_str()), 0);
    close(old);  // lets the lock go
  }
  std::string Dos() const { return BoardPath("MWORK\\COUNT.DAT"); }
  LONG Found() {
    Counter counter{};
    const std::string bytes = vxtest::ReadHostFile(host_);
    if (bytes.size() >= sizeof counter) std::memcpy(&counter, bytes.data(), sizeof counter);
    return counter.value;
  }
  std::string host_;
};

// 8 nodes updating one record through objects opened once, while the file is restored
// `restores` times.
void RestoreWhileNodesUpdate(RestoreTest& test, int restores) {
  constexpr int kNodes = 8, kMostEach = 100000;
  const std::string path = test.Dos();
  Shared<std::atomic<long>> done;
  Shared<std::atomic<int>> restored;
  vxtest::StartingLine line(kNodes + 1);
  const pid_t restorer = fork();
  ASSERT_GE(restorer, 0);
  if (restorer == 0) {
    line.Wait();
    for (int i = 0; i < restores; ++i) {
      test.Restore(true);
      ++*restored;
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
  int status = 0;
  ASSERT_EQ(waitpid(restorer, &status, 0), restorer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*restored, restores);
  EXPECT_GT(*done, restores);
  EXPECT_EQ(test.Found(), *done);
}

// The nodes leave the file free only for moments between their holds, so each restore waits
// long for its lock: a run of this takes some seconds for each restore, and belongs with the
// long scenarios.
using StressRestoreTest = RestoreTest;
TEST_F(StressRestoreTest, LockedRestoresLoseNoUpdate) {
  RestoreWhileNodesUpdate(*this, 10);
}

TEST_F(RestoreTest, AfterAPlainRenameEveryUpdateLandsInTheNewFile) {
  DATAFILE<Counter> file;
  file.Open(BoardPath("MWORK\\COUNT.DAT").c_str());
  auto count = [](Counter& counter) {
    ++counter.value;
    return true;
  };
  ASSERT_TRUE(file.Update(1, count));
  for (int i = 0; i < 5; ++i) {
    Restore(false);
    EXPECT_TRUE(file.Update(1, count));
    EXPECT_TRUE(file.Update(1, count));
    EXPECT_EQ(Found(), 1 + 2 * (i + 1));
  }
}

}  // namespace
