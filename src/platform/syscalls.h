// The table of system calls behind the platform layer.
//
// The platform layer reaches the OS only through this table, so a test can replace one entry (to
// fail the n-th call, return a short read, count calls) and restore it afterwards. The table is
// constant-initialised, so it is usable before main and during exit. The signatures use plain
// types; the structures behind the `void*` arguments are the OS's own and are only forwarded.
#ifndef VX_PLATFORM_SYSCALLS_H_
#define VX_PLATFORM_SYSCALLS_H_

#include <cerrno>

namespace vx::platform {

struct Syscalls {
  // openat: `path` relative to the directory open on `directory`, or to the working directory
  // (AT_FDCWD).
  int (*open)(int directory, const char* path, int flags, unsigned mode);
  int (*close)(int fd);
  long long (*pread)(int fd, void* buffer, unsigned long long count, long long offset);
  long long (*pwrite)(int fd, const void* buffer, unsigned long long count, long long offset);
  int (*fcntl)(int fd, int command, void* lock);  // lock commands (struct flock*) and F_GETFL
  int (*fstat)(int fd, void* status);             // struct stat*
  int (*stat)(const char* path, void* status);    // struct stat*
  int (*ftruncate)(int fd, long long length);
  int (*futimens)(int fd, const void* times);                    // const struct timespec[2]
  int (*mkdir)(int directory, const char* path, unsigned mode);  // mkdirat
  void* (*opendir)(const char* path);
  const char* (*readdir)(void* directory);  // the next entry's name, or null at the end
  int (*closedir)(void* directory);
  void (*sleep)(unsigned milliseconds);
  long long (*lseek)(int fd, long long offset, int whence);
  int (*clock_gettime)(int clock, void* time);     // struct timespec*
  int (*lstat)(const char* path, void* status);    // struct stat*; a symbolic link itself
  int (*unlink)(int directory, const char* path);  // unlinkat, a file
  void (*pause)(unsigned microseconds);            // leaves the processor for about that long
  // Arms this thread's deadline `nanoseconds` from now (> 0): from then on a blocking lock request
  // of the thread (F_OFD_SETLKW) is interrupted, EINTR, until it is disarmed (0). -1 when no
  // deadline can be set: the wait must then ask again on its own.
  int (*deadline)(long long nanoseconds);
  // The number of names the file open on `fd` has (a statx of the link count alone, which leaves
  // the file's times unasked); -1 when it cannot be told.
  long long (*links)(int fd);
};

// Makes `call` again while it fails with EINTR: a call that a signal interrupted has done nothing.
// `failed` tells a failure from the call's result (-1 for most calls, null for opendir).
template <typename Call, typename Failed>
auto Uninterrupted(Call call, Failed failed) {
  for (;;) {
    auto result = call();
    if (!failed(result) || errno != EINTR) return result;
  }
}
template <typename Call>
auto Uninterrupted(Call call) {
  return Uninterrupted(call, [](auto result) { return result == -1; });
}

// The live table. Tests swap entries and put the saved table back when they are done.
Syscalls& Os();
// The table as it was at start: the real calls.
const Syscalls& RealOs();

}  // namespace vx::platform

#endif  // VX_PLATFORM_SYSCALLS_H_
