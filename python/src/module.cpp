// The compiled part of the Python package vxapi (vxapi._vxapi): the board's data files, records and
// operations, on the installed library's public API. The package's Python files (python/vxapi/)
// add what is plainly Python on top.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <exception>

#include "bindings.h"
#include "records.h"
#include "runtime.h"

using namespace vxpy;

PYBIND11_MODULE(_vxapi, module) {
  module.doc() =
      "The board's data files for programs written in Python: typed records, shared opens, "
      "locked transfers and holds, through the vxapi library.";
  // Every function and method writes its own signature at the start of its docstring, in the
  // form inspect.signature and help() read; pybind11's own would name the C++ argument types.
  py::options options;
  options.disable_function_signatures();
  DefineExceptions(module);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const py::builtin_exception& error) {
      SetBuiltinError(error);
    }
  });
  InstallRoutines(module);
  KeepPristineState();
  module.attr("__version__") = VXAPI_VERSION;

  BindFlags(module);
#define VXPY_BIND_RECORD(Type) BindRecord<Type>(module);
  VXPY_RECORD_TYPES(VXPY_BIND_RECORD)
#undef VXPY_BIND_RECORD
  // The data files, one class per record type, named after the library's wrapper classes; then
  // the board that carries one object of each.
  BindConfigFiles(module);
  BindUserFiles(module);
  BindAreaFiles(module);
  BindEventFiles(module);
  BindChatFile(module);
  BindBoard(module);
  BindStart(module);
  BindTextReader(module);
  BindCheck(module);
}
