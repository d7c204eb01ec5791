// What the examination of a board and its repair share: how they name the board's files.
#ifndef VX_CHECK_INTERNAL_H_
#define VX_CHECK_INTERNAL_H_

#include <string>
#include <vector>

namespace vx::checks {

// A file's path in a directory, joined as VxMakePathName joins them but without its length limit:
// a finding may name a path too long for the board's buffers.
std::string PathIn(const std::string& directory, const char* name);
// The same under node 1's main directory.
std::string Node1Path(const char* name);
// A DOS-form or host path as the absolute host path it resolves to (for a missing component, the
// part that exists and then the rest as given), without a final "/".
std::string Host(const std::string& path);
// The last component of a DOS-form or host path.
std::string BaseName(const std::string& path);
// The directory a host path lies in ("." for a bare name, "/" for one at the root).
std::string Parent(const std::string& hostPath);

// The directories of the board's nodes, found where nodes are set up: this node's directory, node
// 1's, and the directories beside them whose SYSDAT2.DAT names the same node 1. Host paths, this
// node's first.
std::vector<std::string> BoardNodeDirectories(const char* node);

}  // namespace vx::checks

#endif  // VX_CHECK_INTERNAL_H_
