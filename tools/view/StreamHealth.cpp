/*
 * Turns a running tally of frames into a health report at each call: the totals, a frame rate over
 * about the last second, and a mean latency since the previous call. Sample works from the tally
 * and the client's clock first; the client's statistics, when they can be read, then overwrite the
 * loss counts, the state, the clock flag and the round trip. Recent points and the previous counts
 * are kept between calls, so every call moves the window for the next.
 */
#include "StreamHealth.h"

#include <cmath>
#include <limits>

namespace {

// NaN marks a figure that cannot be told. It compares unequal even to itself, so test for it with
// std::isnan or std::isfinite.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The library's own counts and state, which see every datagram and frame: they take the place
// of the viewer's where both exist.
void TakeLibraryStatistics(const VortanClient& client, HealthReport& report) {
    sVortanClientStatistics statistics{};
    statistics.size = sizeof(statistics);
    // On failure the report keeps what Sample has already put in it.
    if (client.GetStatistics(&statistics) != ErrorCode_OK) return;
    report.counts.lost = statistics.framesLost;
    report.counts.duplicates = statistics.framesDuplicated;
    report.counts.restarts = statistics.frameRestarts;
    // Before the first frame the state stays at the report's initial value, whatever the client
    // says.
    if (report.counts.frames > 0) {
        switch (statistics.connectionState) {
            case ConnectionState_Connected:
                report.state = HealthReport::State::Connected;
                break;
            case ConnectionState_Stalled:
                report.state = HealthReport::State::Stalled;
                break;
            case ConnectionState_ServerLost:
                report.state = HealthReport::State::ServerLost;
                break;
            case ConnectionState_Disconnected:
                break;
        }
    }
    report.clockEstimate = statistics.clockEstimateValid;
    report.roundTrip = statistics.roundTripSeconds;
    report.drops = {
        {"length disagreeing with header", statistics.droppedLengthMismatch},
        {"sender not the server", statistics.droppedForeignSender},
        {"failed read", statistics.droppedReadFailed},
        {"out of memory", statistics.droppedOutOfMemory},
        {"frame: count out of range", statistics.refusedCountOutOfRange},
        {"frame: bytes exceeded", statistics.refusedBytesExceeded},
        {"frame: no server version", statistics.refusedNoServerVersion},
    };
}

}  // namespace

StreamHealth::StreamHealth(const StreamTally& tally, const VortanClient* client)
    : mTally(tally), mClient(client), mStart(std::chrono::steady_clock::now()) {}

HealthReport StreamHealth::Sample(std::chrono::steady_clock::time_point now) {
    HealthReport report;
    report.seconds = Seconds(now - mStart);
    report.counts = mTally.Read();

    // The front is dropped while the second point is already a second old, so the window spans at
    // least a second once enough points exist. Sampled every 250 ms, at 1.25 s the point at 0 goes
    // and the one at 0.25 s becomes the oldest. Two points always stay after a long pause, so
    // there is still a span to divide by.
    mLastSecond.push_back({now, report.counts.frames});
    while (mLastSecond.size() > 2 && now - mLastSecond[1].time >= std::chrono::seconds(1)) mLastSecond.pop_front();
    const Point& oldest = mLastSecond.front();
    // The first call has just its own point, a span of zero, and reports 0 instead of dividing by
    // it.
    report.rate = now > oldest.time ? double(report.counts.frames - oldest.frames) / Seconds(now - oldest.time) : 0;

    const uint64_t latencies = report.counts.latencies - mPrevious.latencies;
    // If the count went from 10 to 14 and the sum from 0.50 to 0.58, the mean is 0.08 / 4 = 0.02.
    report.latency = latencies ? (report.counts.latencySum - mPrevious.latencySum) / double(latencies) : kUnknown;
    mPrevious = report.counts;

    report.sinceLastFrame = kUnknown;
    if (report.counts.frames > 0) {
        const std::chrono::steady_clock::time_point last{std::chrono::nanoseconds(report.counts.lastArrival)};
        const auto silence = now - last;
        // A frame can arrive after the caller took `now` and before the tally was read, which
        // makes the silence negative.
        report.sinceLastFrame = std::max(0.0, Seconds(silence));
        report.state = silence >= 3 * kStallTime ? HealthReport::State::ServerLost
                       : silence >= kStallTime   ? HealthReport::State::Stalled
                                                 : HealthReport::State::Connected;
    }

    // What the server's clock reads now: the seconds since it read 0.
    const double serverClock = mClient ? mClient->SecondsSinceHostTimestamp(0) : kUnknown;
    // lowest() is finite, so isfinite alone would let it through as a clock reading; without a
    // client the NaN fails here.
    report.clockEstimate = serverClock != std::numeric_limits<double>::lowest() && std::isfinite(serverClock);
    report.serverClock = report.clockEstimate ? serverClock : kUnknown;
    report.roundTrip = kUnknown;
    if (mClient) TakeLibraryStatistics(*mClient, report);
    return report;
}
