// The arguments of the module's calls, checked and converted as the board's files take them:
// numbers of the board's widths, texts in code page 437, paths; and calls whose failure the
// library records without a result of their own.
#ifndef VXAPI_PYTHON_ARGUMENTS_H_
#define VXAPI_PYTHON_ARGUMENTS_H_

#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include "files.h"
#include "runtime.h"

namespace vxpy {

// A SHORT argument of the board's calls (a node, an area, an amount); `what` names it.
SHORT ShortArgument(py::handle value, const char* what);
LONG LongArgument(py::handle value, const char* what);
// A name or text for the board's calls: code page 437, at most `longest` characters, no NUL.
std::string BoardText(py::handle value, size_t longest, const char* what);
py::str DecodeBoardText(const char* text, size_t length);
// A path argument: str, bytes or os.PathLike, as the file system's bytes.
std::string PathArgument(py::handle path);
// The library failed without a result of its own (the counters, the chat ring, the file copy):
// its last failure, when it recorded one, says so.
void RaiseRecordedFailure();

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

}  // namespace vxpy

#endif  // VXAPI_PYTHON_ARGUMENTS_H_
