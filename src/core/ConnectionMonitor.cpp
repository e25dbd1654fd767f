/*
 * Turns two ages, that of the last frame and that of the last echo answer, into a connection
 * state, and runs the callback when that state differs from the one told last. Start stamps the
 * connect time and sets Connected before the thread exists; the thread then judges and reports at
 * each check until its closing step reports Disconnected.
 */
#include "core/ConnectionMonitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr std::chrono::milliseconds kCheckPeriod(100);

}  // namespace

ErrorCode ConnectionMonitor::SetStallTimeout(double seconds) {
    // Written so that NaN is refused too.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return ErrorCode_InvalidArgument;
    mStallTimeout.store(seconds, std::memory_order_relaxed);
    return ErrorCode_OK;
}

bool ConnectionMonitor::Start(std::function<void()> begin) {
    mConnected.store(ClientStatistics::CoarseNow(), std::memory_order_relaxed);
    mReported = ConnectionState_Disconnected;
    mState.store(ConnectionState_Connected, std::memory_order_release);
    const bool started = mThread.Start(
        kCheckPeriod, std::move(begin),
        [this] {
            Report(Judge(ClientStatistics::CoarseNow()));
            return true;
        },
        [this] { Report(ConnectionState_Disconnected); });
    // Without a thread nothing would ever report the end, so the state set above is taken back
    // here.
    if (!started) mState.store(ConnectionState_Disconnected, std::memory_order_release);
    return started;
}

void ConnectionMonitor::Stop() { mThread.Stop(); }

VortanConnectionState ConnectionMonitor::Judge(uint64_t now) const {
    const uint64_t connected = mConnected.load(std::memory_order_relaxed);
    const auto secondsSince = [now](uint64_t then) {
        // A stamp may be newer than `now`; the unsigned difference would then wrap to a huge age.
        return then >= now ? 0.0 : static_cast<double>(now - then) / 1e9;
    };
    const double stall = StallTimeout();
    const double sinceFrame = secondsSince(std::max(connected, mStatistics.LastFrame()));
    if (sinceFrame < stall) return ConnectionState_Connected;
    const double sinceAnswer = secondsSince(std::max(connected, mStatistics.LastEchoAnswer()));
    // With a stall time of 1 s, 2.9 s without a frame is Stalled; from 3 s on it is ServerLost,
    // but only if the last echo answer is that old too.
    if (sinceFrame >= 3 * stall && sinceAnswer >= 3 * stall) return ConnectionState_ServerLost;
    return ConnectionState_Stalled;
}

void ConnectionMonitor::Report(VortanConnectionState state) {
    // Only the monitor's thread judges, so each change is told once and in order.
    mState.store(state, std::memory_order_release);
    if (mReported == state) return;
    mReported = state;
    const auto callback = mCallback.Get();
    if (callback.function) callback.function(state, callback.context);
}
