// Internals of the shared-file core that other modules of the library build on.
#ifndef VX_SHAREDFILE_INTERNAL_H_
#define VX_SHAREDFILE_INTERNAL_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vxapi.h"

namespace vx::detail {

// Every wait for another node: at most 60 attempts, each failure followed by a 1000 ms sleep
// through VxSleepRoutine (the 60th too, so giving up takes about a minute).
constexpr int kAttempts = 60;
constexpr unsigned kWaitMilliseconds = 1000;

// The longest path the board's 81-byte path buffers hold.
constexpr size_t kMaxPath = 80;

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

// The path a library stream was opened with, or null for a stream the library did not open.
const char* StreamPath(FILE* stream);

// Opens a stream like fsopen but with an explicit OpenMode; `mode` is the standard mode text the
// stream is given. Used where a missing file must be created without emptying one that another
// node created in the meantime.
FILE* OpenStream(const char* path, const platform::OpenMode& open, const char* mode);

// Moves `size` * `count` bytes between `buffer` and the stream's file at `offset`, under a lock of
// exactly those bytes (unless RecordHolds of this stream cover them), and leaves the stream's
// position just behind the bytes moved. The number of whole items moved.
ULONG TransferAt(FILE* stream, int64_t offset, void* buffer, ULONG size, ULONG count,
                 Transfer direction);

// The number of whole records of `size` bytes in a record file, at most INT32_MAX; 0 for a closed
// file, -1 for an open one that cannot be measured.
LONG RecordFileCount(RecordFile file, ULONG size);

// The number of whole records in a record file as Length gives it, but -1 for an open file that
// cannot be measured. Length gives 0 then, which would make every record look missing to a
// caller that takes a record past the end of the file for an empty one.
template <typename T>
LONG MeasuredLength(DATAFILE<T>& file) {
  return RecordFileCount(Access::Core(file), sizeof(T));
}

// The descriptor behind a stream, whether the library opened it or not; false when it has none
// (or when a stream the parent of a fork opened cannot be opened anew in this child).
bool StreamDescriptor(FILE* stream, platform::OpenFile* file);

// Tells the library that `openCloseFlag` belongs to the owner of `stream`: when the stream is
// closed by anyone (the exit hook, a caller's fclose), the flag drops to 0, so the owner never
// closes it a second time.
void AdoptStream(FILE* stream, SHORT* openCloseFlag);

// Why a start is refused while a hold stands, in the words Failure::reason gives.
inline constexpr const char* kHoldStandsAtStart =
    "a record hold stands: end it before starting the node again";

// Whether a RecordHold of this process stands on any of the library's streams.
bool AnyHoldStands();

// Closes every stream fsopen opened that is still open, each exactly once.
void CloseAllStreams();

// Closes the fifteen global objects, in the reverse order of their construction.
void CloseGlobalObjects();

// Joins a directory and a name as VxMakePathName does, without a length limit.
std::string JoinPath(const char* directory, const char* name);

// Unlocks [start, start + length) of the stream's file where no RecordHold of the stream holds it.
// `stream` may be a caller's own stream (then the whole range is unlocked).
void ReleaseRange(FILE* stream, const platform::OpenFile& file, int64_t start, int64_t length);

}  // namespace vx::detail

#endif  // VX_SHAREDFILE_INTERNAL_H_
