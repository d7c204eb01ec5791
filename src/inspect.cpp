// Looking at a board without changing it: what a path names, and the locking probe.
#include "vxapi/inspect.h"

#include <cerrno>
#include <cstring>

#include "sharedfile_internal.h"

namespace vx {
namespace {

using platform::PathInfo;
using platform::Status;

std::string ProblemOf(const PathInfo& info) {
  if (info.plantedLink) {
    return "a symbolic link of another user's in a directory others may write; not followed";
  }
  if (info.status == Status::kOk) {
    switch (info.kind) {
      case PathInfo::Kind::kRegular:
        return "";
      case PathInfo::Kind::kDirectory:
        return "a directory, not a data file";
      case PathInfo::Kind::kFifo:
        return "a FIFO, not a data file";
      case PathInfo::Kind::kDevice:
        return "a device, not a data file";
      default:
        return "not a regular file";
    }
  }
  if (info.danglingLink) return "a symbolic link to a missing file";
  if (info.status == Status::kMissing) {
    if (info.missing.empty()) return "no such file or directory";
    if (info.existingDirectory.empty() && info.missing.size() == 2 && info.missing[1] == ':') {
      return "drive " + info.missing + " is not mapped (set VX_DRIVE_" +
             static_cast<char>(info.missing[0] & ~0x20) + ")";
    }
    if (info.missingIsLast) return "no such file";
    if (info.existingDirectory == ".") {
      return "directory " + info.missing + " is missing in the working directory";
    }
    return "directory " + info.missing + " is missing" +
           (info.existingDirectory.empty() ? "" : " in " + info.existingDirectory);
  }
  if (info.status == Status::kDenied) return std::strerror(EACCES);
  return "cannot be looked at (" + std::string(std::strerror(errno ? errno : EIO)) + ")";
}

}  // namespace

PathReport DescribePath(const char* path) {
  PathInfo info;
  platform::Inspect(path ? path : "", &info);
  PathReport report;
  report.exists = info.status == Status::kOk;
  report.danglingLink = info.danglingLink;
  report.regular = info.kind == PathInfo::Kind::kRegular;
  report.readable = info.readable;
  report.writable = info.writable;
  report.size = info.size;
  report.hostPath = info.hostPath;
  report.problem = ProblemOf(info);
  return report;
}

namespace {

// The three opens of the probe, and the checks between them.
class LockProbe {
 public:
  LockProbe(const std::string& path, std::string shown) : path_(path), shown_(std::move(shown)) {}
  ~LockProbe() {
    for (platform::OpenFile* file : {&first_, &second_}) {
      if (file->fd >= 0) platform::Close(file->fd);
    }
  }

  bool Create() {
    platform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    Status made = platform::Open(path_.c_str(), mode, &first_);
    if (made != Status::kOk) {
      problems_.push_back("cannot create a scratch file in " + Directory() + " (" +
                          std::strerror(errno) +
                          "): the nodes cannot create files there either; let the board's "
                          "users write in it");
      return false;
    }
    const char bytes[16] = {};
    platform::WriteAt(first_.fd, bytes, sizeof bytes, 0);
    mode.create = false;
    if (platform::Open(path_.c_str(), mode, &second_) != Status::kOk) {
      problems_.push_back("cannot open the scratch file " + shown_ + " a second time (" +
                          std::strerror(errno) + ")");
      return false;
    }
    return true;
  }

  void LibraryLocksBothWays() {
    Expect(platform::TryLock(first_, 0, 8), "a first lock is refused");
    Expect(!platform::TryLock(second_, 0, 8),
           "a second open may lock bytes the first open holds locked");
    Expect(platform::TryLock(second_, 8, 8), "the bytes next to a held lock cannot be locked");
    platform::Unlock(second_, 8, 8);
    platform::Unlock(first_, 0, 8);
    Expect(platform::TryLock(second_, 0, 8), "released bytes stay locked");
    Expect(!platform::TryLock(first_, 0, 8),
           "the first open may lock bytes the second open holds locked");
    platform::Unlock(second_, 0, 8);
  }

  void PosixLocksBothWays() {
    platform::OpenFile plain;
    if (platform::Open(path_.c_str(), platform::OpenMode{}, &plain) != Status::kOk) {
      problems_.push_back("cannot open the scratch file " + shown_ + " for a POSIX lock (" +
                          std::strerror(errno) + ")");
      return;
    }
    if (Expect(platform::TryProcessLock(plain.fd, 0, 8), "a plain POSIX lock is refused")) {
      Expect(!platform::TryLock(first_, 0, 8),
             "the library may lock bytes that a plain POSIX lock (another program's) holds");
      platform::ReleaseProcessLock(plain.fd, 0, 8);
    }
    if (Expect(platform::TryLock(first_, 0, 8), "a lock is refused after a POSIX lock's release")) {
      Expect(!platform::TryProcessLock(plain.fd, 0, 8),
             "a plain POSIX lock (another program's) may take bytes the library holds locked");
      platform::Unlock(first_, 0, 8);
    }
    platform::Close(plain.fd);
  }

  void SharingModes() {
    platform::OpenMode denyWrite;
    denyWrite.denyWrite = true;
    platform::OpenFile file;
    Status status = platform::Open(path_.c_str(), denyWrite, &file);
    if (status == Status::kOk) platform::Close(file.fd);
    Expect(status == Status::kBusy, "a deny-write open is let in while another open writes");
    platform::Close(second_.fd);
    second_.fd = -1;
    platform::Close(first_.fd);
    first_.fd = -1;

    if (platform::Open(path_.c_str(), denyWrite, &first_) != Status::kOk) {
      problems_.push_back("a deny-write open of the scratch file " + shown_ +
                          " is refused with no other open");
      first_.fd = -1;
      return;
    }
    platform::OpenMode write;
    write.write = true;
    status = platform::Open(path_.c_str(), write, &file);
    if (status == Status::kOk) platform::Close(file.fd);
    Expect(status == Status::kBusy, "a write open is let in while another open denies write");
  }

  bool Remove() {
    for (platform::OpenFile* file : {&first_, &second_}) {
      if (file->fd >= 0) platform::Close(file->fd);
      file->fd = -1;
    }
    if (platform::Remove(path_.c_str())) return true;
    problems_.push_back("cannot remove the scratch file " + shown_ + " (" + std::strerror(errno) +
                        "): remove it by hand");
    return false;
  }

  std::vector<std::string> Problems() const { return problems_; }

 private:
  bool Expect(bool held, const char* what) {
    if (!held) {
      problems_.push_back("locking does not work in " + Directory() + ": " + what +
                          "; do not let several nodes use files there until it does (see the "
                          "placement findings)");
    }
    return held;
  }

  std::string Directory() const {
    const size_t slash = shown_.rfind('/');
    return slash == std::string::npos ? shown_ : shown_.substr(0, slash);
  }

  std::string path_;
  std::string shown_;
  platform::OpenFile first_, second_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> ProbeLocking(const char* directory) {
  // A name of its own for each run, so that two checks at once never share a scratch file.
  char name[16];
  std::snprintf(name, sizeof name, "VX%06u.TMP", platform::ProcessId() % 1000000u);
  const std::string path = detail::JoinPath(directory, name);
  PathReport where = DescribePath(directory);
  LockProbe probe(path, where.hostPath + "/" + name);
  if (probe.Create()) {
    probe.LibraryLocksBothWays();
    probe.PosixLocksBothWays();
    probe.SharingModes();
  }
  probe.Remove();
  return probe.Problems();
}

}  // namespace vx
