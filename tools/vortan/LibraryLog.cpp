/*
 * Takes the library's log lines, prints those at or above the chosen level on standard error and
 * keeps the first error text until Begin clears it. Route comes first, then Begin ahead of an
 * operation and FirstErrorSinceBegin after it. The kept text is locked because library threads may
 * write it; the level has no lock and so must be set before they run.
 */
#include "LibraryLog.h"

#include <cstdio>
#include <mutex>

namespace {

std::optional<Verbosity> gShownFrom;  // set before any library thread runs
std::mutex gMutex;                    // guards gFirstError
std::string gFirstError;

}  // namespace

void LibraryLog::Route(std::optional<Verbosity> shownFrom) {
    gShownFrom = shownFrom;
    VortanHelper::SetErrorMsgHandlerFunc(&LibraryLog::Receive);
}

void LibraryLog::Begin() {
    std::lock_guard<std::mutex> lock(gMutex);
    gFirstError.clear();
}

std::string LibraryLog::FirstErrorSinceBegin() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gFirstError;
}

void LibraryLog::Receive(Verbosity level, const char* message) {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (gShownFrom && level >= *gShownFrom) {
        static const char* const kLevels[] = {"", "debug", "info", "warning", "error"};
        // The range check keeps an unknown level from indexing outside the table; such a line is
        // labelled "log".
        const char* name = level >= Verbosity_Debug && level <= Verbosity_Error ? kLevels[level] : "log";
        std::fprintf(stderr, "libVortan %s: %s\n", name, text.c_str());
    }
    if (level < Verbosity_Error) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFirstError.empty()) gFirstError = text;
}
