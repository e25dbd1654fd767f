// Text from the library's records as Python str. A server's names need not be valid UTF-8,
// so undecodable bytes become U+FFFD instead of an exception.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

namespace VortanPython {

inline pybind11::str TextOf(const char* chars, size_t length) {
    PyObject* text = PyUnicode_DecodeUTF8(chars, static_cast<Py_ssize_t>(length), "replace");
    if (!text) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

// A NUL-terminated field of `capacity` characters, which may lack its terminator.
inline pybind11::str TextOfField(const char* field, size_t capacity) {
    return field ? TextOf(field, strnlen(field, capacity)) : pybind11::str("");
}

}  // namespace VortanPython
