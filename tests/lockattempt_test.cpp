// What one attempt at a lock does when another open holds the bytes: it asks again, without
// sleeping, during a brief bound of its own processor time, and only then counts as refused; the
// wait around the attempts keeps its 60 attempts and 1000 ms sleeps.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "sharedfile_internal.h"
#include "support/board.h"

namespace {

using vx::platform::OpenFile;
using vx::platform::Status;

// The seam's processor clock moves kTick with every reading (the wall clock is the real one), so
// the bound is reached after a known number of requests on any machine; the other open's lock is
// given up after gReleaseAfter refused requests (never when it is negative).
constexpr int64_t kTick = 10'000;  // ns
int64_t gClock = 0;
int gRefused = 0;
int gReleaseAfter = -1;
int gHolderFd = -1;
int gYields = 0;
int gPauses = 0;

int TickingClock(int clock, void* time) {
  if (clock != CLOCK_THREAD_CPUTIME_ID) return vx::platform::RealOs().clock_gettime(clock, time);
  gClock += kTick;
  auto* now = static_cast<struct timespec*>(time);
  now->tv_sec = static_cast<time_t>(gClock / 1'000'000'000);
  now->tv_nsec = static_cast<long>(gClock % 1'000'000'000);
  return 0;
}

int CountRefusals(int fd, int command, void* argument) {
  const int result = vx::platform::RealOs().fcntl(fd, command, argument);
  auto* lock = static_cast<struct flock*>(argument);
  if (result != 0 && command == F_OFD_SETLK && lock->l_type != F_UNLCK && fd != gHolderFd &&
      ++gRefused == gReleaseAfter) {
    struct flock release = {};
    release.l_type = F_UNLCK;
    release.l_whence = SEEK_SET;  // the holder's whole range: [0, end of any file)
    vx::platform::RealOs().fcntl(gHolderFd, F_OFD_SETLK, &release);
  }
  return result;
}

class LockAttemptTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = vx::platform::Os();
    vx::platform::Os().clock_gettime = TickingClock;
    vx::platform::Os().fcntl = CountRefusals;
    vx::platform::Os().yield = [] { ++gYields; };
    vx::platform::Os().pause = [](unsigned) { ++gPauses; };
    gClock = 0;
    gRefused = 0;
    WriteFile("RECORDS.DAT", std::string(100, 'r'));
  }
  void TearDown() override {
    vx::platform::Os() = saved_;
    gHolderFd = -1;
    BoardTest::TearDown();
  }

  vx::platform::Syscalls saved_;
};

// Requests of one attempt, at most: the first, and one more for each tick until the bound.
constexpr int kMostPerAttempt = static_cast<int>(vx::platform::kBriefWait / kTick) + 2;

// Another node's open of the file, holding [start, start + length) (length 0: the whole file,
// as a foreign program locking all of it does, which covers the sharing gate too).
int Hold(const std::string& path, off_t start, off_t length) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  EXPECT_EQ(vx::platform::RealOs().fcntl(fd, F_OFD_SETLK, &lock), 0);
  return fd;
}

// A record lock and an open that meet another node's lock: held briefly, it costs the attempt a
// few more requests and no sleep; held for long, each of the 60 attempts asks during the bound,
// no longer, and sleeps.
TEST_F(LockAttemptTest, ABriefHoldCostsNoSleepAndALongOneTheBoundPerAttempt) {
  struct Case {
    const char* what;
    bool open;  // an open meeting a lock over the whole file, else a record lock meeting the
                // record's
    int releaseAfter;
  } cases[] = {
      {"record, released after one refusal", false, 1},
      {"record, released late within the bound", false, kMostPerAttempt - 3},
      {"record, held for long", false, -1},
      {"open, released after one refusal", true, 1},
      {"open, released late within the bound", true, kMostPerAttempt - 3},
      {"open, held for long", true, -1},
  };
  const std::string path = HostPath("RECORDS.DAT");
  for (const Case& c : cases) {
    vxtest::gSleeps = 0;
    vxtest::gSleptMilliseconds = 0;
    gRefused = 0;
    gYields = 0;
    gPauses = 0;
    gReleaseAfter = c.releaseAfter;
    gHolderFd = c.open ? Hold(path, 0, 0) : Hold(path, 10, 20);
    bool granted;
    if (c.open) {
      FILE* stream = fsopen(path.c_str(), "r+b", SH_DENYNO);
      granted = stream != nullptr;
      if (stream) fclose(stream);
    } else {
      OpenFile waiter;
      ASSERT_EQ(vx::platform::Open(path.c_str(), {}, &waiter), Status::kOk);
      granted = vx::detail::LockRange(waiter, 0, 16);
      vx::platform::Close(waiter.fd);
    }
    const bool brief = c.releaseAfter > 0;
    EXPECT_EQ(granted, brief) << c.what;
    if (brief) {
      EXPECT_EQ(vxtest::gSleeps, 0) << c.what;
      EXPECT_EQ(gRefused, c.releaseAfter) << c.what;
    } else {
      EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts) << c.what;
      EXPECT_EQ(vxtest::gSleptMilliseconds,
                0u + vx::detail::kAttempts * vx::detail::kWaitMilliseconds);
      EXPECT_GE(gRefused, 2 * vx::detail::kAttempts) << c.what << ": asked again before sleeping";
      EXPECT_LE(gRefused, kMostPerAttempt * vx::detail::kAttempts) << c.what;
      // A holder taken off the processor is waited for with pauses, which leave it the processor,
      // after the first few yields.
      EXPECT_GT(gPauses, 10 * gYields) << c.what;
    }
    close(gHolderFd);
    gHolderFd = -1;
  }
}

}  // namespace
