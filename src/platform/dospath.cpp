// DOS-form paths on a Linux file system.
//
// The board's files store paths as a DOS program wrote them ("C:\BBS\MWORK\USERS.DAT"), and the
// library upper-cases every record-file path it opens. Here the drive letter is mapped through
// VX_DRIVE_X, backslashes become separators, and each component is found whatever its letter
// case, as DOS would find it, while an exact name always wins.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "failure.h"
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
  if (Os().clock_gettime(CLOCK_REALTIME, &now) != 0) return;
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

// Lists `directory` for the entry that matches `name` ignoring the case of ASCII letters;
// `match` is left empty when none does. kOk when the whole listing was read and at most one entry
// matches; kDenied (errno ENOTUNIQ, recorded as the last failure with both names) when two or
// more do: letter case must never choose between two files, since one of them may be another
// user's, made beside the board's to take its place. kMissing when the directory is not there;
// kDenied or kFailed when it cannot be listed, or the listing broke off, which would make an
// entry that is there look missing (and an open for creating make a second file beside it). An
// interrupted listing is started again. With `remember`, the answer is kept (see above); the
// directory is stamped before it is listed, so that a change during the listing makes the answer
// count as changed.
Status FindIgnoringCase(const std::string& directory, std::string_view name, bool remember,
                        std::string* match) {
  constexpr int kListings = 10;
  const char* path = directory.empty() ? "." : directory.c_str();
  int error = 0;
  for (int listing = 0; listing < kListings; ++listing) {
    DirectoryStamp stamp;
    const bool stamped = remember && Stamp(directory, &stamp);
    void* entries = Uninterrupted([&] { return Os().opendir(path); },
                                  [](void* opened) { return opened == nullptr; });
    if (entries == nullptr) return FromErrno(errno);
    std::string best, second;
    const char* entry;
    errno = 0;
    while ((entry = Os().readdir(entries)) != nullptr) {
      std::string_view candidate(entry);
      if (ascii::EqualIgnoringCase(candidate, name)) {
        if (best.empty() || candidate < best) {
          second = best;
          best = candidate;
        } else if (second.empty() || candidate < second) {
          second = candidate;
        }
      }
      errno = 0;
    }
    error = errno;  // 0 at the end of the listing
    Os().closedir(entries);
    if (error == EINTR) continue;
    if (error != 0) break;
    if (!second.empty()) {
      const std::string reason = best + " and " + second + ": two names for one DOS name";
      const std::string first = Join(directory, best);
      detail::RecordRefusal("find name", first.c_str(), ENOTUNIQ, reason.c_str());
      errno = ENOTUNIQ;
      return Status::kDenied;
    }
    if (stamped && !best.empty()) RememberMatch(directory, name, best, stamp);
    *match = best;
    return Status::kOk;
  }
  const Status status = FromErrno(error);
  return status == Status::kMissing ? Status::kFailed : status;
}

// ---- Directories already found ----
//
// A node opens dozens of files in a few directories (its own, MWORK, NWORK), and the searches
// above still cost a stat of every directory on the way at each open, and a listing of each one
// whose entries changed since (a busy /tmp or home directory above the board); on a board reached
// over a network file system every one of those calls is a round trip. So the host directory that
// a DOS directory was found to be is kept for the life of the process, and a file in it, or in a
// directory below it, is first looked for where it would be if the rest of its path were spelt as
// on the disk: one call, the open itself when the path is opened. Only when nothing is there is the
// kept directory looked at: still a directory, it is searched as above for the name; gone (renamed,
// removed, made again in other letters), it is forgotten and the path is walked again from the
// nearest kept directory that still stands, or from its root. A directory that is removed and made
// again in the same letters needs nothing: a walk would find the same host path.
//
// What a kept directory does not notice is a second spelling of a directory on its way appearing
// beside the first while the process runs (NODE1 made beside node1): it stays with the one it
// found. DOS cannot hold both, and nor can the board's DOS nodes reaching the files through a file
// server, so a working board never has them. A file in another spelling appearing in a kept
// directory is found as before. Only paths from "/" or a drive's directory are kept: a relative
// path names other directories once the working directory changes.

// A DOS-form path taken apart: where it starts on the host and its components, with empty ones
// and "." dropped and ".." applied (only a relative path keeps a leading "..").
struct DosPath {
  std::string root;  // "/", a drive's directory, or empty for the working directory
  std::vector<std::string_view> components;
  std::string fixed;  // a relative path below the fixed working directory, which it views
};

// The working directory at start-up (FixWorkingDirectory), absolute; empty until then.
std::string& FixedWorkingDirectory() {
  static std::string* fixed = new std::string;  // never destroyed: files open during exit too
  return *fixed;
}

struct KeptDirectory {
  std::string key;   // the root and the DOS components, as KeptKey builds it; empty when unused
  std::string host;  // the host path found for them
};

constexpr size_t kKeptDirectories = 32;

struct KeptDirectories {
  KeptDirectory entries[kKeptDirectories];
  size_t next = 0;  // the entry to replace next
};

KeptDirectories& Kept() {
  // Never destroyed: files are opened during exit too.
  static KeptDirectories* kept = new KeptDirectories;
  return *kept;
}

// The key of the directory made of the first `count` components; empty for one never kept.
std::string KeptKey(const DosPath& path, size_t count) {
  if (path.root.empty() || count == 0) return {};
  std::string key = path.root;
  for (size_t i = 0; i < count; ++i) {
    key.push_back('\0');  // no component holds it
    key += path.components[i];
  }
  return key;
}

KeptDirectory* FindKept(const std::string& key) {
  if (key.empty()) return nullptr;
  for (KeptDirectory& entry : Kept().entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The kept directory nearest to the path's last component: of the first `count` components, the
// longest such prefix that is kept (count 0 when none is).
KeptDirectory* NearestKept(const DosPath& path, size_t* count) {
  for (size_t i = path.components.empty() ? 0 : path.components.size() - 1; i > 0; --i) {
    if (KeptDirectory* kept = FindKept(KeptKey(path, i))) {
      *count = i;
      return kept;
    }
  }
  *count = 0;
  return nullptr;
}

void Keep(const std::string& key, const std::string& host) {
  if (key.empty()) return;
  KeptDirectory* slot = FindKept(key);
  KeptDirectories& kept = Kept();
  if (slot == nullptr) {
    slot = &kept.entries[kept.next];
    kept.next = (kept.next + 1) % kKeptDirectories;
  }
  *slot = {key, host};
}

// True when the kept directory's host path still names a directory; forgets it otherwise.
bool StillStands(KeptDirectory& kept) {
  struct stat status;
  if (Uninterrupted([&] { return Os().stat(kept.host.c_str(), &status); }) == 0 &&
      S_ISDIR(status.st_mode)) {
    return true;
  }
  kept.key.clear();
  return false;
}

// ---- The three steps of a resolution ----

// Takes a DOS-form path apart. kMissing for a drive without a mapping.
Status ParseDosPath(const char* path, DosPath* parsed) {
  std::string_view rest(path);
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    const char variable[] = {'V', 'X', '_', 'D', 'R', 'I', 'V', 'E', '_', ascii::ToUpper(rest[0]),
                             '\0'};
    const char* mapped = std::getenv(variable);
    if (mapped == nullptr || *mapped == '\0') return Status::kMissing;
    parsed->root = mapped;
    while (parsed->root.size() > 1 && parsed->root.back() == '/') parsed->root.pop_back();
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    parsed->root = "/";
  } else if (!FixedWorkingDirectory().empty()) {
    parsed->fixed = FixedWorkingDirectory() + "/";
    parsed->fixed += rest;
    rest = parsed->fixed;
    parsed->root = "/";
  }
  std::vector<std::string_view>& components = parsed->components;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components.empty() && components.back() != "..") {
        components.pop_back();
      } else if (parsed->root.empty()) {
        components.push_back(component);  // a relative path may climb from the working directory
      }
      continue;
    }
    components.push_back(component);
  }
  return Status::kOk;
}

// Finds `name` in the host directory `directory`: as written when it exists there, else the
// first entry in byte order that matches it ignoring case; with `forCreate`, as written when
// nothing matches. `missedAsWritten` says that the name as written has just been found missing. A
// name that is not the last of its path (`last` false) is a directory, which is kept (above):
// what its search found is not kept beside it. The last name as written is looked at with
// `probe`.
Status FindName(const std::string& directory, std::string_view name, bool forCreate, bool last,
                bool missedAsWritten, const Probe& probe, std::string* host) {
  const std::string candidate = Join(directory, name);
  if (name == "..") {
    *host = candidate;
    return Status::kOk;
  }
  std::string match;
  // A directory already searched for this name and unchanged since has no exact name either.
  if (last && KnownMatchFor(directory, name, &match)) {
    *host = Join(directory, match);
    return Status::kOk;
  }
  if (!missedAsWritten) {
    const Status found = last ? probe(candidate) : Look(candidate);
    if (found == Status::kOk) {
      *host = candidate;
      return Status::kOk;
    }
    if (found != Status::kMissing) return found;
  }
  const Status listed = FindIgnoringCase(directory, name, last, &match);
  if (listed != Status::kOk && listed != Status::kMissing) return listed;
  if (!match.empty()) {
    *host = Join(directory, match);
  } else if (forCreate) {
    *host = candidate;
  } else {
    return Status::kMissing;
  }
  return Status::kOk;
}

// The path as written from its `from`-th component on, joined onto `base`.
std::string AsWritten(const DosPath& path, std::string base, size_t from) {
  for (size_t i = from; i < path.components.size(); ++i) base = Join(base, path.components[i]);
  return base.empty() ? "." : base;
}

// Finds the host directory of all components but the last: from the nearest kept directory that
// still stands, then component by component, keeping each directory found. `missed` is a host
// path of the whole path that has just been found missing; `missedAsWritten` tells whether the
// last name as written in the directory found is that path, which needs no second look.
Status FindDirectory(const DosPath& path, const std::string& missed, std::string* host,
                     bool* missedAsWritten) {
  const size_t count = path.components.size() - 1;
  std::string resolved = path.root;
  size_t from = 0;
  for (size_t nearest; KeptDirectory* kept = NearestKept(path, &nearest);) {
    if (StillStands(*kept)) {
      resolved = kept->host;
      from = nearest;
      break;
    }
  }
  for (size_t i = from; i < count; ++i) {
    std::string found;
    const Status status = FindName(resolved, path.components[i], false, false, false, Look, &found);
    if (status != Status::kOk) return status;
    resolved = found;
    Keep(KeptKey(path, i + 1), resolved);
  }
  *host = resolved;
  *missedAsWritten = !missed.empty() && Join(resolved, path.components[count]) == missed;
  return Status::kOk;
}

}  // namespace

void KeepAsTyped(const char* directory) {
  DosPath typed;
  if (ParseDosPath(directory, &typed) != Status::kOk || typed.root.empty() ||
      typed.components.empty()) {
    return;
  }
  const std::string host = AsWritten(typed, typed.root, 0);
  struct stat status;
  if (Uninterrupted([&] { return Os().stat(host.c_str(), &status); }) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return;
  }
  // The library asks for the board's files in capitals; they are found below this directory.
  std::string upper = directory;
  for (char& c : upper) c = ascii::ToUpper(c);
  DosPath capitals;
  if (ParseDosPath(upper.c_str(), &capitals) != Status::kOk ||
      capitals.components.size() != typed.components.size()) {
    return;
  }
  Keep(KeptKey(capitals, capitals.components.size()), host);
  Keep(KeptKey(typed, typed.components.size()), host);
}

void FixWorkingDirectory() {
  char directory[4096];
  if (::getcwd(directory, sizeof directory) != nullptr && directory[0] == '/') {
    FixedWorkingDirectory() = directory;
  }
}

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath, const Probe& probe) {
  DosPath parsed;
  const Status parsedStatus = ParseDosPath(path, &parsed);
  if (parsedStatus != Status::kOk) return parsedStatus;
  if (parsed.components.empty()) {
    *hostPath = parsed.root.empty() ? "." : parsed.root;
    return forCreate ? Status::kOk : probe(*hostPath);
  }
  const std::string_view name = parsed.components.back();

  // The common case: the file is where the rest of its path, spelt as written, puts it below the
  // nearest directory found before, or below its root; no search is needed then.
  size_t nearest = 0;
  const KeptDirectory* kept = NearestKept(parsed, &nearest);
  const std::string likely =
      kept ? AsWritten(parsed, kept->host, nearest) : AsWritten(parsed, parsed.root, 0);
  const Status found = probe(likely);
  if (found == Status::kOk) {
    *hostPath = likely;
    return Status::kOk;
  }
  if (found != Status::kMissing) return found;
  std::string directory;
  bool missedAsWritten = false;
  const Status foundDirectory = FindDirectory(parsed, likely, &directory, &missedAsWritten);
  if (foundDirectory != Status::kOk) return foundDirectory;
  return FindName(directory, name, forCreate, true, missedAsWritten, probe, hostPath);
}

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath) {
  return ResolvePath(path, forCreate, hostPath, Look);
}

}  // namespace vx::platform
