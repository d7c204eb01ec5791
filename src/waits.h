// Waiting for other nodes: the attempts of every wait, and the wait between them.
#ifndef VX_WAITS_H_
#define VX_WAITS_H_

#include <cstdint>
#include <type_traits>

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

// What one attempt of a wait came to.
enum class Attempt {
  kDone,     // it succeeded
  kRefused,  // another node (or a passing failure) refused it: worth waiting out
  kLasting,  // a refusal that waiting cannot mend: give up at once
};

// The wait between two attempts for what has nothing to be waited for in the kernel (an open, a
// whole-file lock of a plain descriptor): the whole time goes to VxSleepRoutine.
struct SleepBetween {
  bool operator()(unsigned) const { return false; }
};

// The one loop of every wait for another node. Runs `attempt` until it is done, refused lastingly,
// or refused kAttempts times, or until vx::EndWaits ends the wait; true when it was done. After
// each refusal comes the wait between attempts: `wait(milliseconds)`, a wait for what was refused
// that ends the moment it is granted (true). With the library's own sleep it is the whole of the
// 1000 ms between attempts; a program that replaced VxSleepRoutine has taken the time between
// attempts over, so the wait lasts only platform::kBriefWaitMs (a brief hold of another node ends
// within it) and the program's sleep of 1000 ms follows. With SleepBetween every wait between
// attempts is VxSleepRoutine(1000).
template <typename Try, typename Wait = SleepBetween>
bool WithRetries(Try attempt, Wait wait = {}) {
  constexpr bool kSleepOnly = std::is_same_v<Wait, SleepBetween>;
  const bool own = !kSleepOnly && SleepIsTheLibrarys();
  for (int i = 0; i < kAttempts; ++i) {
    const Attempt result = attempt();
    if (result == Attempt::kDone) return true;
    if (result == Attempt::kLasting || vx::WaitsEnded()) return false;
    if (!kSleepOnly && wait(own ? kWaitMilliseconds : platform::kBriefWaitMs)) return true;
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
