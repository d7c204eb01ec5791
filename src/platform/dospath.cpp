// DOS-form paths on a Linux file system.
//
// The board's files store paths as a DOS program wrote them ("C:\BBS\MWORK\USERS.DAT"), and the
// library upper-cases every record-file path it opens. Here the drive letter is mapped through
// VX_DRIVE_X, backslashes become separators, and each component is found whatever its letter
// case, as DOS would find it, while an exact name always wins.
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char FoldCase(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool PathExists(const std::string& path) {
  struct stat status;
  return Os().stat(path.c_str(), &status) == 0;
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (joined.empty()) joined.push_back('.');
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// The entry of `directory` that matches `name` ignoring the case of ASCII letters, the first in
// byte order when there are several; empty when none does.
std::string FindIgnoringCase(const std::string& directory, std::string_view name) {
  void* listing = Os().opendir(directory.empty() ? "." : directory.c_str());
  if (listing == nullptr) return {};
  std::string best;
  while (const char* entry = Os().readdir(listing)) {
    std::string_view candidate(entry);
    if (SameIgnoringCase(candidate, name) && (best.empty() || candidate < best)) {
      best = candidate;
    }
  }
  Os().closedir(listing);
  return best;
}

}  // namespace

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath) {
  std::string_view rest(path);
  std::string root;  // the part of the host path that ".." never climbs above
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    const char variable[] = {'V', 'X', '_', 'D', 'R', 'I', 'V', 'E', '_', FoldCase(rest[0]), '\0'};
    const char* mapped = std::getenv(variable);
    if (mapped == nullptr || *mapped == '\0') return Status::kMissing;
    root = mapped;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    root = "/";
  }

  std::vector<std::string_view> components;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components.empty() && components.back() != "..") {
        components.pop_back();
      } else if (root.empty()) {
        components.push_back(component);  // a relative path may climb from the working directory
      }
      continue;
    }
    components.push_back(component);
  }

  // The common case: the path exists exactly as written, so no component needs a search.
  std::string exact = root;
  for (std::string_view component : components) exact = Join(exact, component);
  if (components.empty() && exact.empty()) exact.push_back('.');
  if (PathExists(exact)) {
    *hostPath = exact;
    return Status::kOk;
  }

  std::string resolved = root;
  for (size_t i = 0; i < components.size(); ++i) {
    std::string candidate = Join(resolved, components[i]);
    const bool last = i + 1 == components.size();
    if (components[i] == ".." || PathExists(candidate)) {
      resolved = candidate;
      continue;
    }
    std::string match = FindIgnoringCase(resolved, components[i]);
    if (!match.empty()) {
      resolved = Join(resolved, match);
    } else if (last && forCreate) {
      resolved = candidate;
    } else {
      return Status::kMissing;
    }
  }
  *hostPath = resolved.empty() ? "." : resolved;
  return Status::kOk;
}

}  // namespace vx::platform
