// Mending a board's files through what is held (see vxapi/mend.h).
#include "vxapi/mend.h"

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "vxapi/inspect.h"
#include "vxapi/sharedfile.h"
#include "waits.h"

namespace vx {
namespace {

namespace os = vx::platform;

// Turns an error number into a yes or no and leaves it in errno for the caller. Zero leaves errno
// as it was, so callers write !Failed(...) for success.
bool Failed(int error) {
  if (error == 0) return false;
  errno = error;
  return true;
}

// A null stream and one without a descriptor both give -1 with errno EBADF, so callers need only
// test for a negative result.
int Descriptor(FILE* stream) {
  const int fd = stream == nullptr ? -1 : fileno(stream);
  if (fd < 0) errno = EBADF;
  return fd;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// directory in each case.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A directory descriptor that closes itself.
class Directory {
 public:
  Directory() = default;
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory() { Reset(-1); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  int Get() const { return fd_; }
  // Takes ownership of `fd` and closes the descriptor held before. Passing the one already held
  // would close it and keep its dead number.
  void Reset(int fd) {
    if (fd_ >= 0) os::CloseDescriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes `bytes` under `temporary` in `directory`, flushed, with `like`'s owner and mode (or
// `mode` when `like` is -1); a file already under the name is a killed run's and goes first.
bool WriteTemporary(int directory, const std::string& temporary, int like, unsigned mode,
                    const std::string* bytes, int copyFrom, bool* removedLeftover) {
  // Exactly one source is used: `bytes` when it is not null, otherwise the descriptor `copyFrom`.
  // On failure the temporary is removed again.
  int fd = -1;
  int error = os::CreateFresh(directory, temporary, mode, &fd);
  if (error == EEXIST) {
    if (removedLeftover != nullptr) *removedLeftover = true;
    error = os::RemoveIn(directory, temporary);
    if (error == 0) error = os::CreateFresh(directory, temporary, mode, &fd);
  }
  if (Failed(error)) return false;
  if (like >= 0) error = os::CopyOwnership(like, fd);
  if (error == 0) {
    error = bytes != nullptr ? os::WriteWhole(fd, *bytes, 0) : os::CopyDescriptor(copyFrom, fd);
  }
  // Flushed before the caller renames it, so that the final name does not come to stand for
  // contents that a crash could still lose.
  if (error == 0) error = os::SyncDescriptor(fd);
  os::CloseDescriptor(fd);
  if (error != 0) os::RemoveIn(directory, temporary);
  // errno is set last, after the close and the removal, so it tells the first step that failed and
  // not the cleanup.
  return !Failed(error);
}

}  // namespace

// `size` is filled only on success; on failure it keeps what the caller had in it.
bool MeasureHeld(FILE* stream, HeldSize* size) {
  const int fd = Descriptor(stream);
  if (fd < 0) return false;
  os::Measure measure;
  if (Failed(os::MeasureDescriptor(fd, &measure))) return false;
  size->size = measure.size;
  size->allocated = measure.allocated;
  return true;
}

bool ReadHeld(FILE* stream, std::string* bytes) {
  const int fd = Descriptor(stream);
  return fd >= 0 && !Failed(os::ReadWhole(fd, bytes));
}

// Reads up to `bytes` bytes from the start of the file under a shared lock on that same range. A
// shorter file is no error: `contents` then has the length that was there.
bool ReadShared(FILE* stream, long long bytes, std::string* contents) {
  const int fd = Descriptor(stream);
  if (fd < 0) return false;
  contents->clear();
  if (bytes <= 0) return true;
  int refusal = 0;
  bool noticed = false;
  const bool locked = detail::WithRetries([&] {
    refusal = os::TryShareRange(fd, 0, bytes);
    if (refusal == 0) return detail::Attempt::kDone;
    // Only EAGAIN, a lock held elsewhere, counts as a refusal to wait out; another error ends the
    // attempts at once.
    if (refusal != EAGAIN) return detail::Attempt::kLasting;
    // The flag outlives the single attempt, so one call gives notice of its waiting once, however
    // many attempts follow.
    if (!noticed) detail::NoticeWait(nullptr, 0, 0);
    noticed = true;
    return detail::Attempt::kRefused;
  });
  // `refusal` still holds the last attempt's error, which becomes errno here.
  if (!locked) return !Failed(refusal);
  int error = 0;
  contents->resize(static_cast<size_t>(bytes));
  long long done = 0;
  while (done < bytes) {
    const long long got = os::ReadSome(fd, contents->data() + done, bytes - done, done);
    if (got < 0) {
      // EIO stands in when errno is 0, since a zero error would make the failed read count as
      // success.
      error = errno != 0 ? errno : EIO;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  // Cuts off the part that was not filled. With 100 bytes asked for and 60 in the file, the loop
  // stops at 60 and so does the string.
  contents->resize(static_cast<size_t>(done));
  os::UnlockRange(fd, 0, bytes);
  return !Failed(error);
}

bool ResizeHeld(FILE* stream, long long size) {
  const int fd = Descriptor(stream);
  return fd >= 0 && !Failed(os::ResizeDescriptor(fd, size)) && !Failed(os::SyncDescriptor(fd));
}

bool WriteHeld(FILE* stream, long long offset, const std::string& bytes) {
  const int fd = Descriptor(stream);
  return fd >= 0 && !Failed(os::WriteWhole(fd, bytes, offset)) && !Failed(os::SyncDescriptor(fd));
}

// Opens the directory of `hostPath` into `directory`, its last component into `name`, and tells
// whether that name still names the file open on `fd`. Only the file held is ever replaced: a
// name that now names another file (a link or a file put in its place) is left alone, errno
// EXDEV.
static bool OpenDirectoryNaming(int fd, const std::string& hostPath, Directory* directory,
                                std::string* name) {
  int opened = -1;
  if (Failed(os::OpenDirectory(DirectoryOf(hostPath), &opened))) return false;
  directory->Reset(opened);
  *name = NameOf(hostPath);
  // The check goes through the opened directory, the same descriptor the callers then rename in,
  // so both look at one directory even if the path is changed meanwhile.
  if (!os::NamesFile(directory->Get(), *name, fd)) {
    errno = EXDEV;
    return false;
  }
  return true;
}

// Puts a new file under the name instead of writing into the held one. Afterwards `stream` is
// still open on the old file, which that name no longer reaches.
bool ReplaceHeld(FILE* stream, const std::string& hostPath, const std::string& bytes,
                 bool* removedLeftover) {
  const int fd = Descriptor(stream);
  if (fd < 0) return false;
  Directory directory;
  std::string name;
  if (!OpenDirectoryNaming(fd, hostPath, &directory, &name)) return false;
  const std::string temporary = name + ".vxnew";
  if (!WriteTemporary(directory.Get(), temporary, fd, 0600, &bytes, -1, removedLeftover)) {
    return false;
  }
  if (Failed(os::RenameIn(directory.Get(), temporary, name, true))) {
    const int error = errno;
    os::RemoveIn(directory.Get(), temporary);
    errno = error;
    return false;
  }
  // The rename is a change to the directory, so the directory is flushed too. A false from here
  // comes after the new file has taken the name.
  return !Failed(os::SyncDescriptor(directory.Get()));
}

bool RestoreHeld(FILE* stream, const std::string& hostPath, int copy, bool* removedLeftover) {
  const int fd = Descriptor(stream);
  if (fd < 0) return false;
  platform::OpenFile held;
  if (!platform::DescribeDescriptor(fd, &held)) return false;
  Directory directory;
  std::string name;
  if (!OpenDirectoryNaming(fd, hostPath, &directory, &name)) return false;
  // The copy is written before the lock is asked for, so that the nodes wait only for the rename.
  const std::string temporary = name + ".vxnew";
  if (!WriteTemporary(directory.Get(), temporary, fd, 0600, nullptr, copy, removedLeftover)) {
    return false;
  }
  // Removes the temporary first and sets errno after it, so the removal cannot replace the error
  // being reported.
  const auto giveUp = [&](int error) {
    os::RemoveIn(directory.Get(), temporary);
    errno = error;
    return false;
  };
  if (!detail::LockRange(held, 0, kRestoreLockLength, hostPath.c_str())) return giveUp(EAGAIN);
  // Another restore may have put its file in place while this one waited.
  int error = os::NamesFile(directory.Get(), name, fd)
                  ? os::RenameIn(directory.Get(), temporary, name, true)
                  : EXDEV;
  // The lock is on the file that was held, not on the one now under the name, so it is given up
  // through `held` after the rename.
  platform::Unlock(held, 0, kRestoreLockLength);
  if (error != 0) return giveUp(error);
  return !Failed(os::SyncDescriptor(directory.Get()));
}

// Measures at the nearest directory that opens, so a path still to be created can be asked about:
// for "/a/b/c" with only "/a" there, it tries "/a/b/c", "/a/b" and then "/a".
long long FreeBytes(const std::string& hostPath, unsigned long long* device) {
  std::string path = hostPath.empty() ? "." : hostPath;
  for (int up = 0; up < 64; ++up) {
    int fd = -1;
    if (os::OpenDirectory(path, &fd) == 0) {
      Directory directory(fd);
      int64_t bytes = -1;
      os::Measure measure;
      if (device != nullptr && os::MeasureDescriptor(directory.Get(), &measure) == 0) {
        *device = measure.device;
      }
      return os::FreeSpace(directory.Get(), &bytes) == 0 ? bytes : -1;
    }
    // DirectoryOf gives "/" and "." back unchanged, so climbing further would only repeat the same
    // attempt.
    if (path == "/" || path == ".") break;
    path = DirectoryOf(path);
  }
  return -1;
}

long long AllocatedBytes(const std::string& hostPath) {
  int fd = -1;
  if (os::OpenToMeasure(hostPath, &fd) != 0) return -1;
  os::Measure measure;
  const int error = os::MeasureDescriptor(fd, &measure);
  os::CloseDescriptor(fd);
  return error == 0 ? measure.allocated : -1;
}

BackupDirectory::~BackupDirectory() {
  if (fd_ >= 0) os::CloseDescriptor(fd_);
}

// Without `reuse`, makes a new directory under the first free name of "name", "name-1" up to
// "name-999". With `reuse`, an existing "name" is either entered or refused, and no numbered name
// is tried.
bool BackupDirectory::Open(const std::string& hostPath, bool reuse) {
  int parentFd = -1;
  if (Failed(os::OpenDirectory(DirectoryOf(hostPath), &parentFd))) return false;
  Directory parent(parentFd);
  const std::string name = NameOf(hostPath);
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? name : name + "-" + std::to_string(n);
    int error = os::MakeFreshDirectory(parent.Get(), candidate, 0700);
    if (error == EEXIST && reuse) {
      int fd = -1;
      error = os::OpenSubdirectory(parent.Get(), candidate, &fd);
      if (error == 0 && !os::PrivateDirectory(fd)) {
        os::CloseDescriptor(fd);
        error = EEXIST;
      }
      // A link or a plain file under the name is reported as a name already taken.
      if (error == ELOOP || error == ENOTDIR) error = EEXIST;
      if (error != 0) return !Failed(error);
      fd_ = fd;
      path_ = DirectoryOf(hostPath) + "/" + candidate;
      return true;
    }
    if (error == EEXIST) continue;
    if (Failed(error)) return false;
    int fd = -1;
    if (Failed(os::OpenSubdirectory(parent.Get(), candidate, &fd))) return false;
    fd_ = fd;
    path_ = (DirectoryOf(hostPath) == "/" ? "" : DirectoryOf(hostPath)) + "/" + candidate;
    return true;
  }
  errno = EEXIST;
  return false;
}

// Gives the path of the finished copy, or an empty string with errno set.
std::string BackupDirectory::Save(FILE* stream, const std::string& relative,
                                  std::vector<std::string>* removedLeftovers) {
  const int fd = Descriptor(stream);
  if (fd < 0 || fd_ < 0) {
    if (fd_ < 0) errno = EBADF;
    return "";
  }
  // Down to the copy's directory, each component made fresh or entered as one of our own, never
  // through a link.
  Directory at(-1);
  // `current` only borrows `fd_`; `at` owns just the subdirectories opened below it, so the backup
  // directory stays open for the next Save.
  int current = fd_;
  std::string shown = path_;
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string component = relative.substr(start, slash - start);
    // Dropped and not followed, so "../x/f" is saved as "x/f" below the backup directory.
    if (component.empty() || component == "." || component == "..") continue;
    int error = os::MakeFreshDirectory(current, component, 0700);
    if (error != 0 && error != EEXIST) return Failed(error) ? "" : "";
    int next = -1;
    if (Failed(os::OpenSubdirectory(current, component, &next))) return "";
    // Closes the level above, which is possible only now that the next one has been opened through
    // it.
    at.Reset(next);
    current = next;
    shown += "/" + component;
  }
  const std::string name = relative.substr(start);
  const std::string temporary = "." + name + ".vxpartial";
  bool leftover = false;
  if (!WriteTemporary(current, temporary, -1, 0600, nullptr, fd, &leftover)) return "";
  if (leftover && removedLeftovers != nullptr) removedLeftovers->push_back(shown + "/" + temporary);
  // The rename does not replace, so earlier copies stay: a second save of "f" becomes "f.1", a
  // third "f.2".
  for (int n = 0; n < 100000; ++n) {
    const std::string copy = n == 0 ? name : name + "." + std::to_string(n);
    const int error = os::RenameIn(current, temporary, copy, false);
    if (error == EEXIST) continue;
    if (Failed(error) || Failed(os::SyncDescriptor(current))) {
      const int kept = errno;
      os::RemoveIn(current, temporary);
      errno = kept;
      return "";
    }
    return shown + "/" + copy;
  }
  os::RemoveIn(current, temporary);
  errno = EEXIST;
  return "";
}

}  // namespace vx
