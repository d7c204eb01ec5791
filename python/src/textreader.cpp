// The text reader: one of the board's text files read as the library's bopen reads it.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cerrno>
#include <string>

#include "arguments.h"
#include "bindings.h"

namespace vxpy {
namespace {

// Wraps one library text handle in a Python object whose opening, reading and explicit closing
// pass through CallLibrary, so they run under the library lock without the GIL. The constructor
// either stores an open handle or raises, which lets a null reader_ stand for closed. Reads check
// that first, and iteration is built on whole-line reads, where an empty string marks the end.
class TextReader {
 public:
  explicit TextReader(py::handle path) {
    const std::string name = PathArgument(path);
    int error = 0;
    reader_ = CallLibrary([&] {
      // Cleared just before bopen and copied just after it, inside the lambda, since retaking the
      // GIL could overwrite errno before the exception is built.
      errno = 0;
      BFILE* reader = bopen(name.c_str());
      error = errno;
      return reader;
    });
    if (reader_ == nullptr) {
      Attempt attempt{"open", name};
      // A null handle with errno still 0 would give an exception without an error number, so
      // EMFILE stands in. RaiseFailure uses this attempt only when the library recorded no
      // failure.
      attempt.error = error != 0 ? error : EMFILE;
      RaiseFailure(attempt);
    }
  }
  ~TextReader() {
    if (reader_ != nullptr) {
      // CallLibrary can raise, and an exception leaving a destructor ends the process, so the lock
      // is taken by hand. The GIL goes first, as LibraryLock requires.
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
      // A line longer than the buffer comes in several pieces, joined until one ends in LF. A last
      // line without LF ends at the null return.
      while (bgets(piece, sizeof piece, reader_) != nullptr) {
        line += piece;
        if (!line.empty() && line.back() == '\n') break;
      }
    });
    return DecodeBoardText(line.data(), line.size());
  }

  py::object Next() {
    py::str line = ReadLine();
    // A blank line still holds its LF and has length 1, so length 0 can only be the end.
    if (py::len(line) == 0) throw py::stop_iteration();
    return line;
  }

  py::object GetC() {
    Require();
    const SHORT c = CallLibrary([&] { return bgetc(reader_); });
    // The end is negative in a SHORT, so byte 255 stays distinct from it.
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

}  // namespace

void BindTextReader(py::module_& module) {
  py::class_<TextReader>(module, "TextReader",
                         "Reads one of the board's text files (bopen): CR LF read as LF, up to "
                         "a Ctrl-Z, code page 437. Iterating gives the lines.")
      .def(py::init<py::handle>(), py::arg("path"),
           "__init__(self, /, path)\n--\n\nOpens the text file at path (str, bytes or a "
           "path-like object) for reading.")
      .def("readline", &TextReader::ReadLine,
           "readline(self, /)\n--\n\nThe next line with its LF; '' at the end.")
      .def("getc", &TextReader::GetC,
           "getc(self, /)\n--\n\nThe next byte (0 to 255); None at the end.")
      .def("close", &TextReader::Close,
           "close(self, /)\n--\n\nCloses the file; reading afterwards raises vxapi.Closed.")
      .def(
          "__iter__", [](py::object self) { return self; },
          "__iter__(self, /)\n--\n\nThe reader itself: its lines, as next() takes them.")
      .def("__next__", &TextReader::Next,
           "__next__(self, /)\n--\n\nThe next line; StopIteration at the end.")
      .def(
          "__enter__", [](py::object self) { return self; },
          "__enter__(self, /)\n--\n\nThe reader, for a with block that closes it.")
      .def(
          "__exit__",
          [](TextReader& self, py::handle, py::handle, py::handle) {
            self.Close();
            // False lets an exception from the with body carry on to the caller.
            return false;
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"),
          "__exit__(self, type, value, traceback, /)\n--\n\nCloses the file.");
}

}  // namespace vxpy
