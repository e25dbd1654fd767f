// The library's log lines: on standard error with --verbose. Either way the first error
// line since Begin is kept, to explain a failure in the tool's own one line.
#pragma once

#include <Vortan.h>

#include <string>

class LibraryLog {
public:
    // Made the library's log callback; called before any library thread runs.
    static void Route(bool verbose);

    static void Begin();
    static std::string FirstErrorSinceBegin();

private:
    static void Receive(Verbosity level, const char* message);
};
