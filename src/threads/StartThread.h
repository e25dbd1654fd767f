// Starting a background thread of the library without letting the system's refusal escape.
#pragma once

#include <exception>
#include <thread>
#include <utility>

#include "log/Log.h"

namespace VortanThreads {

// The line "<owner> Unable to start a thread: <reason>".
inline void ReportThreadStartFailure(const char* owner, const std::exception& error) {
    VortanHelper::LogMessage(Verbosity_Error, "%s Unable to start a thread: %s", owner, error.what());
}

// Starts `body` on `thread`, which must hold none. False, with the line "<owner> Unable to
// start a thread: <reason>", when the system cannot start one.
template <typename Body>
bool StartThread(std::thread& thread, const char* owner, Body&& body) {
    try {
        thread = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::exception& error) {
        ReportThreadStartFailure(owner, error);
        return false;
    }
}

}  // namespace VortanThreads
