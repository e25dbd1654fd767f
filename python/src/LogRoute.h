// The library's log in Python. Every line goes through a queue to a Python function, called
// on the package's thread "vortan-log", so that a library thread that logs never waits for
// the GIL. Lines at warning level and above that a thread logs inside a call of this package
// are also kept for the exception that the call may raise.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "VortanTypes.h"

namespace VortanPython {

// The warning and error lines the library logs on this thread while the object lives.
class LibraryMessages {
public:
    LibraryMessages();
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    // The lines in order, each without its trailing newline, joined by " ".
    std::string Text() const;

    // Keeps `message` in the innermost object of the calling thread, if there is one.
    static void Note(Verbosity level, const char* message);

private:
    std::vector<std::string> mLines;
    LibraryMessages* mOuter;
};

class LogRoute {
public:
    // Routes the library's log to `handler(level, message)`, starting the thread on first use.
    // Called with the GIL held.
    static void SetHandler(pybind11::object handler);
    // Stops the thread and the route; lines logged later are dropped. Called with the GIL held,
    // at interpreter exit.
    static void Shutdown();
};

}  // namespace VortanPython
