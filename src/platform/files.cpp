// Whole-file work on held descriptors (see files.h).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/held.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

// The most that one read or write moves, 1 MiB, so a file of any size goes through a buffer of
// fixed size.
constexpr size_t kBlock = 1 << 20;

// The errno of the call that just failed. A zero errno becomes EIO, because the callers take 0 for
// success. It must be asked before another call can change errno.
int Error() {
  return errno != 0 ? errno : EIO;
}

}  // namespace

int MeasureDescriptor(int fd, Measure* measure) {
  struct stat status;
  if (Uninterrupted([&] { return Os().fstat(fd, &status); }) != 0) return Error();
  measure->size = status.st_size;
  // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
  // 4096 bytes.
  measure->allocated = static_cast<int64_t>(status.st_blocks) * 512;
  measure->device = status.st_dev;
  measure->inode = status.st_ino;
  return 0;
}

int ResizeDescriptor(int fd, int64_t size) {
  return Uninterrupted([&] { return Os().ftruncate(fd, size); }) == 0 ? 0 : Error();
}

int ReadWhole(int fd, std::string* bytes) {
  bytes->clear();
  std::vector<char> block(kBlock);
  // Only a read of 0 bytes ends the loop, not the size at the start, so a short read just
  // continues from `at`. On an error, the bytes read so far stay in `bytes`.
  for (int64_t at = 0;;) {
    const long long got =
        Uninterrupted([&] { return Os().pread(fd, block.data(), block.size(), at); });
    if (got < 0) return Error();
    if (got == 0) return 0;
    bytes->append(block.data(), static_cast<size_t>(got));
    at += got;
  }
}

// A single read of at most kBlock bytes: asked for 3 MiB it gives 1 MiB at most, so a caller that
// wants more asks again at a later offset.
long long ReadSome(int fd, char* buffer, long long count, int64_t offset) {
  return Uninterrupted([&] {
    return Os().pread(fd, buffer,
                      static_cast<unsigned long long>(std::min<long long>(count, kBlock)), offset);
  });
}

// Goes on after a partial write from where it stopped: 2.5 MiB takes at least three writes, of 1,
// 1 and 0.5 MiB. Empty `bytes` write nothing and give 0. After a failure, the parts already
// written stay in the file.
int WriteWhole(int fd, const std::string& bytes, int64_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const size_t count = std::min(bytes.size() - done, kBlock);
    const long long put = Uninterrupted(
        [&] { return Os().pwrite(fd, bytes.data() + done, count, offset + int64_t(done)); });
    if (put < 0) return Error();
    // A write that takes nothing sets no errno and would repeat forever, so it is reported as a
    // full disk.
    if (put == 0) return ENOSPC;
    done += static_cast<size_t>(put);
  }
  return 0;
}

int TryShareRange(int fd, int64_t start, int64_t length) {
  // Zeroed as a whole because F_OFD_SETLK requires l_pid to be 0.
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (Uninterrupted([&] { return Os().fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return 0;
  // A conflicting lock may be reported as EACCES or EAGAIN; callers see only EAGAIN for it.
  return errno == EACCES ? EAGAIN : Error();
}

void UnlockRange(int fd, int64_t start, int64_t length) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  Uninterrupted([&] { return Os().fcntl(fd, F_OFD_SETLK, &lock); });
}

int SyncDescriptor(int fd) {
  return Uninterrupted([&] { return fsync(fd); }) == 0 ? 0 : Error();
}

int OpenToMeasure(const std::string& hostPath, int* fd) {
  *fd = Uninterrupted(
      [&] { return ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  return *fd >= 0 ? 0 : Error();
}

int OpenDirectory(const std::string& hostPath, int* fd) {
  // Reached as a board directory is: component by component, each link judged by the link rule,
  // so that a directory on the way swapped for another user's link leads nowhere.
  int links = 0;
  // An empty path means the working directory.
  const std::string path = hostPath.empty() ? "." : hostPath;
  // The descriptor WalkFrom gives is O_PATH and cannot be listed. Opening "." relative to it gives
  // a readable one of the same directory without resolving the path again.
  const int reached = WalkFrom(AT_FDCWD, ".", path, &links);
  if (reached < 0) {
    *fd = -1;
    return Error();
  }
  *fd = Uninterrupted(
      [&] { return ::openat(reached, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  // Taken before the close, which may change errno; it is used only when the open failed.
  const int error = Error();
  ::close(reached);
  return *fd >= 0 ? 0 : error;
}

int OpenSubdirectory(int directory, const std::string& name, int* fd) {
  *fd = Uninterrupted([&] {
    return ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  return *fd >= 0 ? 0 : Error();
}

void CloseDescriptor(int fd) {
  Os().close(fd);
}

bool PrivateDirectory(int fd) {
  struct stat status;
  // No bit may be set for group or others: 0700 passes, while 0750 leaves 0050 and fails. A failed
  // fstat also counts as not private.
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 0077) == 0;
}

int MakeFreshDirectory(int directory, const std::string& name, unsigned mode) {
  if (Uninterrupted([&] { return ::mkdirat(directory, name.c_str(), mode); }) != 0) {
    return Error();
  }
  int made = -1;
  // The mode and group are set through a descriptor, so a rename of the directory after this open
  // cannot send them to something else.
  if (const int error = OpenSubdirectory(directory, name, &made); error != 0) return error;
  // mkdir takes the umask away, and a setgid directory passes its bit and group on: the mode
  // asked for is set exactly, and the group is the maker's own.
  const int error =
      (::fchown(made, static_cast<uid_t>(-1), getegid()) == 0 && ::fchmod(made, mode) == 0)
          ? 0
          : Error();
  ::close(made);
  return error;
}

int CreateFresh(int directory, const std::string& name, unsigned mode, int* fd) {
  *fd = Uninterrupted([&] {
    return ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  });
  if (*fd < 0) return Error();
  // The umask has already cut the mode given to openat: 0660 under umask 022 gives 0640. If the
  // exact mode cannot be set, the new file is removed again, so a failure leaves no file behind.
  if (::fchmod(*fd, mode) != 0) {
    const int error = Error();
    ::close(*fd);
    ::unlinkat(directory, name.c_str(), 0);
    *fd = -1;
    return error;
  }
  return 0;
}

int CopyOwnership(int from, int to) {
  struct stat status;
  if (::fstat(from, &status) != 0) return Error();
  // Only root may give a file away; anyone may keep their own.
  if (::fchown(to, status.st_uid, status.st_gid) != 0 &&
      ::fchown(to, static_cast<uid_t>(-1), status.st_gid) != 0 && errno != EPERM) {
    // EPERM from both attempts is accepted, and `to` then keeps the owner and group it has.
    return Error();
  }
  // The mode comes last because a change of owner or group can clear the setuid and setgid bits.
  return ::fchmod(to, status.st_mode & 07777) == 0 ? 0 : Error();
}

// Walks the data ranges of `from` and ends by setting the size. With 10 MiB holding data only from
// 4 to 5 MiB, the first pass copies that range, the next search finds no more data, and the resize
// makes the rest a hole. Gaps are not written, so `to` should start empty: old bytes there would
// remain.
int CopyDescriptor(int from, int to) {
  Measure measure;
  if (const int error = MeasureDescriptor(from, &measure); error != 0) return error;
  // Only the bytes that are there are copied: a hole (a sparse file) is left a hole, so a file
  // far larger than its disk blocks costs the copy no more than the blocks.
  off_t at = 0;
  while (at < measure.size) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = at;                // no hole reporting here: copy everything
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    // With no answer about holes, the range runs to the measured size.
    if (hole < 0) hole = measure.size;
    off_t in = data, out = data;
    // copy_file_range advances `in` and `out` itself and leaves both descriptors' own positions
    // alone.
    while (in < hole) {
      const ssize_t moved = Uninterrupted([&] {
        return ::copy_file_range(from, &in, to, &out, static_cast<size_t>(hole - in), 0);
      });
      // The kernel cannot copy between these two files directly, so one block goes through memory
      // at the same offset, and the loop then tries again.
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP)) {
        std::vector<char> block(kBlock);
        const long long got = Uninterrupted([&] {
          return Os().pread(from, block.data(), std::min<long long>(kBlock, hole - in), in);
        });
        if (got <= 0) return got < 0 ? Error() : EIO;
        if (const int error = WriteWhole(to, std::string(block.data(), size_t(got)), in)) {
          return error;
        }
        in += got;
        // `out` follows by hand here, since the two offsets must stay equal.
        out = in;
        continue;
      }
      if (moved < 0) return Error();
      if (moved == 0) break;  // cut short meanwhile
    }
    at = hole;
  }
  // Adds a hole at the end, which the loop never writes, and cuts off anything copied beyond the
  // measured size if the source grew.
  return ResizeDescriptor(to, measure.size);
}

int RenameIn(int directory, const std::string& from, const std::string& to, bool replace) {
  const int result = Uninterrupted([&] {
    // RENAME_NOREPLACE makes the kernel check and rename in one step, so a `to` created at the
    // last moment is not overwritten, as it could be after a separate existence test.
    return replace ? ::renameat(directory, from.c_str(), directory, to.c_str())
                   : ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
  });
  return result == 0 ? 0 : Error();
}

int RemoveIn(int directory, const std::string& name) {
  return Uninterrupted([&] { return ::unlinkat(directory, name.c_str(), 0); }) == 0 ? 0 : Error();
}

// Compares device and inode together, since inode numbers are unique only within one file system.
// A link, a missing name or a failed look gives false.
bool NamesFile(int directory, const std::string& name, int fd) {
  struct stat named, held;
  return ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &held) == 0 && S_ISREG(named.st_mode) && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

int ListDirectory(int directory, std::vector<std::string>* names) {
  names->clear();
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `directory`
  // stays open for the caller. Both share one read position, hence the rewind: without it a second
  // listing would start where the last one ended.
  const int copy = ::dup(directory);
  if (copy < 0) return Error();
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = Error();
    ::close(copy);
    return error;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->push_back(entry->d_name);
    }
  }
  ::closedir(listing);
  return 0;
}

// f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 units of
// 4096 bytes give 4,096,000.
int FreeSpace(int fd, int64_t* bytes) {
  struct statvfs space;
  if (Uninterrupted([&] { return ::fstatvfs(fd, &space); }) != 0) return Error();
  *bytes = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
  return 0;
}

}  // namespace vx::platform
