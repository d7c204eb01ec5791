// The parts of the compiled module, one per file: each binds its classes and functions.
#ifndef VXAPI_PYTHON_BINDINGS_H_
#define VXAPI_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace vxpy {

namespace py = pybind11;

void BindConfigFiles(py::module_& module);  // config.cpp
void BindUserFiles(py::module_& module);    // userfiles.cpp
void BindAreaFiles(py::module_& module);    // areafiles.cpp
void BindEventFiles(py::module_& module);   // areafiles.cpp
void BindChatFile(py::module_& module);     // chat.cpp
void BindBoard(py::module_& module);        // board.cpp: the board object and its operations
void BindStart(py::module_& module);        // board.cpp: start_node, load_node, the functions
void BindTextReader(py::module_& module);   // textreader.cpp
void BindCheck(py::module_& module);        // check.cpp: check and repair

}  // namespace vxpy

#endif  // VXAPI_PYTHON_BINDINGS_H_
