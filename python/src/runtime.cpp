#include "runtime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vxpy {
namespace {

py::object& Module() {
  static py::object* module = new py::object();
  return *module;
}

// The pending Python error, fetched where it came up (inside the library, GIL held).
// Each thread keeps its own: the error belongs to the call that met it.
thread_local PyObject* gPendingType = nullptr;
thread_local PyObject* gPendingValue = nullptr;
thread_local PyObject* gPendingTraceback = nullptr;
thread_local bool gPending = false;

// Never destroyed: the library may call the routines during the interpreter's end.
PyObject* gWaitCallback = nullptr;
PyObject* gTestSleep = nullptr;

// The library's time between the attempts of a wait.
constexpr unsigned kAttemptMilliseconds = 1000;

// The wait the library told of last, in this thread (see BindingWait).
struct NoticedWait {
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
};
thread_local NoticedWait gWait;

// The timeout of every call that has none of its own, in milliseconds; -1: the library's rule.
std::atomic<int64_t> gDefaultTimeout{-1};

// The wait time of the calling thread's call (see TimeoutScope).
struct WaitBudget {
  int depth = 0;       // scopes entered
  int64_t limit = -1;  // milliseconds the call may sleep; -1: no limit but the library's attempts
  int64_t slept = 0;   // milliseconds slept so far
  bool spent = false;  // a sleep was refused for want of time
};
thread_local WaitBudget gBudget;

bool TellWait(const char* path, int64_t offset, int64_t length);

// With the GIL held: keeps the error just raised, or drops it when one is kept already, and
// ends the library's waits, so that the call returns soon to raise it.
void KeepError() {
  vx::EndWaits(true);
  if (gPending) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&gPendingType, &gPendingValue, &gPendingTraceback);
  gPending = true;
}

// The library's sleep between attempts. Once a signal handler has raised (Ctrl-C), the waits of
// the rest of the call are ended (vx::EndWaits), so the library makes no further attempt and the
// call returns its failure; the error is raised when it is back in Python. Nothing is thrown
// through the library's frames, so every hold and lock it took is undone on its usual way out.
void BindingSleep(unsigned wanted) {
  if (gPending) return;
  py::gil_scoped_acquire gil;
  // Every refused attempt is told, not only the first: the library tells its wait routine once,
  // and sleeps after each attempt it makes.
  if (!TellWait(gWait.path.c_str(), gWait.offset, gWait.length)) {
    KeepError();
    return;
  }
  const unsigned milliseconds = TakeWaitTime(wanted);
  if (milliseconds == 0) {
    // The call's timeout is spent: the library makes no further attempt, and the call fails as
    // one whose attempts ran out.
    vx::EndWaits(true);
    return;
  }
  if (gTestSleep != nullptr) {
    PyObject* result = PyObject_CallFunction(gTestSleep, "I", milliseconds);
    if (result == nullptr) {
      KeepError();
      return;
    }
    Py_DECREF(result);
    if (PyErr_CheckSignals() != 0) KeepError();
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (PyErr_CheckSignals() != 0) {
      KeepError();
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline) return;
    // Short slices, so that a signal is seen within 50 ms even where the sleep is not cut short
    // by it (a signal delivered to another thread).
    const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    py::gil_scoped_release release;
    std::this_thread::sleep_for(slice);
  }
}

// The library's notice of a wait that begins: kept for the sleeps that follow its attempts, each
// of which tells the wait callback (BindingSleep). No GIL is needed to keep it.
void BindingWait(const char* path, LONG offset, LONG length) {
  gWait.path = path != nullptr ? path : "";
  gWait.offset = offset;
  gWait.length = length;
}

// Tells the wait callback, with the GIL held, of one refused attempt. False, with the Python
// error set, when the callback raised.
bool TellWait(const char* path, int64_t offset, int64_t length) {
  PyObject* callback = gWaitCallback;
  if (callback == nullptr) return true;
  Py_INCREF(callback);  // on_wait(None) in the callback must not free it under the call
  PyObject* name = PyUnicode_DecodeFSDefault(path);
  PyObject* result = name == nullptr
                         ? nullptr
                         : PyObject_CallFunction(callback, "Nll", name, static_cast<long>(offset),
                                                 static_cast<long>(length));
  Py_DECREF(callback);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

void BindingError(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  // The first file that failed is the one to name: the start goes on to the others.
  if (!OpenError().empty()) return;
  OpenError() = message;
  OpenFailure() = vx::LastFailure();
}

// How a wait that failed ended, for the Busy exception's text.
std::string GaveUp() {
  if (!gBudget.spent) return "through every attempt";
  const int64_t limit = gBudget.limit;
  std::string seconds = std::to_string(limit / 1000);
  if (limit % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(limit % 1000));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    seconds += digits;
  }
  return "until the call's timeout of " + seconds + " s";
}

py::str PathText(const std::string& path) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(path.c_str()));
}

}  // namespace

std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

std::string& OpenError() {
  static std::string* message = new std::string();
  return *message;
}

vx::Failure& OpenFailure() {
  static vx::Failure* failure = new vx::Failure();
  return *failure;
}

bool ErrorPending() {
  return gPending;
}

void RaisePendingError() {
  if (!gPending) return;
  gPending = false;
  PyErr_Restore(gPendingType, gPendingValue, gPendingTraceback);
  gPendingType = gPendingValue = gPendingTraceback = nullptr;
  throw py::error_already_set();
}

vx::Failure& SeenFailure() {
  thread_local vx::Failure failure;
  return failure;
}

namespace {

struct HoldTable {
  std::mutex lock;
  std::condition_variable released;
  uint64_t releases = 0;  // claims released so far, for a waiter to tell that one was
  struct Entry {
    Claim claim;
    const BoardState* board;  // the globals' DATAFILE objects are every board's
    std::thread::id thread;
  };
  std::vector<Entry> claims;
  // claims.size(), read without the lock by the transfers, which find it 0 nearly always; it
  // changes only under the library lock, which they hold.
  std::atomic<size_t> count{0};
};

HoldTable& Holds() {
  static HoldTable* table = new HoldTable();
  return *table;
}

// The releases counted when this thread last found a record claimed by another thread.
thread_local uint64_t gReleasesSeen = 0;

bool Overlap(const Claim& a, const Claim& b) {
  return a.file == b.file && (a.record == 0 || b.record == 0 || a.record == b.record);
}

// True when the entry is a claim of the calling board that overlaps `claim`.
bool Overlap(const HoldTable::Entry& entry, const Claim& claim) {
  return entry.board == CallingBoard() && Overlap(entry.claim, claim);
}

}  // namespace

int ThreadHolds::TryClaim(const Claim& claim) {
  HoldTable& table = Holds();
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(table.lock);
  for (const auto& entry : table.claims) {
    if (!Overlap(entry, claim)) continue;
    if (entry.thread == self) return -1;
    gReleasesSeen = table.releases;
    return 0;
  }
  table.claims.push_back({claim, CallingBoard(), self});
  table.count.store(table.claims.size(), std::memory_order_relaxed);
  return 1;
}

void ThreadHolds::Release(const Claim& claim) {
  HoldTable& table = Holds();
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(table.lock);
    for (auto it = table.claims.begin(); it != table.claims.end(); ++it) {
      if (it->thread == self && it->board == CallingBoard() && it->claim.file == claim.file &&
          it->claim.record == claim.record) {
        table.claims.erase(it);
        table.count.store(table.claims.size(), std::memory_order_relaxed);
        ++table.releases;
        break;
      }
    }
  }
  table.released.notify_all();
}

bool ThreadHolds::OthersHold(std::initializer_list<Claim> claims) {
  HoldTable& table = Holds();
  if (claims.size() == 0 || table.count.load(std::memory_order_relaxed) == 0) return false;
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(table.lock);
  for (const auto& entry : table.claims) {
    if (entry.thread == self) continue;
    for (const Claim& claim : claims) {
      if (Overlap(entry, claim)) {
        gReleasesSeen = table.releases;
        return true;
      }
    }
  }
  return false;
}

bool ThreadHolds::SelfHolds(const void* file) {
  HoldTable& table = Holds();
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(table.lock);
  for (const auto& entry : table.claims) {
    if (entry.thread == self && entry.board == CallingBoard() && entry.claim.file == file) {
      return true;
    }
  }
  return false;
}

void ThreadWait::Refused() {
  if (left_ <= 0) {
    ++attempts_;
    // Outside the library: an exception of the callback is raised at once.
    if (!TellWait(wait_.path.c_str(), wait_.offset, wait_.length)) throw py::error_already_set();
    if (attempts_ >= kAttempts) RaiseHeldByThread(wait_);
    const unsigned milliseconds = TakeWaitTime(kAttemptMilliseconds);
    if (milliseconds == 0) RaiseHeldByThread(wait_);
    if (gTestSleep != nullptr) {
      // Counted as the library's sleeps are; the wait below still ends at the release.
      py::reinterpret_borrow<py::object>(gTestSleep)(milliseconds);
    }
    left_ = milliseconds;
  }
  HoldTable& table = Holds();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(left_);
  bool released = false;
  while (!released && Clock::now() < deadline) {
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(table.lock);
      const auto slice =
          std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50));
      released =
          table.released.wait_for(lock, slice, [&] { return table.releases != gReleasesSeen; });
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  left_ =
      released
          ? left_ -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
          : 0;
}

void ClaimForHold(const Claim& claim, const WaitFor& wait, const char* what) {
  TimeoutScope timeout;
  ThreadWait waiting(wait);
  for (;;) {
    int got = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      got = ThreadHolds::TryClaim(claim);
    }
    if (got == 1) return;
    if (got < 0) {
      Raise("Error", wait.path + ": " + what +
                         " is held by this thread already; a hold inside that hold would lose "
                         "its change to the outer hold's write");
    }
    waiting.Refused();
  }
}

void RaiseHeldByThread(const WaitFor& wait) {
  vx::Failure failure;
  failure.kind = vx::FailureKind::kBusy;
  failure.operation = "lock";
  failure.path = wait.path;
  failure.offset = wait.offset;
  failure.length = wait.length;
  failure.reason = "held by another thread of this process " + GaveUp();
  SeenFailure() = failure;
  const std::string text =
      (wait.length > 0 ? "bytes " + std::to_string(wait.offset) + " to " +
                             std::to_string(wait.offset + wait.length - 1) + " "
                       : std::string("the file ")) +
      "held by another thread of this process " + GaveUp();
  py::object error = ExceptionClass("Busy")(EAGAIN, py::str(text), PathText(wait.path));
  error.attr("operation") = py::str("lock");
  error.attr("offset") = py::int_(wait.offset);
  error.attr("length") = py::int_(wait.length);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

TimeoutScope::TimeoutScope() {
  if (gBudget.depth++ > 0) return;
  gBudget.limit = gDefaultTimeout.load(std::memory_order_relaxed);
  gBudget.slept = 0;
  gBudget.spent = false;
}

TimeoutScope::TimeoutScope(py::handle seconds) {
  const int64_t limit = seconds.is_none() ? gDefaultTimeout.load(std::memory_order_relaxed)
                                          : TimeoutArgument(seconds);
  if (gBudget.depth++ > 0) return;
  gBudget.limit = limit;
  gBudget.slept = 0;
  gBudget.spent = false;
}

TimeoutScope::~TimeoutScope() {
  --gBudget.depth;
}

unsigned TakeWaitTime(unsigned wanted) {
  WaitBudget& budget = gBudget;
  if (budget.limit < 0) return wanted;
  const int64_t left = budget.limit - budget.slept;
  if (left <= 0) {
    budget.spent = true;
    return 0;
  }
  const unsigned granted = left < wanted ? static_cast<unsigned>(left) : wanted;
  budget.slept += granted;
  return granted;
}

bool TimedOut() {
  return gBudget.spent;
}

int64_t TimeoutMilliseconds() {
  return gBudget.limit;
}

int64_t TimeoutArgument(py::handle seconds) {
  if (seconds.is_none()) return -1;
  if (PyBool_Check(seconds.ptr()) ||
      !(PyLong_Check(seconds.ptr()) || PyFloat_Check(seconds.ptr()))) {
    throw py::type_error("a timeout is a number of seconds or None, not " +
                         std::string(py::str(py::type::handle_of(seconds).attr("__name__"))));
  }
  const double value = PyFloat_AsDouble(seconds.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // The library tries for at most a minute; a longer timeout would promise waits it never makes.
  if (!(value >= 0.0 && value <= 60.0)) {
    throw py::value_error(
        "a timeout is 0 to 60 seconds (the library tries for at most a minute), "
        "not " +
        std::string(py::repr(seconds)));
  }
  return static_cast<int64_t>(value * 1000.0 + 0.5);
}

py::object ExceptionClass(const char* name) {
  return Module().attr(name);
}

void RaiseFailure(const Attempt& fallback) {
  vx::Failure failure = SeenFailure();
  if (failure.kind == vx::FailureKind::kNone) {
    failure.kind = fallback.kind;
    failure.operation = fallback.operation;
    failure.path = fallback.path;
    // The binding knows a file by the library's name of it (DOS form, upper-cased); the
    // exception names the host path, as the library's own failures do.
    if (!failure.path.empty()) {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      const std::string host = vx::DescribePath(fallback.path.c_str()).hostPath;
      if (!host.empty()) failure.path = host;
    }
    failure.error = fallback.error;
    failure.offset = fallback.offset;
    failure.length = fallback.length;
    SeenFailure() = failure;
  }
  py::object error;
  switch (failure.kind) {
    case vx::FailureKind::kNoRecord: {
      std::string text = failure.path + ": no record ";
      if (failure.length > 0) {
        text += "at bytes " + std::to_string(failure.offset) + " to " +
                std::to_string(failure.offset + failure.length - 1);
      } else {
        text += "there";
      }
      error = ExceptionClass("NoRecord")(py::str(text));
      error.attr("filename") = PathText(failure.path);
      break;
    }
    case vx::FailureKind::kBusy: {
      std::string text = failure.length > 0
                             ? "bytes " + std::to_string(failure.offset) + " to " +
                                   std::to_string(failure.offset + failure.length - 1) +
                                   " locked by another program " + GaveUp()
                             : "kept out by another program's open " + GaveUp();
      error = ExceptionClass("Busy")(EAGAIN, py::str(text), PathText(failure.path));
      break;
    }
    case vx::FailureKind::kNone:
    case vx::FailureKind::kFailed: {
      const int number = failure.error != 0 ? failure.error : EIO;
      failure.error = number;
      if ((number == EINVAL || number == EISDIR) && failure.reason.empty() &&
          !failure.path.empty()) {
        // A FIFO, a device or a directory where a data file belongs: the system's words say
        // only "Invalid argument"; the library's description of the path says what it is.
        py::gil_scoped_release release;
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        failure.reason = vx::DescribePath(failure.path.c_str()).problem;
        SeenFailure().reason = failure.reason;
      }
      py::object cls = ExceptionClass("_file_error_class")(number);
      error = cls(number, py::str(vx::FailureReason(failure)), PathText(failure.path));
      break;
    }
  }
  error.attr("operation") = py::str(failure.operation);
  error.attr("offset") = py::int_(failure.offset);
  error.attr("length") = py::int_(failure.length);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void SetBuiltinError(const py::builtin_exception& error) {
  const char* name = nullptr;
  if (dynamic_cast<const py::value_error*>(&error) != nullptr) name = "InvalidValue";
  if (dynamic_cast<const py::key_error*>(&error) != nullptr) name = "NotFound";
  if (dynamic_cast<const py::type_error*>(&error) != nullptr) name = "WrongType";
  if (name == nullptr || !Module()) {
    error.set_error();
    return;
  }
  PyErr_SetString(ExceptionClass(name).ptr(), error.what());
}

void RaiseOtherBoardInside() {
  Raise("Error",
        "a board's call inside a call of another board (an update's change function using a "
        "second board): the library works on one board at a time; use the second board after "
        "the update");
}

void Raise(const char* name, const std::string& message) {
  PyErr_SetObject(ExceptionClass(name).ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

void KeepCurrentError() {
  KeepError();
}

void RaiseNotANode(int error, const std::string& path) {
  std::string reason;
  switch (error) {
    case EINVAL:
      reason = "no node directory given";
      break;
    case ENAMETOOLONG:
      reason = "the node directory's path is longer than 80 characters";
      break;
    case ENOENT:
      reason = "missing (the node's SYSDAT2.DAT, node 1's directory or its MWORK)";
      break;
    case EIO:
      reason = "SYSDAT2.DAT holds no whole record";
      break;
    case EDESTADDRREQ:
      reason = "SYSDAT2.DAT names no usable directory of node 1";
      break;
    default:
      reason = std::strerror(error);
  }
  py::object exception = ExceptionClass("NotANode")(error, py::str(reason), PathText(path));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void DefineExceptions(py::module_& module) {
  Module() = module;
  // The classes are the package's own, written in Python (vxapi/errors.py); the compiled module
  // raises them, and keeps them under the same names.
  py::module_ errors = py::module_::import("vxapi.errors");
  for (const char* name :
       {"Error", "NotANode", "NoRecord", "Busy", "Closed", "FileError", "NameTaken", "InvalidValue",
        "WrongType", "NotFound", "_file_error_class"}) {
    module.attr(name) = errors.attr(name);
  }
}

void InstallRoutines(py::module_& module) {
  VxSleepRoutine = BindingSleep;
  VxWaitRoutine = BindingWait;
  VxErrorRoutine = BindingError;

  module.def(
      "on_wait",
      [](py::object callback) {
        if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
          throw py::type_error("on_wait takes a function of (path, offset, length), or None");
        }
        // The routines read these pointers with the GIL held, as this does: no other lock, which
        // a thread inside the library (waiting for the GIL) could be holding.
        PyObject* old = gWaitCallback;
        gWaitCallback = callback.is_none() ? nullptr : callback.inc_ref().ptr();
        Py_XDECREF(old);
      },
      py::arg("callback"),
      "on_wait(callback)\n--\n\nCalls callback(path, offset, length) at every refused attempt of a "
      "wait for another node "
      "or another thread's hold, before the sleep that follows it (length 0: an open kept out by "
      "another open's sharing mode). None stops it. An exception it raises ends the wait and is "
      "raised by the call that waited.");
  module.def(
      "set_timeout",
      [](py::handle seconds) {
        gDefaultTimeout.store(TimeoutArgument(seconds), std::memory_order_relaxed);
      },
      py::arg("seconds"),
      "set_timeout(seconds)\n--\n\nThe longest any call waits for other nodes and threads, in "
      "seconds (0 to 60), its waits "
      "added up, when the call has no timeout= of its own; vxapi.Busy when it is spent. 0 makes "
      "one attempt; None is the library's rule: 60 attempts a second apart for each wait.");
  module.def(
      "get_timeout",
      []() -> py::object {
        const int64_t limit = gDefaultTimeout.load(std::memory_order_relaxed);
        if (limit < 0) return py::none();
        return py::float_(static_cast<double>(limit) / 1000.0);
      },
      "get_timeout()\n--\n\nThe timeout set_timeout set, in seconds; None for the library's rule.");
  module.def(
      "_set_sleep_for_tests",
      [](py::object sleep) {
        if (!sleep.is_none() && !PyCallable_Check(sleep.ptr())) {
          throw py::type_error("takes a function of milliseconds, or None");
        }
        PyObject* old = gTestSleep;
        gTestSleep = sleep.is_none() ? nullptr : sleep.inc_ref().ptr();
        Py_XDECREF(old);
      },
      py::arg("sleep"),
      "_set_sleep_for_tests(sleep)\n--\n\nFor tests only: every sleep between the library's "
      "attempts calls sleep(milliseconds) "
      "instead of sleeping. None brings the real sleep back.");
}

}  // namespace vxpy
