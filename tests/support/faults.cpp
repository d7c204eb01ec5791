/*
 * Keeps one countdown for the whole process and a set of wrappers around the platform layer's
 * system calls. The FaultInjector constructor copies the current table into the countdown and then
 * installs the wrappers. Each wrapper asks Strikes, directly or through ErrorStrikes, whether the
 * present call is to fail; if not, it forwards the call through the copied table. The destructor
 * puts the saved table back and frees the countdown for the next injector.
 */
#include "support/faults.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace vxtest {
namespace {

// The pointers in here stay valid on both sides of a fork, since the child starts with the same
// address layout as its parent.
struct Countdown {
  bool active = false;
  Fault fault = Fault::kEio;
  int failAt = 0;
  bool fromThenOn = false;  // Persistence::kEveryLaterTransfer
  int calls = 0;
  const char* firedAt = nullptr;
  vx::platform::Syscalls next;  // where the calls that do not fail go
};

// In memory shared with child processes, so that an operation run in a forked child (a command's
// entry) counts its calls there and the parent sees whether the fault came.
Countdown& gCountdown = *[] {
  void* shared =
      mmap(nullptr, sizeof(Countdown), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::abort();
  // Placement new runs the member initialisers on the mapped bytes. The mapping is never released,
  // so the reference holds until the process ends.
  return new (shared) Countdown;
}();

int ErrorOf(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return EINTR;
    case Fault::kEagain:
      return EAGAIN;
    case Fault::kEnolck:
      return ENOLCK;
    case Fault::kEio:
      return EIO;
    case Fault::kEnospc:
      return ENOSPC;
    case Fault::kShortRead:
    // A short transfer is no error: the 0 it leads to keeps ErrorStrikes from counting calls for
    // it.
    case Fault::kShortWrite:
      break;
  }
  return 0;
}

// True when this call is to fail; counts it when the fault applies to it. A transfer is a pread
// or a pwrite, the only calls a fault that persists applies to.
bool Strikes(const char* call, bool applies, bool transfer = false) {
  // Leaves before the count, so failAt numbers only the calls the fault applies to.
  if (!applies || (gCountdown.fromThenOn && !transfer)) return false;
  ++gCountdown.calls;
  // With failAt 3, a single fault strikes call 3 alone, a persistent one calls 3, 4, 5 and on.
  // Counting starts at 1, so a single fault with failAt 0 never strikes and the run merely counts.
  if (gCountdown.fromThenOn ? gCountdown.calls < gCountdown.failAt
                            : gCountdown.calls != gCountdown.failAt) {
    return false;
  }
  // Keeps the first call struck; later strikes of a persistent fault leave it alone.
  if (gCountdown.firedAt == nullptr) gCountdown.firedAt = call;
  return true;
}

bool ErrorStrikes(const char* call, bool transfer = false) {
  return Strikes(call, ErrorOf(gCountdown.fault) != 0, transfer);
}

int Fail() {
  errno = ErrorOf(gCountdown.fault);
  return -1;
}

int Open(int directory, const char* path, int flags, unsigned mode) {
  if (ErrorStrikes("open")) return Fail();
  return gCountdown.next.open(directory, path, flags, mode);
}

int Close(int fd) {
  // The real close comes first, so that it cannot overwrite the errno Fail sets.
  int result = gCountdown.next.close(fd);
  if (ErrorStrikes("close")) return Fail();
  return result;
}

long long Pread(int fd, void* buffer, unsigned long long count, long long offset) {
  if (ErrorStrikes("pread", true)) return Fail();
  // Halving rounds down: 7 bytes become 3. The minimum of 2 leaves at least one byte to ask for,
  // as a read of 0 would look like the end of the file. ErrorStrikes counts nothing for a short
  // fault, so one pread is counted once at most.
  if (Strikes("pread (short)", gCountdown.fault == Fault::kShortRead && count >= 2)) count /= 2;
  return gCountdown.next.pread(fd, buffer, count, offset);
}

long long Pwrite(int fd, const void* buffer, unsigned long long count, long long offset) {
  if (ErrorStrikes("pwrite", true)) return Fail();
  if (Strikes("pwrite (short)", gCountdown.fault == Fault::kShortWrite && count >= 2)) count /= 2;
  return gCountdown.next.pwrite(fd, buffer, count, offset);
}

int Fcntl(int fd, int command, void* lock) {
  if (ErrorStrikes("fcntl")) return Fail();
  return gCountdown.next.fcntl(fd, command, lock);
}

int Fstat(int fd, void* status) {
  if (ErrorStrikes("fstat")) return Fail();
  return gCountdown.next.fstat(fd, status);
}

int Stat(const char* path, void* status) {
  if (ErrorStrikes("stat")) return Fail();
  return gCountdown.next.stat(path, status);
}

int Ftruncate(int fd, long long length) {
  if (ErrorStrikes("ftruncate")) return Fail();
  return gCountdown.next.ftruncate(fd, length);
}

int Futimens(int fd, const void* times) {
  if (ErrorStrikes("futimens")) return Fail();
  return gCountdown.next.futimens(fd, times);
}

int Mkdir(int directory, const char* path, unsigned mode) {
  if (ErrorStrikes("mkdir")) return Fail();
  return gCountdown.next.mkdir(directory, path, mode);
}

void* Opendir(const char* path) {
  if (ErrorStrikes("opendir")) {
    Fail();
    return nullptr;
  }
  return gCountdown.next.opendir(path);
}

// Null also marks the end of a directory, so only errno tells the caller of the failure. The
// struck call takes no entry from the stream.
const char* Readdir(void* directory) {
  if (ErrorStrikes("readdir")) {
    Fail();
    return nullptr;
  }
  return gCountdown.next.readdir(directory);
}

long long Lseek(int fd, long long offset, int whence) {
  if (ErrorStrikes("lseek")) return Fail();
  return gCountdown.next.lseek(fd, offset, whence);
}

int Closedir(void* directory) {
  int result = gCountdown.next.closedir(directory);
  if (ErrorStrikes("closedir")) return Fail();
  return result;
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kEintr:
      return "EINTR";
    case Fault::kEagain:
      return "EAGAIN";
    case Fault::kEnolck:
      return "ENOLCK";
    case Fault::kEio:
      return "EIO";
    case Fault::kEnospc:
      return "ENOSPC";
    case Fault::kShortRead:
      return "short read";
    case Fault::kShortWrite:
      return "short write";
  }
  return "?";
}

bool Absorbed(Fault fault) {
  return fault == Fault::kEintr || fault == Fault::kShortRead || fault == Fault::kShortWrite;
}

FaultInjector::FaultInjector(Fault fault, int failAt, Persistence persistence)
    : saved_(vx::platform::Os()) {
  if (gCountdown.active) std::abort();  // one countdown at a time
  // Clears the count and firedAt left by the previous injector.
  gCountdown = Countdown{};
  gCountdown.active = true;
  gCountdown.fault = fault;
  gCountdown.failAt = failAt;
  gCountdown.fromThenOn = persistence == Persistence::kEveryLaterTransfer;
  // Must be filled before the wrappers go in, and from the table as it was: a copy taken
  // afterwards would make each wrapper call itself.
  gCountdown.next = saved_;
  vx::platform::Syscalls& os = vx::platform::Os();
  os.open = Open;
  os.close = Close;
  os.pread = Pread;
  os.pwrite = Pwrite;
  os.fcntl = Fcntl;
  os.fstat = Fstat;
  os.stat = Stat;
  os.ftruncate = Ftruncate;
  os.futimens = Futimens;
  os.mkdir = Mkdir;
  os.opendir = Opendir;
  os.readdir = Readdir;
  os.closedir = Closedir;
  os.lseek = Lseek;
}

FaultInjector::~FaultInjector() {
  vx::platform::Os() = saved_;
  gCountdown.active = false;
}

bool FaultInjector::Fired() const {
  return gCountdown.firedAt != nullptr;
}

const char* FaultInjector::FiredAt() const {
  return gCountdown.firedAt ? gCountdown.firedAt : "nothing";
}

// Includes the struck call and those after it: a single fault at call 3 of 5 gives 5.
int FaultInjector::Calls() const {
  return gCountdown.calls;
}

}  // namespace vxtest
