// The board's data files as Python objects: records by number, holds, updates.
#ifndef VXAPI_PYTHON_FILES_H_
#define VXAPI_PYTHON_FILES_H_

#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "records.h"
#include "runtime.h"

namespace vxpy {

// The one board of the process.
struct BoardState {
  bool started = false;   // VxStartNode or VxLoadNodeDirectories has succeeded
  bool lookOnly = false;  // started with load_node: files are opened for reading only
  std::string directory;  // the node directory as given
};
BoardState& Board();

// A record number as the board counts them: an int from 1 to 2^31 - 1.
LONG RecordNumber(py::handle number);

// Joins a directory of the library and a relative name (VxMakePathName); "" when too long.
std::string LibraryPath(const char* directory, const std::string& relative);

inline void RaiseClosed(const std::string& what) {
  Raise("Closed", what);
}

// One data file, bound to its global object. `relative` is the file's name under its directory
// (empty when it has no name of its own until opened, as an area's header file); `open` is the
// global's own Open.
template <typename T>
class File {
 public:
  File(const char* attribute, DATAFILE<T>& file, const char* const* directory, std::string relative,
       std::function<void()> open)
      : attribute_(attribute),
        file_(file),
        directory_(directory),
        relative_(std::move(relative)),
        open_(std::move(open)) {}

  DATAFILE<T>& Data() { return file_; }
  const char* Attribute() const { return attribute_; }
  bool IsOpen() const { return file_.OpenCloseFlag != 0; }
  std::string Name() const { return file_.FileName; }

  // Opens the file under `relative` with `open` (the library's Open of it) when the board was
  // started, or for reading only when it was loaded to look only.
  void OpenAs(const std::string& relative, const std::function<void()>& open) {
    RequireBoard();
    const std::string path = LibraryPath(*directory_, relative);
    int error = 0;
    OpenError().clear();
    // Whether it opened is told inside the library: another thread's call may close the file
    // again as soon as this one lets the library go.
    bool opened = false;
    CallLibraryAvoiding({{&file_, 0}}, WaitFor{path, 0, 0}, [&] {
      errno = 0;
      if (Board().lookOnly) {
        file_.OpenReadOnly(path.c_str());
      } else {
        open();
      }
      error = errno;
      opened = IsOpen();
    });
    if (!opened) {
      Attempt attempt{"open", path};
      attempt.error = error != 0 ? error : EIO;
      RaiseFailure(attempt);
    }
    // The file opened last is the one a later first use opens again (after a start that follows
    // a look-only one); a failed open keeps the one before.
    if (&relative != &relative_) relative_ = relative;
    if (&open != &open_) open_ = open;
    closedByUser_ = false;
  }
  void Open() { OpenAs(relative_, open_); }

  // Opens a file that has a name of its own on its first use, as EnsureOpen; leaves a file the
  // program closed as it is.
  void OpenIfUnused() {
    if (Board().started && !IsOpen() && !closedByUser_ && !relative_.empty() && open_) Open();
  }

  void Close() {
    RefuseInsideOwnHold("close");
    CallLibraryAvoiding({{&file_, 0}}, WaitFor{file_.FileName, 0, 0}, [&] { file_.Close(); });
    closedByUser_ = true;
  }

  // Opens the file on its first use; a file the program closed stays closed until it opens it.
  void EnsureOpen() {
    RequireBoard();
    if (IsOpen()) return;
    if (closedByUser_) RaiseClosed(std::string(attribute_) + " is closed; open() opens it again");
    if (relative_.empty() || !open_) {
      RaiseClosed(std::string(attribute_) + " is not open; open() it first");
    }
    Open();
  }

  LONG Length() {
    EnsureOpen();
    return CallLibrary([&] { return file_.Length(); });
  }

  // The configuration files' buffer is what their read(), write() and accessors work on, as in
  // C++: transfers of single records leave it as it was. The other files' buffers are only the
  // library's place to move a record through.
  static constexpr bool kKeepsBuffer = std::is_same_v<T, SYSDAT1DATA> ||
                                       std::is_same_v<T, SYSDAT2DATA> ||
                                       std::is_same_v<T, NODEDATA>;

  // Record n as a new Python object.
  py::object Read(LONG n) {
    EnsureOpen();
    py::object record = NewRecord<T>(nullptr, true);
    T* into = &RecordOf<T>(record)->value;
    const bool read = CallLibraryAvoiding({{&file_, n}}, Waiting(n), [&] {
      ReopenClosed();
      Kept kept(file_);
      const bool ok = file_.Read(n);
      if (ok) std::memcpy(into, &file_.Data, sizeof(T));
      return ok;
    });
    if (!read) Fail("read", n);
    return record;
  }

  void Write(LONG n, const Record<T>& record) {
    EnsureOpen();
    RefuseLookOnly(n);
    const bool written = CallLibraryAvoiding({{&file_, n}}, Waiting(n), [&] {
      ReopenClosed();
      Kept kept(file_);
      std::memcpy(&file_.Data, &record.value, sizeof(T));
      return file_.Write(n);
    });
    if (!written) Fail("write", n);
  }

  // Keeps a configuration file's buffer across a transfer of one record.
  class Kept {
   public:
    explicit Kept(DATAFILE<T>& file) : file_(file) {
      if constexpr (kKeepsBuffer) saved_ = file.Data;
    }
    ~Kept() {
      if constexpr (kKeepsBuffer) file_.Data = saved_;
    }

   private:
    DATAFILE<T>& file_;
    T saved_;
  };

  // Inside the library: opens the file again when another thread's call closed it after this
  // one found it open (a configuration file's open_read_close or update closes it).
  void ReopenClosed() {
    if (IsOpen() || closedByUser_ || relative_.empty() || !open_) return;
    if (Board().lookOnly) {
      file_.OpenReadOnly(LibraryPath(*directory_, relative_).c_str());
    } else {
      open_();
    }
  }

  // What a wait for record n of this file names.
  WaitFor Waiting(LONG n) const {
    return WaitFor{file_.FileName, static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T)),
                   static_cast<int64_t>(sizeof(T))};
  }

  // Refuses an open or a close of the file while this thread holds one of its records: the
  // hold's lock would go with the stream, and its write be refused.
  void RefuseInsideOwnHold(const char* operation) {
    if (!ThreadHolds::SelfHolds(&file_)) return;
    Raise("Error", std::string(attribute_) + "." + operation +
                       ": this thread holds a record of the file; leave the hold first");
  }

  // Raises the exception for a transfer of record n that failed.
  [[noreturn]] void Fail(const char* operation, LONG n) {
    Attempt attempt{operation, file_.FileName};
    attempt.offset = static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T));
    attempt.length = sizeof(T);
    attempt.kind = vx::FailureKind::kBusy;
    attempt.error = 0;
    RaiseFailure(attempt);
  }

  void RefuseLookOnly(LONG n) {
    if (!Board().lookOnly) return;
    vx::ClearLastFailure();
    Attempt attempt{"write", file_.FileName};
    attempt.offset = static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T));
    attempt.length = sizeof(T);
    attempt.error = EBADF;
    RaiseFailure(attempt);
  }

  void RequireBoard() {
    if (!Board().started) Raise("Error", "no node is started: call vxapi.start_node first");
  }

 private:
  const char* attribute_;
  DATAFILE<T>& file_;
  const char* const* directory_;  // VxNodesMainDirectory or VxNode1sMainDirectory
  std::string relative_;
  std::function<void()> open_;
  bool closedByUser_ = false;
};

// A hold of one record (vx::RecordHold) for a with block: reads the record on entry, writes it
// back on a normal exit when it changed, and writes nothing when the block raised.
template <typename T>
class Hold {
 public:
  Hold(File<T>& file, py::object owner, LONG n, py::handle timeout)
      : file_(file),
        owner_(std::move(owner)),
        n_(n),
        timeout_(py::reinterpret_borrow<py::object>(timeout)) {}
  ~Hold() {
    if (hold_) {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      hold_.reset();
    }
    if (claimed_) ThreadHolds::Release({&file_.Data(), n_});
  }

  py::object Enter() {
    if (entered_) throw py::value_error("a hold is entered once");
    entered_ = true;
    TimeoutScope timeout(timeout_);
    file_.EnsureOpen();
    ClaimForHold({&file_.Data(), n_}, file_.Waiting(n_), "the record");
    claimed_ = true;
    bool acquired = false;
    bool read = false;
    Record<T> copy;
    CallLibrary([&] {
      file_.ReopenClosed();
      hold_ = std::make_unique<vx::RecordHold>(file_.Data(), n_);
      acquired = hold_->Acquired();
      if (acquired) {
        typename File<T>::Kept kept(file_.Data());
        read = file_.Data().Read(n_);
        if (read) copy.value = file_.Data().Data;
      }
      // Let go at once when the hold is of no use, and also when a Ctrl-C came during the wait:
      // the exception is raised on the way out, and nothing may stay held behind it.
      if (!acquired || !read || ErrorPending()) hold_.reset();
    });
    if (!acquired || !read) Unclaim();
    if (!acquired) file_.Fail("lock", n_);
    if (!read) file_.Fail("read", n_);
    original_ = copy.value;
    record_ = py::cast(copy);
    return record_;
  }

  // Ends the hold; writes the record first when `write` and it changed. Raises a failed write
  // after the hold has ended.
  void Exit(bool write) {
    if (!hold_) {
      Unclaim();
      return;
    }
    bool written = true;
    bool changed = false;
    if (write) {
      const Record<T>& record = *RecordOf<T>(record_);
      changed = std::memcmp(&record.value, &original_, sizeof(T)) != 0;
      if (changed && Board().lookOnly) {
        // Refused as any write of a look-only board, once the hold has ended.
        CallLibrary([&] { hold_.reset(); });
        Unclaim();
        file_.RefuseLookOnly(n_);
      }
      const T value = record.value;
      written = CallLibrary([&] {
        bool ok = true;
        if (changed) {
          typename File<T>::Kept kept(file_.Data());
          file_.Data().Data = value;
          ok = file_.Data().Write(n_);
        }
        hold_.reset();
        return ok;
      });
    } else {
      CallLibrary([&] { hold_.reset(); });
    }
    Unclaim();
    if (!written) file_.Fail("write", n_);
  }

  py::object Value() const { return record_; }

 private:
  void Unclaim() {
    if (!claimed_) return;
    claimed_ = false;
    ThreadHolds::Release({&file_.Data(), n_});
  }

  File<T>& file_;
  py::object owner_;  // the file object, kept alive while the hold stands
  LONG n_;
  py::object timeout_;  // the hold's timeout= (None: the module's)
  std::unique_ptr<vx::RecordHold> hold_;
  T original_{};
  py::object record_;
  bool entered_ = false;
  bool claimed_ = false;
};

}  // namespace vxpy

#endif  // VXAPI_PYTHON_FILES_H_
