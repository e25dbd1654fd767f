/*
 * Raise turns a failure into a Python exception: it makes the error from its class, sets it as
 * Python's current one and throws it through the C++ callers.
 */
#include "Errors.h"

namespace py = pybind11;

namespace VortanPython {

void Raise(const char* kind, const std::string& message, ErrorCode code) {
    const py::object type = py::module_::import("vortan._errors").attr(kind);
    const py::object error = type(message, static_cast<int>(code));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::string Explained(const std::string& what, const std::string& libraryText) {
    return libraryText.empty() ? what : what + ": " + libraryText;
}

}  // namespace VortanPython
