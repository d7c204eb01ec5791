// Paths: joining a directory and a name, the existence test, creating a directory, and the
// sharing check that every other module reads.
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"
#include "paths.h"
#include "platform/platform.h"
#include "vxapi.h"

SHORT VxCheckForShareExe(void) {
  // Byte-range locks are part of the platform here; there is nothing to install.
  IsShare = 1;
  return IsShare;
}

namespace vx::detail {

std::string JoinPath(const char* directory, const char* name) {
  std::string joined = directory;
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  joined += name;
  return joined;
}

}  // namespace vx::detail

char* VxMakePathName(char* dest, const char* dir, const char* name) {
  std::string joined = vx::detail::JoinPath(dir, name);
  if (joined.size() > vx::detail::kMaxPath) {
    dest[0] = '\0';
    return dest;
  }
  std::memcpy(dest, joined.c_str(), joined.size() + 1);
  return dest;
}

SHORT VxFileExist(const char* path) {
  return vx::platform::Exists(path) ? 1 : 0;
}

bool VxMakeDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    vx::detail::RecordFailure(vx::FailureKind::kFailed, "create directory", nullptr, EINVAL);
    return false;
  }
  errno = 0;
  if (vx::platform::MakeDirectory(path)) return true;
  if (errno == 0) errno = ENOENT;  // a directory on the way that could not be found
  vx::detail::RecordPathFailure(vx::FailureKind::kFailed, "create directory", path, errno);
  return false;
}
