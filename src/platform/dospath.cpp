// DOS-form paths on a Linux file system, resolved from directories the process holds open.
//
// The board's files store paths as a DOS program wrote them ("C:\BBS\MWORK\USERS.DAT"), and the
// library upper-cases every record-file path it opens. Here the drive letter is mapped through
// VX_DRIVE_X, backslashes become separators, and each component is found whatever its letter
// case, as DOS would find it.
//
// ---- Held directories ----
//
// A board's directories are written by its group: any member may rename one of them away and put
// a link or a directory of their own in its place, at any moment. A path string handed to the
// kernel is walked again at every open, following whatever links stand on the way at that moment,
// so a check made before the open proves nothing about the open. So a board path is resolved once,
// component by component: each directory is opened relative to the one above it with O_NOFOLLOW
// (openat2 with RESOLVE_NO_SYMLINKS walks a stretch without links in one call), a link on the way
// is followed only where the link rule lets it (MayFollowLink) and then along its own target, the
// same way; and the directory reached is held open (O_PATH) for the life of the process, under
// the DOS spelling of its path. Every later open, creation and removal in it is made relative to
// that descriptor, so that a rename or swap of any directory above, or of the directory itself,
// cannot send them elsewhere. A held directory that is removed is noticed when a name in it is
// missing (its link count is 0), and forgotten: the next resolution walks again, by the same rules.
// A held directory that is renamed stays the one used: it is the board's, wherever it now is.
//
// ---- Letter case ----
//
// In a board directory (one the user typed, one a board file names, and each directory found
// below them) a name is looked up in a listing of the directory, taken at the first lookup and
// again whenever a name is missing or about to be created: where two or more entries match a DOS
// name whatever their case (NODE1 beside node1), the lookup is refused with both names, since one
// of them may be another user's, made beside the board's to take its place, and letter case must
// never choose between them. A twin made while the process runs is noticed at the next listing.
// The directories above a board directory are a host path: taken as written where they exist,
// searched ignoring case only where they do not.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.h"
#include "platform/held.h"
#include "platform/platform.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (joined.empty()) joined.push_back('.');
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string Upper(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = ascii::ToUpper(c);
  return upper;
}

// The directory `name` of `directory` as a descriptor that only names it (O_PATH): enough to open
// and create relative to it, and it asks for no permission on the directory itself.
int OpenPathAt(int directory, const char* name, int flags) {
  return Uninterrupted(
      [&] { return ::openat(directory, name, flags | O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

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

// ---- The link rule ----

constexpr unsigned kNobody = static_cast<unsigned>(-1);
unsigned gBoardOwner = kNobody;

bool Trusted(unsigned uid) {
  return uid == 0 || uid == ::geteuid() || (gBoardOwner != kNobody && uid == gBoardOwner);
}

// ---- The held directories ----

struct HeldDirectory {
  std::string keys[2];  // the root and the DOS components, as HeldKey builds them; empty: unused
  std::string host;     // the host path it was found at, for messages
  int fd = -1;          // O_PATH, held for the process
  bool board = false;   // a board directory: names in it are checked for twins
  bool listed = false;  // `names` holds a listing
  bool unlistable = false;  // the listing was refused: names are taken as written
  std::vector<std::pair<std::string, std::string>> names;  // (upper case, entry), sorted
};

constexpr size_t kHeldDirectories = 64;

struct HeldDirectories {
  HeldDirectory entries[kHeldDirectories];
  size_t next = 0;  // the entry to replace next
  std::mutex mutex;
};

HeldDirectories& Held() {
  // Never destroyed: files are opened during exit too.
  static HeldDirectories* held = new HeldDirectories;
  return *held;
}

// The key of the directory made of the first `count` components (the root alone for 0); empty
// for one never kept: a path relative to the working directory names another directory once the
// working directory changes.
std::string HeldKey(const DosPath& path, size_t count) {
  if (path.root.empty()) return {};
  std::string key = path.root;
  for (size_t i = 0; i < count; ++i) {
    key.push_back('\0');  // no component holds it
    key += path.components[i];
  }
  return key;
}

HeldDirectory* FindHeld(const std::string& key) {
  if (key.empty()) return nullptr;
  for (HeldDirectory& entry : Held().entries) {
    if (entry.fd >= 0 && (entry.keys[0] == key || entry.keys[1] == key)) return &entry;
  }
  return nullptr;
}

void Forget(HeldDirectory* entry) {
  CloseQuietly(entry->fd);
  *entry = HeldDirectory{};
}

// Holds `fd` under `key`, in a slot other than `keep`'s; the entry, or null when the key is empty
// (the caller keeps the descriptor then).
HeldDirectory* Hold(const std::string& key, int fd, const std::string& host, bool board,
                    const HeldDirectory* keep) {
  if (key.empty()) return nullptr;
  HeldDirectories& held = Held();
  HeldDirectory* slot = FindHeld(key);
  if (slot != nullptr) {
    if (slot != keep) Forget(slot);
  }
  if (slot == nullptr || slot == keep) {
    for (HeldDirectory& entry : held.entries) {
      if (entry.fd < 0 && &entry != keep) {
        slot = &entry;
        break;
      }
    }
  }
  if (slot == nullptr || slot == keep) {
    slot = &held.entries[held.next];
    if (slot == keep) {
      held.next = (held.next + 1) % kHeldDirectories;
      slot = &held.entries[held.next];
    }
    held.next = (held.next + 1) % kHeldDirectories;
    Forget(slot);
  }
  slot->keys[0] = key;
  slot->host = host;
  slot->fd = fd;
  slot->board = board;
  return slot;
}

// Lists `entry` (afresh). A listing that is refused leaves names to be taken as written; one that
// breaks off is a failure, since it would make an entry that is there look missing.
Status List(HeldDirectory& entry) {
  constexpr int kListings = 10;
  // The listing is of the held directory itself, reached through its descriptor.
  const std::string path = "/proc/self/fd/" + std::to_string(entry.fd);
  int error = 0;
  for (int listing = 0; listing < kListings; ++listing) {
    void* entries = Uninterrupted([&] { return Os().opendir(path.c_str()); },
                                  [](void* opened) { return opened == nullptr; });
    if (entries == nullptr) {
      entry.listed = false;
      entry.unlistable = true;
      return Status::kOk;
    }
    std::vector<std::pair<std::string, std::string>> names;
    const char* name;
    errno = 0;
    while ((name = Os().readdir(entries)) != nullptr) {
      const std::string_view found(name);
      if (found != "." && found != "..") names.emplace_back(Upper(found), found);
      errno = 0;
    }
    error = errno;
    Os().closedir(entries);
    if (error == EINTR) continue;
    if (error != 0) break;
    std::sort(names.begin(), names.end());
    entry.names = std::move(names);
    entry.listed = true;
    entry.unlistable = false;
    return Status::kOk;
  }
  const Status status = FromErrno(error);
  return status == Status::kMissing ? Status::kFailed : status;
}

// The entry of `entry` that the DOS name `name` stands for, into `found`: the one entry that
// matches it whatever its case, or the name as written when none does (or the directory cannot be
// listed). kDenied (ENOTUNIQ, recorded with both names) where two or more match. With `fresh` the
// directory is listed again first.
Status FindIn(HeldDirectory& entry, std::string_view name, bool fresh, std::string* found) {
  *found = name;
  if (name == "..") return Status::kOk;
  if (fresh || (!entry.listed && !entry.unlistable)) {
    const Status listed = List(entry);
    if (listed != Status::kOk) return listed;
  }
  if (!entry.listed) return Status::kOk;
  const std::string upper = Upper(name);
  auto first = std::lower_bound(entry.names.begin(), entry.names.end(),
                                std::pair<std::string, std::string>(upper, ""));
  if (first == entry.names.end() || first->first != upper) return Status::kOk;
  auto second = first + 1;
  if (second != entry.names.end() && second->first == upper) {
    const std::string reason =
        first->second + " and " + second->second + ": two names for one DOS name";
    const std::string shown = Join(entry.host, first->second);
    Refuse("find name", shown.c_str(), ENOTUNIQ, reason.c_str());
    errno = ENOTUNIQ;
    return Status::kDenied;
  }
  *found = first->second;
  return Status::kOk;
}

// The entry that matches `name` ignoring case in a directory that is not a board directory, where
// the name as written is missing: kMissing when none does (or the directory cannot be listed),
// kDenied where two or more do. `fd` is the directory.
Status FindOutsideBoard(int fd, const std::string& host, std::string_view name,
                        std::string* found) {
  *found = name;
  if (name == "..") return Status::kOk;
  HeldDirectory scratch;
  scratch.fd = fd;
  scratch.host = host;
  const Status listed = FindIn(scratch, name, true, found);
  if (listed == Status::kOk && (!scratch.listed || *found == name)) {
    // Nothing in other letters either; the name as written may have been made meanwhile.
    struct stat status;
    const std::string written(name);
    return Uninterrupted(
               [&] { return ::fstatat(fd, written.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) == 0
               ? Status::kOk
               : (errno = ENOENT, Status::kMissing);
  }
  return listed;
}

// Walks from "/" to the host directory `host` (absolute), holding it under `key`.
int WalkHost(const std::string& host) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Without a link on the way the kernel walks it in one call; with one, or on a kernel without
  // openat2, it is walked here, each link judged.
  const int fd = static_cast<int>(Uninterrupted(
      [&] { return ::syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how); }));
  if (fd >= 0 ||
      (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL)) {
    return fd;
  }
  int links = 0;
  const int root = OpenPathAt(AT_FDCWD, "/", 0);
  if (root < 0) return -1;
  const int walked = WalkFrom(root, "/", host, &links);
  const int error = errno;
  ::close(root);
  errno = error;
  return walked;
}

std::string ParentOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return host.substr(0, slash);
}

}  // namespace

bool MayFollowLink(const struct stat& directory, const struct stat& link) {
  if (!Trusted(directory.st_uid)) return false;
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return link.st_uid == directory.st_uid || link.st_uid == ::geteuid();
}

void SetBoardOwner(unsigned uid) {
  if (gBoardOwner == kNobody) gBoardOwner = uid;
}

int OpenDirectoryIn(int directory, const std::string& host, std::string_view name, int* links) {
  const std::string written(name);
  const int fd = OpenPathAt(directory, written.c_str(), O_NOFOLLOW);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  // O_PATH with O_NOFOLLOW opens a link itself, which is not a directory: tell a link from a file.
  struct stat link, holder;
  std::string target;
  const int isLink = ReadLinkAt(directory, written, &link, &target);
  if (isLink <= 0) {
    if (isLink == 0) errno = ENOTDIR;
    return -1;
  }
  constexpr int kMostLinks = 40;  // the kernel's own bound
  if (++*links > kMostLinks) {
    errno = ELOOP;
    return -1;
  }
  const std::string shown = Join(host, name);
  if (Uninterrupted([&] { return ::fstat(directory, &holder); }) != 0 ||
      !MayFollowLink(holder, link)) {
    Refuse("follow link", shown.c_str(), EACCES, kPlantedLink);
    errno = EACCES;
    return -1;
  }
  return WalkFrom(directory, host, target, links);
}

int ReadLinkAt(int directory, const std::string& name, struct stat* link, std::string* text) {
  const int fd = Uninterrupted(
      [&] { return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return -1;
  int result = -1;
  if (Uninterrupted([&] { return ::fstat(fd, link); }) == 0) {
    result = 0;
    if (S_ISLNK(link->st_mode)) {
      char target[4096];
      const ssize_t length = ::readlinkat(fd, "", target, sizeof target - 1);
      result = length > 0 ? 1 : -1;
      if (length > 0) text->assign(target, static_cast<size_t>(length));
    }
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

int WalkFrom(int directory, const std::string& host, std::string_view path, int* links) {
  int current = directory;
  std::string currentHost = host;
  if (!path.empty() && path[0] == '/') {
    current = OpenPathAt(AT_FDCWD, "/", 0);
    if (current < 0) return -1;
    currentHost = "/";
  }
  while (!path.empty()) {
    size_t end = 0;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    if (component.empty() || component == ".") continue;
    int next;
    if (component == "..") {
      next = OpenPathAt(current, "..", 0);  // never a link
      currentHost = ParentOf(currentHost);
    } else {
      next = OpenDirectoryIn(current, currentHost, component, links);
      currentHost = Join(currentHost, component);
    }
    const int error = errno;
    if (current != directory) ::close(current);
    errno = error;
    if (next < 0) return -1;
    current = next;
  }
  if (current == directory) {
    current = directory == AT_FDCWD
                  ? OpenPathAt(AT_FDCWD, ".", 0)
                  : Uninterrupted([&] { return ::fcntl(directory, F_DUPFD_CLOEXEC, 0); });
  }
  return current;
}

Located::~Located() {
  if (owned) CloseQuietly(directory);
}

namespace {

// Where a walk of a path's directories stands: the directory it has reached, held or an open of
// the walk's own, and that directory's host path.
struct Walk {
  HeldDirectory* current = nullptr;
  int fd = -1;  // the walk's directory where it is not held
  std::string host;
  size_t from = 0;     // the component the walk goes on from
  bool board = false;  // it started in a directory of the board
  int Fd() const { return current != nullptr ? current->fd : fd; }
};

// Held directories on the way that have been removed since are forgotten.
void ForgetRemoved(const DosPath& parsed, size_t count) {
  for (size_t i = 0; i <= count; ++i) {
    HeldDirectory* entry = FindHeld(HeldKey(parsed, i));
    struct stat status;
    if (entry != nullptr &&
        (Uninterrupted([&] { return ::fstat(entry->fd, &status); }) != 0 || status.st_nlink == 0)) {
      Forget(entry);
    }
  }
}

// The directory to start from: the nearest one held, else the path's root.
Status StartWalk(const DosPath& parsed, size_t count, Walk* walk) {
  for (size_t i = count + 1; i-- > 0;) {
    if ((walk->current = FindHeld(HeldKey(parsed, i))) != nullptr) {
      walk->from = i;
      break;
    }
  }
  if (walk->current == nullptr) {
    if (parsed.root.empty()) {
      walk->fd = OpenPathAt(AT_FDCWD, ".", 0);
      walk->host = ".";
    } else {
      walk->fd = WalkHost(parsed.root);
      walk->host = parsed.root;
      if (walk->fd >= 0) {
        if (HeldDirectory* kept = Hold(HeldKey(parsed, 0), walk->fd, walk->host, false, nullptr)) {
          walk->current = kept;
          walk->fd = -1;
        }
      }
    }
    if (walk->current == nullptr && walk->fd < 0) return FromErrno(errno);
  }
  walk->board = walk->current != nullptr && walk->current->board;
  if (walk->current != nullptr) walk->host = walk->current->host;
  return Status::kOk;
}

// Outside the board, a stretch spelt as written is opened in one call.
void TakeStretch(const DosPath& parsed, size_t count, Walk* walk) {
  if (walk->board || walk->from + 1 >= count) return;
  std::string stretch;
  for (size_t i = walk->from; i < count; ++i) {
    if (parsed.components[i] == "..") return;
    if (!stretch.empty()) stretch.push_back('/');
    stretch += parsed.components[i];
  }
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const int next = static_cast<int>(Uninterrupted(
      [&] { return ::syscall(SYS_openat2, walk->Fd(), stretch.c_str(), &how, sizeof how); }));
  if (next < 0) return;
  walk->host = Join(walk->host, stretch);
  CloseQuietly(walk->fd);
  walk->fd = -1;
  walk->current = Hold(HeldKey(parsed, count), next, walk->host, false, walk->current);
  if (walk->current == nullptr) walk->fd = next;
  walk->from = count;
}

// Walks the directories from `walk->from` to the last one before the path's last component.
Status WalkDirectories(const DosPath& parsed, size_t count, Walk* walk) {
  int links = 0;
  for (size_t i = walk->from; i < count; ++i) {
    const std::string_view component = parsed.components[i];
    std::string name(component);
    if (walk->board) {
      const Status looked = FindIn(*walk->current, component, false, &name);
      if (looked != Status::kOk) return looked;
    }
    int next = name == ".." ? OpenPathAt(walk->Fd(), "..", 0)
                            : OpenDirectoryIn(walk->Fd(), walk->host, name, &links);
    if (next < 0 && errno == ENOENT) {
      // Not there as written (outside the board), or the listing is older than a directory made
      // since in other letters.
      const Status found = walk->board ? FindIn(*walk->current, component, true, &name)
                                       : FindOutsideBoard(walk->Fd(), walk->host, component, &name);
      if (found != Status::kOk) return found;
      next = OpenDirectoryIn(walk->Fd(), walk->host, name, &links);
    }
    const int error = errno;
    CloseQuietly(walk->fd);
    walk->fd = -1;
    if (next < 0) {
      errno = error;
      return FromErrno(error);
    }
    walk->host = name == ".." ? ParentOf(walk->host) : Join(walk->host, name);
    HeldDirectory* kept =
        Hold(HeldKey(parsed, i + 1), next, walk->host, walk->board, walk->current);
    walk->current = kept;
    if (kept == nullptr) walk->fd = next;
  }
  return Status::kOk;
}

// The path's last component in the directory the walk reached.
Status FindLast(const DosPath& parsed, bool again, const Walk& walk, std::string* name) {
  if (parsed.components.empty()) {
    *name = ".";
    return Status::kOk;
  }
  const std::string_view last = parsed.components.back();
  *name = std::string(last);
  if (walk.board && walk.current != nullptr) return FindIn(*walk.current, last, again, name);
  if (again && last != "..") {
    // Above the board the name as written wins where it is there.
    struct stat entry;
    if (Uninterrupted([&] {
          return ::fstatat(walk.Fd(), name->c_str(), &entry, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
      return Status::kOk;
    }
    const Status looked = FindOutsideBoard(walk.Fd(), walk.host, last, name);
    return looked == Status::kMissing ? Status::kOk : looked;
  }
  return Status::kOk;
}

}  // namespace

Status Locate(const char* path, Look look, Located* located) {
  DosPath parsed;
  const Status parsedStatus = ParseDosPath(path, &parsed);
  if (parsedStatus != Status::kOk) return parsedStatus;
  HeldDirectories& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  const size_t count = parsed.components.empty() ? 0 : parsed.components.size() - 1;
  const bool again = look == Look::kAgain;
  if (again) ForgetRemoved(parsed, count);

  Walk walk;
  Status status = StartWalk(parsed, count, &walk);
  if (status != Status::kOk) return status;
  TakeStretch(parsed, count, &walk);
  status = WalkDirectories(parsed, count, &walk);
  std::string name;
  if (status == Status::kOk) status = FindLast(parsed, again, walk, &name);
  if (status != Status::kOk) {
    CloseQuietly(walk.fd);
    return status;
  }
  located->name = name;
  if (walk.current != nullptr) {
    located->directory = walk.current->fd;
    located->owned = false;
  } else {
    located->directory = walk.fd;
    located->owned = true;
  }
  located->host = parsed.components.empty() ? walk.host : Join(walk.host, located->name);
  return Status::kOk;
}

Status KeepAsTyped(const char* directory) {
  DosPath typed;
  if (ParseDosPath(directory, &typed) != Status::kOk || typed.root.empty() ||
      typed.components.empty()) {
    return Status::kOk;
  }
  {
    std::lock_guard<std::mutex> lock(Held().mutex);
    const HeldDirectory* known = FindHeld(HeldKey(typed, typed.components.size()));
    if (known != nullptr && known->board) return Status::kOk;  // walked and held already
  }
  // The directory as typed, a host path: walked from its root as written, every link judged.
  std::string host = typed.root;
  for (const std::string_view component : typed.components) host = Join(host, component);
  const int fd = WalkHost(host);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES) return Status::kDenied;  // a refused link, recorded
    errno = error;
    return FromErrno(error);
  }
  struct stat status;
  if (Uninterrupted([&] { return ::fstat(fd, &status); }) != 0) {
    ::close(fd);
    return Status::kFailed;
  }
  SetBoardOwner(status.st_uid);
  HeldDirectories& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  // Its own name is a DOS name of the board's: a twin beside it in other letters is refused.
  const std::string parentHost = ParentOf(host);
  const int parent = OpenPathAt(fd, "..", 0);
  if (parent >= 0) {
    HeldDirectory scratch;
    scratch.fd = parent;
    scratch.host = parentHost;
    std::string found;
    const Status twins = FindIn(scratch, typed.components.back(), true, &found);
    ::close(parent);
    if (twins != Status::kOk) {
      ::close(fd);
      return twins;
    }
  }
  // The library asks for the board's files in capitals; they are found below this directory.
  std::string upper = directory;
  for (char& c : upper) c = ascii::ToUpper(c);
  DosPath capitals;
  const bool sameShape = ParseDosPath(upper.c_str(), &capitals) == Status::kOk &&
                         capitals.components.size() == typed.components.size();
  HeldDirectory* kept = Hold(HeldKey(typed, typed.components.size()), fd, host, true, nullptr);
  if (kept != nullptr && sameShape) {
    const std::string key = HeldKey(capitals, capitals.components.size());
    if (key != kept->keys[0]) {
      if (HeldDirectory* other = FindHeld(key)) Forget(other);
      kept->keys[1] = key;
    }
  }
  return Status::kOk;
}

void FixWorkingDirectory() {
  char directory[4096];
  if (::getcwd(directory, sizeof directory) != nullptr && directory[0] == '/') {
    FixedWorkingDirectory() = directory;
  }
}

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath, const Probe& probe) {
  for (const Look look : {Look::kAsKnown, Look::kAgain}) {
    Located located;
    const Status status = Locate(path, forCreate ? Look::kAgain : look, &located);
    if (status != Status::kOk) return status;
    *hostPath = located.host;
    if (forCreate) return Status::kOk;
    const Status found = probe(located.host);
    if (found != Status::kMissing) return found;
    // A name that is there but leads nowhere (a link to a missing file) is there all the same.
    struct stat entry;
    if (look == Look::kAgain && located.name != "." &&
        Uninterrupted([&] {
          return ::fstatat(located.directory, located.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
      return Status::kOk;
    }
  }
  errno = ENOENT;
  return Status::kMissing;
}

Status ResolvePath(const char* path, bool forCreate, std::string* hostPath) {
  const Probe look = [](const std::string& host) {
    struct stat status;
    if (Uninterrupted([&] { return Os().stat(host.c_str(), &status); }) == 0) return Status::kOk;
    return FromErrno(errno);
  };
  return ResolvePath(path, forCreate, hostPath, look);
}

}  // namespace vx::platform
