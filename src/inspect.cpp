// Looking at a board without changing it: what a path names, and the locking probe.
#include "vxapi/inspect.h"

#include <cerrno>
#include <cstring>

#include "paths.h"
#include "platform/platform.h"
#include "vxapi.h"

// The offsets programs are told are the ones the platform layer locks.
static_assert(vx::kSharingGateMarker == vx::platform::kSharingGateMarker);
static_assert(vx::kSharingWriterMarker == vx::platform::kSharingWriterMarker);
static_assert(vx::kSharingDenyWriteMarker == vx::platform::kSharingDenyWriteMarker);

namespace vx {
namespace {

using platform::PathInfo;
using platform::Status;

std::string ProblemOf(const PathInfo& info) {
  if (info.plantedLink) return platform::kPlantedLink;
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
  if (info.linkLoop) return "a symbolic link that leads back to itself";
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

void OpenReadersForReadingOnly() {
  platform::OpenReadersForReadingOnly();
}

PathReport DescribePath(const char* path) {
  PathInfo info;
  platform::Inspect(path ? path : "", &info);
  PathReport report;
  report.exists = info.status == Status::kOk;
  report.danglingLink = info.danglingLink;
  report.linkLoop = info.linkLoop;
  report.missing = info.status == Status::kMissing && !info.danglingLink;
  report.symbolicLink = info.symbolicLink;
  report.linkOwner = info.linkOwner;
  report.owner = info.owner;
  report.mode = info.mode;
  report.regular = info.kind == PathInfo::Kind::kRegular;
  report.directory = info.kind == PathInfo::Kind::kDirectory;
  report.readable = info.readable;
  report.writable = info.writable;
  report.size = info.size;
  report.hostPath = info.hostPath;
  report.problem = ProblemOf(info);
  return report;
}

namespace {

// Where the probe's locks go in an existing data file: far beyond the last byte any record of any
// data file can reach (2^31 records of 4096 bytes end at 2^43) and below the sharing markers
// (2^62 and up), so that no node's transfer and no node's open ever meets them.
constexpr int64_t kProbeOffset = int64_t{1} << 61;

// What the probe opens: an unnamed file of its own, an existing data file, or (where neither can
// be had) a scratch file with a name.
enum class Target { kUnnamed, kDataFile, kScratch };

// The opens of the probe, and the checks between them.
class LockProbe {
 public:
  explicit LockProbe(std::string shownDirectory) : shownDirectory_(std::move(shownDirectory)) {}
  ~LockProbe() { CloseAll(); }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // An unnamed file in the directory: nobody else can open it, and the directory stays as it was.
  bool OpenUnnamed(const char* directory) {
    if (platform::OpenUnnamed(directory, &first_) != Status::kOk) return false;
    target_ = Target::kUnnamed;
    path_ = platform::PathOfDescriptor(first_.fd);
    shown_ = "an unnamed file in " + shownDirectory_;
    return OpenSecond();
  }

  // An existing data file that this user may write; its records are not touched.
  bool OpenDataFile(const std::string& path, const std::string& shown) {
    platform::OpenMode mode;
    mode.write = true;
    if (platform::Open(path.c_str(), mode, &first_) != Status::kOk) return false;
    target_ = Target::kDataFile;
    path_ = path;
    shown_ = shown;
    base_ = kProbeOffset;
    return OpenSecond();
  }

  // The last resort: a scratch file with a name, which the terminal's signals remove too.
  bool CreateScratch(const std::string& path, const std::string& shown) {
    target_ = Target::kScratch;
    path_ = path;
    shown_ = shown;
    platform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    platform::RemoveOnSignal(shown_.c_str());
    if (platform::Open(path_.c_str(), mode, &first_) != Status::kOk) {
      problems_.push_back("cannot create a scratch file in " + shownDirectory_ + " (" +
                          std::strerror(errno) +
                          "): the nodes cannot create files there either; let the board's "
                          "users write in it");
      return false;
    }
    return OpenSecond();
  }

  void LibraryLocksBothWays() {
    Expect(platform::TryLock(first_, base_, 8), "a first lock is refused");
    Expect(!platform::TryLock(second_, base_, 8),
           "a second open may lock bytes the first open holds locked");
    Expect(platform::TryLock(second_, base_ + 8, 8),
           "the bytes next to a held lock cannot be locked");
    platform::Unlock(second_, base_ + 8, 8);
    platform::Unlock(first_, base_, 8);
    Expect(platform::TryLock(second_, base_, 8), "released bytes stay locked");
    Expect(!platform::TryLock(first_, base_, 8),
           "the first open may lock bytes the second open holds locked");
    platform::Unlock(second_, base_, 8);
  }

  void PosixLocksBothWays() {
    platform::OpenFile plain;
    if (platform::Open(path_.c_str(), platform::OpenMode{}, &plain) != Status::kOk) {
      problems_.push_back("cannot open " + shown_ + " for a POSIX lock (" + std::strerror(errno) +
                          ")");
      return;
    }
    if (Expect(platform::TryProcessLock(plain.fd, base_, 8), "a plain POSIX lock is refused")) {
      Expect(!platform::TryLock(first_, base_, 8),
             "the library may lock bytes that a plain POSIX lock (another program's) holds");
      platform::ReleaseProcessLock(plain.fd, base_, 8);
    }
    if (Expect(platform::TryLock(first_, base_, 8),
               "a lock is refused after a POSIX lock's release")) {
      Expect(!platform::TryProcessLock(plain.fd, base_, 8),
             "a plain POSIX lock (another program's) may take bytes the library holds locked");
      platform::Unlock(first_, base_, 8);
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
    // The other way round needs an open that denies write, which would keep the nodes' own opens
    // of a data file out for its while: only a file of the probe's own is tried so.
    if (target_ == Target::kDataFile) return;
    platform::Close(second_.fd);
    second_.fd = -1;
    // The unnamed file lives only while a descriptor of it is open, and its path names that
    // descriptor. Its first descriptor, opened as the file was made, claims no sharing mode, so it
    // stays open until the end.
    if (target_ == Target::kUnnamed) {
      keeper_ = first_;
    } else {
      platform::Close(first_.fd);
    }
    first_.fd = -1;
    if (platform::Open(path_.c_str(), denyWrite, &first_) != Status::kOk) {
      problems_.push_back("a deny-write open of " + shown_ + " is refused with no other open");
      first_.fd = -1;
      return;
    }
    platform::OpenMode write;
    write.write = true;
    status = platform::Open(path_.c_str(), write, &file);
    if (status == Status::kOk) platform::Close(file.fd);
    Expect(status == Status::kBusy, "a write open is let in while another open denies write");
  }

  void Finish() {
    CloseAll();
    if (target_ != Target::kScratch) return;
    if (!platform::Remove(path_.c_str())) {
      problems_.push_back("cannot remove the scratch file " + shown_ + " (" + std::strerror(errno) +
                          "): remove it by hand");
    }
    platform::RemoveOnSignal(nullptr);
  }

  std::vector<std::string> Problems() const { return problems_; }

  // Back to nothing opened, for the next way of probing.
  void Reset() {
    CloseAll();
    problems_.clear();
    base_ = 0;
  }

 private:
  bool OpenSecond() {
    platform::OpenMode mode;
    mode.write = true;
    if (platform::Open(path_.c_str(), mode, &second_) != Status::kOk) {
      problems_.push_back("cannot open " + shown_ + " a second time (" + std::strerror(errno) +
                          ")");
      return false;
    }
    return true;
  }

  void CloseAll() {
    for (platform::OpenFile* file : {&first_, &second_, &keeper_}) {
      if (file->fd >= 0) platform::Close(file->fd);
      file->fd = -1;
    }
  }

  bool Expect(bool held, const char* what) {
    if (!held) {
      problems_.push_back("locking does not work in " + shownDirectory_ + ": " + what +
                          "; do not let several nodes use files there until it does (see the "
                          "placement findings)");
    }
    return held;
  }

  std::string shownDirectory_;
  std::string path_;   // what the probe's opens open
  std::string shown_;  // the same, for a message
  Target target_ = Target::kScratch;
  int64_t base_ = 0;  // the first byte the probe locks
  platform::OpenFile first_, second_, keeper_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> ProbeLocking(const char* directory,
                                      const std::vector<std::string>& dataFiles) {
  const PathReport where = DescribePath(directory);
  LockProbe probe(where.hostPath);
  bool opened = probe.OpenUnnamed(directory);
  for (size_t i = 0; !opened && i < dataFiles.size(); ++i) {
    probe.Reset();
    const PathReport report = DescribePath(dataFiles[i].c_str());
    opened = report.regular && report.writable && probe.OpenDataFile(dataFiles[i], report.hostPath);
  }
  if (!opened) {
    probe.Reset();
    // A name of its own for each run, so that two checks at once never share a scratch file.
    char name[16];
    std::snprintf(name, sizeof name, "VX%06u.TMP", platform::ProcessId() % 1000000u);
    opened = probe.CreateScratch(detail::JoinPath(directory, name), where.hostPath + "/" + name);
  }
  if (opened) {
    probe.LibraryLocksBothWays();
    probe.PosixLocksBothWays();
    probe.SharingModes();
  }
  probe.Finish();
  return probe.Problems();
}

}  // namespace vx
