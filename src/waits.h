// Waiting for other nodes: the attempts of every wait, and the wait between them.
#ifndef VX_WAITS_H_
#define VX_WAITS_H_

#include <cstdint>

#include "platform/platform.h"
#include "vxapi.h"

namespace vx::detail {

// Every wait for another node: at most 60 attempts, each failure followed by a 1000 ms sleep
// through VxSleepRoutine (the 60th too, so giving up takes about a minute).
constexpr int kAttempts = 60;
constexpr unsigned kWaitMilliseconds = 1000;

// True while VxSleepRoutine is the library's own sleep, which a wait for a lock does in the kernel
// instead (see WithRetries).
bool SleepIsTheLibrarys();

// Runs `attempt` until it succeeds or has failed kAttempts times, or until vx::EndWaits ends the
// wait. After each refused attempt comes the wait between attempts: `wait(milliseconds)`, a wait
// for what was refused that ends the moment it is granted (true). With the library's own sleep it
// is the whole of the 1000 ms between attempts; a program that replaced VxSleepRoutine has taken
// the time between attempts over, so the wait lasts only platform::kBriefWaitMs (a brief hold of
// another node ends within it) and the program's sleep of 1000 ms follows.
template <typename Attempt, typename Wait>
bool WithRetries(Attempt attempt, Wait wait) {
  const bool own = SleepIsTheLibrarys();
  for (int i = 0; i < kAttempts; ++i) {
    if (attempt()) return true;
    if (vx::WaitsEnded()) return false;
    if (wait(own ? kWaitMilliseconds : platform::kBriefWaitMs)) return true;
    if (!own) VxSleepRoutine(kWaitMilliseconds);
    if (vx::WaitsEnded()) return false;
  }
  return false;
}

// Locks [start, start + length) of the file, retrying as above, and tells VxWaitRoutine of the
// wait before it begins (`path`: the file's, or null when unknown). Always true when IsShare
// is 0 or length is 0: nothing is locked then.
bool LockRange(const platform::OpenFile& file, int64_t start, int64_t length,
               const char* path = nullptr);

// Calls VxWaitRoutine, when one is set, for a wait that is about to begin; errno is kept.
void NoticeWait(const char* path, int64_t start, int64_t length);

}  // namespace vx::detail

#endif  // VX_WAITS_H_
