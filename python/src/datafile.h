// The Python classes of the data files: one per record type, made from one template.
#ifndef VXAPI_PYTHON_DATAFILE_H_
#define VXAPI_PYTHON_DATAFILE_H_

#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <string>

#include "arguments.h"
#include "fields.h"
#include "files.h"
#include "records.h"
#include "runtime.h"

namespace vxpy {

// ---- The data files --------------------------------------------------------------------------

// f[n] straight from the interpreter's subscript slot, without pybind11's general dispatch: the
// read of one record is what programs do most, and the dispatch (the argument conversions, the
// type lookups) cost as much again as the library's own work around the system calls.
// The Python objects of the files of record type T (two for the name indexes), made once and kept
// for the life of the process, so the subscript finds its file without a type lookup.
// The first boards' files are found here; a process with more boards than that finds the others'
// through pybind11.
template <typename T>
struct FileObjects {
  static constexpr int kSlots = 16;
  static inline PyObject* objects[kSlots] = {};
  static inline File<T>* files[kSlots] = {};
  static inline int used = 0;
  static void Add(PyObject* object, File<T>* file) {
    if (used == kSlots) return;
    objects[used] = object;
    files[used] = file;
    ++used;
  }
  static File<T>& Of(PyObject* object) {
    for (int i = 0; i < used; ++i) {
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

// An update's change function; WrongType naming what was given instead.
inline py::function ChangeArgument(py::handle change) {
  if (!PyCallable_Check(change.ptr())) {
    throw py::type_error("the change is a function of the record, not " +
                         std::string(py::str(py::type::handle_of(change).attr("__name__"))));
  }
  return py::reinterpret_borrow<py::function>(change);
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
inline bool WritesBack(py::handle result) {
  if (result.is_none() || result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  throw py::type_error(
      "the change returns None or True to write the record, False to leave it; not " +
      std::string(py::str(py::type::handle_of(result).attr("__name__"))));
}

// The module's functions and methods are bound with pybind11's own signatures turned off (see
// module.cpp): each docstring starts with its signature in the form that inspect.signature and
// help() read, "name(self, /, n, *, timeout=None)" and a "--" line.

// Records by number: f[n], f[n] = record, and the same with a timeout.
template <typename T>
void BindRecordAccess(py::class_<File<T>>& cls) {
  using F = File<T>;
  cls.def("__len__", &F::Length, "__len__(self, /)\n--\n\nThe number of whole records.");
  cls.def(
      "__getitem__", [](F& self, py::handle n) { return self.Read(RecordNumber(n)); }, py::arg("n"),
      "__getitem__(self, n, /)\n--\n\nRecord n (from 1), read under a lock of its bytes.");
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_mapping->mp_subscript = Subscript<T>;
  cls.def(
      "__setitem__",
      [](F& self, py::handle n, py::handle record) {
        const LONG number = RecordNumber(n);
        self.Write(number, RecordArgument<T>(record));
      },
      py::arg("n"), py::arg("record"),
      "__setitem__(self, n, record, /)\n--\n\n"
      "Writes the record as record n, under a lock of its bytes; past the end lengthens the file.");
  cls.def(
      "read_record",
      [](F& self, py::handle n, py::handle timeout) {
        TimeoutScope scope(timeout);
        return self.Read(RecordNumber(n));
      },
      py::arg("n"), py::kw_only(), py::arg("timeout") = py::none(),
      "read_record(self, /, n, *, timeout=None)\n--\n\n"
      "Record n, as f[n] reads it, waiting at most timeout seconds for other nodes and threads "
      "(None: the module's timeout, see set_timeout).");
  cls.def(
      "write_record",
      [](F& self, py::handle n, py::handle record, py::handle timeout) {
        TimeoutScope scope(timeout);
        const LONG number = RecordNumber(n);
        self.Write(number, RecordArgument<T>(record));
      },
      py::arg("n"), py::arg("record"), py::kw_only(), py::arg("timeout") = py::none(),
      "write_record(self, /, n, record, *, timeout=None)\n--\n\n"
      "Writes the record as f[n] = record does, waiting at most timeout seconds for other nodes "
      "and threads (None: the module's timeout).");
}

// Holds of one record: with f.hold(n), f.update(n, change), and the class of the hold.
template <typename T>
void BindHolds(py::module_& module, py::class_<File<T>>& cls) {
  using F = File<T>;
  cls.def(
      "hold",
      [](py::object self, py::handle n, py::handle timeout) {
        TimeoutArgument(timeout);  // refused here, not when the block is entered
        return new Hold<T>(self.cast<F&>(), self, RecordNumber(n), timeout);
      },
      py::arg("n"), py::kw_only(), py::arg("timeout") = py::none(),
      "hold(self, /, n, *, timeout=None)\n--\n\n"
      "with f.hold(n) as record: holds record n from the read to the write, so that no other "
      "node changes it in between; a record changed in the block is written back on leaving it, "
      "and nothing is written when the block raises. timeout: the longest wait for the hold, in "
      "seconds (None: the module's, see set_timeout).");
  cls.def(
      "update",
      [](py::object self, py::handle n, py::handle given, py::handle timeout) {
        const py::function change = ChangeArgument(given);
        TimeoutScope scope(timeout);
        Hold<T> hold(self.cast<F&>(), self, RecordNumber(n), timeout);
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
      py::arg("n"), py::arg("change"), py::kw_only(), py::arg("timeout") = py::none(),
      "update(self, /, n, change, *, timeout=None)\n--\n\n"
      "Holds record n, reads it, calls change(record) and writes the record back when it "
      "changed (and change did not return False). Returns the record. timeout: as for hold.");

  using H = Hold<T>;
  const std::string holdName = std::string(Fields<T>::kName) + "Hold";
  py::class_<H>(module, holdName.c_str(),
                "A hold of one record, for a with block: f.hold(n) makes it.")
      .def("__enter__", &H::Enter,
           "__enter__(self, /)\n--\n\nHolds and reads the record; the record, to change.")
      .def(
          "__exit__",
          [](H& self, py::handle type, py::handle, py::handle) {
            self.Exit(type.is_none());
            return false;
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"),
          "__exit__(self, type, value, traceback, /)\n--\n\n"
          "Writes the record back when it changed and the block did not raise, and lets it go.");
}

// Appending, closing, and what the file is.
template <typename T>
void BindFileState(py::class_<File<T>>& cls) {
  using F = File<T>;
  cls.def(
      "append",
      [](F& self, py::handle given) {
        const Record<T>& record = RecordArgument<T>(given);
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        const T value = record.value;
        const LONG number = CallLibrary([&] { return self.Data().Append(value); });
        if (number == 0) self.Fail("append", 1);
        return number;
      },
      py::arg("record"),
      "append(self, /, record)\n--\n\n"
      "Adds the record at the end of the file, so that programs adding at once each get a record "
      "of their own (DATAFILE<T>::Append); its number.");
  cls.def("close", &F::Close,
          "close(self, /)\n--\n\nCloses the file; it stays closed until open().");
  cls.def_property_readonly("opened", &F::IsOpen, "True while the file is open.");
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
  // The class of the file's records (the records are bound before the files).
  cls.attr("record_type") =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(RecordType<T>::type));
  cls.def(
      "__repr__",
      [](F& self) {
        return std::string("<vxapi ") + self.Attribute() +
               (self.IsOpen() ? " " + self.Name() : "") + (self.IsOpen() ? "" : " (closed)") + ">";
      },
      "__repr__(self, /)\n--\n\nThe file's attribute of the board, and its name while open.");
}

template <typename T>
py::class_<File<T>> BindFile(py::module_& module, const char* name, const char* doc) {
  py::class_<File<T>> cls(module, name, doc);
  BindRecordAccess(cls);
  BindHolds(module, cls);
  BindFileState(cls);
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
      "open(self, /)\n--\n\nOpens the file (again).");
}

}  // namespace vxpy

#endif  // VXAPI_PYTHON_DATAFILE_H_
