#include "runtime.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace vxpy {
namespace {

// The exception classes, written in Python: multiple inheritance from the built-in classes
// (OSError, IndexError) is simplest said there.
const char* const kExceptions = R"PY(
import errno as _errno

class Error(Exception):
    """Base of every failure the module reports."""

class NotANode(Error, OSError):
    """The directory is no node of a board: the library refused to start on it."""

class NoRecord(Error, IndexError):
    """The record lies wholly or partly past the end of its file."""

class Busy(Error, TimeoutError):
    """Another program held the bytes (or kept the file out) through every attempt."""

class Closed(Error, ValueError):
    """The file is closed."""

class FileError(Error, OSError):
    """The system refused or failed a call of the library; errno and strerror say why."""

_file_errors = {}

def _file_error_class(number):
    """FileError, combined with the built-in OSError subclass for the errno where there is one
    (FileNotFoundError, PermissionError, ...), so that both kinds of except clause catch it."""
    builtin = type(OSError(number, ""))
    if builtin is OSError:
        return FileError
    cls = _file_errors.get(builtin)
    if cls is None:
        cls = type(builtin.__name__, (FileError, builtin), {"__module__": "vxapi"})
        _file_errors[builtin] = cls
    return cls

for _cls in (Error, NotANode, NoRecord, Busy, Closed, FileError):
    _cls.__module__ = "vxapi"
del _cls
)PY";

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
void BindingSleep(unsigned milliseconds) {
  if (gPending) return;
  py::gil_scoped_acquire gil;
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

void BindingWait(const char* path, LONG offset, LONG length) {
  if (gPending || gWaitCallback == nullptr) return;
  py::gil_scoped_acquire gil;
  if (gWaitCallback == nullptr) return;
  PyObject* name = PyUnicode_DecodeFSDefault(path != nullptr ? path : "");
  if (name == nullptr) {
    KeepError();
    return;
  }
  PyObject* result = PyObject_CallFunction(gWaitCallback, "Nll", name, static_cast<long>(offset),
                                           static_cast<long>(length));
  if (result == nullptr) {
    KeepError();
    return;
  }
  Py_DECREF(result);
}

void BindingError(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  OpenError() = message;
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

namespace {

struct HoldTable {
  std::mutex lock;
  std::condition_variable released;
  // (file, record) -> the thread holding it and how many of its holds stand.
  std::map<std::pair<const void*, LONG>, std::pair<std::thread::id, int>> holders;
};

HoldTable& Holds() {
  static HoldTable* table = new HoldTable();
  return *table;
}

}  // namespace

void ThreadHolds::Claim(const void* file, LONG record) {
  HoldTable& table = Holds();
  const auto key = std::make_pair(file, record);
  const auto self = std::this_thread::get_id();
  for (;;) {
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(table.lock);
      auto free = [&] {
        auto found = table.holders.find(key);
        return found == table.holders.end() || found->second.first == self;
      };
      if (table.released.wait_for(lock, std::chrono::milliseconds(50), free)) {
        auto& holder = table.holders[key];
        holder.first = self;
        ++holder.second;
        return;
      }
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void ThreadHolds::Release(const void* file, LONG record) {
  HoldTable& table = Holds();
  {
    std::lock_guard<std::mutex> lock(table.lock);
    auto found = table.holders.find(std::make_pair(file, record));
    if (found == table.holders.end()) return;
    if (--found->second.second == 0) table.holders.erase(found);
  }
  table.released.notify_all();
}

bool ThreadHolds::OthersHold(std::initializer_list<const void*> files) {
  HoldTable& table = Holds();
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(table.lock);
  for (const auto& [key, holder] : table.holders) {
    if (holder.first == self) continue;
    for (const void* file : files) {
      if (key.first == file) return true;
    }
  }
  return false;
}

void ThreadHolds::AwaitRelease() {
  HoldTable& table = Holds();
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(table.lock);
  table.released.wait_for(lock, std::chrono::milliseconds(50));
}

py::object ExceptionClass(const char* name) {
  return Module().attr(name);
}

void RaiseFailure(const Attempt& fallback) {
  vx::Failure failure = vx::LastFailure();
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
                                   " locked by another program"
                             : "kept out by another program's open";
      error = ExceptionClass("Busy")(EAGAIN, py::str(text), PathText(failure.path));
      break;
    }
    case vx::FailureKind::kNone:
    case vx::FailureKind::kFailed: {
      const int number = failure.error != 0 ? failure.error : EIO;
      failure.error = number;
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
  py::exec(kExceptions, module.attr("__dict__"));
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
      "Calls callback(path, offset, length) once at the start of every wait for another node "
      "(length 0: an open kept out by another open's sharing mode). None stops it. An exception "
      "it raises ends the wait and is raised by the call that waited.");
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
      "For tests only: every sleep between the library's attempts calls sleep(milliseconds) "
      "instead of sleeping. None brings the real sleep back.");
}

}  // namespace vxpy
