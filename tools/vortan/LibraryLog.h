// The library's log lines: on standard error from the level asked for. Either way the first
// error line since Begin is kept, to explain a failure in the tool's own one line.
#pragma once

#include <Vortan.h>

#include <optional>
#include <string>

class LibraryLog {
public:
    // Made the library's log callback, showing the lines from `shownFrom` up (none when not
    // set); called before any library thread runs.
    static void Route(std::optional<Verbosity> shownFrom);

    static void Begin();
    static std::string FirstErrorSinceBegin();

private:
    static void Receive(Verbosity level, const char* message);
};
