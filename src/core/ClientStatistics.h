// A client's counters per cause. The listeners and requesters write them with relaxed
// atomics, without a lock or an allocation; a reader takes a snapshot. The stream's counters
// have one writer (the stream's listener), which adds without a locked instruction.
#pragma once

#include <atomic>
#include <cstdint>

#include "VortanHealth.h"
#include "VortanTypes.h"
#include "wire/FrameDecoder.h"

class ClientStatistics {
public:
    enum class Drop { LengthMismatch, ForeignSender, ReadFailed, OutOfMemory };
    enum class Request { Sent, Answered, TimedOut, Refused };

    // Nanoseconds of the coarse monotonic clock: cheap enough for every frame, exact to a few
    // milliseconds.
    static uint64_t CoarseNow();

    // Back to zero, at each connect, before the listeners start.
    void Reset();

    // Each channel has one listener in either mode, its counter one writer.
    void CountDatagram(PacketChannel channel) {
        AddOwn(channel == PacketChannel_Data ? mDataDatagrams : mCommandDatagrams);
    }
    void CountDrop(Drop cause);
    void CountRequest(Request event);
    void CountEchoSent() { Add(mEchoRequestsSent); }
    void CountEchoAnswer(bool counted, uint64_t now);

    // ---- The stream's listener only ----
    void CountRefusedFrame(VortanWire::FrameRefusal cause);
    void CountRefusedForNoVersion() {
        AddOwn(mFramesRefused);
        AddOwn(mRefusedNoServerVersion);
    }
    // A stream frame decoded at `now`: its number, the rate, the time of the last frame. True
    // when a latency sample is due.
    bool CountDecodedFrame(int32_t frameNumber, uint64_t now);
    void CountDeliveredFrame() { AddOwn(mFramesDelivered); }
    void SetLatency(double seconds) { mLatencySeconds.store(seconds, std::memory_order_relaxed); }

    // ---- Readers ----
    // Fills the counters and the stream's times of `out` (the state and the clock are the
    // caller's), as of `now`.
    void Snapshot(sVortanClientStatistics& out, uint64_t now) const;
    // 0 before the first frame, or the first echo answer taken, since the connect.
    uint64_t LastFrame() const { return mLastFrame.load(std::memory_order_relaxed); }
    uint64_t LastEchoAnswer() const { return mLastEchoAnswer.load(std::memory_order_relaxed); }

private:
    using Counter = std::atomic<uint64_t>;
    static void Add(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    // For a counter with one writer.
    static void AddOwn(Counter& counter, uint64_t amount = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }

    Counter mCommandDatagrams{0}, mDataDatagrams{0};
    Counter mDroppedLengthMismatch{0}, mDroppedForeignSender{0}, mDroppedReadFailed{0}, mDroppedOutOfMemory{0};
    Counter mFramesDecoded{0}, mFramesRefused{0}, mRefusedCountOutOfRange{0}, mRefusedBytesExceeded{0},
        mRefusedNoServerVersion{0}, mFramesDelivered{0};
    Counter mFramesLost{0}, mFrameRestarts{0}, mFramesDuplicated{0};
    Counter mRequestsSent{0}, mRequestsAnswered{0}, mRequestsTimedOut{0}, mRequestsRefused{0};
    Counter mEchoRequestsSent{0}, mEchoResponses{0}, mEchoResponsesIgnored{0};

    // The stream's listener's own: the last frame number, the current second of frames.
    bool mHasFrameNumber = false;
    int32_t mLastFrameNumber = 0;
    uint64_t mSecondStart = 0;
    uint64_t mFramesThisSecond = 0;
    uint64_t mLastLatencySample = 0;
    // What it tells the readers.
    std::atomic<uint64_t> mLastFrame{0};
    std::atomic<uint64_t> mLastSecondStart{0};
    Counter mFramesLastSecond{0};
    std::atomic<double> mLatencySeconds{0};
    std::atomic<uint64_t> mLastEchoAnswer{0};
};
