// vortan stream: frame rate, lost frames, latency and poses, once a second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Connection.h"
#include "FrameCollector.h"
#include "Output.h"
#include "RunUntilStopped.h"
#include "StopSignals.h"

namespace {

using std::chrono::steady_clock;

// Prints one line for each rigid body, with the names padded to one width so that the numbers line
// up. The names are fixed at construction.
class PosePrinter {
public:
    explicit PosePrinter(std::map<int32_t, std::string> names) : mNames(std::move(names)) {
        // Measured on the Printable form because that is what Print writes, and its length can
        // differ from the raw name's.
        for (const auto& entry : mNames) mNameWidth = std::max(mNameWidth, Printable(entry.second.c_str()).size());
    }

    void Print(const sRigidBodyData* bodies, size_t count) const {
        for (size_t b = 0; b < count; ++b) {
            const sRigidBodyData& body = bodies[b];
            // A body whose id has no name still gets its line, with the name column left blank.
            const auto name = mNames.find(body.ID);
            const std::string text = name == mNames.end() ? "" : Printable(name->second.c_str());
            std::printf("  [%d] %-*s  %8.3f %8.3f %8.3f  %7.4f %7.4f %7.4f %7.4f\n", body.ID, int(mNameWidth),
                        text.c_str(), body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw);
        }
    }

private:
    std::map<int32_t, std::string> mNames;
    size_t mNameWidth = 0;
};

// Seconds since the last frame, or since the start when none came.
double SecondsWithoutFrames(const sVortanClientStatistics& statistics, steady_clock::time_point started) {
    // NaN marks that there is no last frame to measure from, so the time since the start stands in
    // for it.
    if (!std::isnan(statistics.secondsSinceLastFrame)) return statistics.secondsSinceLastFrame;
    return std::chrono::duration<double>(steady_clock::now() - started).count();
}

// The names are fetched before the collector is attached, then the callback prints until the stop.
// The verdict comes last: the run fails when no frame was counted or when the last summary saw the
// server lost.
int Stream(const Options& options) {
    const StopSignals signals;  // before the library's threads
    // Declared before the client and so destroyed after it: if a later step throws, the client
    // goes first, while the collector attached to it still exists.
    FrameCollector collector(options.allFrames ? FrameCollector::Keeps::EveryFrame
                                               : FrameCollector::Keeps::LatestBodies);
    VortanClient client;
    Connect(client, options, Receives::Stream);
    const PosePrinter printer(RigidBodyNames(FetchDescriptions(client, options, false).get()));
    collector.Attach(client);

    collector.TakeTally();  // counting starts now
    const auto started = steady_clock::now();
    VortanConnectionState state = ConnectionState_Connected;
    // Totals of the whole run. The loss is printed as this running total, while the rate uses just
    // the tally since the last summary.
    uint64_t frames = 0, lost = 0;
    FrameBatch queued;
    std::vector<sRigidBodyData> latest;
    // The first is when the last summary was made, the second when the next one is due.
    auto lastSecond = steady_clock::now();
    auto nextSecond = lastSecond + std::chrono::seconds(1);
    // Every frame is printed within a tenth of a second; the summary comes once a second.
    const auto period = options.allFrames ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    RunUntilStopped(options, signals, period, [&](bool done) {
        if (options.allFrames) {
            // Also runs on the final call, so frames queued up to the stop are still printed.
            collector.TakeFrames(queued);
            for (const BatchFrame& frame : queued.frames) {
                std::printf("frame %d\n", frame.number);
                // A frame holds a range into the batch's shared bodies, not bodies of its own, so
                // it must be printed before the batch is filled again.
                printer.Print(FrameBatch::In(queued.bodies, frame.rigidBodies), frame.rigidBodies.count);
            }
        }
        const auto now = steady_clock::now();
        // A stop adds a summary for an unfinished second only when more than half of it has
        // passed: with the last one at 3.0 s, stopping at 3.7 s prints another and stopping at 3.3
        // s does not.
        if (now >= nextSecond || (done && now > lastSecond + std::chrono::milliseconds(500))) {
            const FrameCollector::Tally tally = collector.TakeTally();
            frames += tally.frames;
            lost += tally.lost;
            // The measured time, not a nominal second, so a late call does not inflate the rate:
            // 126 frames in 1.05 s are 120.0 Hz.
            const double seconds = std::chrono::duration<double>(now - lastSecond).count();
            sVortanClientStatistics statistics{};
            statistics.size = sizeof(statistics);
            client.GetStatistics(&statistics);
            // Kept outside the callback because the exit status depends on it after the loop.
            state = statistics.connectionState;
            if (state == ConnectionState_Stalled || state == ConnectionState_ServerLost) {
                // Poses that stopped changing are not worth repeating.
                std::printf("no frames for %.1f s%s\n", SecondsWithoutFrames(statistics, started),
                            state == ConnectionState_ServerLost ? " (server lost?)" : "");
            } else {
                // The sum is in seconds and is divided by the number of latencies, not of frames:
                // 0.369 s over 300 gives 1.23 ms. With none there is nothing to divide by.
                const std::string latency =
                    tally.latencies ? Format("%.2f ms", 1000 * tally.latencySum / double(tally.latencies)) : "n/a";
                std::printf("%.1f Hz  lost %llu  latency %s\n", double(tally.frames) / seconds,
                            static_cast<unsigned long long>(lost), latency.c_str());
                // With every frame printed above, the latest poses would only repeat.
                if (!options.allFrames) {
                    collector.LatestBodies(latest);
                    printer.Print(latest.data(), latest.size());
                }
            }
            if (options.stats) {
                for (const std::string& line : StatisticsLines(statistics)) std::printf("%s\n", line.c_str());
            }
            lastSecond = now;
            // A second that a busy machine made the tool miss is not made up for.
            do {
                // Steps from the planned time rather than from now, so small delays do not add up.
                // A summary due at 5.0 s but made at 7.2 s puts the next one at 8.0 s.
                nextSecond += std::chrono::seconds(1);
            } while (nextSecond <= now);
        }
        // Without this, output to a pipe or file would sit in stdio's buffer instead of appearing
        // as it is made.
        std::fflush(stdout);
    });
    client.Disconnect();
    // Adds what arrived after the last summary, so a run too short for any summary still succeeds
    // if a frame came.
    frames += collector.TakeTally().frames;
    if (frames == 0) throw Failure("no frames from " + ServerName(options));
    // A stream that is merely stalled at the end does not fail, provided frames came earlier.
    if (state == ConnectionState_ServerLost) throw Failure("lost the stream of " + ServerName(options));
    return kExitSuccess;
}

}  // namespace

const CommandEntry kStreamCommand = {
    "stream",
    nullptr,
    "print frame rate, lost frames, latency and poses once a second",
    R"(Connects and prints, once a second, the frame rate, the frames lost since the
start (gaps in the frame numbers), the latency and the latest pose of every
rigid body:

  120.0 Hz  lost 0  latency 1.23 ms
    [1] Drone     0.123    1.456   -0.789   0.0000  0.1234  0.0000  0.9924

When no frame came for a second it prints "no frames for N s" instead, and adds
"server lost?" in parentheses once neither frames nor the clock's echo answers
came for three seconds; it then fails when stopped. With --stats it prints the
client's counters (datagrams by channel, drops by cause, frames decoded, lost
and refused, requests, echoes) and its clock estimate as well.

The latency is the mean age, on arrival, of the frames' camera mid-exposure
stamps (of their transmit stamps when the server sends none), through the
client's estimate of the server's clock; n/a while there is none. A pose is the
body's id and name, its position x y z and its orientation qx qy qz qw. With
--all-frames every frame is printed as well, as "frame N" and the same pose
lines.

It receives the stream as the server announces it: in its mode, from its
multicast group and port, and says so in one line on standard error when that
differs from the options. Stops at Ctrl-C or after --seconds; fails when no
frame arrived.
)",
    true,
    {{"--seconds"}, {"--all-frames"}, {"--stats"}},
    Stream,
};
