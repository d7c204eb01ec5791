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

void BindFlags(py::module_& module);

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

template <typename T>
py::class_<Record<T>> BindRecord(py::module_& module) {
  using R = Record<T>;
  constexpr size_t kCount = std::size(Fields<T>::kList);
  py::class_<R> cls(module, Fields<T>::kName);
  cls.def(py::init([](py::kwargs values) {
            R record;
            for (auto item : values) {
              const std::string name = py::str(item.first);
              const Field* field = FindField<T>(name);
              if (field == nullptr) {
                throw py::type_error(std::string(Fields<T>::kName) + " has no field " + name);
              }
              SetField(BytesOf(record), *field, item.second);
            }
            return record;
          }),
          "A record of zero bytes, with the fields given by name set.");
  for (const Field& field : Fields<T>::kList) {
    cls.def_property(
        field.name,
        [&field](py::object self) { return GetField(BytesOf(self.cast<R&>()), field, self); },
        [&field](R& self, py::handle value) { SetField(BytesOf(self), field, value); });
  }
  cls.def("__bytes__",
          [](R& self) { return py::bytes(reinterpret_cast<const char*>(&self.value), sizeof(T)); });
  cls.def_static(
      "from_bytes",
      [](py::handle data) {
        R record;
        const std::string bytes = ExactBytes(data, sizeof(T), Fields<T>::kName);
        std::memcpy(&record.value, bytes.data(), sizeof(T));
        return record;
      },
      py::arg("data"), "The record whose bytes these are; exactly size bytes.");
  cls.def("__eq__", [](const R& self, py::object other) -> py::object {
    if (!py::isinstance<R>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(std::memcmp(&self.value, &other.cast<const R&>().value, sizeof(T)) == 0);
  });
  cls.attr("__hash__") = py::none();
  cls.def("__repr__", [](py::object self) {
    return RecordRepr(Fields<T>::kName, BytesOf(self.cast<R&>()), Fields<T>::kList, kCount, self);
  });
  cls.def(
      "copy", [](const R& self) { return self; }, "A copy of the record.");
  cls.def("__copy__", [](const R& self) { return self; });
  cls.def("__deepcopy__", [](const R& self, py::handle) { return self; });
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
  return cls;
}

}  // namespace vxpy

#endif  // VXAPI_PYTHON_RECORDS_H_
