// The stream's health as the page shows it beside the scene, sampled a few times a second
// on the web server's thread.
#pragma once

#include <Vortan.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "FrameFeed.h"

struct HealthReport {
    enum class State { Waiting, Connected, Stalled, ServerLost };

    double seconds = 0;  // since the viewer started
    State state = State::Waiting;
    double rate = 0;  // frames per second over the last second
    StreamTally::Counts counts;
    double latency = 0;         // mean since the report before, in seconds; NaN when unknown
    double sinceLastFrame = 0;  // seconds; NaN before the first frame
    bool clockEstimate = false;
    double serverClock = 0;  // what the server's clock reads now, in seconds; NaN without an estimate
    double roundTrip = 0;    // of the clock estimate, in seconds; NaN when unknown
    // Datagrams and frames the library dropped, by cause; empty without a client.
    std::vector<std::pair<std::string, uint64_t>> drops;
};

class StreamHealth {
public:
    // No frame for this long: stalled; for three times as long: the server is lost.
    static constexpr std::chrono::seconds kStallTime{1};

    // `client` tells of the server's clock and gives its own counts and state; without it the
    // health rests on the tally alone.
    StreamHealth(const StreamTally& tally, const VortanClient* client);

    HealthReport Sample(std::chrono::steady_clock::time_point now);

private:
    struct Point {
        std::chrono::steady_clock::time_point time;
        uint64_t frames;
    };

    const StreamTally& mTally;
    const VortanClient* const mClient;
    const std::chrono::steady_clock::time_point mStart;
    std::deque<Point> mLastSecond;  // oldest first; the oldest lies a second or more back
    StreamTally::Counts mPrevious;
};
