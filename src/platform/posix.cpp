// The platform layer on Linux.
//
// ---- Why the locks are done the way they are ---------------------------------------------------
//
// The board expects DOS byte-range locks: a lock belongs to one open of a file, a second open of
// the same file in the same program conflicts with it, and closing one open leaves the locks of the
// others alone. Traditional POSIX record locks (F_SETLK) get all three wrong:
//
//  1. They belong to the process, not to the open file. Two descriptors of one process never
//     conflict, so two DATAFILE objects on one file in one node would not exclude each other.
//  2. Closing any descriptor of a file drops all of the process's locks on that file, even those
//     taken through another descriptor that stays open.
//  3. A write lock needs a descriptor open for writing.
//
// Linux open-file-description locks (F_OFD_SETLK) fix 1 and 2: they are owned by the open file,
// so two opens conflict whatever process they are in, and a close drops only that open's locks.
// They also conflict with the ordinary POSIX locks that other programs (file servers, emulators,
// scripts using lockf) take, in both directions. For 3, every descriptor is opened for reading and
// writing whenever the permissions allow, and a read-only one takes read locks, which still keep
// every writer out.
//
// A refusal costs a wait: at most 60 attempts, 1000 ms apart, as the board's programs do. Any
// error of a lock request counts as a refusal; it is never taken to mean that locking is
// unavailable.
//
// ---- Why a refused attempt waits in the kernel, to a deadline ---------------------------------
//
// A node holds a record for one read, one change and one write: a few microseconds. A node that
// meets that hold and sleeps a whole second for it pays five orders of magnitude above the hold,
// and the more nodes and doors update the same records, the more often. So the second between two
// attempts is spent waiting for the lock itself, in the kernel: a blocking request (F_OFD_SETLKW),
// which the kernel grants the moment the bytes are free, ended at the attempt's deadline by a timer
// of the waiting thread (timer_create with SIGEV_THREAD_ID) whose signal has a handler that does
// nothing and is installed without SA_RESTART, so that the request returns EINTR. A waiter uses no
// processor time and takes no place in the run queue while it waits, which on a busy machine is
// what the holder needs to finish its hold: asking again in a loop (as the attempts once did, for
// a bound of 20 ms) ran out of its bound in the run queue and slept a second for a hold of
// microseconds (docs/performance.md). The deadline keeps the rule of 60 attempts of 1 s: a foreign
// program that holds a lock for long, or a node stopped under its hold, still costs a waiting node
// at most a minute, where a blocking request alone would wait for as long as the holder pleases.
//
// Where the program has replaced VxSleepRoutine it has taken the time between attempts over (a
// test counting sleeps, a command that bounds its waits, a binding that looks at signals while it
// sleeps): the kernel's wait then lasts only kBriefWaitMs, which a brief hold ends, and the
// program's sleep follows. The timer's first signal comes at the deadline and then one every
// millisecond until it is disarmed, since a signal that came just before the request was made
// would leave the request waiting for the lock alone; a thread that blocks the signal has it let
// through for the wait and blocked again after, with nothing left pending; a child made by fork()
// makes a timer of its own. Where no timer can be had (every real-time signal taken by the
// program, or a limit on timers), the wait asks again every millisecond until its deadline. The
// sharing gate below is waited for in the same way, to a brief deadline.
//
// ---- Sharing modes -----------------------------------------------------------------------------
//
// DOS refuses an open that asks for write access while another open holds the file deny-write,
// and a deny-write open while another open has write access. Linux has no sharing modes, so each
// open advertises its own with a read lock on a marker byte far beyond any offset a record file
// reaches (2^62): one marker for "has write access", one for "denies write". A new open tests the
// marker it must not meet (F_OFD_GETLK) and claims its own, under an exclusive lock on a third
// marker, the gate, so that two openers never both pass or both refuse each other in step. An
// opener that finds the gate taken waits for it in the kernel to a brief deadline, since it is
// held only for that check; never without one (see TakeGate). A foreign lock over the whole
// file covers the gate and the markers too, so an open is refused, and waited out by fsopen's
// retries, while one is held. Closing the descriptor drops the markers with the open's other locks.
// An open that empties a file does so only after the check.
//
// docs/model/sharing.pml is this protocol as a SPIN model, with the properties it must keep and
// the broken variants it must refuse; scripts/model-check.sh checks them. A change to the gate,
// the markers or the order of the steps belongs in the model too.
//
// ---- One process, two opens of one file --------------------------------------------------------
//
// Some network file systems do not keep open-file-description locks apart within one process: the
// Linux SMB client (cifs) sends no new open to the server for a second descriptor of a file the
// process has open, shares the first one's server handle, and at the close of either drops the
// locks taken through both. A node that opened a file it holds a record of a second time (a door's
// code inside an Update, a check of the file) and closed it would lose its hold while it thought
// it held, and other nodes would be let in. So the library lists every regular file it opens with
// the ranges each open holds (TryLock, WaitForLock and Unlock keep the list), and a close of one
// open while another open of the process holds a lock on the same file waits: this open's own
// locks and markers are released at once, exactly their bytes, as the close would have released
// them, and the descriptor is closed when the last lock of the process on the file ends. A child
// made by fork() holds none of its parent's locks, so its closes never wait for them.
//
// ---- Other traps -------------------------------------------------------------------------------
//
// stdio keeps its read buffer across a seek that lands inside it, so data read through a buffered
// stream after another node's write can be stale. The library's streams are therefore unbuffered
// and every locked transfer is a pread/pwrite on the descriptor itself (see stream.h and
// sharedfile.cpp).
//
// Every descriptor is close-on-exec, so a program that a node starts never inherits (and never
// keeps alive) the node's locks; a child forked without exec closes the streams' descriptors at
// the fork (streams.cpp).
//
// ---- Links that other users plant, and files a group shares -------------------------------------
//
// A board directory that others may write (a group's, or one left world-writable) lets any of
// them put a symbolic link where a data file belongs, and the next node, root's too, would then
// write its records into whatever file the link names. The kernel's protected_symlinks stops that
// only in sticky world-writable directories. So every open asks not to follow a link in the last
// component (O_NOFOLLOW), which costs nothing for a plain file; a link there is followed only
// when its directory is writable by its owner alone, or when the link belongs to the directory's
// owner or to the user the node runs as: the kernel's rule, applied to every directory others may
// write. Otherwise the open is refused (EACCES, a lasting refusal, recorded as the last failure
// "follow link"). The link is looked at again once it has been followed, and the file opened
// compared with the one it names, so that one swapped in between the look and the open (and put
// back after it) is not taken.
//
// A board that a group shares has group-writable directories. A file a node creates there takes
// the directory's group and is made readable and writable by the group whatever the node's
// umask, and so is a directory it creates (with the set-group-ID bit), so that the next member of
// the group can open what the first one created; others get no access to either, here or on a
// board of one user's, since whoever may open a file may lock its records.
//
// A call that a signal interrupted (EINTR) has done nothing and is made again (Uninterrupted);
// close is the exception, since the descriptor is gone even then. A release of a lock that fails
// is asked for again too: a lock left behind would shut the other nodes out of those bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ascii.h"
#include "platform/files.h"
#include "platform/held.h"
#include "platform/platform.h"
#include "platform/syscalls.h"

namespace vx::platform {
namespace {

// ---- The real calls ---------------------------------------------------------------------------

int RealOpen(int directory, const char* path, int flags, unsigned mode) {
  return ::openat(directory, path, flags, static_cast<mode_t>(mode));
}
int RealClose(int fd) {
  return ::close(fd);
}
long long RealPread(int fd, void* buffer, unsigned long long count, long long offset) {
  return ::pread(fd, buffer, count, offset);
}
long long RealPwrite(int fd, const void* buffer, unsigned long long count, long long offset) {
  return ::pwrite(fd, buffer, count, offset);
}
int RealFcntl(int fd, int command, void* lock) {
  return ::fcntl(fd, command, lock);
}
int RealFstat(int fd, void* status) {
  return ::fstat(fd, static_cast<struct stat*>(status));
}
int RealStat(const char* path, void* status) {
  return ::stat(path, static_cast<struct stat*>(status));
}
int RealFtruncate(int fd, long long length) {
  return ::ftruncate(fd, length);
}
int RealFutimens(int fd, const void* times) {
  return ::futimens(fd, static_cast<const struct timespec*>(times));
}
int RealMkdir(int directory, const char* path, unsigned mode) {
  return ::mkdirat(directory, path, static_cast<mode_t>(mode));
}
// A directory listing read from the kernel (getdents64) into a buffer of its own. opendir would
// read the same entries, but first an fstat of the directory to size its buffer: one call more for
// every directory searched, a round trip more where the board is reached over a network.
struct Listing {
  int fd = -1;
  size_t used = 0;  // bytes of entries in the buffer
  size_t next = 0;  // offset of the next entry in it
  alignas(struct dirent64) char buffer[32768];
};

void* RealOpendir(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* listing = new (std::nothrow) Listing;
  if (listing == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  listing->fd = fd;
  return listing;
}
const char* RealReaddir(void* directory) {
  auto* listing = static_cast<Listing*>(directory);
  if (listing->next >= listing->used) {
    const ssize_t got = ::getdents64(listing->fd, listing->buffer, sizeof listing->buffer);
    if (got <= 0) return nullptr;  // the end (errno untouched), or an error (errno set)
    listing->used = static_cast<size_t>(got);
    listing->next = 0;
  }
  const auto* entry = reinterpret_cast<const struct dirent64*>(listing->buffer + listing->next);
  listing->next += entry->d_reclen;
  return entry->d_name;
}
int RealClosedir(void* directory) {
  auto* listing = static_cast<Listing*>(directory);
  const int result = ::close(listing->fd);
  delete listing;
  return result;
}
void RealSleep(unsigned milliseconds) {
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
long long RealLseek(int fd, long long offset, int whence) {
  return ::lseek(fd, offset, whence);
}
void RealPause(unsigned microseconds) {
  struct timespec pause = {0, static_cast<long>(microseconds) * 1000L};
  ::nanosleep(&pause, nullptr);  // an interrupted pause is only a shorter one
}
int RealClockGettime(int clock, void* time) {
  return ::clock_gettime(static_cast<clockid_t>(clock), static_cast<struct timespec*>(time));
}
int RealLstat(const char* path, void* status) {
  return ::lstat(path, static_cast<struct stat*>(status));
}
int RealUnlink(int directory, const char* path) {
  return ::unlinkat(directory, path, 0);
}

int RealDeadline(long long nanoseconds);
// Asks for the link count alone: a stat that asked for the times too would make the file system
// give the next write fresh fine-grained times (see SizeOfOpened).
long long RealLinks(int fd) {
  struct statx status;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_NLINK, &status) != 0) return -1;
  return (status.stx_mask & STATX_NLINK) != 0 ? static_cast<long long>(status.stx_nlink) : -1;
}

constexpr Syscalls kRealOs = {
    RealOpen,      RealClose,        RealPread, RealPwrite,  RealFcntl,   RealFstat,    RealStat,
    RealFtruncate, RealFutimens,     RealMkdir, RealOpendir, RealReaddir, RealClosedir, RealSleep,
    RealLseek,     RealClockGettime, RealLstat, RealUnlink,  RealPause,   RealDeadline, RealLinks,
};
constinit Syscalls gOs = kRealOs;

// ---- Sharing markers --------------------------------------------------------------------------

constexpr off_t kGateMarker = kSharingGateMarker;
constexpr off_t kWriterMarker = kSharingWriterMarker;
constexpr off_t kDenyWriteMarker = kSharingDenyWriteMarker;

struct flock Range(short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

// True when another open holds a lock that a write lock on [start, start + length) would meet.
// A probe that fails says "held": a sharing check must never pass on an error.
bool OtherHolds(int fd, off_t start, off_t length) {
  struct flock probe = Range(F_WRLCK, start, length);
  if (Uninterrupted([&] { return gOs.fcntl(fd, F_OFD_GETLK, &probe); }) != 0) return true;
  return probe.l_type != F_UNLCK;
}

bool SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = Range(type, start, length);
  return Uninterrupted([&] { return gOs.fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// The wall-clock time in ns; -1 when it cannot be read.
int64_t WallTime() {
  struct timespec now;
  if (gOs.clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ---- The deadline of a blocking request ------------------------------------------------------

// The signal that ends a blocking lock request at its deadline: the highest real-time signal the
// program leaves at its default when it is first needed, handled by a handler that does nothing and
// is installed without SA_RESTART, so that the request it interrupts returns EINTR. 0 when the
// program uses every one of them.
void AtDeadline(int) {}

int DeadlineSignal() {
  static const int chosen = [] {
    for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
      struct sigaction now;
      if (::sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
          now.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction mine = {};
      mine.sa_handler = AtDeadline;
      sigemptyset(&mine.sa_mask);
      if (::sigaction(signal, &mine, nullptr) == 0) return signal;
    }
    return 0;
  }();
  return chosen;
}

// Each thread's own timer, made on its first wait (and again in a child made by fork(), which
// inherits no timers), deleted when the thread ends.
struct DeadlineTimer {
  timer_t id = {};
  bool made = false;
  uint64_t generation = 0;
  bool unblocked = false;  // the thread had the signal blocked: it is blocked again once disarmed
  sigset_t mask = {};      // the thread's mask before the wait
  ~DeadlineTimer() {
    if (made && generation == ForkGeneration()) ::timer_delete(id);
  }
};
thread_local DeadlineTimer tDeadline;

// Disarms the timer, takes back a signal it sent after the request had returned, and puts the
// thread's mask back.
void Disarm(int signal) {
  const struct itimerspec off = {};
  ::timer_settime(tDeadline.id, 0, &off, nullptr);
  if (tDeadline.unblocked) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    const struct timespec none = {0, 0};
    while (::sigtimedwait(&only, nullptr, &none) == signal) {
    }
    ::pthread_sigmask(SIG_SETMASK, &tDeadline.mask, nullptr);
    tDeadline.unblocked = false;
  }
}

int RealDeadline(long long nanoseconds) {
  const int signal = DeadlineSignal();
  if (signal == 0) return -1;
  if (nanoseconds <= 0) {
    if (tDeadline.made) Disarm(signal);
    return 0;
  }
  // A program that took the signal over since: its handler is not to be called, and a default
  // action would end the process.
  struct sigaction now;
  if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != AtDeadline) return -1;
  const uint64_t generation = ForkGeneration();
  if (!tDeadline.made || tDeadline.generation != generation) {
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = static_cast<pid_t>(::gettid());
#else
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
#endif
    timer_t id;
    if (::timer_create(CLOCK_MONOTONIC, &event, &id) != 0) return -1;
    tDeadline.id = id;
    tDeadline.made = true;
    tDeadline.generation = generation;
  }
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  if (::pthread_sigmask(SIG_UNBLOCK, &only, &tDeadline.mask) != 0) return -1;
  tDeadline.unblocked = sigismember(&tDeadline.mask, signal) == 1;
  // The first signal at the deadline, and then one every millisecond: a first one that came just
  // before the request was made (the thread taken off the processor between the two) would
  // otherwise leave the request waiting for the lock alone.
  struct itimerspec at = {};
  at.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  at.it_interval.tv_nsec = 1'000'000;
  if (::timer_settime(tDeadline.id, 0, &at, nullptr) != 0) {
    Disarm(signal);
    return -1;
  }
  return 0;
}

// ---- One process's opens of one file -------------------------------------------------------

// Every regular file the library opens is listed here by its descriptor, with the file it is and
// the byte ranges this open holds locked (the markers aside), so that a close can wait while the
// file is locked through another of the process's descriptors (see "One process, two opens of one
// file" at the top). Never destroyed: the global objects close their files during exit.
struct Opened {
  bool known = false;
  FileId file;
  std::vector<std::pair<int64_t, int64_t>> held;  // [start, end), merged as the kernel merges
};
struct OpenTable {
  std::mutex mutex;
  std::vector<Opened> byFd;
  std::vector<int> deferred;  // descriptors closed by the library, whose close waits
  uint64_t generation = 0;
};

OpenTable& Table() {
  static OpenTable* table = new OpenTable;
  return *table;
}

// The table as this process has it. In a child made by fork() the locks listed are the parent's
// (its opens, which the child shares): the child holds none, and a close that waited for the
// parent's locks is made at once.
// (The system calls, a close in particular, are made once the table is let go: a test's seam may
// open another file from inside one.)
OpenTable& Current() {
  OpenTable& table = Table();
  const uint64_t generation = ForkGeneration();
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    if (table.generation != generation) {
      table.generation = generation;
      for (Opened& opened : table.byFd) opened.held.clear();
      for (int fd : table.deferred) table.byFd[static_cast<size_t>(fd)] = Opened{};
      closing.swap(table.deferred);
    }
  }
  for (int fd : closing) gOs.close(fd);
  return table;
}

Opened* Entry(OpenTable& table, int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= table.byFd.size()) return nullptr;
  Opened& opened = table.byFd[static_cast<size_t>(fd)];
  return opened.known ? &opened : nullptr;
}

void Register(int fd, const FileId& file) {
  if (fd < 0) return;
  OpenTable& table = Current();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (static_cast<size_t>(fd) >= table.byFd.size()) table.byFd.resize(fd + 16);
  table.byFd[static_cast<size_t>(fd)] = Opened{true, file, {}};
}

void NoteHeld(int fd, int64_t start, int64_t length) {
  OpenTable& table = Current();
  std::lock_guard<std::mutex> guard(table.mutex);
  Opened* opened = Entry(table, fd);
  if (opened == nullptr) return;
  int64_t from = start;
  int64_t to = start + length;
  auto& held = opened->held;
  if (held.empty()) {
    held.emplace_back(from, to);
    return;
  }
  std::vector<std::pair<int64_t, int64_t>> merged;
  merged.reserve(held.size() + 1);
  for (const auto& range : held) {
    if (range.second < from || range.first > to) {
      merged.push_back(range);
    } else {
      from = std::min(from, range.first);
      to = std::max(to, range.second);
    }
  }
  merged.emplace_back(from, to);
  held.swap(merged);
}

bool HeldThroughAnother(const OpenTable& table, int fd, const FileId& file) {
  for (size_t other = 0; other < table.byFd.size(); ++other) {
    const Opened& opened = table.byFd[other];
    if (static_cast<int>(other) != fd && opened.known && opened.file == file &&
        !opened.held.empty()) {
      return true;
    }
  }
  return false;
}

// The closes that waited for the locks on `file`, once no open of the process holds any: taken
// off the table into `closing`.
void EndDeferred(OpenTable& table, const FileId& file, std::vector<int>* closing) {
  if (table.deferred.empty() || HeldThroughAnother(table, -1, file)) return;
  std::vector<int> waiting;
  for (int fd : table.deferred) {
    Opened& opened = table.byFd[static_cast<size_t>(fd)];
    if (opened.file == file) {
      opened = Opened{};
      closing->push_back(fd);
    } else {
      waiting.push_back(fd);
    }
  }
  table.deferred.swap(waiting);
}

void NoteReleased(int fd, int64_t start, int64_t length) {
  OpenTable& table = Current();
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Opened* opened = Entry(table, fd);
    if (opened == nullptr) return;
    const int64_t end = start + length;
    auto& held = opened->held;
    if (held.size() == 1 && held[0].first >= start && held[0].second <= end) {
      held.clear();
    } else {
      std::vector<std::pair<int64_t, int64_t>> left;
      for (const auto& range : held) {
        if (range.second <= start || range.first >= end) {
          left.push_back(range);
          continue;
        }
        if (range.first < start) left.emplace_back(range.first, start);
        if (range.second > end) left.emplace_back(end, range.second);
      }
      held.swap(left);
    }
    if (held.empty()) EndDeferred(table, opened->file, &closing);
  }
  for (int waited : closing) gOs.close(waited);
}

// Closes a descriptor the library opened. While another of the process's opens of the same file
// holds a lock, the close waits until none does, and this open's own locks and markers are
// released now, as the close would have released them.
void CloseOwn(int fd) {
  OpenTable& table = Current();
  std::vector<std::pair<int64_t, int64_t>> released;
  std::vector<int> closing;
  bool deferred = false;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    Opened* opened = Entry(table, fd);
    if (opened != nullptr) {
      const FileId file = opened->file;
      deferred = HeldThroughAnother(table, fd, file);
      if (deferred) {
        released.swap(opened->held);
        table.deferred.push_back(fd);
      } else {
        const bool held = !opened->held.empty();
        *opened = Opened{};
        if (held) EndDeferred(table, file, &closing);
      }
    }
  }
  if (deferred) {
    for (const auto& range : released) {
      struct flock lock = Range(F_UNLCK, range.first, range.second - range.first);
      gOs.fcntl(fd, F_OFD_SETLK, &lock);
    }
    struct flock markers = Range(F_UNLCK, kGateMarker, kDenyWriteMarker + 1 - kGateMarker);
    gOs.fcntl(fd, F_OFD_SETLK, &markers);
    return;
  }
  gOs.close(fd);
  for (int waited : closing) gOs.close(waited);
}

// The same for a descriptor not listed yet (an open given up before it was, a look at whether a
// file opens): which file it is, it is asked.
void CloseUnlisted(int fd) {
  struct stat status;
  if (Uninterrupted([&] { return gOs.fstat(fd, &status); }) == 0 && S_ISREG(status.st_mode)) {
    Register(fd, {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
  }
  CloseOwn(fd);
}

// ---- Lock attempts ---------------------------------------------------------------------------

// Where no deadline can be set, the wait asks again every kPollPause until its deadline.
constexpr unsigned kPollPause = 1000;  // µs

bool PollUntil(int fd, short type, off_t start, off_t length, int64_t deadline) {
  for (;;) {
    if (SetLock(fd, type, start, length)) return true;
    const int error = errno;
    const int64_t now = WallTime();
    if (now < 0 || now >= deadline) {
      errno = error;
      return false;
    }
    const int64_t left = (deadline - now) / 1000;
    gOs.pause(left < kPollPause ? static_cast<unsigned>(left) + 1 : kPollPause);
  }
}

// Waits in the kernel until the lock is granted, or refused at the deadline, `milliseconds` on
// from now. The request blocks (F_OFD_SETLKW), so the kernel hands the bytes over the moment they
// are free, and the thread's timer ends it at the deadline. A signal of the program's own
// interrupts it too; the request is then made again, until the deadline. An error other than the
// interruption counts as a refusal that lasts, asked again until the deadline as where no timer
// can be had.
bool WaitForRange(int fd, short type, off_t start, off_t length, unsigned milliseconds) {
  const int64_t began = WallTime();
  if (began < 0) return false;
  const int64_t deadline = began + static_cast<int64_t>(milliseconds) * 1'000'000;
  if (gOs.deadline(deadline - began) != 0) return PollUntil(fd, type, start, length, deadline);
  bool granted = false;
  bool failed = false;
  for (;;) {
    struct flock lock = Range(type, start, length);
    if (gOs.fcntl(fd, F_OFD_SETLKW, &lock) == 0) {
      granted = true;
      break;
    }
    if (errno != EINTR) {
      failed = true;
      break;
    }
    const int64_t now = WallTime();
    if (now < 0 || now >= deadline) break;
  }
  const int error = errno;
  gOs.deadline(0);
  if (failed && WallTime() < deadline) return PollUntil(fd, type, start, length, deadline);
  errno = error;
  return granted;
}

// A release that fails (interrupted, or the kernel short of lock records, ENOLCK, when it splits a
// range) is asked for again, a bounded number of times: a lock left behind would keep every other
// node out of those bytes until the file is closed.
constexpr int kReleaseTries = 10;

bool Release(int fd, off_t start, off_t length) {
  struct flock lock = Range(F_UNLCK, start, length);
  for (int attempt = 0; attempt < kReleaseTries; ++attempt) {
    if (gOs.fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  }
  return false;
}

// Another opener holds the gate only for the few calls of its check, so a gate that is refused is
// waited for, in the kernel, until the open's brief deadline (mode.gateWait): the gate is handed
// over the moment that opener lets it go. Never without a deadline: a foreign lock over the whole
// file covers the gate as well, and so does a node stopped in the middle of its check, and either
// may stay for as long as it pleases, while an open must give up after its 60 attempts. A gate
// still refused is a sharing conflict, which fsopen waits out (through VxSleepRoutine) like any
// other.
bool TakeGate(const OpenFile& file, unsigned gateWait) {
  const short type = file.writable ? F_WRLCK : F_RDLCK;
  return SetLock(file.fd, type, kGateMarker, 1) ||
         (gateWait > 0 && WaitForRange(file.fd, type, kGateMarker, 1, gateWait));
}

// The two markers are neighbours, so an open that both writes and denies write tests both with
// one call and claims both with another: every check costs four lock calls (over a network file
// system, four round trips), the gate's two among them. What a test finds, and what a claim
// leaves behind, is the same as with a call per marker.
static_assert(kDenyWriteMarker == kWriterMarker + 1);

Status ClaimSharing(const OpenFile& file, const OpenMode& mode) {
  if (!TakeGate(file, mode.gateWait)) return Status::kBusy;
  // A writer must meet no deny-write marker, a deny-write open no writer's marker.
  const off_t testFrom = mode.denyWrite ? kWriterMarker : kDenyWriteMarker;
  const off_t testTo = mode.write ? kDenyWriteMarker : kWriterMarker;
  const off_t claimFrom = mode.write ? kWriterMarker : kDenyWriteMarker;
  const off_t claimTo = mode.denyWrite ? kDenyWriteMarker : kWriterMarker;
  bool conflict = OtherHolds(file.fd, testFrom, testTo + 1 - testFrom) ||
                  !SetLock(file.fd, F_RDLCK, claimFrom, claimTo + 1 - claimFrom);
  // A gate that stayed taken would refuse every other opener for as long as this open lasts; the
  // caller closes the descriptor instead, which drops it, and fsopen tries again.
  if (!Release(file.fd, kGateMarker, 1)) return Status::kFailed;
  return conflict ? Status::kBusy : Status::kOk;
}

}  // namespace

Status FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Status::kMissing;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ENXIO:
    case EINVAL:
    case ENOTUNIQ:
      return Status::kDenied;
    default:
      return Status::kFailed;
  }
}

Syscalls& Os() {
  return gOs;
}
const Syscalls& RealOs() {
  return kRealOs;
}

namespace {

// Opens `host` for reading and writing whenever the permissions allow it, and otherwise, for a
// stream that only reads, for reading. O_NONBLOCK keeps the open of a FIFO from waiting for its
// other end (it is refused afterwards); on a regular file the flag changes nothing.
std::atomic<bool> gReadersReadOnly{false};

int OpenEitherWay(int directory, const std::string& name, int flags, const OpenMode& mode,
                  bool* writable) {
  flags |= O_CLOEXEC | O_NONBLOCK;
  // A file this creates is its creator's alone until FitToBoard gives it the board's modes: a
  // descriptor another user opened in between would keep its access after a chmod.
  int fd = -1;
  errno = EACCES;
  if (mode.write || !gReadersReadOnly.load(std::memory_order_relaxed)) {
    fd = Uninterrupted([&] { return gOs.open(directory, name.c_str(), flags | O_RDWR, 0600); });
  }
  *writable = true;
  if (fd < 0 && !mode.write && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = Uninterrupted([&] { return gOs.open(directory, name.c_str(), flags | O_RDONLY, 0600); });
    *writable = false;
  }
  return fd;
}

}  // namespace

void OpenReadersForReadingOnly() {
  gReadersReadOnly.store(true, std::memory_order_relaxed);
}

namespace {

std::string DirectoryOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

// Whether the symbolic link `host` (whose lstat is `link`) may be followed, by the link rule
// (held.h). Refused when its directory cannot be looked at.
bool LinkMayBeFollowed(const std::string& host, const struct stat& link) {
  struct stat directory;
  if (Uninterrupted([&] { return gOs.stat(DirectoryOf(host).c_str(), &directory); }) != 0) {
    return false;
  }
  return MayFollowLink(directory, link);
}

// Opens `name` in the held `directory` (`host` its host path, for messages) without following a
// link in it; a link there is followed only where the link rule lets it, along its target, each
// directory on the way opened from the one before, and never to create what it names. `depth`
// counts the links followed.
int OpenDescriptor(int directory, const std::string& name, const std::string& host, int flags,
                   const OpenMode& mode, bool* writable, int depth = 0) {
  int fd = OpenEitherWay(directory, name, flags | O_NOFOLLOW, mode, writable);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat link, holder;
  std::string target;
  const int isLink = ReadLinkAt(directory, name, &link, &target);
  if (isLink < 0) return -1;
  constexpr int kMostLinks = 40;  // the kernel's own bound
  if (isLink == 0 || depth >= kMostLinks) {
    errno = ELOOP;
    return -1;
  }
  if (Uninterrupted([&] { return gOs.fstat(directory, &holder); }) != 0 ||
      !MayFollowLink(holder, link)) {
    Refuse("follow link", host.c_str(), EACCES, kPlantedLink);
    errno = EACCES;
    return -1;
  }
  std::string_view text(target);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const size_t slash = text.find_last_of('/');
  const std::string last(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (last.empty() || last == "." || last == "..") {
    errno = EISDIR;
    return -1;
  }
  int links = depth + 1;
  const std::string_view way =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
  const int reached = way.empty() ? directory : WalkFrom(directory, DirectoryOf(host), way, &links);
  if (reached < 0) return -1;
  const std::string reachedHost =
      way.empty()
          ? DirectoryOf(host) + "/" + last
          : (way[0] == '/' ? std::string(way) : DirectoryOf(host) + "/" + std::string(way)) + last;
  fd = OpenDescriptor(reached, last, reachedHost, flags & ~(O_CREAT | O_EXCL), mode, writable,
                      links);
  const int error = errno;
  if (reached != directory) ::close(reached);
  errno = error;
  return fd;
}

// Gives a file or directory just created the board's modes, whatever the umask: in a directory
// its group may write (a board a group shares) the directory's group, readable and writable by
// the group and nobody else (0660; a directory 2770, so that what is made in it keeps the group),
// and elsewhere its owner's alone (0600, a directory 0700). Nobody outside the board may open a
// board file: any reader can take locks on it, and keep every node out of its records for good.
// Failures are left alone: the file is there either way, and only later opens would tell.
void FitToBoard(int fd, int directoryFd, bool isDirectory) {
  struct stat directory, created;
  if (Uninterrupted([&] { return gOs.fstat(directoryFd, &directory); }) != 0 ||
      Uninterrupted([&] { return gOs.fstat(fd, &created); }) != 0) {
    return;
  }
  const bool shared = (directory.st_mode & S_IWGRP) != 0;
  if (shared && created.st_gid != directory.st_gid) {
    Uninterrupted([&] { return ::fchown(fd, static_cast<uid_t>(-1), directory.st_gid); });
  }
  const mode_t wanted = isDirectory ? (shared ? 02770 : 0700) : (shared ? 0660 : 0600);
  if (wanted != (created.st_mode & 07777)) {
    Uninterrupted([&] { return ::fchmod(fd, wanted); });
  }
}

// Opens an existing file, or creates a missing one when asked. The creation uses O_EXCL, which
// never follows a symbolic link: a link whose target is missing would otherwise have that target
// created wherever it points, outside the board as likely as not. A name that O_EXCL finds taken
// is either a file another node created a moment ago, which is opened as it is, or such a link,
// which stays a missing file.
int OpenOrCreate(const Located& at, const OpenMode& mode, bool create, bool* writable) {
  int fd = OpenDescriptor(at.directory, at.name, at.host, 0, mode, writable);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  fd = OpenDescriptor(at.directory, at.name, at.host, O_CREAT | O_EXCL, mode, writable);
  if (fd >= 0) {
    FitToBoard(fd, at.directory, false);
    return fd;
  }
  if (errno != EEXIST) return fd;
  return OpenDescriptor(at.directory, at.name, at.host, 0, mode, writable);
}

}  // namespace

Status Open(const char* path, const OpenMode& mode, OpenFile* file) {
  // The file is opened in its held directory as the listings held say; only when nothing is
  // there is it looked for again (and created, when asked, once it has been looked for).
  OpenFile opened;
  for (const Look look : {Look::kAsKnown, Look::kAgain}) {
    Located at;
    const Status located = Locate(path, look, &at);
    if (located != Status::kOk) {
      if (located == Status::kMissing) {
        if (errno != ENOTDIR) errno = ENOENT;
      } else if (located == Status::kDenied) {
        if (errno != ENOTUNIQ && errno != EACCES) errno = EACCES;
      } else {
        errno = EIO;
      }
      return located;
    }
    opened.fd = OpenOrCreate(at, mode, mode.create && look == Look::kAgain, &opened.writable);
    if (opened.fd >= 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return FromErrno(errno);
    if (look == Look::kAgain) return Status::kMissing;
  }

  // Only a regular file holds records. A FIFO, a device or a directory put where a data file
  // belongs would read as an empty file (or never end), and a write into it would vanish.
  struct stat status;
  if (Uninterrupted([&] { return gOs.fstat(opened.fd, &status); }) != 0) {
    int error = errno;
    CloseUnlisted(opened.fd);
    errno = error;
    return Status::kFailed;
  }
  if (!S_ISREG(status.st_mode)) {
    gOs.close(opened.fd);
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return Status::kDenied;
  }
  Register(opened.fd, {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});

  if (mode.write || mode.denyWrite) {
    Status claimed = ClaimSharing(opened, mode);
    if (claimed != Status::kOk) {
      CloseOwn(opened.fd);
      errno = EACCES;  // what a DOS program sees for a sharing violation
      return claimed;
    }
  }
  // A file that is empty already is not truncated again: ext4 takes any truncation to size 0 as a
  // file being replaced, and then pushes all of its new contents to the disk when it is closed,
  // which makes the close of a freshly written copy wait for the disk.
  if (mode.truncate && Size(opened.fd) != 0 &&
      Uninterrupted([&] { return gOs.ftruncate(opened.fd, 0); }) != 0) {
    int error = errno;
    CloseOwn(opened.fd);
    errno = error;
    return FromErrno(error) == Status::kMissing ? Status::kFailed : FromErrno(error);
  }
  *file = opened;
  return Status::kOk;
}

void Close(int fd) {
  // A close is never retried: on Linux the descriptor is gone even when close reports EINTR.
  CloseOwn(fd);
}

bool DescribeDescriptor(int fd, OpenFile* file) {
  int flags = Uninterrupted([&] { return gOs.fcntl(fd, F_GETFL, nullptr); });
  if (flags < 0) return false;
  file->fd = fd;
  file->writable = (flags & O_ACCMODE) != O_RDONLY;
  return true;
}

int64_t ReadAt(int fd, void* buffer, uint64_t count, int64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    long long got = gOs.pread(fd, static_cast<char*>(buffer) + done, count - done,
                              offset + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;  // end of file
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t WriteAt(int fd, const void* buffer, uint64_t count, int64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    long long put = gOs.pwrite(fd, static_cast<const char*>(buffer) + done, count - done,
                               offset + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    done += static_cast<uint64_t>(put);
  }
  return static_cast<int64_t>(done);
}

int64_t Size(int fd) {
  struct stat status;
  if (Uninterrupted([&] { return gOs.fstat(fd, &status); }) != 0) return -1;
  return status.st_size;
}

bool Truncate(int fd, int64_t length) {
  return Uninterrupted([&] { return gOs.ftruncate(fd, length); }) == 0;
}

int64_t SizeOfOpened(int fd) {
  long long end = Uninterrupted([&] { return gOs.lseek(fd, 0, SEEK_END); });
  return end >= 0 ? end : Size(fd);
}

bool Unlinked(int fd) {
  return Uninterrupted([&] { return gOs.links(fd); }) == 0;
}

bool CutTo(int fd, int64_t length) {
  return Uninterrupted([&] { return gOs.ftruncate(fd, length); }) == 0;
}

bool TryLock(const OpenFile& file, int64_t start, int64_t length) {
  if (!SetLock(file.fd, file.writable ? F_WRLCK : F_RDLCK, start, length)) return false;
  NoteHeld(file.fd, start, length);
  return true;
}

bool WaitForLock(const OpenFile& file, int64_t start, int64_t length, unsigned milliseconds) {
  if (!WaitForRange(file.fd, file.writable ? F_WRLCK : F_RDLCK, start, length, milliseconds)) {
    return false;
  }
  NoteHeld(file.fd, start, length);
  return true;
}

void Unlock(const OpenFile& file, int64_t start, int64_t length) {
  Release(file.fd, start, length);
  NoteReleased(file.fd, start, length);
}

bool IsLockedByOther(int fd, int64_t start, int64_t length) {
  return OtherHolds(fd, start, length);
}

bool GetModifiedTime(int fd, FileTime* time) {
  struct stat status;
  if (Uninterrupted([&] { return gOs.fstat(fd, &status); }) != 0) return false;
  time->seconds = status.st_mtim.tv_sec;
  time->nanoseconds = status.st_mtim.tv_nsec;
  return true;
}

bool SetModifiedTime(int fd, const FileTime& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time is not the board's business
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  return Uninterrupted([&] { return gOs.futimens(fd, times); }) == 0;
}

bool IdentifyOpen(int fd, FileId* id) {
  struct stat status;
  if (Uninterrupted([&] { return gOs.fstat(fd, &status); }) != 0) return false;
  *id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  return true;
}

bool IdentifyPath(const char* path, FileId* id) {
  // The look that finds the path tells which file it is, unless a search found it.
  struct stat status;
  std::string looked;
  const Probe identify = [&](const std::string& host) {
    if (Uninterrupted([&] { return gOs.stat(host.c_str(), &status); }) != 0) {
      return FromErrno(errno);
    }
    looked = host;
    return Status::kOk;
  };
  std::string host;
  if (ResolvePath(path, false, &host, identify) != Status::kOk) return false;
  if (looked != host && identify(host) != Status::kOk) return false;
  *id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  return true;
}

Status Lookup(const char* path) {
  // A resolution that is not for creating finds every component, the last one too: it has looked.
  std::string host;
  return ResolvePath(path, false, &host);
}

bool Exists(const char* path) {
  return Lookup(path) == Status::kOk;
}

bool MakeDirectory(const char* path) {
  Located at;
  if (Locate(path, Look::kAgain, &at) != Status::kOk) return false;
  if (Uninterrupted([&] { return gOs.mkdir(at.directory, at.name.c_str(), 0700); }) == 0) {
    // Not followed if another user has put a link in its place meanwhile.
    const int fd = Uninterrupted([&] {
      return gOs.open(at.directory, at.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (fd >= 0) {
      FitToBoard(fd, at.directory, true);
      gOs.close(fd);
    }
    return true;
  }
  struct stat status;
  return errno == EEXIST &&
         Uninterrupted([&] { return ::fstatat(at.directory, at.name.c_str(), &status, 0); }) == 0 &&
         S_ISDIR(status.st_mode);
}

Status CheckLinksOnTheWay(const char* directory) {
  // The directory is reached as every open reaches it: from "/", each component opened from the
  // one before, every link on the way and in the targets of links judged by the link rule.
  Located at;
  const Status located = Locate(directory, Look::kAsKnown, &at);
  if (located != Status::kOk) return located;
  int links = 0;
  const int fd = at.name == "."
                     ? Uninterrupted([&] { return ::fcntl(at.directory, F_DUPFD_CLOEXEC, 0); })
                     : OpenDirectoryIn(at.directory, DirectoryOf(at.host), at.name, &links);
  if (fd < 0) return errno == EACCES ? Status::kDenied : FromErrno(errno);
  ::close(fd);
  return Status::kOk;
}

void Sleep(unsigned milliseconds) {
  gOs.sleep(milliseconds);
}

namespace {

bool Opens(const std::string& host, int access) {
  int fd = Uninterrupted([&] {
    return gOs.open(AT_FDCWD, host.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  });
  // A lease another program holds on the file (the kernel NFS server's read delegation to a
  // client, Samba's kernel oplock) refuses a non-blocking open for writing with EWOULDBLOCK until
  // its holder gives the lease up: the open is allowed all the same.
  if (fd < 0) return errno == EWOULDBLOCK;
  CloseUnlisted(fd);
  return true;
}

PathInfo::Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return PathInfo::Kind::kRegular;
  if (S_ISDIR(mode)) return PathInfo::Kind::kDirectory;
  if (S_ISFIFO(mode)) return PathInfo::Kind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return PathInfo::Kind::kDevice;
  return PathInfo::Kind::kOther;
}

bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}

// Finds the first component of `path` that does not resolve: each longer prefix is resolved in
// turn, so the answer follows the same rules (drives, letter case) as every open.
void FindMissingComponent(const std::string& path, PathInfo* info) {
  // A relative path starts in the working directory, an absolute one at the host's root; a drive's
  // path has none until it resolves.
  const bool drive = path.size() >= 2 && path[1] == ':';
  std::string existing = drive || path.empty() ? "" : IsPathSeparator(path[0]) ? "/" : ".";
  size_t start = 0;
  while (start < path.size()) {
    while (start < path.size() && IsPathSeparator(path[start])) ++start;
    if (start == path.size()) break;
    size_t end = start;
    while (end < path.size() && !IsPathSeparator(path[end])) ++end;
    std::string host;
    Status status = ResolvePath(path.substr(0, end).c_str(), false, &host);
    if (status != Status::kOk) {
      info->status = status;
      info->missing = path.substr(start, end - start);
      size_t after = end;
      while (after < path.size() && IsPathSeparator(path[after])) ++after;
      info->missingIsLast = after == path.size();
      info->existingDirectory = existing;
      std::string rest = path.substr(start);
      for (char& c : rest) {
        if (c == '\\') c = '/';
      }
      if (existing.empty()) {
        info->hostPath = rest;
      } else {
        info->hostPath = existing.back() == '/' ? existing + rest : existing + "/" + rest;
      }
      return;
    }
    existing = host;
    start = end;
  }
}

}  // namespace

void Inspect(const char* path, PathInfo* info) {
  *info = PathInfo{};
  std::string host;
  Status resolved = ResolvePath(path, false, &host);
  if (resolved != Status::kOk) {
    info->status = resolved;
    info->hostPath = path;
    // A link that leads back to itself fails the lookup of its own name: found as written, it is
    // that link, not a directory that cannot be searched.
    const std::string written = path;
    const size_t cut = written.find_last_of("\\/");
    struct stat link;
    if (resolved != Status::kMissing && cut != std::string::npos && cut + 1 < written.size() &&
        ResolvePath(written.substr(0, cut + 1).c_str(), false, &host) == Status::kOk) {
      host = (host.ends_with('/') ? host : host + "/") + written.substr(cut + 1);
      if (Uninterrupted([&] { return gOs.lstat(host.c_str(), &link); }) == 0 &&
          S_ISLNK(link.st_mode)) {
        const unsigned linkOwner = link.st_uid;
        if (Uninterrupted([&] { return gOs.stat(host.c_str(), &link); }) != 0 && errno == ELOOP) {
          info->hostPath = host;
          info->symbolicLink = true;
          info->linkOwner = linkOwner;
          info->linkLoop = true;
          return;
        }
      }
    }
    FindMissingComponent(path, info);
    return;
  }
  info->hostPath = host;
  struct stat status;
  if (Uninterrupted([&] { return gOs.lstat(host.c_str(), &status); }) == 0 &&
      S_ISLNK(status.st_mode)) {
    info->symbolicLink = true;
    info->linkOwner = status.st_uid;
    info->plantedLink = !LinkMayBeFollowed(host, status);
  }
  if (Uninterrupted([&] { return gOs.stat(host.c_str(), &status); }) != 0) {
    const int error = errno;
    info->status = FromErrno(error);
    // Listed in its directory, yet nothing to stat: a symbolic link whose target is missing.
    info->danglingLink = info->status == Status::kMissing && info->symbolicLink;
    info->linkLoop = error == ELOOP;
    errno = error;
    return;
  }
  info->status = Status::kOk;
  info->kind = KindOf(status.st_mode);
  info->size = status.st_size;
  info->owner = status.st_uid;
  info->mode = status.st_mode & 07777;
  if (info->kind == PathInfo::Kind::kRegular && !info->plantedLink) {
    info->readable = Opens(host, O_RDONLY);
    info->writable = Opens(host, O_WRONLY);
  } else if (info->kind == PathInfo::Kind::kDirectory) {
    // Asked with the effective ids, as a create would be; a read-only mount answers EROFS.
    info->writable = ::faccessat(AT_FDCWD, host.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }
}

bool Remove(const char* path) {
  Located at;
  if (Locate(path, Look::kAgain, &at) != Status::kOk) return true;
  return Uninterrupted([&] { return gOs.unlink(at.directory, at.name.c_str()); }) == 0 ||
         errno == ENOENT;
}

bool TryProcessLock(int fd, int64_t start, int64_t length) {
  struct flock lock = Range(F_WRLCK, start, length);
  return Uninterrupted([&] { return gOs.fcntl(fd, F_SETLK, &lock); }) == 0;
}

void ReleaseProcessLock(int fd, int64_t start, int64_t length) {
  struct flock lock = Range(F_UNLCK, start, length);
  Uninterrupted([&] { return gOs.fcntl(fd, F_SETLK, &lock); });
}

}  // namespace vx::platform

namespace vx::platform {

Status OpenUnnamed(const char* directory, OpenFile* file) {
  Located at;
  const Status located = Locate(directory, Look::kAsKnown, &at);
  if (located != Status::kOk) return located;
  int links = 0;
  const int held =
      at.name == "." ? -1 : OpenDirectoryIn(at.directory, DirectoryOf(at.host), at.name, &links);
  if (held < 0 && at.name != ".") return errno == ENOENT ? Status::kMissing : Status::kDenied;
  const int in = held >= 0 ? held : at.directory;
  const int fd =
      Uninterrupted([&] { return gOs.open(in, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  const int error = errno;
  if (held >= 0) ::close(held);
  errno = error;
  if (fd < 0) {
    // EOPNOTSUPP, EISDIR (an old kernel) or EINVAL: the file system has no unnamed files.
    return errno == ENOENT || errno == ENOTDIR ? Status::kMissing : Status::kDenied;
  }
  file->fd = fd;
  file->writable = true;
  return Status::kOk;
}

std::string PathOfDescriptor(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

namespace {

// The scratch file a signal removes; a fixed buffer, since the handler may not allocate.
char gRemovedOnSignal[4096];
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gPreviousHandling[3];

void RemoveAndEnd(int signal) {
  if (gRemovedOnSignal[0] != '\0') ::unlink(gRemovedOnSignal);
  for (size_t i = 0; i < 3; ++i) {
    if (kTerminalSignals[i] == signal) ::sigaction(signal, &gPreviousHandling[i], nullptr);
  }
  ::raise(signal);
}

}  // namespace

void RemoveOnSignal(const char* hostPath) {
  if (hostPath == nullptr) {
    for (size_t i = 0; i < 3; ++i) ::sigaction(kTerminalSignals[i], &gPreviousHandling[i], nullptr);
    gRemovedOnSignal[0] = '\0';
    return;
  }
  if (std::strlen(hostPath) >= sizeof gRemovedOnSignal) return;
  std::strcpy(gRemovedOnSignal, hostPath);
  struct sigaction handling = {};
  handling.sa_handler = RemoveAndEnd;
  sigemptyset(&handling.sa_mask);
  for (int signal : kTerminalSignals) sigaddset(&handling.sa_mask, signal);
  for (size_t i = 0; i < 3; ++i) ::sigaction(kTerminalSignals[i], &handling, &gPreviousHandling[i]);
}

unsigned ProcessId() {
  return static_cast<unsigned>(::getpid());
}

unsigned UserId() {
  return static_cast<unsigned>(::getuid());
}

std::string AbsolutePath(const std::string& hostPath) {
  if (hostPath.empty()) return hostPath;
  std::string joined = hostPath;
  if (joined[0] != '/') {
    char directory[4096];
    if (::getcwd(directory, sizeof directory) == nullptr) return hostPath;
    joined = std::string(directory) + "/" + joined;
  }
  std::vector<std::string> components;
  size_t at = 0;
  while (at < joined.size()) {
    const size_t slash = joined.find('/', at);
    const size_t end = slash == std::string::npos ? joined.size() : slash;
    const std::string component = joined.substr(at, end - at);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    at = end + 1;
  }
  std::string absolute;
  for (const std::string& component : components) absolute += "/" + component;
  return absolute.empty() ? "/" : absolute;
}

std::vector<std::string> DirectoryNames(const std::string& hostPath) {
  std::vector<std::string> names;
  int directory = -1;
  if (OpenDirectory(hostPath, &directory) != 0) return names;
  ListDirectory(directory, &names);
  CloseDescriptor(directory);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vx::platform
