// A program outside the library that locks a data file the way other programs on a board do
// (file servers, emulators, scripts): ordinary POSIX record locks taken with fcntl F_SETLK, owned
// by the process. It knows nothing of the library.
//
//   vxapi_foreign_locker hold FILE START LENGTH
//       Takes a write lock on [START, START + LENGTH) (LENGTH 0: up to the largest offset), prints
//       "locked" (or "refused" and exits 1), waits for a line or the end of standard input,
//       releases the lock, prints "released" and exits 0.
//   vxapi_foreign_locker try FILE START LENGTH
//       Makes one attempt at the same lock: exits 0 when it got it (and lets it go), 2 when another
//       holder refused it; prints what F_GETLK says of that holder.
//   vxapi_foreign_locker wait
//       Prints "waiting" and waits for the end of standard input: a program a node has started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vxapi_foreign_locker hold|try FILE START LENGTH | wait\n");
  return 64;
}

struct flock Range(short type, long long start, long long length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  return lock;
}

void WaitForInput() {
  char c;
  while (true) {
    ssize_t got = read(0, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    std::printf("waiting\n");
    char c;
    while (true) {
      ssize_t got = read(0, &c, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) return 0;
    }
  }
  if (argc != 5) return Usage();
  const bool hold = std::strcmp(argv[1], "hold") == 0;
  if (!hold && std::strcmp(argv[1], "try") != 0) return Usage();
  const long long start = std::atoll(argv[3]);
  const long long length = std::atoll(argv[4]);

  int fd = open(argv[2], O_RDWR);
  if (fd < 0) {
    std::perror(argv[2]);
    return 3;
  }
  struct flock lock = Range(F_WRLCK, start, length);
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    int error = errno;
    struct flock holder = Range(F_WRLCK, start, length);
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
      std::printf("refused: held %s %lld+%lld (pid %d)\n",
                  holder.l_type == F_WRLCK ? "write" : "read",
                  static_cast<long long>(holder.l_start), static_cast<long long>(holder.l_len),
                  static_cast<int>(holder.l_pid));
    } else {
      std::printf("refused: %s\n", std::strerror(error));
    }
    return hold ? 1 : 2;
  }
  if (!hold) {
    std::printf("acquired\n");
    return 0;
  }
  std::printf("locked\n");
  WaitForInput();
  struct flock release = Range(F_UNLCK, start, length);
  fcntl(fd, F_SETLK, &release);
  std::printf("released\n");
  close(fd);
  return 0;
}
