// Joining the board's paths (paths.cpp).
#ifndef VX_PATHS_H_
#define VX_PATHS_H_

#include <cstddef>
#include <string>

#include "vxapi/sharedfile.h"

namespace vx::detail {

// The longest path the board's 81-byte path buffers hold.
constexpr size_t kMaxPath = VX_MAX_PATH;

// Joins a directory and a name as VxMakePathName does, without a length limit.
std::string JoinPath(const char* directory, const char* name);

}  // namespace vx::detail

#endif  // VX_PATHS_H_
