// The main loop of the subcommands that run until Ctrl-C or --seconds.
#pragma once

#include <algorithm>
#include <chrono>

#include "CommandLine.h"
#include "StopSignals.h"

// Waits until Ctrl-C or the stop time, calling `poll` every `period` and at the end, when
// it is told so.
template <typename Poll>
void RunUntilStopped(const Options& options, const StopSignals& signals, std::chrono::steady_clock::duration period,
                     Poll poll) {
    using std::chrono::steady_clock;
    const auto start = steady_clock::now();
    const auto stop = options.seconds <= 0 ? steady_clock::time_point::max()
                                           : start + std::chrono::duration_cast<steady_clock::duration>(
                                                         std::chrono::duration<double>(options.seconds));
    for (auto next = start + period;; next += period) {
        const bool stopped = signals.Wait(std::min(next, stop));
        const bool done = stopped || steady_clock::now() >= stop;
        poll(done);
        if (done) return;
    }
}
