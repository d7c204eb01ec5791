// Recording the process's last failure (vxapi/failure.h) from inside the library.
#ifndef VX_FAILURE_H_
#define VX_FAILURE_H_

#include <cstdint>

#include "vxapi/failure.h"

namespace vx::detail {

// Records a failure of `operation` on `path` (null: none) as the calling thread's last; errno is
// kept.
void RecordFailure(FailureKind kind, const char* operation, const char* path, int error,
                   int64_t offset = -1, int64_t length = 0);

// The same for a path in the library's DOS form: the failure names the host path it resolves to
// (as far as it resolves, the rest as given), so that the user sees the file the system refused.
// Costs a resolution of the path; only failures pay it.
void RecordPathFailure(FailureKind kind, const char* operation, const char* dosPath, int error,
                       int64_t offset = -1, int64_t length = 0);

// Records a lasting refusal of `operation` on the host path `path` in the library's own words
// (Failure::reason); errno is kept.
void RecordRefusal(const char* operation, const char* path, int error, const char* reason);

// RecordRefusal for a path in the library's DOS form (see RecordPathFailure).
void RecordPathRefusal(const char* operation, const char* dosPath, int error, const char* reason);

// Counts the failures recorded so far on the calling thread, so that a caller can tell whether a
// lower layer has already said precisely why a call failed, and leave that record standing.
uint64_t FailureSerial();

}  // namespace vx::detail

#endif  // VX_FAILURE_H_
