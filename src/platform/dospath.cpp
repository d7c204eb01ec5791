// DOS-form paths on a Linux file system.
//
// The board's files store paths as a DOS program wrote them ("C:\BBS\MWORK\USERS.DAT"), and the
// library upper-cases every record-file path it opens. Here the drive letter is mapped through
// VX_DRIVE_X, backslashes become separators, and each component is found whatever its letter
// case, as DOS would find it, while an exact name always wins.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "platform/platform.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// kOk when the path exists; otherwise what the failure says: kMissing for no such file or
// directory, kDenied or kFailed when the file system cannot tell.
Status Look(const std::string& path) {
  struct stat status;
  if (Uninterrupted([&] { return Os().stat(path.c_str(), &status); }) == 0) return Status::kOk;
  return FromErrno(errno);
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (joined.empty()) joined.push_back('.');
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// ---- What earlier searches found ----
//
// The library upper-cases every record-file path, so on a board whose directories are in small
// letters each open searches the same directories again for the same names: a program opening ten
// files under /srv/bbs/node1 would list "/", "/srv" and "/srv/bbs" ten times. The answer of a
// search depends only on the entries of the directory searched, and every change of its entries
// (a name added, removed or renamed) sets the directory's status-change time, which no program can
// set back. So the answer is kept with the directory's identity and change time, and stands for
// as long as one stat of the directory shows the same: an exact name that has appeared since, or
// an earlier case variant, changes the directory and sends the next lookup to a fresh search.
// A change made within the file system's timestamp granularity of the search might leave the time
// as it was, so an answer is kept only when the directory had been unchanged for longer than that
// granularity when it was searched: 50 ms where the time has a fraction of a second (file systems
// keeping nanoseconds stamp with the kernel's clock tick, 10 ms at most), 3 s where it has none
// (FAT keeps 2 s).

struct DirectoryStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const DirectoryStamp&) const = default;
};

struct KnownMatch {
  std::string directory;  // as Join builds it; empty for the working directory
  std::string name;       // the component as written
  std::string match;      // the entry the search found
  DirectoryStamp stamp;
};

constexpr size_t kKnownMatches = 16;
constexpr int64_t kSettledFine = 50'000'000;       // ns, for times with a fraction of a second
constexpr int64_t kSettledCoarse = 3'000'000'000;  // ns, for times in whole seconds

struct KnownMatches {
  KnownMatch entries[kKnownMatches];
  size_t used = 0;
  size_t next = 0;  // the entry to replace when all are used
};

KnownMatches& Known() {
  static KnownMatches* known = new KnownMatches;  // never destroyed: files open during exit too
  return *known;
}

bool Stamp(const std::string& directory, DirectoryStamp* stamp) {
  struct stat status;
  const char* path = directory.empty() ? "." : directory.c_str();
  if (Uninterrupted([&] { return Os().stat(path, &status); }) != 0) return false;
  *stamp = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
            status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  return true;
}

// The entry an earlier search of `directory` found for `name`, when the directory has not changed
// since; one stat, and only when there is such an answer.
bool KnownMatchFor(const std::string& directory, std::string_view name, std::string* match) {
  KnownMatches& known = Known();
  for (size_t i = 0; i < known.used; ++i) {
    KnownMatch& entry = known.entries[i];
    if (entry.name != name || entry.directory != directory) continue;
    DirectoryStamp now;
    if (!Stamp(directory, &now) || !(now == entry.stamp)) {
      entry.name.clear();  // changed: never matches again until replaced
      entry.directory.clear();
      return false;
    }
    *match = entry.match;
    return true;
  }
  return false;
}

void RememberMatch(const std::string& directory, std::string_view name, const std::string& match,
                   const DirectoryStamp& stamp) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const int64_t unchanged = (static_cast<int64_t>(now.tv_sec) - stamp.seconds) * 1'000'000'000 +
                            (now.tv_nsec - stamp.nanoseconds);
  if (unchanged <= (stamp.nanoseconds != 0 ? kSettledFine : kSettledCoarse)) return;
  KnownMatches& known = Known();
  KnownMatch* slot = nullptr;
  for (size_t i = 0; i < known.used && slot == nullptr; ++i) {
    KnownMatch& entry = known.entries[i];
    if (entry.name.empty() || (entry.name == name && entry.directory == directory)) slot = &entry;
  }
  if (slot == nullptr && known.used < kKnownMatches) slot = &known.entries[known.used++];
  if (slot == nullptr) {
    slot = &known.entries[known.next];
    known.next = (known.next + 1) % kKnownMatches;
  }
  slot->directory = directory;
  slot->name = name;
  slot->match = match;
  slot->stamp = stamp;
}

// Lists `directory` for the entry that matches `name` ignoring the case of ASCII letters, the
// first in byte order when there are several; `match` is left empty when none does. kOk when the
// whole listing was read; kMissing when the directory is not there; kDenied or kFailed when it
// cannot be listed, or the listing broke off, which would make an entry that is there look
// missing (and an open for creating make a second file beside it). An interrupted listing is
// started again. The directory is stamped before it is listed, so that a change during the
// listing makes the answer count as changed.
Status FindIgnoringCase(const std::string& directory, std::string_view name, std::string* match) {
  constexpr int kListings = 10;
  const char* path = directory.empty() ? "." : directory.c_str();
  int error = 0;
  for (int listing = 0; listing < kListings; ++listing) {
    DirectoryStamp stamp;
    const bool stamped = Stamp(directory, &stamp);
    void* entries = Uninterrupted([&] { return Os().opendir(path); },
                                  [](void* opened) { return opened == nullptr; });
    if (entries == nullptr) return FromErrno(errno);
    std::string best;
    const char* entry;
    errno = 0;
    while ((entry = Os().readdir(entries)) != nullptr) {
      std::string_view candidate(entry);
      if (ascii::EqualIgnoringCase(candidate, name) && (best.empty() || candidate < best)) {
        best = candidate;
      }
      errno = 0;
    }
    error = errno;  // 0 at the end of the listing
    Os().closedir(entries);
    if (error == EINTR) continue;
    if (error != 0) break;
    if (stamped && !best.empty()) RememberMatch(directory, name, best, stamp);
    *match = best;
    return Status::kOk;
  }
  const Status status = FromErrno(error);
  return status == Status::kMissing ? Status::kFailed : status;
}

}  // namespace

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath) {
  std::string_view rest(path);
  std::string root;  // the part of the host path that ".." never climbs above
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    const char variable[] = {'V', 'X', '_', 'D', 'R', 'I', 'V', 'E', '_', ascii::ToUpper(rest[0]),
                             '\0'};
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
  if (Look(exact) == Status::kOk) {
    *hostPath = exact;
    return Status::kOk;
  }

  std::string resolved = root;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    std::string match;
    // A directory already searched for this name and unchanged since has no exact name either.
    if (components[i] != ".." && KnownMatchFor(resolved, components[i], &match)) {
      resolved = Join(resolved, match);
      continue;
    }
    std::string candidate = Join(resolved, components[i]);
    if (components[i] == "..") {
      resolved = candidate;
      continue;
    }
    const Status found = Look(candidate);
    if (found == Status::kOk) {
      resolved = candidate;
      continue;
    }
    if (found != Status::kMissing) return found;
    const Status listed = FindIgnoringCase(resolved, components[i], &match);
    if (listed != Status::kOk && listed != Status::kMissing) return listed;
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
