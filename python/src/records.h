// Records as Python objects: one class per record type, its attributes made from the field table.
#ifndef VXAPI_PYTHON_RECORDS_H_
#define VXAPI_PYTHON_RECORDS_H_

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "fields.h"

namespace vxpy {

namespace py = pybind11;

// A record's bytes, exactly as they lie in the file.
template <typename T>
struct Record {
  struct Unset {};
  Record() : value{} {}
  explicit Record(const T& record) : value(record) {}
  // For a record about to be filled whole (a read): its bytes are left as they are.
  explicit Record(Unset) {}
  T value;
};

// The field's value as a Python object: int, str, bytes, a tuple of str, or a Flags view that
// changes `owner`'s bytes.
py::object GetField(unsigned char* record, const Field& field, py::handle owner);
// Checks `value` for the field and stores it; raises TypeError or ValueError and changes nothing
// when it does not fit.
void SetField(unsigned char* record, const Field& field, py::handle value);
// The readable form of a record: its type and every field that is not all zero bytes.
std::string RecordRepr(const char* type, const unsigned char* record, const Field* fields,
                       size_t count, py::handle owner);
// The bytes of a bytes-like object that must be exactly `size` long.
std::string ExactBytes(py::handle value, size_t size, const char* what);
// The docstring of a record field: what it holds, what it takes, where it lies in the record.
std::string FieldDoc(const Field& field);

void BindFlags(py::module_& module);

// Sets the Python error for an exception of the binding: ValueError, KeyError and TypeError as
// the module's own classes that have them as a second base (vxapi.InvalidValue, vxapi.NotFound,
// vxapi.WrongType), the rest as pybind11 does.
void SetBuiltinError(const py::builtin_exception& error);

template <typename T>
unsigned char* BytesOf(Record<T>& record) {
  return reinterpret_cast<unsigned char*>(&record.value);
}

template <typename T>
const Field* FindField(const std::string& name) {
  for (const Field& field : Fields<T>::kList) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

// The Python object of a record: the object header and the record's bytes, nothing else. Records
// are made for every read, so they are plain extension objects rather than pybind11 instances,
// whose bookkeeping costs as much as the read itself.
template <typename T>
struct RecordObject {
  PyObject_HEAD Record<T> record;
};

template <typename T>
struct RecordType {
  static inline PyTypeObject* type = nullptr;
};

// A new record object holding `from`'s bytes (zero bytes for null; left unset with `unset`, for
// a record that is about to be filled whole).
template <typename T>
py::object NewRecord(const T* from, bool unset = false) {
  PyTypeObject* type = RecordType<T>::type;
  void* memory = PyObject_Malloc(sizeof(RecordObject<T>));
  if (memory == nullptr) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  auto* object =
      reinterpret_cast<RecordObject<T>*>(PyObject_Init(static_cast<PyObject*>(memory), type));
  if (from != nullptr) {
    std::memcpy(&object->record.value, from, sizeof(T));
  } else if (!unset) {
    std::memset(&object->record.value, 0, sizeof(T));
  }
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

// The record inside a record object of type T, or null when `object` is none.
template <typename T>
Record<T>* RecordOf(py::handle object) {
  if (RecordType<T>::type == nullptr || !PyObject_TypeCheck(object.ptr(), RecordType<T>::type)) {
    return nullptr;
  }
  return &reinterpret_cast<RecordObject<T>*>(object.ptr())->record;
}

namespace record_slots {

// Runs `body`, turning the C++ exceptions of the binding into the Python error they stand for;
// `failed` is what the slot gives back then.
template <typename F, typename R>
R Guarded(F&& body, R failed) {
  try {
    return body();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    SetBuiltinError(error);
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return failed;
}

template <typename T>
unsigned char* Bytes(PyObject* self) {
  return BytesOf(reinterpret_cast<RecordObject<T>*>(self)->record);
}

template <typename T>
PyObject* Get(PyObject* self, void* closure) {
  return Guarded(
      [&] {
        return GetField(Bytes<T>(self), *static_cast<const Field*>(closure), self).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

template <typename T>
int Set(PyObject* self, PyObject* value, void* closure) {
  const Field& field = *static_cast<const Field*>(closure);
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "the field %s cannot be deleted", field.name);
    return -1;
  }
  return Guarded(
      [&] {
        SetField(Bytes<T>(self), field, value);
        return 0;
      },
      -1);
}

template <typename T>
PyObject* New(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return Guarded(
      [&] {
        if (args != nullptr && PyTuple_GET_SIZE(args) != 0) {
          throw py::type_error(std::string(Fields<T>::kName) + " takes its fields by name only");
        }
        py::object record = NewRecord<T>(nullptr);
        if (kwargs != nullptr) {
          for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            const std::string name = py::str(item.first);
            const Field* field = FindField<T>(name);
            if (field == nullptr) {
              throw py::type_error(std::string(Fields<T>::kName) + " has no field " + name);
            }
            SetField(Bytes<T>(record.ptr()), *field, item.second);
          }
        }
        return record.release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

template <typename T>
void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

template <typename T>
PyObject* Repr(PyObject* self) {
  return Guarded(
      [&] {
        const std::string text = RecordRepr(Fields<T>::kName, Bytes<T>(self), Fields<T>::kList,
                                            std::size(Fields<T>::kList), self);
        return py::str(text).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

template <typename T>
PyObject* Compare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || RecordOf<T>(other) == nullptr) Py_RETURN_NOTIMPLEMENTED;
  const bool same = std::memcmp(Bytes<T>(self), Bytes<T>(other), sizeof(T)) == 0;
  return PyBool_FromLong(same == (op == Py_EQ));
}

template <typename T>
PyObject* ToBytes(PyObject* self, PyObject*) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(Bytes<T>(self)), sizeof(T));
}

template <typename T>
PyObject* Copy(PyObject* self, PyObject*) {
  return Guarded(
      [&] { return NewRecord<T>(reinterpret_cast<const T*>(Bytes<T>(self))).release().ptr(); },
      static_cast<PyObject*>(nullptr));
}

template <typename T>
PyObject* FromBytes(PyObject*, PyObject* data) {
  return Guarded(
      [&] {
        const std::string bytes = ExactBytes(data, sizeof(T), Fields<T>::kName);
        return NewRecord<T>(reinterpret_cast<const T*>(bytes.data())).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace record_slots

// Makes the Python class of record type T, module.<its C++ name>.
template <typename T>
void BindRecord(py::module_& module) {
  namespace slots = record_slots;
  constexpr size_t kCount = std::size(Fields<T>::kList);
  // Kept for the life of the process, as the type that points at them.
  auto* getset = new PyGetSetDef[kCount + 1]();
  auto* docs = new std::string[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    const Field& field = Fields<T>::kList[i];
    docs[i] = FieldDoc(field);
    getset[i] = PyGetSetDef{field.name, slots::Get<T>, slots::Set<T>, docs[i].c_str(),
                            const_cast<Field*>(&field)};
  }
  static PyMethodDef methods[] = {
      {"__bytes__", slots::ToBytes<T>, METH_NOARGS,
       "__bytes__($self, /)\n--\n\nThe record's bytes, as in the file."},
      {"copy", slots::Copy<T>, METH_NOARGS, "copy($self, /)\n--\n\nA copy of the record."},
      {"__copy__", slots::Copy<T>, METH_NOARGS, "__copy__($self, /)\n--\n\nA copy of the record."},
      {"__deepcopy__", slots::Copy<T>, METH_O,
       "__deepcopy__($self, memo, /)\n--\n\nA copy of the record (it holds no other objects)."},
      {"from_bytes", slots::FromBytes<T>, METH_O | METH_STATIC,
       "from_bytes(data, /)\n--\n\nThe record whose bytes these are; exactly size bytes."},
      {nullptr, nullptr, 0, nullptr},
  };
  static const std::string typeDoc =
      std::string(Fields<T>::kName) +
      "(**fields)\n--\n\nA record of the board's files; its fields by name, each a keyword of "
      "the constructor (the others zero). bytes(record) is the record as in the file.";
  static const std::string name = std::string("vxapi.") + Fields<T>::kName;
  static PyType_Slot typeSlots[] = {
      {Py_tp_new, reinterpret_cast<void*>(slots::New<T>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(slots::Dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(slots::Repr<T>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(slots::Compare<T>)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(typeDoc.c_str())},
      {0, nullptr},
  };
  static PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(RecordObject<T>)), 0,
                             Py_TPFLAGS_DEFAULT, typeSlots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  RecordType<T>::type = reinterpret_cast<PyTypeObject*>(type);
  py::object cls = py::reinterpret_steal<py::object>(type);
  cls.attr("size") = sizeof(T);
  py::list names;
  py::list layout;
  for (const Field& field : Fields<T>::kList) {
    static const char* const kKinds[] = {"text", "texts", "short", "long", "flags", "bytes"};
    names.append(field.name);
    layout.append(
        py::make_tuple(field.name, field.offset, field.size, kKinds[static_cast<int>(field.kind)]));
  }
  cls.attr("fields") = py::tuple(names);
  // The C++ layout (offsetof, sizeof) of every field, for tests and for programs that must know.
  cls.attr("_layout") = py::tuple(layout);
  module.add_object(Fields<T>::kName, cls);
}

}  // namespace vxpy

namespace pybind11::detail {

// Records cross between C++ and Python as their own objects: a Record<T> argument or cast refers
// to the bytes inside the Python object (so a change through it is the object's), and a
// Record<T> given to Python becomes a new record object.
template <typename T>
struct type_caster<vxpy::Record<T>> {
  static constexpr auto name = const_name("Record");
  template <typename U>
  using cast_op_type = movable_cast_op_type<U>;

  bool load(handle source, bool) {
    value = vxpy::RecordOf<T>(source);
    return value != nullptr;
  }
  static handle cast(const vxpy::Record<T>& source, return_value_policy, handle) {
    return vxpy::NewRecord<T>(&source.value).release();
  }
  operator vxpy::Record<T>*() { return value; }
  operator vxpy::Record<T>&() { return *value; }
  operator vxpy::Record<T>&&() && { return std::move(*value); }

 private:
  vxpy::Record<T>* value = nullptr;
};

}  // namespace pybind11::detail

#endif  // VXAPI_PYTHON_RECORDS_H_
