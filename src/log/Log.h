// Internal logging: every message of the library goes through here to the one
// process-wide callback the application set.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "VortanTypes.h"

namespace VortanHelper {

// The bytes of the buffer a line is formatted in; a line keeps at most two fewer characters.
constexpr size_t kLogBufferSize = 2048;

// Formats printf-style into a buffer of the call (at most 2046 characters kept) and hands it
// to the log callback on the calling thread; dropped when none is set.
void LogMessage(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogMessageV(Verbosity level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// A fixed text, logged as it is; the text itself is its kind for LogFloodLimit.
void LogText(Verbosity level, const char* text);

// While one lives on a thread, the Warning and Error lines logged on that thread are limited
// per kind (their format): the first few are shown, then one a second, each shown after a
// pause preceded by a line that counts the ones not shown. The listeners handle untrusted
// datagrams inside one, so that a flood of bad datagrams cannot flood the application's log.
// Not nested; the shown lines keep their texts.
class LogFloodLimit {
public:
    LogFloodLimit();
    ~LogFloodLimit();
    LogFloodLimit(const LogFloodLimit&) = delete;
    LogFloodLimit& operator=(const LogFloodLimit&) = delete;

    // Lifts the limit while the application's code runs on the thread (its callbacks): what
    // it causes is not the datagrams' doing.
    class ApplicationCode {
    public:
        ApplicationCode();
        ~ApplicationCode();
        ApplicationCode(const ApplicationCode&) = delete;
        ApplicationCode& operator=(const ApplicationCode&) = delete;

    private:
        bool mWasLimited;
    };
};

}  // namespace VortanHelper
