#include "StreamHealth.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

StreamHealth::StreamHealth(const StreamTally& tally, const VortanClient* client)
    : mTally(tally), mClient(client), mStart(std::chrono::steady_clock::now()) {}

HealthReport StreamHealth::Sample(std::chrono::steady_clock::time_point now) {
    HealthReport report;
    report.seconds = Seconds(now - mStart);
    report.counts = mTally.Read();

    mLastSecond.push_back({now, report.counts.frames});
    while (mLastSecond.size() > 2 && now - mLastSecond[1].time >= std::chrono::seconds(1)) mLastSecond.pop_front();
    const Point& oldest = mLastSecond.front();
    report.rate = now > oldest.time ? double(report.counts.frames - oldest.frames) / Seconds(now - oldest.time) : 0;

    const uint64_t latencies = report.counts.latencies - mPrevious.latencies;
    report.latency = latencies ? (report.counts.latencySum - mPrevious.latencySum) / double(latencies) : kUnknown;
    mPrevious = report.counts;

    report.sinceLastFrame = kUnknown;
    if (report.counts.frames > 0) {
        const std::chrono::steady_clock::time_point last{std::chrono::nanoseconds(report.counts.lastArrival)};
        const auto silence = now - last;
        report.sinceLastFrame = std::max(0.0, Seconds(silence));
        report.state = silence >= 3 * kStallTime ? HealthReport::State::ServerLost
                       : silence >= kStallTime   ? HealthReport::State::Stalled
                                                 : HealthReport::State::Connected;
    }

    // What the server's clock reads now: the seconds since it read 0.
    const double serverClock = mClient ? mClient->SecondsSinceHostTimestamp(0) : kUnknown;
    report.clockEstimate = serverClock != std::numeric_limits<double>::lowest() && std::isfinite(serverClock);
    report.serverClock = report.clockEstimate ? serverClock : kUnknown;
    report.roundTrip = kUnknown;

    // The library's own statistics and connection state belong here, once its public
    // interface offers them: they would replace the state and the counts above, give the
    // round trip and fill `drops` with its counters per cause.
    return report;
}
