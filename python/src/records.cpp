#include "records.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vxpy {
namespace {

// A view of a flag array inside a record: flag k is bit k % 8 of byte k / 8.
struct Flags {
  py::object owner;  // keeps the record, whose bytes these are, alive
  // Points into the owner's record, so writes through a view reach the record at once.
  unsigned char* bytes;
  size_t size;

  size_t Count() const { return size * 8; }
  // Turns a Python key into a flag number that Get and the setter can use unchecked. Negative keys
  // do not count from the end as in a list: with 2 bytes, 0 to 15 pass and -1 raises IndexError.
  size_t Index(py::handle key) const {
    if (!PyLong_Check(key.ptr())) throw py::type_error("flags are numbered by int");
    const long long k = PyLong_AsLongLong(key.ptr());
    // -1 is also an ordinary result, so only a pending error shows that the int was too big for
    // long long. That error is cleared so that the caller sees IndexError instead of
    // OverflowError.
    if (k == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw py::index_error("no such flag");
    }
    if (k < 0 || static_cast<size_t>(k) >= Count()) {
      throw py::index_error("flag " + std::to_string(k) + " is not one of 0 to " +
                            std::to_string(Count() - 1));
    }
    return static_cast<size_t>(k);
  }
  // Does no range check. Flag 10 is bit 2 of byte 1.
  bool Get(size_t k) const { return (bytes[k / 8] >> (k % 8)) & 1; }
  std::vector<size_t> Set() const {
    std::vector<size_t> set;
    for (size_t k = 0; k < Count(); ++k) {
      if (Get(k)) set.push_back(k);
    }
    return set;
  }
};

std::string SetText(const std::vector<size_t>& set) {
  std::string text = "[";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(set[i]);
  }
  return text + "]";
}

[[noreturn]] void Invalid(const Field& field, const std::string& why) {
  throw py::value_error(std::string(field.name) + ": " + why);
}

py::str DecodeText(const unsigned char* text, size_t size) {
  // Stops at the first NUL or at the end of the field, so a text that fills its field with no NUL
  // is read whole and bytes after a NUL are ignored.
  const size_t length = strnlen(reinterpret_cast<const char*>(text), size);
  PyObject* decoded =
      PyUnicode_Decode(reinterpret_cast<const char*>(text), length, "cp437", "strict");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The code page 437 bytes of a text for a field of `size` bytes (NUL included).
std::string EncodeText(const Field& field, py::handle value, size_t size) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(field.name) + " takes a str, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "cp437", "strict");
  if (encoded == nullptr) {
    // Drops Python's encoding error so that the one raised next can name the field.
    PyErr_Clear();
    Invalid(field, "has a character that code page 437 lacks: " + std::string(py::repr(value)));
  }
  std::string bytes(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
  Py_DECREF(encoded);
  // DecodeText would end the text at an embedded NUL, so it could not be read back as it was
  // given.
  if (bytes.find('\0') != std::string::npos) Invalid(field, "a text cannot hold a NUL");
  // One byte stays free for the closing NUL: a field of 26 bytes takes 25 characters, at one byte
  // each.
  if (bytes.size() > size - 1) {
    Invalid(field, "holds at most " + std::to_string(size - 1) + " characters, not " +
                       std::to_string(bytes.size()));
  }
  return bytes;
}

long long CheckedInteger(const Field& field, py::handle value, long long low, long long high) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(field.name) + " takes an int, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // The overflow flag has to be tested as well as the range: for 2**70 the call returns -1, which
  // would pass as a valid number.
  if (overflow != 0 || number < low || number > high) {
    Invalid(field, std::string(py::str(value)) + " is outside " + std::to_string(low) + " to " +
                       std::to_string(high));
  }
  return number;
}

}  // namespace

std::string FieldDoc(const Field& field) {
  const std::string where = " Bytes " + std::to_string(field.offset) + " to " +
                            std::to_string(field.offset + field.size - 1) + " of the record.";
  switch (field.kind) {
    case Kind::kText:
      return "str: at most " + std::to_string(field.size - 1) +
             " characters of code page 437, no NUL; stored NUL-terminated." + where;
    case Kind::kTextArray:
      return "tuple of " + std::to_string(field.count) + " str, each at most " +
             std::to_string(field.size / field.count - 1) +
             " characters of code page 437; set with a sequence of as many." + where;
    case Kind::kShort:
      return "int: 16 bits signed, -32768 to 32767." + where;
    case Kind::kLong:
      return "int: 32 bits signed, -2147483648 to 2147483647." + where;
    case Kind::kFlags:
      return "Flags: " + std::to_string(field.size * 8) + " flags by number, 0 to " +
             std::to_string(field.size * 8 - 1) +
             " (flag k is bit k % 8 of byte k / 8); set with Flags or the numbers to set." + where;
    case Kind::kBytes:
      return "bytes: exactly " + std::to_string(field.size) + ", kept as they are." + where;
  }
  return where;
}

std::string ExactBytes(py::handle value, size_t size, const char* what) {
  if (!PyObject_CheckBuffer(value.ptr()) || PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " takes bytes");
  }
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
  // Counts bytes, not items: an array of 4 two-byte items has length 8.
  const size_t length = static_cast<size_t>(info.size * info.itemsize);
  if (length != size) {
    throw py::value_error(std::string(what) + " takes exactly " + std::to_string(size) +
                          " bytes, not " + std::to_string(length));
  }
  return std::string(static_cast<const char*>(info.ptr), length);
}

py::object GetField(unsigned char* record, const Field& field, py::handle owner) {
  unsigned char* at = record + field.offset;
  switch (field.kind) {
    case Kind::kText:
      return DecodeText(at, field.size);
    case Kind::kTextArray: {
      // The texts lie in equal slots: 40 bytes for 5 texts gives slots of 8, with text 2 starting
      // at byte 16.
      const size_t each = field.size / field.count;
      py::tuple texts(field.count);
      for (size_t i = 0; i < field.count; ++i) texts[i] = DecodeText(at + i * each, each);
      return texts;
    }
    case Kind::kShort: {
      SHORT value;
      // Copying the bytes works even where the field is not aligned for its type.
      std::memcpy(&value, at, sizeof value);
      return py::int_(value);
    }
    case Kind::kLong: {
      LONG value;
      std::memcpy(&value, at, sizeof value);
      return py::int_(value);
    }
    case Kind::kFlags:
      // The view takes its own reference to the owner, so it stays valid after the caller lets go
      // of the record.
      return py::cast(Flags{py::reinterpret_borrow<py::object>(owner), at, field.size});
    case Kind::kBytes:
      return py::bytes(reinterpret_cast<const char*>(at), field.size);
  }
  return py::none();
}

void SetField(unsigned char* record, const Field& field, py::handle value) {
  unsigned char* at = record + field.offset;
  switch (field.kind) {
    case Kind::kText: {
      const std::string bytes = EncodeText(field, value, field.size);
      std::memset(at, 0, field.size);
      std::memcpy(at, bytes.data(), bytes.size());
      return;
    }
    case Kind::kTextArray: {
      if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        throw py::type_error(std::string(field.name) + " takes a sequence of " +
                             std::to_string(field.count) + " str");
      }
      py::sequence texts = py::reinterpret_borrow<py::sequence>(value);
      if (texts.size() != field.count) {
        Invalid(field, "takes exactly " + std::to_string(field.count) + " texts, not " +
                           std::to_string(texts.size()));
      }
      const size_t each = field.size / field.count;
      std::vector<std::string> encoded;
      for (size_t i = 0; i < field.count; ++i) encoded.push_back(EncodeText(field, texts[i], each));
      std::memset(at, 0, field.size);
      for (size_t i = 0; i < field.count; ++i) {
        std::memcpy(at + i * each, encoded[i].data(), encoded[i].size());
      }
      return;
    }
    case Kind::kShort: {
      const SHORT number = static_cast<SHORT>(CheckedInteger(field, value, INT16_MIN, INT16_MAX));
      std::memcpy(at, &number, sizeof number);
      return;
    }
    case Kind::kLong: {
      const LONG number = static_cast<LONG>(CheckedInteger(field, value, INT32_MIN, INT32_MAX));
      std::memcpy(at, &number, sizeof number);
      return;
    }
    case Kind::kFlags:
      if (py::isinstance<Flags>(value)) {
        const Flags& flags = value.cast<const Flags&>();
        if (flags.size != field.size) {
          Invalid(field, "takes " + std::to_string(field.size * 8) + " flags, not " +
                             std::to_string(flags.Count()));
        }
        std::memmove(at, flags.bytes, field.size);
        return;
      }
      if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyAnySet_Check(value.ptr())) {
        // The numbers of the flags set, as repr() and to_dict() give them; the rest clear.
        std::string bytes(field.size, '\0');
        for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) {
          if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
            throw py::type_error(std::string(field.name) + " takes the numbers of its flags");
          }
          const long long k = PyLong_AsLongLong(item.ptr());
          if (k < 0 || k >= static_cast<long long>(field.size * 8)) {
            Invalid(field, "has flags 0 to " + std::to_string(field.size * 8 - 1) + ", not " +
                               std::to_string(k));
          }
          bytes[k / 8] = static_cast<char>(bytes[k / 8] | (1 << (k % 8)));
        }
        std::memcpy(at, bytes.data(), field.size);
        return;
      }
      [[fallthrough]];
    case Kind::kBytes: {
      const std::string bytes = ExactBytes(value, field.size, field.name);
      std::memcpy(at, bytes.data(), field.size);
      return;
    }
  }
}

std::string RecordRepr(const char* type, const unsigned char* record, const Field* fields,
                       size_t count, py::handle owner) {
  std::string text = std::string(type) + "(";
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const Field& field = fields[i];
    const unsigned char* at = record + field.offset;
    bool zero = true;
    // Looks at raw bytes, not the value: a text that starts with NUL but has other bytes behind it
    // is still shown, as ''.
    for (size_t b = 0; b < field.size && zero; ++b) zero = at[b] == 0;
    if (zero) continue;
    if (!first) text += ", ";
    first = false;
    text += field.name;
    text += "=";
    py::object value = GetField(const_cast<unsigned char*>(record), field, owner);
    if (field.kind == Kind::kFlags) {
      text += SetText(value.cast<const Flags&>().Set());
    } else {
      text += std::string(py::repr(value));
    }
  }
  return text + ")";
}

void BindFlags(py::module_& module) {
  py::class_<Flags>(module, "Flags",
                    "The flags of a record's flag array, by number: flag k is bit k % 8 of "
                    "byte k / 8. Changing one changes the record.")
      .def("__len__", &Flags::Count, "__len__(self, /)\n--\n\nThe number of flags.")
      .def(
          "__getitem__", [](const Flags& self, py::handle k) { return self.Get(self.Index(k)); },
          py::arg("k"), "__getitem__(self, k, /)\n--\n\nFlag k: True when it is set.")
      .def(
          "__setitem__",
          [](Flags& self, py::handle k, py::handle value) {
            const size_t index = self.Index(k);
            if (!PyBool_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
              throw py::type_error("a flag is set with True or False");
            }
            const int truth = PyObject_IsTrue(value.ptr());
            if (truth) {
              self.bytes[index / 8] |= static_cast<unsigned char>(1u << (index % 8));
            } else {
              self.bytes[index / 8] &= static_cast<unsigned char>(~(1u << (index % 8)));
            }
          },
          py::arg("k"), py::arg("value"),
          "__setitem__(self, k, value, /)\n--\n\nSets flag k (True) or clears it (False).")
      .def(
          "__iter__",
          [](const Flags& self) {
            py::list values;
            for (size_t k = 0; k < self.Count(); ++k) values.append(py::bool_(self.Get(k)));
            return py::iter(values);
          },
          "__iter__(self, /)\n--\n\nEach flag from 0 up, True or False.")
      .def(
          "__bytes__",
          [](const Flags& self) {
            return py::bytes(reinterpret_cast<const char*>(self.bytes), self.size);
          },
          "__bytes__(self, /)\n--\n\nThe flag array's bytes, as in the record.")
      .def(
          "set", [](const Flags& self) { return self.Set(); },
          "set(self, /)\n--\n\nThe numbers of the flags that are set, ascending.")
      .def(
          "__eq__",
          [](const Flags& self, py::object other) -> py::object {
            if (!py::isinstance<Flags>(other)) {
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            }
            const Flags& that = other.cast<const Flags&>();
            return py::bool_(self.size == that.size &&
                             std::memcmp(self.bytes, that.bytes, self.size) == 0);
          },
          py::arg("other"),
          "__eq__(self, other, /)\n--\n\nTrue for flags of the same size and the same set.")
      .def(
          "__repr__", [](const Flags& self) { return "Flags(" + SetText(self.Set()) + ")"; },
          "__repr__(self, /)\n--\n\nFlags(...) with the numbers that are set.");
  module.attr("Flags").attr("__hash__") = py::none();
}

}  // namespace vxpy
