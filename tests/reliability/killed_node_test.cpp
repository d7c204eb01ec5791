// A killed node releases everything: a node that dies while it holds a lock (SIGKILL, no chance
// to clean up) leaves no lock behind, also when it had started a program that outlives it, and
// the node waiting for the lock gets it at its next attempt.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "reliability.h"
#include "vxapi.h"

extern char** environ;

namespace {

using vxrel::Report;

// Where in its work the node is when it is killed.
enum class Moment {
  kHoldingRecord,  // between the read and the write of a read-modify-write of record 1
  kInsideRead,     // inside the locked read of record 1
  kInsideWrite,    // inside the locked write of record 1
  kInsideOpen,     // inside the sharing check of an open
};
constexpr Moment kMoments[] = {Moment::kHoldingRecord, Moment::kInsideRead, Moment::kInsideWrite,
                               Moment::kInsideOpen};
const char* Name(Moment moment) {
  switch (moment) {
    case Moment::kHoldingRecord:
      return "holding the record";
    case Moment::kInsideRead:
      return "inside a read";
    case Moment::kInsideWrite:
      return "inside a write";
    case Moment::kInsideOpen:
      return "inside an open";
  }
  return "";
}

// The system calls of the node to be killed: the one it is killed in reports readiness and waits
// for the end instead of returning.
long long ReadAndWait(int, void*, unsigned long long, long long) {
  vxrel::SignalReadyAndWait();
}
long long WriteAndWait(int, const void*, unsigned long long, long long) {
  vxrel::SignalReadyAndWait();
}
int FcntlThatWaitsInTheSharingCheck(int fd, int command, void* lock) {
  if (command == F_OFD_GETLK) vxrel::SignalReadyAndWait();  // the gate of the check is held
  return vx::platform::RealOs().fcntl(fd, command, lock);
}

// The waiting node's sleep: its first wait is when the holder dies.
vxrel::HeldChild* gHolder = nullptr;
int gWaits = 0;
void KillTheHolderWhileWaiting(unsigned) {
  if (++gWaits == 1 && gHolder) gHolder->Kill();
}

struct Outcome {
  bool ready = false;
  int waits = 0;         // the waiter's sleeps: 1 when its next attempt after the kill succeeded
  bool updated = false;  // the waiter's read-modify-write went through
  std::string lockLeft;  // what a probe found afterwards
  bool programAlive = false;
};

class KilledNodeTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    VxSysDat1_Dat.Initialize();
    vxtest::CloseEverything();
  }

  // One round: a node holding SYSDAT1.DAT's record 1 (or its open's sharing check) is killed
  // while this process waits for it.
  Outcome KillOnce(Moment moment, bool startProgram) {
    Outcome outcome;
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    if (startProgram && (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe";
      return outcome;
    }
    vxrel::HeldChild holder([&] {
      VxSysDat1_Dat.Open();
      if (!VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag) return false;
      if (startProgram) {
        // A program the node starts: it would keep the node's open files, and with them their
        // locks, if it inherited their descriptors.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char* argv[] = {const_cast<char*>(FOREIGN_LOCKER_PATH), const_cast<char*>("wait"), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, FOREIGN_LOCKER_PATH, &actions, nullptr, argv, environ) != 0) {
          return false;
        }
        posix_spawn_file_actions_destroy(&actions);
      }
      DATAFILE<SYSDAT1DATA>& file = VxSysDat1_Dat.SysDat1_Dat;
      switch (moment) {
        case Moment::kHoldingRecord: {
          auto* hold = new vx::RecordHold(file, 1);  // never released: the node dies
          return hold->Acquired() && VxSysDat1_Dat.Read();
        }
        case Moment::kInsideRead:
          vx::platform::Os().pread = ReadAndWait;
          VxSysDat1_Dat.Read();
          return false;
        case Moment::kInsideWrite:
          vx::platform::Os().pwrite = WriteAndWait;
          VxSysDat1_Dat.Write();
          return false;
        case Moment::kInsideOpen: {
          vx::platform::Os().fcntl = FcntlThatWaitsInTheSharingCheck;
          static DATAFILE<SYSDAT1DATA> second;
          second.Open(file.FileName);
          return false;
        }
      }
      return false;
    });
    if (startProgram) {
      close(input[0]);
      close(output[1]);
    }
    outcome.ready = holder.Ready();
    if (!outcome.ready) return outcome;
    if (startProgram) outcome.programAlive = vxrel::ReadLine(output[0]) == "waiting";

    // This node wants the record now: its first attempt is refused, the holder dies while it
    // waits, and its next attempt must succeed.
    gHolder = &holder;
    gWaits = 0;
    VxSleepRoutine = KillTheHolderWhileWaiting;
    VxSysDat1_Dat.Open();
    {
      vx::RecordHold hold(VxSysDat1_Dat.SysDat1_Dat, 1);
      if (hold.Acquired() && VxSysDat1_Dat.Read()) {
        VxSysDat1_Dat.TotalCalls(VxSysDat1_Dat.TotalCalls() + 1);
        outcome.updated = VxSysDat1_Dat.Write();
      }
    }
    VxSysDat1_Dat.Close();
    VxSleepRoutine = [](unsigned) { ++vxtest::gSleeps; };
    gHolder = nullptr;
    holder.Kill();  // in case the waiter never waited
    outcome.waits = gWaits;

    // Nothing is left locked, the sharing markers included, while the program still runs.
    outcome.lockLeft = vxrel::LockLeftOn(HostPath("SYSDAT1.DAT"));
    if (startProgram) {
      close(input[1]);  // the program ends at the end of its input
      vxrel::ReadLine(output[0]);
      close(output[0]);
    }
    return outcome;
  }

  void KillMany(int rounds) {
    long notReady = 0, extraWaits = 0, notUpdated = 0, locksLeft = 0, programs = 0;
    for (int round = 0; round < rounds; ++round) {
      const Moment moment = kMoments[round % 4];
      const bool startProgram = (round / 4) % 2 == 1;
      const Outcome outcome = KillOnce(moment, startProgram);
      const std::string what = std::string("round ") + std::to_string(round) + ", killed " +
                               Name(moment) + (startProgram ? ", after starting a program" : "");
      if (!outcome.ready) {
        ++notReady;
        ADD_FAILURE() << what << ": the holder never got ready";
        continue;
      }
      if (outcome.waits != 1) {
        ++extraWaits;
        ADD_FAILURE() << what << ": the waiter waited " << outcome.waits << " times";
      }
      if (!outcome.updated) {
        ++notUpdated;
        ADD_FAILURE() << what << ": the waiter's update failed";
      }
      if (!outcome.lockLeft.empty()) {
        ++locksLeft;
        ADD_FAILURE() << what << ": a lock was left: " << outcome.lockLeft;
      }
      if (startProgram) {
        EXPECT_TRUE(outcome.programAlive) << what;
        programs += outcome.programAlive;
      }
    }
    SYSDAT1_DAT check;
    ASSERT_TRUE(check.OpenReadClose());
    EXPECT_EQ(check.TotalCalls(), rounds - notUpdated);  // every update of the waiters is there
    EXPECT_STREQ(check.BoardName(), "Unnamed BBS");
    Report("killed-node.lock-holders", {{"kills", rounds},
                                        {"with_a_program_started_first", programs},
                                        {"holder_not_ready", notReady},
                                        {"next_attempt_refused", extraWaits},
                                        {"waiter_update_failed", notUpdated},
                                        {"locks_left", locksLeft}});
  }
};

using StressKilledNode = KilledNodeTest;

TEST_F(KilledNodeTest, AKilledHolderLeavesNoLockAndTheWaiterGoesOn) {
  KillMany(8);  // each moment, with and without a program started first
}
TEST_F(StressKilledNode, AKilledHolderLeavesNoLockAndTheWaiterGoesOn) {
  VXREL_SKIP_UNDER_SANITIZER();
  KillMany(1000);
}

}  // namespace
