// The arguments of the module's calls, checked and converted as the board's files take them.
#include "arguments.h"

#include <cstdint>
#include <string>

namespace vxpy {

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

}  // namespace vxpy
