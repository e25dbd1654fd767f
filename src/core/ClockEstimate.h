// The client's estimate of the server's clock, from echo round trips. The shortest recent
// round trip is kept; each longer one widens it a little about its midpoint, so that with time
// a newer one replaces it before the two clocks drift apart. Only an answer to one of this
// client's last requests counts, once.
//
// Local times are nanoseconds of the real-time clock (Timestamp()); they and the server's
// clock rate are passed in, so that the arithmetic can be checked at any moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "VortanPacket.h"

class ClockEstimate {
public:
    // Stands for "no clock estimate" in the results of SecondsSinceHostTimestamp.
    static constexpr double kNoClockEstimate = std::numeric_limits<double>::lowest();
    // Ticks per second of the local timestamps, which count nanoseconds.
    static constexpr uint64_t kClientClockFrequency = 1000000000;

    // `echoRate`: echo requests per second, which sets how fast a kept round trip widens.
    explicit ClockEstimate(int32_t echoRate) : mEchoRate(echoRate) {}

    // The local clock now.
    static uint64_t Timestamp();
    static double LocalSeconds(uint64_t timestamp) {
        return static_cast<double>(timestamp) / static_cast<double>(kClientClockFrequency);
    }

    // Remembers the client stamp of an echo request sent, so that its answer counts.
    void NoteEchoRequest(uint64_t sent);
    // Takes one echo response, received at `now`, into the estimate; any other payload than the
    // two stamps, and any answer to no recent request, is ignored: false.
    bool ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now, uint64_t hostFrequency);
    // Seconds between the server clock showing `hostTimestamp` and the local time `now`, or
    // kNoClockEstimate without an estimate or without the server's clock rate.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now, uint64_t hostFrequency) const;

    // The round trip the estimate rests on: local send and receive times and the server's
    // reading, all 0 before the first counted answer.
    struct RoundTrip {
        uint64_t request = 0;
        uint64_t response = 0;
        uint64_t host = 0;
    };
    RoundTrip Kept() const;

private:
    const int32_t mEchoRate;
    // Guards everything below. Never held while another lock is taken.
    mutable std::recursive_mutex mClockMutex;
    uint64_t mSyncRequestTime = 0;
    uint64_t mSyncResponseTime = 0;
    uint64_t mSyncHostTime = 0;
    // The stamps of the last echo requests sent; 0: none, or answered.
    std::array<uint64_t, 8> mEchoesSent{};
    size_t mNextEchoSlot = 0;
};
