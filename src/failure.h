// Recording the process's last failure (vxapi/failure.h) from inside the library.
#ifndef VX_FAILURE_H_
#define VX_FAILURE_H_

#include <cstdint>

#include "vxapi/failure.h"

namespace vx::detail {

// Records a failure of `operation` on `path` (null: none) as the process's last; errno is kept.
void RecordFailure(FailureKind kind, const char* operation, const char* path, int error,
                   int64_t offset = -1, int64_t length = 0);

}  // namespace vx::detail

#endif  // VX_FAILURE_H_
