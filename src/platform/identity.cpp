// Who a process acts as on a board, when it was started as the superuser.
//
// A board's directories are written by its owner and, on a board a group shares, by every
// member of that group. A command the sysop runs as root that opened the board's files as root
// would do whatever a member arranged with a link, a renamed directory or a path in a board file:
// write into a file of root's, copy a secret into a file the member can read, create files in a
// directory only root may enter. So the process takes on the identity of the owner of the node
// directory it was given (user, group and supplementary groups, real, effective and saved, so
// that nothing can take root back) before it resolves anything below it: from then on it can do
// on the board exactly what the owner could, and nothing a member sets up reaches further. A board
// that root owns keeps root, and is used only where no directory from "/" down to the board may be
// written by anyone but root: a member who could write one of them could make any name below it
// lead anywhere.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

// The host path that the open directory `fd` has now, from the kernel; empty when it cannot be
// told.
std::string HostPathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length <= 0 || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<size_t>(length));
}

// Opens the directory that `directory` names (a DOS-form or host path) and gives its status and
// the host path the kernel has for it, every link on the way followed.
Status LookAtDirectory(const char* directory, struct stat* status, std::string* hostPath,
                       std::string* given) {
  std::string host;
  const Status resolved = ResolvePath(directory, false, &host);
  *hostPath = host;
  *given = host;
  if (resolved != Status::kOk) return resolved;
  const int fd = Uninterrupted([&] {
    return Os().open(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
  });
  if (fd < 0) return FromErrno(errno);
  const int looked = Uninterrupted([&] { return Os().fstat(fd, status); });
  const int error = errno;
  const std::string named = HostPathOf(fd);
  Os().close(fd);
  if (looked != 0) {
    errno = error;
    return FromErrno(error);
  }
  if (!named.empty()) *hostPath = named;
  return Status::kOk;
}

// Whether anyone but root may change the entries of the directory `status` describes: it is
// someone else's, or its group (other than root's) or everyone may write it. An ancestor of the
// board that everyone may write but that has the sticky bit (/tmp) lets nobody rename or remove
// root's entries in it, and is fine.
bool OthersMayWrite(const struct stat& status, bool ancestor) {
  if (status.st_uid != 0) return true;
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0) return true;
  if ((status.st_mode & S_IWOTH) != 0) return !(ancestor && (status.st_mode & S_ISVTX) != 0);
  return false;
}

// Checks `hostPath` (absolute) from "/" down: every directory on it must be one that only root
// may change, and every link on it root's own, in such a directory. The path as given is checked
// as well as the kernel's for the directory it reached: a link on the way leads somewhere else,
// and whoever could change the link or the directory holding it could make it lead anywhere.
Status CheckHostOnlyRootWrites(const std::string& hostPath, std::string* problem) {
  std::vector<std::string> prefixes = {"/"};
  for (size_t at = hostPath.find('/', 1); at != std::string::npos;
       at = hostPath.find('/', at + 1)) {
    prefixes.push_back(hostPath.substr(0, at));
  }
  if (hostPath.size() > 1) prefixes.push_back(hostPath);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const std::string& prefix = prefixes[i];
    *problem = prefix;
    struct stat status;
    if (Uninterrupted([&] { return Os().lstat(prefix.c_str(), &status); }) != 0) {
      return FromErrno(errno);
    }
    if (S_ISLNK(status.st_mode)) {
      if (status.st_uid == 0) continue;
      errno = EACCES;
      return Status::kDenied;
    }
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return Status::kDenied;
    }
    if (OthersMayWrite(status, i + 1 < prefixes.size())) {
      errno = EACCES;
      return Status::kDenied;
    }
  }
  problem->clear();
  return Status::kOk;
}

// The host path as given, made absolute, and the kernel's path of what it reached.
Status CheckBothPaths(const std::string& given, const std::string& reached, std::string* problem) {
  if (!given.empty() && given[0] == '/' && given != reached) {
    const Status status = CheckHostOnlyRootWrites(given, problem);
    if (status != Status::kOk) return status;
  }
  return CheckHostOnlyRootWrites(reached, problem);
}

// Names of the user and group for the message; the number where there is no name.
std::string UserName(uid_t uid) {
  const struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
}
std::string GroupName(gid_t gid) {
  const struct group* entry = ::getgrgid(gid);
  return entry != nullptr ? std::string(entry->gr_name) : std::to_string(gid);
}

}  // namespace

Status CheckOnlyRootWrites(const char* directory, std::string* problem) {
  struct stat status;
  std::string host, given;
  const Status looked = LookAtDirectory(directory, &status, &host, &given);
  if (looked != Status::kOk) {
    *problem = host;
    return looked;
  }
  return CheckBothPaths(given, host, problem);
}

Status ActAsOwnerOf(const char* directory, ActingAs* acting) {
  *acting = ActingAs{};
  if (::geteuid() != 0) return Status::kOk;
  struct stat status;
  std::string given;
  const Status looked = LookAtDirectory(directory, &status, &acting->hostPath, &given);
  if (looked != Status::kOk) return looked;
  if (status.st_uid == 0) {
    return CheckBothPaths(given, acting->hostPath, &acting->refusedDirectory);
  }

  // The owner's groups as the system lists them; a user the system does not know gets the
  // directory's group and no others.
  const uid_t uid = status.st_uid;
  gid_t gid = status.st_gid;
  std::vector<gid_t> groups;
  if (const struct passwd* entry = ::getpwuid(uid); entry != nullptr) {
    gid = entry->pw_gid;
    int count = 32;
    for (int tries = 0; tries < 4 && groups.empty(); ++tries) {
      groups.resize(static_cast<size_t>(count));
      int asked = count;
      if (::getgrouplist(entry->pw_name, gid, groups.data(), &asked) >= 0) {
        groups.resize(static_cast<size_t>(asked));
      } else {
        count = asked > count ? asked : count * 2;
        groups.clear();
      }
    }
  }
  if (groups.empty()) groups.push_back(gid);
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    const int error = errno;
    errno = error == 0 ? EPERM : error;
    return Status::kDenied;
  }
  // Never going on as root once the change was asked for.
  uid_t real, effective, saved;
  if (::getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid ||
      saved != uid) {
    errno = EPERM;
    return Status::kDenied;
  }
  acting->changed = true;
  acting->uid = uid;
  acting->gid = gid;
  acting->user = UserName(uid);
  acting->group = GroupName(gid);
  return Status::kOk;
}

}  // namespace vx::platform
