// Waiting for other nodes: the notice of a wait, the locks taken with the attempts, and the end of
// every wait that a program asks for.
#include "waits.h"

#include <cerrno>
#include <cstdint>

#include "globals.h"
#include "vxapi.h"

namespace vx::detail {

void NoticeWait(const char* path, int64_t start, int64_t length) {
  if (VxWaitRoutine == nullptr) return;
  const int error = errno;  // the notice must not change what the wait reports
  VxWaitRoutine(path, static_cast<LONG>(start > INT32_MAX ? INT32_MAX : start),
                static_cast<LONG>(length > INT32_MAX ? INT32_MAX : length));
  errno = error;
}

bool LockRange(const platform::OpenFile& file, int64_t start, int64_t length, const char* path) {
  if (!IsShare || length == 0) return true;
  bool noticed = false;
  return WithRetries(
      [&] {
        if (platform::TryLock(file, start, length)) return Attempt::kDone;
        if (!noticed) NoticeWait(path, start, length);
        noticed = true;
        return Attempt::kRefused;
      },
      [&](unsigned milliseconds) {
        return platform::WaitForLock(file, start, length, milliseconds);
      });
}

}  // namespace vx::detail

namespace vx {

void EndWaits(bool end) {
  detail::gProcess.waitsEnded = end;
}

bool WaitsEnded() {
  return detail::gProcess.waitsEnded;
}

}  // namespace vx
