// The package's exceptions, raised from C++: the classes live in vortan._errors and carry a
// message and the library's ErrorCode.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "VortanTypes.h"

namespace VortanPython {

// Raises vortan.<kind>(message, code). Called with the GIL held.
[[noreturn]] void Raise(const char* kind, const std::string& message, ErrorCode code);

// `what`, then the library's own words for the failure when it logged any.
std::string Explained(const std::string& what, const std::string& libraryText);

}  // namespace VortanPython
