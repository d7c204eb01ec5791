// What a wait for a lock another open holds does: one request, then a wait in the kernel that the
// lock's release ends at once and the attempt's deadline ends at the latest; 60 attempts, and
// between them either the library's own second (spent in that wait) or a program's own sleep after
// a brief one.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"
#include "waits.h"

namespace {

using vx::platform::OpenFile;
using vx::platform::Status;

// The library's own sleep, as it is before any test replaces it.
void (*const kLibrarySleep)(unsigned) = VxSleepRoutine;

// What the seams saw: blocking requests, deadlines armed (and the longest), the library's own
// sleeps (which would be real ones) and pauses.
int gBlocking = 0;
int gInterrupted = 0;
int gArmed = 0;
long long gLongestDeadline = 0;
int gOwnSleeps = 0;
int gPauses = 0;
// The holder's open, released when a blocking request of another open comes (gReleaseAtWait), and
// a wall clock of the test's own, moved past the deadline by a request that is not released
// (gFakeClock), so that no deadline is waited for for real.
int gHolderFd = -1;
bool gReleaseAtWait = false;
bool gFakeClock = false;
int64_t gClock = 0;

void ReleaseHolder() {
  struct flock release = {};
  release.l_type = F_UNLCK;
  release.l_whence = SEEK_SET;  // the holder's whole range: [0, end of any file)
  vx::platform::RealOs().fcntl(gHolderFd, F_OFD_SETLK, &release);
}

int SeeRequests(int fd, int command, void* argument) {
  if (command == F_OFD_SETLKW && fd != gHolderFd) {
    ++gBlocking;
    if (gReleaseAtWait) ReleaseHolder();
    if (gFakeClock && !gReleaseAtWait) {
      gClock += 1'000'000'000'000LL;  // far past any deadline
      ++gInterrupted;
      errno = EINTR;
      return -1;
    }
    const int result = vx::platform::RealOs().fcntl(fd, command, argument);
    if (result != 0 && errno == EINTR) ++gInterrupted;
    return result;
  }
  return vx::platform::RealOs().fcntl(fd, command, argument);
}

int SeeDeadline(long long nanoseconds) {
  if (nanoseconds > 0) {
    ++gArmed;
    if (nanoseconds > gLongestDeadline) gLongestDeadline = nanoseconds;
  }
  return vx::platform::RealOs().deadline(nanoseconds);
}

int TestClock(int clock, void* time) {
  if (!gFakeClock || clock != CLOCK_MONOTONIC) {
    return vx::platform::RealOs().clock_gettime(clock, time);
  }
  auto* now = static_cast<struct timespec*>(time);
  now->tv_sec = static_cast<time_t>(gClock / 1'000'000'000);
  now->tv_nsec = static_cast<long>(gClock % 1'000'000'000);
  return 0;
}

class LockAttemptTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = vx::platform::Os();
    vx::platform::Os().fcntl = SeeRequests;
    vx::platform::Os().deadline = SeeDeadline;
    vx::platform::Os().clock_gettime = TestClock;
    vx::platform::Os().sleep = [](unsigned) { ++gOwnSleeps; };
    vx::platform::Os().pause = [](unsigned) { ++gPauses; };
    gBlocking = gInterrupted = gArmed = gOwnSleeps = gPauses = 0;
    gLongestDeadline = 0;
    gReleaseAtWait = gFakeClock = false;
    gClock = 1'000'000'000;
    WriteFile("RECORDS.DAT", std::string(100, 'r'));
  }
  void TearDown() override {
    vx::platform::Os() = saved_;
    if (gHolderFd >= 0) close(gHolderFd);
    gHolderFd = -1;
    BoardTest::TearDown();
  }

  // Another node's open of the file, holding [start, start + length) (length 0: the whole file,
  // as a foreign program locking all of it does, which covers the sharing gate too).
  void Hold(off_t start, off_t length) {
    gHolderFd = open(HostPath("RECORDS.DAT").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    ASSERT_EQ(vx::platform::RealOs().fcntl(gHolderFd, F_OFD_SETLK, &lock), 0);
  }

  // A record lock of bytes the holder holds, through the library's wait.
  bool LockRecord() {
    OpenFile waiter;
    EXPECT_EQ(vx::platform::Open(HostPath("RECORDS.DAT").c_str(), {}, &waiter), Status::kOk);
    const bool granted = vx::detail::LockRange(waiter, 0, 16);
    vx::platform::Close(waiter.fd);
    return granted;
  }

  vx::platform::Syscalls saved_;
};

// A record lock and an open that meet another node's lock, with a program's own (counting) sleep:
// a hold released while the attempt waits costs no sleep; one held for long costs each of the 60
// attempts its brief wait, really ended by the thread's timer, and a sleep.
TEST_F(LockAttemptTest, WithTheProgramsSleepABriefHoldCostsNoSleepAndALongOneSixtyBriefWaits) {
  struct Case {
    const char* what;
    bool open;  // an open meeting a lock over the whole file, else a record lock meeting the
                // record's
    bool released;
  } cases[] = {
      {"record, released while the attempt waits", false, true},
      {"record, held for long", false, false},
      {"open, released while the attempt waits", true, true},
      {"open, held for long", true, false},
  };
  for (const Case& c : cases) {
    vxtest::gSleeps = 0;
    vxtest::gSleptMilliseconds = 0;
    gBlocking = gInterrupted = 0;
    gLongestDeadline = 0;
    gReleaseAtWait = c.released;
    c.open ? Hold(0, 0) : Hold(10, 20);
    bool granted;
    if (c.open) {
      FILE* stream = fsopen(HostPath("RECORDS.DAT").c_str(), "r+b", SH_DENYNO);
      granted = stream != nullptr;
      if (stream) fclose(stream);
    } else {
      granted = LockRecord();
    }
    EXPECT_EQ(granted, c.released) << c.what;
    EXPECT_EQ(gLongestDeadline, vx::platform::kBriefWaitMs * 1'000'000LL) << c.what;
    if (c.released) {
      EXPECT_EQ(vxtest::gSleeps, 0) << c.what;
      EXPECT_EQ(gBlocking, 1) << c.what;
    } else {
      EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts) << c.what;
      EXPECT_EQ(vxtest::gSleptMilliseconds,
                0u + vx::detail::kAttempts * vx::detail::kWaitMilliseconds);
      EXPECT_EQ(gInterrupted, vx::detail::kAttempts) << c.what << ": each wait ended by the timer";
    }
    EXPECT_EQ(gOwnSleeps, 0) << c.what;
    close(gHolderFd);
    gHolderFd = -1;
  }
}

// With the library's own sleep the second between two attempts is spent waiting for the lock:
// a release ends it at once, and a hold that lasts costs 60 waits of 1000 ms, with no sleep beside
// them. The test's clock passes each deadline at once.
TEST_F(LockAttemptTest, WithTheLibrarysSleepTheSecondBetweenAttemptsIsAWaitForTheLock) {
  VxSleepRoutine = kLibrarySleep;
  gFakeClock = true;
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released while the attempt waits" : "held for long");
    gBlocking = gInterrupted = gArmed = 0;
    gReleaseAtWait = released;
    Hold(10, 20);
    EXPECT_EQ(LockRecord(), released);
    EXPECT_EQ(gLongestDeadline, vx::detail::kWaitMilliseconds * 1'000'000LL);
    EXPECT_EQ(gArmed, released ? 1 : vx::detail::kAttempts);
    if (!released) {
      EXPECT_EQ(gInterrupted, vx::detail::kAttempts);
    }
    EXPECT_EQ(gOwnSleeps, 0);
    close(gHolderFd);
    gHolderFd = -1;
  }
}

// The kernel hands the lock over the moment the other open lets it go: a holder that releases
// once it sees the waiter blocked (in /proc/locks) is followed by a grant without a second wait.
TEST_F(LockAttemptTest, TheReleaseWakesTheWaiter) {
  VxSleepRoutine = kLibrarySleep;
  Hold(0, 16);
  struct stat file;
  ASSERT_EQ(fstat(gHolderFd, &file), 0);
  // A blocked request's line: "1: -> OFDLCK ADVISORY WRITE -1 MAJ:MIN:INODE 0 15".
  const std::string inode = ":" + std::to_string(file.st_ino) + " ";
  std::atomic<bool> done{false};
  std::thread holder([&] {
    for (;;) {
      std::ifstream locks("/proc/locks");
      std::string line;
      bool blocked = false;
      while (std::getline(locks, line)) {
        blocked = blocked ||
                  (line.find("->") != std::string::npos && line.find(inode) != std::string::npos);
      }
      if (blocked || done) break;
      sched_yield();
    }
    ReleaseHolder();
  });
  EXPECT_TRUE(LockRecord());
  done = true;
  holder.join();
  EXPECT_EQ(gBlocking, 1);
  EXPECT_EQ(gInterrupted, 0);
  EXPECT_EQ(gOwnSleeps, 0);
}

// The timer's signal ends the wait of a thread that blocks every signal, and leaves the thread's
// mask as it was, with nothing pending; a child made by fork() has a timer of its own.
TEST_F(LockAttemptTest, TheDeadlineHoldsWithSignalsBlockedAndInAForkedChild) {
  Hold(0, 16);
  OpenFile waiter;
  ASSERT_EQ(vx::platform::Open(HostPath("RECORDS.DAT").c_str(), {}, &waiter), Status::kOk);
  bool refused = false;
  sigset_t after, pending;
  std::thread blocked([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    refused = !vx::platform::WaitForLock(waiter, 0, 16, 1);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    sigpending(&pending);
  });
  blocked.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(gInterrupted, 1);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), 1) << signal;
    EXPECT_EQ(sigismember(&pending, signal), 0) << signal;
  }

  EXPECT_FALSE(vx::platform::WaitForLock(waiter, 0, 16, 1));  // this thread's timer made
  const int exit = vxtest::RunInChild([&] {
    gInterrupted = 0;
    const bool granted = vx::platform::WaitForLock(waiter, 0, 16, 1);
    return !granted && gInterrupted == 1 ? 0 : 1;
  });
  EXPECT_EQ(exit, 0) << "the child's wait was not ended by a timer of its own";
  vx::platform::Close(waiter.fd);
}

// Where no deadline can be set the wait asks again, a pause between two requests, until its
// deadline: granted when the holder lets go meanwhile, refused at the deadline otherwise.
TEST_F(LockAttemptTest, WithoutATimerTheWaitAsksAgainUntilItsDeadline) {
  vx::platform::Os().deadline = [](long long) { return -1; };
  vx::platform::Os().pause = [](unsigned microseconds) {
    gClock += static_cast<int64_t>(microseconds) * 1000;
    if (++gPauses == 3 && gReleaseAtWait) ReleaseHolder();
  };
  gFakeClock = true;
  Hold(0, 16);
  OpenFile waiter;
  ASSERT_EQ(vx::platform::Open(HostPath("RECORDS.DAT").c_str(), {}, &waiter), Status::kOk);
  EXPECT_FALSE(vx::platform::WaitForLock(waiter, 0, 16, 50));
  EXPECT_GE(gPauses, 50);
  EXPECT_LE(gPauses, 51);
  gPauses = 0;
  gReleaseAtWait = true;
  EXPECT_TRUE(vx::platform::WaitForLock(waiter, 0, 16, 50));
  EXPECT_EQ(gPauses, 3);
  EXPECT_EQ(gBlocking, 0);
  vx::platform::Close(waiter.fd);
}

}  // namespace
