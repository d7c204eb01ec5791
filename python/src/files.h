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

#include "boards.h"
#include "records.h"
#include "runtime.h"

namespace vxpy {

// A record number as the board counts them: an int from 1 to 2^31 - 1.
LONG RecordNumber(py::handle number);

// Joins a directory of the library and a relative name (VxMakePathName); "" when too long.
std::string LibraryPath(const char* directory, const std::string& relative);

inline void RaiseClosed(const std::string& what) {
  Raise("Closed", what);
}

// One data file of one board, bound to the library's global object, which holds the board's
// state while a call of the board runs (boards.h). `relative` is the file's name under its
// directory (empty when it has no name of its own until opened, as an area's header file); `open`
// is the global's own Open.
template <typename T>
class File {
 public:
  File(BoardState* board, const char* attribute, DATAFILE<T>& file, const char* const* directory,
       std::string relative, std::function<void()> open)
      : board_(board),
        attribute_(attribute),
        file_(file),
        directory_(directory),
        relative_(std::move(relative)),
        open_(std::move(open)) {}

  // The library's object: inside the library it holds this board's state.
  DATAFILE<T>& Data() { return file_; }
  const char* Attribute() const { return attribute_; }
  BoardState* Owner() const { return board_; }
  // Names this file's board as the calling thread's, for the library calls that follow.
  void Use() const { UseBoard(board_); }
  // Whether the file is open, and its name, seen from outside the library (with its lock).
  bool IsOpen() const {
    return UnderLibraryLock([&] { return StateOf(board_, file_).OpenCloseFlag != 0; });
  }
  std::string Name() const {
    return UnderLibraryLock([&] { return std::string(StateOf(board_, file_).FileName); });
  }
  // The same inside the library, where the board is in the globals.
  bool OpenHere() const { return file_.OpenCloseFlag != 0; }

  // Opens the file under `relative` with `open` (the library's Open of it) when the board was
  // started, or for reading only when it was loaded to look only.
  void OpenAs(const std::string& relative, const std::function<void()>& open) {
    RequireBoard();
    std::string path;
    int error = 0;
    OpenError().clear();
    // Whether it opened is told inside the library: another thread's call may close the file
    // again as soon as this one lets the library go.
    bool opened = false;
    const auto waiting = [&] { return WaitFor{Name(), 0, 0}; };
    CallLibraryAvoiding({{&file_, 0}}, waiting, [&] {
      path = LibraryPath(*directory_, relative);
      errno = 0;
      if (board_->lookOnly) {
        file_.OpenReadOnly(path.c_str());
      } else {
        open();
      }
      error = errno;
      opened = OpenHere();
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
    Use();
    if (board_->started && !IsOpen() && !closedByUser_ && !relative_.empty() && open_) Open();
  }

  void Close() {
    Use();
    RefuseInsideOwnHold("close");
    CallLibraryAvoiding(
        {{&file_, 0}},
        [&] {
          return WaitFor{Name(), 0, 0};
        },
        [&] { file_.Close(); });
    closedByUser_ = true;
  }

  // Opens the file on its first use; a file the program closed stays closed until it opens it.
  void EnsureOpen() {
    RequireBoard();
    // Read without the lock as a hint (the common case: open, its board in the globals); a call
    // inside the library opens it again if another thread closed it meanwhile (ReopenClosed).
    if (CurrentBoard() == board_ && file_.OpenCloseFlag != 0) return;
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
    const bool read = CallLibraryAvoiding(
        {{&file_, n}}, [&] { return Waiting(n); },
        [&] {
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
    const bool written = CallLibraryAvoiding(
        {{&file_, n}}, [&] { return Waiting(n); },
        [&] {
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
    if (OpenHere() || closedByUser_ || relative_.empty() || !open_) return;
    if (board_->lookOnly) {
      file_.OpenReadOnly(LibraryPath(*directory_, relative_).c_str());
    } else {
      open_();
    }
  }

  // What a wait for record n of this file names. From outside the library.
  WaitFor Waiting(LONG n) const {
    return WaitFor{Name(), static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T)),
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
    Attempt attempt{operation, Name()};
    attempt.offset = static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T));
    attempt.length = sizeof(T);
    attempt.kind = vx::FailureKind::kBusy;
    attempt.error = 0;
    RaiseFailure(attempt);
  }

  void RefuseLookOnly(LONG n) {
    if (!board_->lookOnly) return;
    vx::ClearLastFailure();
    Attempt attempt{"write", Name()};
    attempt.offset = static_cast<int64_t>(n - 1) * static_cast<int64_t>(sizeof(T));
    attempt.length = sizeof(T);
    attempt.error = EBADF;
    RaiseFailure(attempt);
  }

  void RequireBoard() {
    Use();
    if (!board_->started) Raise("Error", "no node is started: call vxapi.start_node first");
  }

 private:
  BoardState* board_;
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
    file_.Use();
    if (hold_) {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      // Let go with the board's state in the globals; a hold left inside another board's call
      // (a change function that dropped it) is let go when its stream closes.
      LibraryEntry entry;
      if (entry.Entered()) {
        hold_.reset();
      } else {
        static_cast<void>(hold_.release());  // the stream's close ends it
      }
    }
    if (claimed_) ThreadHolds::Release({&file_.Data(), n_});
  }

  py::object Enter() {
    if (entered_) throw py::value_error("a hold is entered once");
    entered_ = true;
    TimeoutScope timeout(timeout_);
    file_.EnsureOpen();
    const Claim claim{&file_.Data(), n_};
    bool acquired = false;
    bool read = false;
    py::object record = NewRecord<T>(nullptr, true);
    T* into = &RecordOf<T>(record)->value;
    auto take = [&] {
      file_.ReopenClosed();
      hold_ = std::make_unique<vx::RecordHold>(file_.Data(), n_);
      acquired = hold_->Acquired();
      if (acquired) {
        typename File<T>::Kept kept(file_.Data());
        read = file_.Data().Read(n_);
        if (read) std::memcpy(into, &file_.Data().Data, sizeof(T));
      }
      // Let go at once when the hold is of no use, and also when a Ctrl-C came during the wait:
      // the exception is raised on the way out, and nothing may stay held behind it.
      if (!acquired || !read || ErrorPending()) hold_.reset();
    };
    // The claim among this process's threads and the hold in one call of the library; only
    // when another thread has the record does the claim wait on its own first.
    int claimed = 0;
    CallLibrary([&] {
      claimed = ThreadHolds::TryClaim(claim);
      claimed_ = claimed == 1;  // before anything may raise: the claim is let go on the way out
      if (claimed_) take();
    });
    if (!claimed_) {
      ClaimForHold(claim, file_.Waiting(n_), "the record");
      claimed_ = true;
      CallLibrary(take);
    }
    if (!acquired || !read) Unclaim();
    if (!acquired) file_.Fail("lock", n_);
    if (!read) file_.Fail("read", n_);
    original_ = *into;
    record_ = std::move(record);
    return record_;
  }

  // Ends the hold; writes the record first when `write` and it changed. Raises a failed write
  // after the hold has ended.
  void Exit(bool write) {
    file_.Use();  // the block may have used another board
    if (!hold_) {
      Unclaim();
      return;
    }
    bool written = true;
    bool changed = false;
    if (write) {
      const Record<T>& record = *RecordOf<T>(record_);
      changed = std::memcmp(&record.value, &original_, sizeof(T)) != 0;
      if (changed && file_.Owner()->lookOnly) {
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
    file_.Use();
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
