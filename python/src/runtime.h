// How the Python module calls the library: one thread at a time, without the GIL while the
// library may wait for another node, and with the library's failures turned into exceptions.
#ifndef VXAPI_PYTHON_RUNTIME_H_
#define VXAPI_PYTHON_RUNTIME_H_

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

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

// Forgets the library's last failure; nothing to do when there is none (the common case).
inline void ClearFailure() {
  if (vx::LastFailure().kind != vx::FailureKind::kNone) vx::ClearLastFailure();
}

// Runs `call` inside the library: without the GIL, under the library lock, with the last failure
// cleared first. Raises whatever Python error came up meanwhile.
template <typename F>
auto CallLibrary(F&& call) -> decltype(call()) {
  if constexpr (std::is_void_v<decltype(call())>) {
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      ClearFailure();
      call();
      vx::EndWaits(false);
    }
    RaisePendingError();
  } else {
    decltype(call()) result{};
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      ClearFailure();
      result = call();
      vx::EndWaits(false);
    }
    RaisePendingError();
    return result;
  }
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
// same open already holds through without a lock (that is how one program nests its holds), so
// two Python threads holding one record would both get it: a thread that wants a record another
// thread of the process holds waits here first, without the GIL, for as long as it stands.
class ThreadHolds {
 public:
  // Waits until no other thread holds (file, record), then counts it as this thread's. Raises
  // KeyboardInterrupt (nothing registered) when a signal handler raises meanwhile.
  static void Claim(const void* file, LONG record);
  static void Release(const void* file, LONG record);
  // True when a thread other than this one holds a record of one of the files. Call with the
  // library lock held.
  static bool OthersHold(std::initializer_list<const void*> files);
  // Waits up to 50 ms for a hold of this process to end, without the GIL.
  static void AwaitRelease();
};

// CallLibrary for an operation that holds records of `files` inside the library (the counters,
// the chat ring, the indexes): it waits, outside the library, while another thread of this
// process holds a record of them, since the library would let the operation's own hold through.
template <typename F>
auto CallLibraryAvoiding(std::initializer_list<const void*> files, F&& call) -> decltype(call()) {
  for (;;) {
    bool ran = false;
    decltype(call()) result{};
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      if (!ThreadHolds::OthersHold(files)) {
        ClearFailure();
        result = call();
        vx::EndWaits(false);
        ran = true;
      }
    }
    if (ran) {
      RaisePendingError();
      return result;
    }
    ThreadHolds::AwaitRelease();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// The exception classes, made at import.
void DefineExceptions(py::module_& module);
py::object ExceptionClass(const char* name);

// Installs the binding's sleep, wait and error routines into the library.
void InstallRoutines(py::module_& module);

// The message of the last VxErrorRoutine call (an open that failed), or "" when none came since
// the last ClearOpenError.
std::string& OpenError();

}  // namespace vxpy

#endif  // VXAPI_PYTHON_RUNTIME_H_
