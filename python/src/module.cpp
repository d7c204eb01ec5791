// The Python module vxapi: the board's data files, records and operations, for programs written
// in Python, on the installed library's public API.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <vxapi.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fields.h"
#include "files.h"
#include "records.h"
#include "runtime.h"

namespace vxpy {

BoardState& Board() {
  static BoardState* board = new BoardState();
  return *board;
}

LONG RecordNumber(py::handle number) {
  if (!PyLong_Check(number.ptr()) || PyBool_Check(number.ptr())) {
    throw py::type_error("record numbers are int, not " +
                         std::string(py::str(py::type::handle_of(number).attr("__name__"))));
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || n < 1 || n > INT32_MAX) {
    throw py::value_error("records are numbered from 1 to 2147483647, not " +
                          std::string(py::str(number)));
  }
  return static_cast<LONG>(n);
}

std::string LibraryPath(const char* directory, const std::string& relative) {
  char path[VX_MAX_PATH + 1];
  VxMakePathName(path, directory, relative.c_str());
  return path;
}

namespace {

// A SHORT argument of the board's calls (a node, an area, an amount).
SHORT ShortArgument(py::handle value, const char* what) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " is an int");
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || n < INT16_MIN || n > INT16_MAX) {
    throw py::value_error(std::string(what) + " is outside -32768 to 32767");
  }
  return static_cast<SHORT>(n);
}

LONG LongArgument(py::handle value, const char* what) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " is an int");
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
    throw py::value_error(std::string(what) + " is outside 32 bits");
  }
  return static_cast<LONG>(n);
}

// A name or text for the board's calls: code page 437, at most `longest` characters, no NUL.
std::string BoardText(py::handle value, size_t longest, const char* what) {
  if (!PyUnicode_Check(value.ptr())) throw py::type_error(std::string(what) + " is a str");
  PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "cp437", "strict");
  if (encoded == nullptr) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " has a character that code page 437 lacks: " +
                          std::string(py::repr(value)));
  }
  std::string bytes(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
  Py_DECREF(encoded);
  if (bytes.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " cannot hold a NUL");
  }
  if (bytes.size() > longest) {
    throw py::value_error(std::string(what) + " holds at most " + std::to_string(longest) +
                          " characters");
  }
  return bytes;
}

py::str DecodeBoardText(const char* text, size_t length) {
  PyObject* decoded = PyUnicode_Decode(text, length, "cp437", "strict");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// A path argument: str, bytes or os.PathLike, as the file system's bytes.
std::string PathArgument(py::handle path) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  std::string result(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
  Py_DECREF(bytes);
  if (result.empty()) throw py::value_error("an empty path");
  return result;
}

// The library failed without a result of its own (the counters, the chat ring, the file copy):
// its last failure, when it recorded one, says so.
void RaiseRecordedFailure() {
  if (SeenFailure().kind == vx::FailureKind::kNone) return;
  RaiseFailure(Attempt{"", ""});
}

// Runs `call` in the library (kept apart from other threads' holds of `files`) and raises the
// failure it recorded, if any.
template <typename F>
void CallChecked(std::initializer_list<Claim> claims, const WaitFor& wait, F&& call) {
  const bool failed = CallLibraryAvoiding(claims, wait, [&] {
    call();
    return vx::LastFailure().kind != vx::FailureKind::kNone;
  });
  if (failed) RaiseFailure(Attempt{"", ""});
}

template <typename F>
void CallChecked(F&& call) {
  CallChecked({}, WaitFor{}, std::forward<F>(call));
}

// The files whose records the counters and the adding of a user hold inside the library.
const std::initializer_list<Claim> kCounterFiles = {
    {static_cast<DATAFILE<USERSDATA>*>(&VxUsers_Dat), 0},
    {static_cast<DATAFILE<USERSSUPMESSAGES>*>(&VxUsers_Spm), 0}};
const std::initializer_list<Claim> kUserFiles = {
    {static_cast<DATAFILE<USERSDATA>*>(&VxUsers_Dat), 0},
    {static_cast<DATAFILE<USERSSUPMESSAGES>*>(&VxUsers_Spm), 0},
    {static_cast<DATAFILE<USERSSUPFILES>*>(&VxUsers_Spf), 0},
    {static_cast<DATAFILE<USERSINDEX>*>(&VxUsers_Idx), 0},
    {static_cast<DATAFILE<USERSINDEX>*>(&VxAlias_Idx), 0}};

// What a wait for another thread's hold of a record of USERS.DAT names.
WaitFor UsersWait() {
  return WaitFor{VxUsers_Dat.FileName, 0, 0};
}

const char* const kHelpers = R"PY(
def _records(f):
    n = 1
    while True:
        try:
            record = f[n]
        except NoRecord:
            return
        yield record
        n += 1
)PY";

// ---- The data files --------------------------------------------------------------------------

// f[n] straight from the interpreter's subscript slot, without pybind11's general dispatch: the
// read of one record is what programs do most, and the dispatch (the argument conversions, the
// type lookups) cost as much again as the library's own work around the system calls.
// The Python objects of the files of record type T (two for the name indexes), made once and kept
// for the life of the process, so the subscript finds its file without a type lookup.
template <typename T>
struct FileObjects {
  static inline PyObject* objects[2] = {nullptr, nullptr};
  static inline File<T>* files[2] = {nullptr, nullptr};
  static void Add(PyObject* object, File<T>* file) {
    const int slot = objects[0] == nullptr ? 0 : 1;
    objects[slot] = object;
    files[slot] = file;
  }
  static File<T>& Of(PyObject* object) {
    for (int i = 0; i < 2; ++i) {
      if (objects[i] == object) return *files[i];
    }
    return py::handle(object).cast<File<T>&>();
  }
};

// A record argument of type T; WrongType naming the type wanted and the one given otherwise.
template <typename T>
const Record<T>& RecordArgument(py::handle value) {
  const Record<T>* record = RecordOf<T>(value);
  if (record == nullptr) {
    throw py::type_error(std::string("takes a ") + Fields<T>::kName + " record, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  return *record;
}

template <typename T>
PyObject* Subscript(PyObject* self, PyObject* key) {
  return record_slots::Guarded(
      [&] { return FileObjects<T>::Of(self).Read(RecordNumber(key)).release().ptr(); },
      static_cast<PyObject*>(nullptr));
}

// An update's change returns None or True to have the record written (when it changed), False
// to leave the file as it is; anything else (a 0, a record) is refused before anything is
// written, since either reading of it would surprise someone.
bool WritesBack(py::handle result) {
  if (result.is_none() || result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  throw py::type_error(
      "the change returns None or True to write the record, False to leave it; not " +
      std::string(py::str(py::type::handle_of(result).attr("__name__"))));
}

template <typename T>
py::class_<File<T>> BindFile(py::module_& module, const char* name, const char* doc) {
  using F = File<T>;
  using R = Record<T>;
  py::class_<F> cls(module, name, doc);
  cls.def("__len__", &F::Length, "The number of whole records.");
  cls.def(
      "__getitem__", [](F& self, py::handle n) { return self.Read(RecordNumber(n)); },
      "Record n (from 1), read under a lock of its bytes.");
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_mapping->mp_subscript = Subscript<T>;
  cls.def(
      "__setitem__",
      [](F& self, py::handle n, py::handle record) {
        const LONG number = RecordNumber(n);
        self.Write(number, RecordArgument<T>(record));
      },
      "Writes the record as record n, under a lock of its bytes; past the end lengthens the file.");
  cls.def("__iter__",
          [](py::object self) { return py::module_::import("vxapi").attr("_records")(self); });
  cls.def(
      "hold",
      [](py::object self, py::handle n) {
        return new Hold<T>(self.cast<F&>(), self, RecordNumber(n));
      },
      py::arg("n"),
      "with f.hold(n) as record: holds record n from the read to the write, so that no other "
      "node changes it in between; a record changed in the block is written back on leaving it, "
      "and nothing is written when the block raises.");
  cls.def(
      "update",
      [](py::object self, py::handle n, py::function change) {
        Hold<T> hold(self.cast<F&>(), self, RecordNumber(n));
        py::object record = hold.Enter();
        py::object result;
        try {
          result = change(record);
          WritesBack(result);
        } catch (...) {
          hold.Exit(false);
          throw;
        }
        hold.Exit(result.ptr() != Py_False);
        return record;
      },
      py::arg("n"), py::arg("change"),
      "Holds record n, reads it, calls change(record) and writes the record back when it "
      "changed (and change did not return False). Returns the record.");
  cls.def(
      "append",
      [](F& self, py::handle given) {
        const R& record = RecordArgument<T>(given);
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        const T value = record.value;
        const LONG number = CallLibrary([&] { return self.Data().Append(value); });
        if (number == 0) self.Fail("append", 1);
        return number;
      },
      py::arg("record"),
      "Adds the record at the end of the file, so that programs adding at once each get a record "
      "of their own (DATAFILE<T>::Append); its number.");
  cls.def("close", &F::Close, "Closes the file; it stays closed until open().");
  cls.def_property_readonly("opened", &F::IsOpen);
  cls.def_property_readonly("name", &F::Name, "The path the library opened, upper-cased.");
  cls.def_property_readonly(
      "path",
      [](F& self) -> py::object {
        self.OpenIfUnused();
        if (!self.IsOpen()) return py::none();
        const std::string name = self.Name();
        const std::string host =
            CallLibrary([&] { return vx::DescribePath(name.c_str()).hostPath; });
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(host.c_str()));
      },
      "The host path the open file resolved to; None while it is closed.");
  cls.def_property_readonly_static("record_type", [](py::handle) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(RecordType<T>::type));
  });
  cls.def("__repr__", [](F& self) {
    return std::string("<vxapi ") + self.Attribute() + (self.IsOpen() ? " " + self.Name() : "") +
           (self.IsOpen() ? "" : " (closed)") + ">";
  });

  using H = Hold<T>;
  const std::string holdName = std::string(Fields<T>::kName) + "Hold";
  py::class_<H>(module, holdName.c_str())
      .def("__enter__", &H::Enter)
      .def("__exit__", [](H& self, py::handle type, py::handle, py::handle) {
        self.Exit(type.is_none());
        return false;
      });
  return cls;
}

template <typename T>
void BindPlainOpen(py::class_<File<T>>& cls) {
  cls.def(
      "open",
      [](File<T>& self) {
        self.RefuseInsideOwnHold("open");
        self.Open();
      },
      "Opens the file (again).");
}

// A change of a configuration file's record 1 made in C++ (an attribute set): the wrapper's
// Update, with the file claimed from this process's other threads, as ConfigUpdate below.
template <typename T, typename Wrapper, typename F>
void ConfigChange(File<T>& file, Wrapper& wrapper, F&& change) {
  file.RequireBoard();
  file.RefuseLookOnly(1);
  ClaimForHold({&file.Data(), 0}, file.Waiting(1), "a record of the file");
  struct Unclaim {
    const void* data;
    ~Unclaim() { ThreadHolds::Release({data, 0}); }
  } unclaim{&file.Data()};
  if (!CallLibrary([&] { return wrapper.Update(change); })) file.Fail("update", 1);
}

// The update of a one-record configuration file: its wrapper's Update, which opens the file,
// holds and reads record 1, lets `change` change it, clears the undefined flags and reserved bytes
// and writes it, and closes the file. `change` runs in Python, inside the library's call: an
// exception it raises writes nothing, and is raised afterwards.
template <typename T, typename Wrapper>
py::object ConfigUpdate(File<T>& file, Wrapper& wrapper, py::function change) {
  file.RequireBoard();
  file.RefuseLookOnly(1);
  py::object out = py::none();
  // The whole file: the update opens and closes it, which would end another thread's hold.
  ClaimForHold({&file.Data(), 0}, file.Waiting(1), "a record of the file");
  struct Unclaim {
    const void* data;
    ~Unclaim() { ThreadHolds::Release({data, 0}); }
  } unclaim{&file.Data()};
  const bool updated = CallLibrary([&] {
    return wrapper.Update([&](T& record) {
      py::gil_scoped_acquire gil;
      if (ErrorPending()) return false;
      try {
        py::object value = py::cast(Record<T>(record));
        py::object result = change(value);
        const T changed = RecordOf<T>(value)->value;
        out = value;
        if (!WritesBack(result) || std::memcmp(&changed, &record, sizeof(T)) == 0) {
          return false;
        }
        record = changed;
        return true;
      } catch (py::error_already_set& error) {
        error.restore();
        KeepCurrentError();
        return false;
      } catch (py::builtin_exception& error) {
        SetBuiltinError(error);
        KeepCurrentError();
        return false;
      }
    });
  });
  if (!updated) file.Fail("update", 1);
  return out;
}

template <typename T, typename Wrapper>
void BindConfig(py::class_<File<T>>& cls, Wrapper& wrapper) {
  cls.def(
      "update",
      [&wrapper](File<T>& self, py::function change) {
        return ConfigUpdate(self, wrapper, change);
      },
      py::arg("change"),
      "The file's own Update: opens it, holds and reads record 1, calls change(record), writes "
      "the record back when it changed (the undefined flags and reserved bytes cleared) and "
      "closes the file. Returns the record.");
}

// The accessors of SYSDAT1.DAT and SYSDAT2.DAT: over the record buffer only, as in C++.
template <typename T, typename Wrapper>
void BindBufferAccessors(py::class_<File<T>>& cls, Wrapper& wrapper, DATAFILE<T>& file) {
  for (const Field& field : Fields<T>::kList) {
    const std::string name = field.name;
    if (name == "OpaqueText" || field.kind == Kind::kFlags || field.kind == Kind::kBytes) continue;
    cls.def_property(
        field.name,
        [&field, &file](File<T>&) {
          Record<T> copy;
          CallLibrary([&] { copy.value = file.Data; });
          py::object owner = py::cast(copy);
          return GetField(BytesOf(*RecordOf<T>(owner)), field, owner);
        },
        [&field, &wrapper](File<T>& self, py::handle value) {
          // Checked first, on a record of its own: a value that does not fit changes nothing.
          Record<T> probe;
          SetField(BytesOf(probe), field, value);
          ConfigChange(self, wrapper, [&](T& record) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
            if (std::memcmp(bytes + field.offset, BytesOf(probe) + field.offset, field.size) == 0) {
              return false;
            }
            std::memcpy(bytes + field.offset, BytesOf(probe) + field.offset, field.size);
            return true;
          });
        },
        "Record 1's field: read from the buffer (read() and update() refresh it); set, written "
        "to the file at once in a held update of record 1.");
  }
  cls.def_property(
      "data",
      [&file](File<T>&) {
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      [&file](File<T>&, const Record<T>& record) {
        const T value = record.value;
        CallLibrary([&] { file.Data = value; });
      },
      "A copy of the record buffer that read() fills and write() writes.");
  auto checked = [](File<T>& self, const char* operation, bool ok) {
    if (!ok) self.Fail(operation, 1);
  };
  cls.def(
      "read",
      [&wrapper, &file, checked](File<T>& self) {
        self.EnsureOpen();
        checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.Read();
                }));
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      "Reads record 1 into the buffer and returns it.");
  cls.def(
      "write",
      [&wrapper, checked](File<T>& self) {
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        checked(self, "write", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.Write();
                }));
      },
      "Writes the buffer as record 1, its undefined flags and reserved bytes cleared first.");
  cls.def(
      "open_read_close",
      [&wrapper, &file, checked](File<T>& self) {
        self.RequireBoard();
        if (Board().lookOnly) {
          self.EnsureOpen();
          checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                    return wrapper.Read();
                  }));
          // The call's own close, not the program's: the next use opens the file again.
          CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] { wrapper.Close(); });
        } else {
          checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                    return wrapper.OpenReadClose();
                  }));
        }
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      "Opens the file, reads record 1 into the buffer, closes the file; returns the record.");
  cls.def(
      "open_write_close",
      [&wrapper, checked](File<T>& self) {
        self.RequireBoard();
        self.RefuseLookOnly(1);
        checked(self, "write", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.OpenWriteClose();
                }));
      },
      "Opens the file, writes the buffer as record 1, closes the file.");
  cls.def(
      "initialize",
      [&wrapper](File<T>& self) {
        self.RequireBoard();
        self.RefuseLookOnly(1);
        CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] { wrapper.Initialize(); });
      },
      "Creates the default file when there is none; an existing one is left alone.");
}

void BindSysDat1Flags(py::class_<File<SYSDAT1DATA>>& cls) {
#define VXPY_FLAG_ACCESSOR(number, accessor)                                     \
  cls.def_property(                                                              \
      #accessor,                                                                 \
      [](File<SYSDAT1DATA>&) {                                                   \
        return CallLibrary([] { return VxSysDat1_Dat.accessor() != 0; });        \
      },                                                                         \
      [](File<SYSDAT1DATA>& self, bool value) {                                  \
        ConfigChange(self, VxSysDat1_Dat, [value](SYSDAT1DATA& record) {         \
          if ((GetBit(record.BitFields, number) != 0) == value) return false;    \
          ModifyBit(record.BitFields, number, value ? 1 : 0);                    \
          return true;                                                           \
        });                                                                      \
      },                                                                         \
      "Flag " #number                                                            \
      " of BitFields: read from the record buffer; set, written to the file at " \
      "once in a held update of record 1.");
  VX_SYSDAT1_FLAGS(VXPY_FLAG_ACCESSOR)
#undef VXPY_FLAG_ACCESSOR
}

// The flags' names by number, as the library's table has them.
py::tuple SysDat1FlagNames() {
  py::list names;
#define VXPY_FLAG_NAME(number, name) names.append(#name);
  VX_SYSDAT1_FLAGS(VXPY_FLAG_NAME)
#undef VXPY_FLAG_NAME
  return py::tuple(names);
}

// ---- The text reader -------------------------------------------------------------------------

class TextReader {
 public:
  explicit TextReader(py::handle path) {
    const std::string name = PathArgument(path);
    int error = 0;
    reader_ = CallLibrary([&] {
      errno = 0;
      BFILE* reader = bopen(name.c_str());
      error = errno;
      return reader;
    });
    if (reader_ == nullptr) {
      Attempt attempt{"open", name};
      attempt.error = error != 0 ? error : EMFILE;
      RaiseFailure(attempt);
    }
  }
  ~TextReader() {
    if (reader_ != nullptr) {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(LibraryLock());
      bclose(reader_);
    }
  }

  // The next line, its LF included; "" at the end of the text.
  py::str ReadLine() {
    Require();
    std::string line;
    CallLibrary([&] {
      char piece[4096];
      while (bgets(piece, sizeof piece, reader_) != nullptr) {
        line += piece;
        if (!line.empty() && line.back() == '\n') break;
      }
    });
    return DecodeBoardText(line.data(), line.size());
  }

  py::object Next() {
    py::str line = ReadLine();
    if (py::len(line) == 0) throw py::stop_iteration();
    return line;
  }

  py::object GetC() {
    Require();
    const SHORT c = CallLibrary([&] { return bgetc(reader_); });
    if (c < 0) return py::none();
    return py::int_(c);
  }

  void Close() {
    if (reader_ == nullptr) return;
    CallLibrary([&] { bclose(reader_); });
    reader_ = nullptr;
  }

 private:
  void Require() {
    if (reader_ == nullptr) Raise("Closed", "the text reader is closed");
  }
  BFILE* reader_ = nullptr;
};

// ---- Start-up and the board ------------------------------------------------------------------

struct BoardObject {};

void CloseEveryFile() {
  VxSysDat1_Dat.Close();
  VxSysDat2_Dat.Close();
  VxNode_Dat.Close();
  VxUsers_Dat.Close();
  VxUsers_Idx.Close();
  VxAlias_Idx.Close();
  VxUsers_Spm.Close();
  VxUsers_Spf.Close();
  VxMconf_Dat.Close();
  VxNetwork_Dat.Close();
  VxMnnnn_Hdr.Close();
  VxFarea_Dat.Close();
  VxDoors_Tmp.Close();
  VxWhoson_Dat.Close();
  VxEvents_Dat.Close();
}

py::object& BoardInstance() {
  static py::object* board = new py::object();
  return *board;
}

py::object Start(py::handle path, bool lookOnly) {
  if ((PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0) ||
      (PyBytes_Check(path.ptr()) && PyBytes_GET_SIZE(path.ptr()) == 0)) {
    RaiseNotANode(EINVAL, "");
  }
  const std::string directory = PathArgument(path);
  BoardState& board = Board();
  if (board.started) {
    if (directory != board.directory) {
      Raise("Error", "this process already uses the node " + board.directory +
                         ": the library holds one board per process");
    }
    if (lookOnly || !board.lookOnly) return BoardInstance();
    // Started to look only, now for real: the read-only opens give way to the library's own.
    CallLibrary([] { CloseEveryFile(); });
    board.started = false;
  }
  int error = 0;
  vx::Failure failure;
  OpenError().clear();
  const bool ok = CallLibrary([&] {
    errno = 0;
    const bool started =
        lookOnly ? VxLoadNodeDirectories(directory.c_str()) : VxStartNode(directory.c_str());
    error = errno;
    failure = vx::LastFailure();
    return started;
  });
  if (!ok) {
    // The library's own failure names what was missing; the directory as given otherwise.
    RaiseNotANode(error != 0 ? error : EINVAL, failure.path.empty() ? directory : failure.path);
  }
  if (!lookOnly && !OpenError().empty()) {
    // A data file of the board could be neither opened nor created (no MWORK directory):
    // where a door would end, the program is told why.
    CallLibrary([] { CloseEveryFile(); });
    // The first file that failed, as the library recorded it then; the start went on to others.
    SeenFailure() = OpenFailure();
    vx::ClearLastFailure();
    Attempt attempt{"open", OpenError()};
    attempt.error = ENOENT;
    RaiseFailure(attempt);
  }
  board.started = true;
  board.lookOnly = lookOnly;
  board.directory = directory;
  return BoardInstance();
}

}  // namespace

}  // namespace vxpy

using namespace vxpy;

PYBIND11_MODULE(vxapi, module) {
  module.doc() =
      "The board's data files for programs written in Python: typed records, shared opens, "
      "locked transfers and holds, through the vxapi library.";
  DefineExceptions(module);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const py::builtin_exception& error) {
      SetBuiltinError(error);
    }
  });
  InstallRoutines(module);
  py::exec(kHelpers, module.attr("__dict__"));
  module.attr("__version__") = VXAPI_VERSION;

  BindFlags(module);
#define VXPY_BIND_RECORD(Type) BindRecord<Type>(module);
  VXPY_RECORD_TYPES(VXPY_BIND_RECORD)
#undef VXPY_BIND_RECORD

  // The data files, one class per record type, named after the library's wrapper classes.
  static const char* const kNode = VxNodesMainDirectory;
  static const char* const kNode1 = VxNode1sMainDirectory;
  auto sysdat1 = BindFile<SYSDAT1DATA>(module, "SYSDAT1_DAT",
                                       "SYSDAT1.DAT: the board's system "
                                       "configuration, record 1, in node 1's main directory.");
  BindPlainOpen(sysdat1);
  BindConfig(sysdat1, VxSysDat1_Dat);
  BindBufferAccessors(sysdat1, VxSysDat1_Dat, VxSysDat1_Dat.SysDat1_Dat);
  BindSysDat1Flags(sysdat1);
  module.attr("SYSDAT1_FLAGS") = SysDat1FlagNames();
  auto sysdat2 = BindFile<SYSDAT2DATA>(module, "SYSDAT2_DAT",
                                       "SYSDAT2.DAT: this node's configuration, record 1.");
  BindPlainOpen(sysdat2);
  BindConfig(sysdat2, VxSysDat2_Dat);
  BindBufferAccessors(sysdat2, VxSysDat2_Dat, VxSysDat2_Dat.SysDat2_Dat);
  auto node = BindFile<NODEDATA>(module, "NODE_DAT", "NODE.DAT: this node's settings, record 1.");
  BindPlainOpen(node);
  BindConfig(node, VxNode_Dat);
  node.def(
      "initialize",
      [](File<NODEDATA>& self) {
        self.RequireBoard();
        self.RefuseLookOnly(1);
        CallLibrary([] { VxNode_Dat.Initialize(); });
      },
      "Creates a default NODE.DAT when there is none, counting the node up in SYSDAT1.DAT.");
  auto users = BindFile<USERSDATA>(module, "USERS_DAT", "MWORK\\USERS.DAT: one record per user.");
  BindPlainOpen(users);
  auto index = BindFile<USERSINDEX>(module, "USERS_IDX",
                                    "MWORK\\USERS.IDX or MWORK\\ALIAS.IDX: the hashed name index.");
  BindPlainOpen(index);
  index.def(
      "search",
      [](File<USERSINDEX>& self, py::handle name) -> py::object {
        const std::string text = BoardText(name, 60, "a name");
        self.EnsureOpen();
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        const LONG slot = CallLibrary([&] { return idx.Search(text.c_str()); });
        if (slot == 0) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(slot);
      },
      py::arg("name"),
      "The slot of the index (1 to 65521) whose entry has the name, whatever its letter case; "
      "None when none. A slot, not a user: board.find_user(name) gives the user's record number "
      "(the entry's RecordNumber, users_idx[slot].RecordNumber).");
  index.def(
      "insert",
      [](File<USERSINDEX>& self, py::handle name, py::handle record) {
        const std::string text = BoardText(name, 60, "a name");
        const LONG number = RecordNumber(record);
        if (number > 0xFFFF) {
          throw py::value_error(
              "an index entry holds a record number of 16 bits, 1 to 65535, "
              "not " +
              std::to_string(number));
        }
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        const LONG slot = CallLibraryAvoiding({{&self.Data(), 0}}, WaitFor{self.Name(), 0, 0},
                                              [&] { return idx.Insert(text.c_str(), number); });
        if (slot == 0) {
          RaiseRecordedFailure();
          Raise("Error", "the index is full");
        }
        return slot;
      },
      py::arg("name"), py::arg("record"),
      "Enters the name for a record of USERS.DAT in the first free slot of its way; the slot.");
  index.def(
      "replace",
      [](File<USERSINDEX>& self, py::handle oldName, py::handle newName) {
        const std::string from = BoardText(oldName, 60, "the old name");
        const std::string to = BoardText(newName, 60, "the new name");
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        const LONG slot = CallLibraryAvoiding({{&self.Data(), 0}}, WaitFor{self.Name(), 0, 0}, [&] {
          return idx.Replace(from.c_str(), to.c_str());
        });
        if (slot == 0) {
          RaiseRecordedFailure();
          throw py::key_error(py::str(oldName));
        }
        return slot;
      },
      py::arg("old"), py::arg("new"),
      "Moves the entry of the old name to the new one, keeping its record number; the new slot.");
  auto spm = BindFile<USERSSUPMESSAGES>(module, "USERS_SPM",
                                        "MWORK\\USERS.SPM: one record per user and message area.");
  BindPlainOpen(spm);
  auto spf = BindFile<USERSSUPFILES>(module, "USERS_SPF", "MWORK\\USERS.SPF: one per user.");
  BindPlainOpen(spf);
  auto mconf = BindFile<MCONFDATA>(module, "MCONF_DAT", "MWORK\\MCONF.DAT: the message areas.");
  BindPlainOpen(mconf);
  auto network = BindFile<NETWORKDATA>(module, "NETWORK_DAT", "MWORK\\NETWORK.DAT: networks.");
  BindPlainOpen(network);
  auto headers = BindFile<MHDRDATA>(module, "MNNNN_HDR",
                                    "MWORK\\Mnnnn.HDR: an area's message headers, ascending.");
  headers.def(
      "open",
      [](File<MHDRDATA>& self, py::handle area) {
        const SHORT number = ShortArgument(area, "an area");
        self.RequireBoard();
        const SHORT areas = CallLibrary([] { return VxNumberOfMessageAreas; });
        if (number < 1 || number > areas) {
          throw py::value_error("the board's message areas are 1 to " + std::to_string(areas) +
                                " (MCONF.DAT), not " + std::to_string(number));
        }
        char relative[32];
        VxMnnnnFileName(relative, sizeof relative, number, "HDR");
        self.RefuseInsideOwnHold("open");
        self.OpenAs(relative, [number] { VxMnnnn_Hdr.Open(number); });
      },
      py::arg("area"), "Opens the header file of the area (MWORK\\M0007.HDR for area 7).");
  auto lookup = [](File<MHDRDATA>& self, auto&& call) -> py::object {
    self.EnsureOpen();
    Record<MHDRDATA> found;
    const SHORT n = CallLibrary([&] {
      const SHORT record = call();
      if (record > 0) found.value = VxMnnnn_Hdr.Data;
      return record;
    });
    if (n <= 0) {
      RaiseRecordedFailure();
      return py::none();
    }
    return py::make_tuple(n, found);
  };
  headers.def(
      "search",
      [lookup](File<MHDRDATA>& self, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        return lookup(self, [wanted] { return VxMnnnn_Hdr.Search(wanted); });
      },
      py::arg("number"), "(record number, header) of the message numbered so; None when none.");
  headers.def(
      "get_next",
      [lookup](File<MHDRDATA>& self, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        return lookup(self, [wanted] { return VxMnnnn_Hdr.GetNext(wanted); });
      },
      py::arg("number"), "(record number, header) of the first message numbered so or higher.");
  headers.def(
      "get_your_next",
      [lookup](File<MHDRDATA>& self, py::handle hash, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        const LONG to = LongArgument(hash, "a name hash");
        return lookup(self, [wanted, to] { return VxMnnnn_Hdr.GetYourNext(to, wanted); });
      },
      py::arg("hash"), py::arg("number"),
      "(record number, header) of the first message numbered so or higher to the name hash.");
  auto farea = BindFile<FAREADATA>(module, "FAREA_DAT", "MWORK\\FAREA.DAT: the file areas.");
  BindPlainOpen(farea);
  auto doors = BindFile<DOORSTMPDATA>(module, "DOORS_TMP", "NWORK\\DOORS.TMP: the door file.");
  BindPlainOpen(doors);
  auto whoson = BindFile<WHOSONDATA>(module, "WHOSON_DAT",
                                     "MWORK\\WHOSON.DAT: who is on each node, with its chat ring.");
  BindPlainOpen(whoson);
  auto addressed = [](File<WHOSONDATA>& self, py::handle node) {
    const SHORT number = ShortArgument(node, "a node");
    if (number < 1) throw py::value_error("nodes are numbered from 1");
    if (number > self.Length()) {
      Attempt attempt{"chat", self.Name()};
      attempt.kind = vx::FailureKind::kNoRecord;
      attempt.offset = static_cast<int64_t>(number - 1) * sizeof(WHOSONDATA);
      attempt.length = sizeof(WHOSONDATA);
      vx::ClearLastFailure();
      RaiseFailure(attempt);
    }
    return number;
  };
  whoson.def(
      "puts",
      [addressed](File<WHOSONDATA>& self, py::handle node, py::handle text) {
        const std::string bytes = BoardText(text, 32767, "the text");
        const SHORT number = addressed(self, node);
        self.RefuseLookOnly(number);
        // The ring has no full state: more than it has room for would overwrite unread text.
        // Its room is measured under a hold, which the library's own hold of puts shares.
        LONG room = -1;
        CallChecked({{&VxWhoson_Dat, number}}, self.Waiting(number), [&] {
          vx::RecordHold hold(VxWhoson_Dat, number);
          if (!hold.Acquired() || !VxWhoson_Dat.Read(number)) return;
          const WHOSONDATA& ring = VxWhoson_Dat.Data;
          const LONG size = sizeof ring.ChatBuffer;
          const LONG unread = VxChatRingIntact(ring) ? (ring.Head - ring.Tail + size) % size : 0;
          room = size - 1 - unread;
          if (static_cast<LONG>(bytes.size()) <= room) VxWhoson_Dat.puts(number, bytes.c_str());
        });
        if (room >= 0 && static_cast<LONG>(bytes.size()) > room) {
          throw py::value_error("node " + std::to_string(number) + "'s chat ring has room for " +
                                std::to_string(room) + " more characters, not " +
                                std::to_string(bytes.size()) + ": nothing was written");
        }
      },
      py::arg("node"), py::arg("text"),
      "Appends the text to the node's chat ring in one held read and write.");
  whoson.def(
      "putch",
      [addressed](File<WHOSONDATA>& self, py::handle node, py::handle ch) {
        const SHORT number = addressed(self, node);
        SHORT c;
        if (PyUnicode_Check(ch.ptr())) {
          const std::string byte = BoardText(ch, 1, "a character");
          if (byte.size() != 1) throw py::value_error("putch takes one character");
          c = static_cast<unsigned char>(byte[0]);
        } else {
          c = ShortArgument(ch, "a character");
          if (c < 0 || c > 255) throw py::value_error("a character is 0 to 255");
        }
        self.RefuseLookOnly(number);
        CallChecked({{&VxWhoson_Dat, number}}, self.Waiting(number),
                    [&] { VxWhoson_Dat.putch(number, c); });
      },
      py::arg("node"), py::arg("ch"), "Appends one character (a str of one, or 0 to 255).");
  whoson.def(
      "getch",
      [addressed](File<WHOSONDATA>& self, py::handle node) -> py::object {
        const SHORT number = addressed(self, node);
        self.RefuseLookOnly(number);
        const SHORT c = CallLibraryAvoiding({{&VxWhoson_Dat, number}}, self.Waiting(number),
                                            [&] { return VxWhoson_Dat.getch(number); });
        if (c < 0) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(c);
      },
      py::arg("node"), "Takes the next character (0 to 255) out of the node's ring; None if none.");
  whoson.def(
      "kbhit",
      [addressed](File<WHOSONDATA>& self, py::handle node) {
        const SHORT number = addressed(self, node);
        return CallLibrary([&] { return VxWhoson_Dat.kbhit(number); }) != 0;
      },
      py::arg("node"), "True when the node's ring holds an unread character.");
  whoson.def(
      "read_chat",
      [addressed](File<WHOSONDATA>& self, py::handle node) {
        const SHORT number = addressed(self, node);
        self.RefuseLookOnly(number);
        std::string text;
        CallLibraryAvoiding({{&VxWhoson_Dat, number}}, self.Waiting(number), [&] {
          for (SHORT c; (c = VxWhoson_Dat.getch(number)) >= 0;) text += static_cast<char>(c);
          return 0;
        });
        // A take that failed before any character came out is no empty ring; after some did,
        // they are given, and the next take meets the failure again.
        if (text.empty()) RaiseRecordedFailure();
        return DecodeBoardText(text.data(), text.size());
      },
      py::arg("node"), "Takes every unread character out of the node's ring, as a str.");
  auto events = BindFile<EVENTSDATA>(module, "EVENTS_DAT", "NWORK\\<name>: an event file.");
  events.def(
      "open",
      [](File<EVENTSDATA>& self, py::handle name) {
        const std::string text = BoardText(name, VX_MAX_PATH, "an event file's name");
        if (text.empty() || text == "." || text == ".." ||
            text.find_first_of("\\/:") != std::string::npos) {
          throw py::value_error(
              "an event file's name is a name in NWORK, without \\, / or : "
              "and not . or ..: " +
              std::string(py::repr(name)));
        }
        self.RefuseInsideOwnHold("open");
        self.OpenAs("NWORK\\" + text, [text] { VxEvents_Dat.Open(text.c_str()); });
      },
      py::arg("name") = py::str("EVENTS.DAT"), "Opens the event file NWORK\\<name>.");

  // The fifteen objects, made once; the board object hands them out.
  py::class_<BoardObject> boardClass(module, "Board", py::dynamic_attr(),
                                     "The board of the node this process started on.");
  py::object board = py::cast(new BoardObject(), py::return_value_policy::take_ownership);
  BoardInstance() = board;
  auto add = [&board](const char* attribute, auto* file) {
    py::object object = py::cast(file, py::return_value_policy::take_ownership);
    FileObjects<std::remove_reference_t<decltype(file->Data().Data)>>::Add(object.ptr(), file);
    board.attr(attribute) = object;
  };
  auto plain = [](auto& global) { return [&global] { global.Open(); }; };
  add("sysdat1", new File<SYSDAT1DATA>("sysdat1", VxSysDat1_Dat.SysDat1_Dat, &kNode1, "SYSDAT1.DAT",
                                       plain(VxSysDat1_Dat)));
  add("sysdat2", new File<SYSDAT2DATA>("sysdat2", VxSysDat2_Dat.SysDat2_Dat, &kNode, "SYSDAT2.DAT",
                                       plain(VxSysDat2_Dat)));
  add("node", new File<NODEDATA>("node", VxNode_Dat, &kNode, "NODE.DAT", plain(VxNode_Dat)));
  add("users",
      new File<USERSDATA>("users", VxUsers_Dat, &kNode1, "MWORK\\USERS.DAT", plain(VxUsers_Dat)));
  add("users_idx", new File<USERSINDEX>("users_idx", VxUsers_Idx, &kNode1, "MWORK\\USERS.IDX",
                                        [] { VxUsers_Idx.Open(0); }));
  add("alias_idx", new File<USERSINDEX>("alias_idx", VxAlias_Idx, &kNode1, "MWORK\\ALIAS.IDX",
                                        [] { VxAlias_Idx.Open(1); }));
  add("users_spm", new File<USERSSUPMESSAGES>("users_spm", VxUsers_Spm, &kNode1, "MWORK\\USERS.SPM",
                                              plain(VxUsers_Spm)));
  add("users_spf", new File<USERSSUPFILES>("users_spf", VxUsers_Spf, &kNode1, "MWORK\\USERS.SPF",
                                           plain(VxUsers_Spf)));
  add("mconf",
      new File<MCONFDATA>("mconf", VxMconf_Dat, &kNode1, "MWORK\\MCONF.DAT", plain(VxMconf_Dat)));
  add("network", new File<NETWORKDATA>("network", VxNetwork_Dat, &kNode1, "MWORK\\NETWORK.DAT",
                                       plain(VxNetwork_Dat)));
  add("mnnnn_hdr", new File<MHDRDATA>("mnnnn_hdr", VxMnnnn_Hdr, &kNode1, "", nullptr));
  add("farea",
      new File<FAREADATA>("farea", VxFarea_Dat, &kNode1, "MWORK\\FAREA.DAT", plain(VxFarea_Dat)));
  add("doors_tmp", new File<DOORSTMPDATA>("doors_tmp", VxDoors_Tmp, &kNode, "NWORK\\DOORS.TMP",
                                          plain(VxDoors_Tmp)));
  add("whoson", new File<WHOSONDATA>("whoson", VxWhoson_Dat, &kNode1, "MWORK\\WHOSON.DAT",
                                     plain(VxWhoson_Dat)));
  add("events", new File<EVENTSDATA>("events", VxEvents_Dat, &kNode, "NWORK\\EVENTS.DAT",
                                     [] { VxEvents_Dat.Open("EVENTS.DAT"); }));

  boardClass.def_property_readonly(
      "directory",
      [](BoardObject&) {
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(VxNodesMainDirectory));
      },
      "This node's main directory.");
  boardClass.def_property_readonly(
      "node1_directory",
      [](BoardObject&) {
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(VxNode1sMainDirectory));
      },
      "Node 1's main directory, where the files all nodes share lie.");
  boardClass.def_property_readonly("look_only", [](BoardObject&) { return Board().lookOnly; });
  boardClass.def_property_readonly("message_areas", [](BoardObject&) {
    return CallLibrary([] { return VxNumberOfMessageAreas; });
  });
  boardClass.def_property_readonly(
      "file_areas", [](BoardObject&) { return CallLibrary([] { return VxNumberOfFileAreas; }); });
  boardClass.def(
      "find_user",
      [](py::object self, py::handle name) -> py::object {
        const std::string text = BoardText(name, 60, "a name");
        if (!Board().started) Raise("Error", "no node is started: call vxapi.start_node first");
        // Both indexes open, also on a board loaded to look only (whose start opened none).
        self.attr("users_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        self.attr("alias_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        const SHORT found = CallLibrary([&] { return VxSearchIndices(text.c_str()); });
        if (found == -1) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(static_cast<USHORT>(found));
      },
      py::arg("name"),
      "The record number in USERS.DAT of the user with this name (USERS.IDX) or alias "
      "(ALIAS.IDX), whatever its letter case; None when neither index has it.");
  boardClass.def(
      "add_user",
      [](py::object self, const Record<USERSDATA>& user) {
        BoardState& state = Board();
        if (!state.started) Raise("Error", "no node is started: call vxapi.start_node first");
        if (state.lookOnly) Raise("Error", "the board was loaded to look only");
        if (user.value.Name[0] == '\0') Raise("InvalidValue", "a user needs a Name");
        const py::object& files = self;
        for (const char* attribute :
             {"users", "users_idx", "alias_idx", "users_spm", "users_spf"}) {
          py::object file = files.attr(attribute);
          if (py::isinstance<File<USERSDATA>>(file)) file.cast<File<USERSDATA>&>().EnsureOpen();
          if (py::isinstance<File<USERSINDEX>>(file)) file.cast<File<USERSINDEX>&>().EnsureOpen();
          if (py::isinstance<File<USERSSUPMESSAGES>>(file)) {
            file.cast<File<USERSSUPMESSAGES>&>().EnsureOpen();
          }
          if (py::isinstance<File<USERSSUPFILES>>(file)) {
            file.cast<File<USERSSUPFILES>&>().EnsureOpen();
          }
        }
        std::string holderName;
        const vx::AddedUser added = CallLibraryAvoiding(kUserFiles, UsersWait(), [&] {
          vx::AddedUser result = vx::AddUser(user.value);
          if (result.outcome == vx::AddUserOutcome::kNameTaken && VxUsers_Dat.Read(result.record)) {
            holderName = VxUsers_Dat.Data.Name;
          }
          return result;
        });
        if (added.outcome == vx::AddUserOutcome::kNameTaken) {
          const py::str taken = DecodeBoardText(added.taken.data(), added.taken.size());
          std::string text = "the name " + std::string(py::repr(taken)) + " is taken: user " +
                             std::to_string(added.record);
          if (!holderName.empty()) {
            text += " (" +
                    std::string(py::str(DecodeBoardText(holderName.data(), holderName.size()))) +
                    ")";
          }
          text += " has it as a name or alias";
          py::object error = ExceptionClass("NameTaken")(py::str(text));
          error.attr("name") = taken;
          error.attr("record") = py::int_(added.record);
          PyErr_SetObject(ExceptionClass("NameTaken").ptr(), error.ptr());
          throw py::error_already_set();
        }
        if (added.outcome == vx::AddUserOutcome::kFailed) {
          Attempt attempt{"add user", VxUsers_Dat.FileName};
          attempt.error = EIO;
          RaiseFailure(attempt);
        }
        return added.record;
      },
      py::arg("user"),
      "Adds the user whole and once (vx::AddUser): a new record at the end of USERS.DAT, its "
      "zeroed records of USERS.SPM (one per message area) and USERS.SPF, and its entries in "
      "USERS.IDX and (with an Alias) ALIAS.IDX; returns the record number. Every program adding "
      "through the library waits for the others' adds, in every process: vxapi.NameTaken (a "
      "ValueError) when a user has the name or the alias already, as a name or an alias. When a "
      "step fails (vxapi.Busy, a Ctrl-C) the steps made are undone and the board is as before.");
  boardClass.def(
      "update_from_and_to",
      [](BoardObject&, py::handle from, py::handle to, py::handle area) {
        const std::string sender = BoardText(from, 60, "the sender");
        const std::string recipient = BoardText(to, 60, "the recipient");
        const SHORT number = ShortArgument(area, "an area");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallChecked(kCounterFiles, UsersWait(),
                    [&] { VxUpdateFromAndTo(sender.c_str(), recipient.c_str(), number); });
      },
      py::arg("sender"), py::arg("recipient"), py::arg("area"),
      "Counts one message in the area: the sender's NumberOfMessagesPosted and the recipient's "
      "waiting count. A name in neither index is passed over.");
  boardClass.def(
      "adjust_waiting_messages",
      [](BoardObject&, py::handle name, py::handle area, py::handle amount) {
        const std::string text = BoardText(name, 60, "a name");
        const SHORT number = ShortArgument(area, "an area");
        const SHORT by = ShortArgument(amount, "an amount");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallChecked(kCounterFiles, UsersWait(),
                    [&] { VxAdjustWaitingMessages(text.c_str(), number, by); });
      },
      py::arg("name"), py::arg("area"), py::arg("amount"),
      "Moves one user's waiting count in the area, within 0 to 32767.");
  boardClass.def(
      "adjust_all_waiting_messages",
      [](BoardObject&, py::handle area, py::handle amount) {
        const SHORT number = ShortArgument(area, "an area");
        const SHORT by = ShortArgument(amount, "an amount");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallLibraryAvoiding(kCounterFiles, UsersWait(), [&] {
          VxAdjustAllWaitingMessages(number, by);
          return 0;
        });
      },
      py::arg("area"), py::arg("amount"), "Moves every user's waiting count in the area.");
  boardClass.def("__repr__", [](BoardObject&) {
    return "<vxapi board " + Board().directory + (Board().lookOnly ? " (look only)>" : ">");
  });

  module.def(
      "start_node", [](py::handle path) { return Start(path, false); }, py::arg("directory"),
      "Starts the library on the node's main directory (VxStartNode) and returns the board. "
      "NotANode when it is no node. The library holds one board per process: starting the same "
      "node again returns the same board; another node raises vxapi.Error.");
  module.def(
      "load_node", [](py::handle path) { return Start(path, true); }, py::arg("directory"),
      "Points the library at the node without starting it (VxLoadNodeDirectories), for programs "
      "that must create nothing: the data files are opened for reading only, writes raise.");
  module.def(
      "hash_name",
      [](py::handle name) {
        const std::string text = BoardText(name, 32767, "a name");
        return VxHashIt(text.c_str());
      },
      py::arg("name"), "The name hash of the index files and of the headers' FromHash/ToHash.");
  module.def(
      "copy_file",
      [](py::handle source, py::handle destination) {
        const std::string from = PathArgument(source);
        const std::string to = PathArgument(destination);
        CallChecked([&] { VxCopyFile(from.c_str(), to.c_str()); });
      },
      py::arg("source"), py::arg("destination"),
      "Copies the file in locked blocks, both opened deny write, with the source's time.");
  py::class_<TextReader>(module, "TextReader",
                         "Reads one of the board's text files (bopen): CR LF read as LF, up to "
                         "a Ctrl-Z, code page 437. Iterating gives the lines.")
      .def(py::init<py::handle>(), py::arg("path"))
      .def("readline", &TextReader::ReadLine, "The next line with its LF; '' at the end.")
      .def("getc", &TextReader::GetC, "The next byte (0 to 255); None at the end.")
      .def("close", &TextReader::Close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &TextReader::Next)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](TextReader& self, py::handle, py::handle, py::handle) {
        self.Close();
        return false;
      });
  module.def(
      "last_failure",
      []() -> py::object {
        vx::Failure failure;
        {
          py::gil_scoped_release release;
          std::lock_guard<std::recursive_mutex> lock(LibraryLock());
          failure = SeenFailure();
        }
        if (failure.kind == vx::FailureKind::kNone) return py::none();
        static const char* const kKinds[] = {"none", "no record", "busy", "failed"};
        py::dict out;
        out["kind"] = kKinds[static_cast<int>(failure.kind)];
        out["operation"] = failure.operation;
        out["path"] = failure.path;
        out["errno"] = failure.error;
        out["offset"] = failure.offset;
        out["length"] = failure.length;
        out["reason"] = vx::FailureReason(failure);
        return out;
      },
      "The library's last failure as a dict, or None.");
}
