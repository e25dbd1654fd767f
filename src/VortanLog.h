// Internal logging: every message of the library goes through here to the one
// process-wide callback the application set.
#pragma once

#include <cstdarg>

#include "VortanTypes.h"

namespace VortanHelper {

// Formats printf-style into a 2048-byte buffer of the call (at most 2046 characters kept)
// and hands it to the log callback on the calling thread; dropped when none is set.
void LogMessage(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogMessageV(Verbosity level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace VortanHelper
