// Ctrl-C and SIGTERM as events that a tool's main thread waits for, so that it can stop in
// order: disconnect, write what it holds, say what it did.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>

class StopSignals {
public:
    // Blocks the two signals in the calling thread. Made before any other thread starts, so
    // that every thread inherits the mask and only Wait takes them.
    StopSignals() {
        sigemptyset(&mSignals);
        sigaddset(&mSignals, SIGINT);
        sigaddset(&mSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
    }

    // Waits until `deadline`; true when a stop signal came first, or had come already.
    bool Wait(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            const auto left =
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
            // Waits of at most an hour keep the conversion in range for a far deadline.
            const auto wait = std::min<std::chrono::steady_clock::duration>(left, std::chrono::hours(1));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            const timespec timeout{static_cast<time_t>(seconds.count()),
                                   static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
            if (sigtimedwait(&mSignals, nullptr, &timeout) > 0) return true;
            if (left == std::chrono::steady_clock::duration::zero()) return false;
        }
    }

private:
    sigset_t mSignals;
};
