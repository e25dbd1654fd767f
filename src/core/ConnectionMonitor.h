// Watches a connected client for frames and echo answers, and tells the application when the
// connection changes state: Connected, Stalled (no frame for the stall time), ServerLost (no
// frame and no echo answer for three stall times), and Disconnected at the end.
#pragma once

#include <atomic>
#include <functional>

#include "VortanHealth.h"
#include "VortanTypes.h"
#include "core/CallbackSlot.h"
#include "core/ClientStatistics.h"
#include "threads/PeriodicThread.h"

class ConnectionMonitor {
public:
    static constexpr double kDefaultStallTimeout = 1.0;

    explicit ConnectionMonitor(const ClientStatistics& statistics) : mStatistics(statistics) {}

    // ErrorCode_InvalidArgument for a time that is not a positive number of seconds.
    ErrorCode SetStallTimeout(double seconds);
    double StallTimeout() const { return mStallTimeout.load(std::memory_order_relaxed); }
    void SetCallback(ConnectionStateCallback callback, void* context) { mCallback.Set(callback, context); }
    // The callback and the stall time of `other`.
    void TakeSettings(const ConnectionMonitor& other) {
        const auto callback = other.mCallback.Get();
        mCallback.Set(callback.function, callback.context);
        mStallTimeout.store(other.StallTimeout(), std::memory_order_relaxed);
    }
    VortanConnectionState State() const { return mState.load(std::memory_order_acquire); }

    // At a connect: the state is Connected from now, told at once on the monitor's thread,
    // which `begin` marks; then checked ten times a second.
    bool Start(std::function<void()> begin);
    // At a disconnect: Disconnected, told on the monitor's thread as its last act.
    void Stop();
    bool Running() const { return mThread.Running(); }

    // The state the times say, `now` being on the statistics' coarse clock.
    VortanConnectionState Judge(uint64_t now) const;

private:
    void Report(VortanConnectionState state);

    const ClientStatistics& mStatistics;
    std::atomic<double> mStallTimeout{kDefaultStallTimeout};
    // What GetConnectionState tells, and what the callback was told last (the monitor thread's).
    std::atomic<VortanConnectionState> mState{ConnectionState_Disconnected};
    VortanConnectionState mReported = ConnectionState_Disconnected;
    // When the connect was made: the times count from it until the first frame or answer.
    std::atomic<uint64_t> mConnected{0};
    CallbackSlot<ConnectionStateCallback> mCallback;
    VortanThreads::PeriodicThread mThread;
};
