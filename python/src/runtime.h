// How the Python module calls the library: one thread at a time, without the GIL while the
// library may wait for another node, and with the library's failures turned into exceptions.
#ifndef VXAPI_PYTHON_RUNTIME_H_
#define VXAPI_PYTHON_RUNTIME_H_

#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "boards.h"

namespace vxpy {

namespace py = pybind11;

// The library is for one thread. Every call into it holds this lock, which is taken only after the
// GIL has been let go: a thread waiting for the lock never keeps the GIL from the thread inside
// the library, whose sleep routine takes the GIL to look for signals. Recursive, because a Python
// function called from inside an Update may call the module again.
std::recursive_mutex& LibraryLock();

// A Python error (a KeyboardInterrupt, an exception of the wait callback) met while the library
// was running: kept until the library call returns, then raised.
void RaisePendingError();
bool ErrorPending();

// The calling thread's last failure of the library, taken while the library lock was still held
// (so that no other thread's call can have replaced it): what the exceptions and last_failure()
// tell.
vx::Failure& SeenFailure();

// Forgets the library's last failure; nothing to do when there is none (the common case).
inline void ClearFailure() {
  if (vx::LastFailure().kind != vx::FailureKind::kNone) vx::ClearLastFailure();
}

// Keeps the library's last failure as the thread's own; call with the library lock held.
inline void TakeFailure() {
  const vx::Failure& failure = vx::LastFailure();
  if (failure.kind != vx::FailureKind::kNone) {
    SeenFailure() = failure;
  } else if (SeenFailure().kind != vx::FailureKind::kNone) {
    SeenFailure() = vx::Failure{};
  }
}

// How long one call of the module may spend waiting for other nodes and other threads, its time
// spent in the sleeps between attempts added up over every wait of the call. Without a timeout
// each wait follows the library's rule: 60 attempts, a second apart. The outermost scope of a
// thread sets the call's timeout: its timeout= argument, or the module's (set_timeout); a scope
// inside it (a call made from an update's change) waits within the outer call's.
class TimeoutScope {
 public:
  TimeoutScope();                             // the module's timeout
  explicit TimeoutScope(py::handle seconds);  // None: the module's; else 0 to 60 seconds
  ~TimeoutScope();
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;
};

// The milliseconds of `wanted` that the calling thread's call may still sleep; 0 when its timeout
// has been spent (the wait ends then).
unsigned TakeWaitTime(unsigned wanted);
// True once the calling thread's call has spent its timeout; the timeout in milliseconds.
bool TimedOut();
int64_t TimeoutMilliseconds();
// A timeout argument (seconds, None) in milliseconds, -1 for None; InvalidValue outside 0 to 60.
int64_t TimeoutArgument(py::handle seconds);

// With the library lock held: the calling board's state in the globals for one call (see
// boards.h). The calling board is the same after the call as before it, whatever boards Python
// code called from inside the library named.
class LibraryEntry {
 public:
  LibraryEntry() : caller_(CallingBoard()), entered_(EnterLibrary()) {}
  ~LibraryEntry() {
    if (entered_) LeaveLibrary();
    UseBoard(caller_);
  }
  bool Entered() const { return entered_; }
  LibraryEntry(const LibraryEntry&) = delete;
  LibraryEntry& operator=(const LibraryEntry&) = delete;

 private:
  BoardState* caller_;
  bool entered_;
};

// Raises vxapi.Error for a call of one board made from inside a call of another (EnterLibrary).
[[noreturn]] void RaiseOtherBoardInside();

// Runs `call` inside the library: without the GIL, under the library lock, for the calling board,
// with the last failure cleared first and taken afterwards. Raises whatever Python error came up
// meanwhile.
template <typename F>
auto CallLibrary(F&& call) -> decltype(call()) {
  TimeoutScope timeout;
  bool entered = false;
  if constexpr (std::is_void_v<decltype(call())>) {
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      LibraryEntry entry;
      entered = entry.Entered();
      if (entered) {
        ClearFailure();
        call();
        TakeFailure();
        vx::EndWaits(false);
      }
    }
    if (!entered) RaiseOtherBoardInside();
    RaisePendingError();
  } else {
    decltype(call()) result{};
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      LibraryEntry entry;
      entered = entry.Entered();
      if (entered) {
        ClearFailure();
        result = call();
        TakeFailure();
        vx::EndWaits(false);
      }
    }
    if (!entered) RaiseOtherBoardInside();
    RaisePendingError();
    return result;
  }
}

// Runs `read` under the library lock, without the GIL, for a look at a board's state that swaps
// no board in (see StateOf). Not from inside the library.
template <typename F>
auto UnderLibraryLock(F&& read) -> decltype(read()) {
  py::gil_scoped_release release;
  std::lock_guard<std::recursive_mutex> lock(LibraryLock());
  return read();
}

// What a failed call of the library was doing, for the exception when the library recorded no
// failure of its own.
struct Attempt {
  const char* operation;
  std::string path;
  int64_t offset = -1;
  int64_t length = 0;
  vx::FailureKind kind = vx::FailureKind::kFailed;
  int error = 0;
};

// Raises the exception for the library's last failure (vxapi.NoRecord, vxapi.Busy, an OSError
// subclass), or for `fallback` when the library recorded none. Never returns.
[[noreturn]] void RaiseFailure(const Attempt& fallback);
[[noreturn]] void RaiseNotANode(int error, const std::string& path);
// Raises the module's exception class `name` (Error, Closed, ...) with `message`.
[[noreturn]] void Raise(const char* name, const std::string& message);
// With the GIL held: keeps the Python error just raised, to be raised when the library call
// returns (see CallLibrary).
void KeepCurrentError();

// Holds of this process, by file and record. The library lets a second hold of a record that the
// same open already holds through without a lock (that is how one program nests its holds), and
// a transfer inside a held record takes no lock at all, so the threads of one process would not
// keep out of each other's records as processes do. The binding keeps them apart itself: a thread
// claims a record here before the library holds it, and every transfer, update, open or close of
// another thread waits while a claim of its record (or of any record, for a whole-file operation)
// stands. The waits are the library's: its number of attempts a second apart, the wait callback
// told of each, vxapi.Busy when they run out; a claim never makes the claimant's hold fail.
struct Claim {
  const void* file;  // the library's DATAFILE<T>
  LONG record;       // 0: every record of the file (an open, a close, a configuration update)
};

// What a wait is for, as the wait callback and the Busy exception name it.
struct WaitFor {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};

class ThreadHolds {
 public:
  // With the library lock held: claims (file, record) for this thread unless another thread
  // claimed it (or all of the file). 1: claimed; 0: another thread has it; -1: this thread has it
  // already (a nested hold, which the caller refuses).
  static int TryClaim(const Claim& claim);
  static void Release(const Claim& claim);
  // True when a thread other than this one claimed one of `claims` (or all of its file, or, for
  // a claim of a whole file, any record of it). Call with the library lock held.
  static bool OthersHold(std::initializer_list<Claim> claims);
  // True when this thread claimed a record of `file`.
  static bool SelfHolds(const void* file);
};

// One call's wait for claims of other threads, in attempts a second apart as the library's waits
// are: a release within an attempt's second lets the call try again in the same attempt, so that
// threads that take turns quickly do not use up each other's attempts.
class ThreadWait {
 public:
  explicit ThreadWait(const WaitFor& wait) : wait_(wait) {}
  // After a refused try: a new attempt (the wait callback told of it, vxapi.Busy once the
  // attempts or the call's timeout have run out) when the last one's second is over; then waits
  // for a release or the end of the second. Raises a Python error the callback or a signal raised.
  void Refused();

 private:
  const WaitFor& wait_;
  int attempts_ = 0;
  int64_t left_ = 0;  // milliseconds of the current attempt not waited yet
};

// The library's number of attempts of a wait.
inline constexpr int kAttempts = 60;

// Raises vxapi.Busy for a wait for another thread of this process that ran out.
[[noreturn]] void RaiseHeldByThread(const WaitFor& wait);

// What a wait names, given as is or computed when a wait comes (a file's name is looked up under
// the library lock, which the common case, no wait, does without).
inline WaitFor ResolveWait(const WaitFor& wait) {
  return wait;
}
template <typename G>
WaitFor ResolveWait(const G& wait) {
  return wait();
}

template <typename W, typename F>
auto CallLibraryAvoidingFor(std::initializer_list<Claim> claims, const W& wait, F& call)
    -> decltype(call()) {
  TimeoutScope timeout;
  std::unique_ptr<ThreadWait> waiting;
  WaitFor resolved;
  for (;;) {
    bool ran = false;
    bool entered = false;
    decltype(call()) result{};
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      if (!ThreadHolds::OthersHold(claims)) {
        LibraryEntry entry;
        entered = entry.Entered();
        if (entered) {
          ClearFailure();
          result = call();
          TakeFailure();
          vx::EndWaits(false);
        }
        ran = true;
      }
    }
    if (ran) {
      if (!entered) RaiseOtherBoardInside();
      RaisePendingError();
      return result;
    }
    if (!waiting) {
      resolved = ResolveWait(wait);
      waiting = std::make_unique<ThreadWait>(resolved);
    }
    waiting->Refused();
  }
}

// CallLibrary for an operation of records that another thread of this process may hold: it
// waits, outside the library, while one of `claims` is another thread's, since the library would
// let the operation through that thread's hold.
template <typename W, typename F>
auto CallLibraryAvoiding(std::initializer_list<Claim> claims, const W& wait, F&& call)
    -> decltype(call()) {
  if constexpr (std::is_void_v<decltype(call())>) {
    CallLibraryAvoiding(claims, wait, [&] {
      call();
      return 0;
    });
    return;
  } else {
    return CallLibraryAvoidingFor(claims, wait, call);
  }
}

// Claims (file, record) for a hold of this thread, waiting as above while another thread has it.
// Raises vxapi.Error when this thread holds it already: a nested hold's change would be lost to
// the outer hold's write.
void ClaimForHold(const Claim& claim, const WaitFor& wait, const char* what);

// The exception classes, made at import.
void DefineExceptions(py::module_& module);
py::object ExceptionClass(const char* name);

// Installs the binding's sleep, wait and error routines into the library.
void InstallRoutines(py::module_& module);

// The message of the last VxErrorRoutine call (an open that failed), or "" when none came since
// the last ClearOpenError.
std::string& OpenError();
// The library's failure when that message came.
vx::Failure& OpenFailure();

}  // namespace vxpy

#endif  // VXAPI_PYTHON_RUNTIME_H_
