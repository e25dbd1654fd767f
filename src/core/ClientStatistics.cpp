/*
 * Keeps a client's running counts of datagrams, frames, requests and echoes, and turns them into a
 * snapshot for readers. Reset clears the state, the Count methods then add to it as events happen,
 * and Snapshot copies it out and derives the frame rate and the time since the last frame.
 * CountDecodedFrame does most of the work: it compares frame numbers, groups frames into seconds
 * and paces the latency samples. The `now` values must come from one clock, since they are
 * subtracted from each other.
 */
#include "core/ClientStatistics.h"

#include <ctime>
#include <initializer_list>
#include <limits>

namespace {

constexpr uint64_t kSecond = 1000000000;
// 50 ms, so at most 20 samples a second.
constexpr uint64_t kLatencySamplePeriod = kSecond / 20;
// A jump ahead by more than this many frames is taken as a new numbering, not as loss.
constexpr int64_t kLargestCountedGap = 100000;
// NaN compares unequal even to itself, so a reader has to test for it with isnan.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

double Seconds(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / kSecond; }

}  // namespace

uint64_t ClientStatistics::CoarseNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Widened to 64 bits before the multiplication, so that the seconds cannot overflow a narrower
    // type.
    return static_cast<uint64_t>(now.tv_sec) * kSecond + static_cast<uint64_t>(now.tv_nsec);
}

// The fields behind the frame numbering are plain, not atomic, so this must not run while the
// stream's listener does.
void ClientStatistics::Reset() {
    for (Counter* counter : {&mCommandDatagrams,
                             &mDataDatagrams,
                             &mDroppedLengthMismatch,
                             &mDroppedForeignSender,
                             &mDroppedReadFailed,
                             &mDroppedOutOfMemory,
                             &mFramesDecoded,
                             &mFramesRefused,
                             &mRefusedCountOutOfRange,
                             &mRefusedBytesExceeded,
                             &mRefusedNoServerVersion,
                             &mFramesDelivered,
                             &mFramesLost,
                             &mFrameRestarts,
                             &mFramesDuplicated,
                             &mRequestsSent,
                             &mRequestsAnswered,
                             &mRequestsTimedOut,
                             &mRequestsRefused,
                             &mEchoRequestsSent,
                             &mEchoResponses,
                             &mEchoResponsesIgnored,
                             &mLastFrame,
                             &mLastSecondStart,
                             &mFramesLastSecond,
                             &mLastEchoAnswer}) {
        counter->store(0, std::memory_order_relaxed);
    }
    // Not 0, which would read as a measured latency of nothing.
    mLatencySeconds.store(kUnknown, std::memory_order_relaxed);
    // A separate flag, because 0 can be a real frame number.
    mHasFrameNumber = false;
    mLastFrameNumber = 0;
    mSecondStart = 0;
    mFramesThisSecond = 0;
    mLastLatencySample = 0;
}

void ClientStatistics::CountDrop(Drop cause) {
    switch (cause) {
        case Drop::LengthMismatch:
            return Add(mDroppedLengthMismatch);
        case Drop::ForeignSender:
            return Add(mDroppedForeignSender);
        case Drop::ReadFailed:
            return Add(mDroppedReadFailed);
        case Drop::OutOfMemory:
            return Add(mDroppedOutOfMemory);
    }
}

void ClientStatistics::CountRequest(Request event) {
    switch (event) {
        case Request::Sent:
            return Add(mRequestsSent);
        case Request::Answered:
            return Add(mRequestsAnswered);
        case Request::TimedOut:
            return Add(mRequestsTimedOut);
        case Request::Refused:
            return Add(mRequestsRefused);
    }
}

void ClientStatistics::CountEchoAnswer(bool counted, uint64_t now) {
    // An ignored answer leaves the time of the last echo answer as it was.
    if (!counted) return Add(mEchoResponsesIgnored);
    Add(mEchoResponses);
    mLastEchoAnswer.store(now, std::memory_order_relaxed);
}

void ClientStatistics::CountRefusedFrame(VortanWire::FrameRefusal cause) {
    AddOwn(mFramesRefused);
    // The total and its cause are two separate stores, so a snapshot taken between them can show a
    // refusal without its cause.
    AddOwn(cause == VortanWire::FrameRefusal::CountOutOfRange ? mRefusedCountOutOfRange : mRefusedBytesExceeded);
}

bool ClientStatistics::CountDecodedFrame(int32_t frameNumber, uint64_t now) {
    AddOwn(mFramesDecoded);
    if (mHasFrameNumber) {
        // In 64 bits: numbers near the ends of the range must not wrap.
        const int64_t step = static_cast<int64_t>(frameNumber) - mLastFrameNumber;
        // After frame 10, another 10 is a duplicate, 11 counts nothing, 14 adds 3 lost frames, and
        // 9 or 100011 is a restart.
        if (step == 0) {
            AddOwn(mFramesDuplicated);
        } else if (step < 0 || step > kLargestCountedGap) {
            AddOwn(mFrameRestarts);
        } else if (step > 1) {
            AddOwn(mFramesLost, static_cast<uint64_t>(step - 1));
        }
    }
    // Taken over after a restart too, so that the new numbering is counted as one restart and then
    // followed normally.
    mHasFrameNumber = true;
    mLastFrameNumber = frameNumber;

    // The second is closed by the first frame at least kSecond after its start, not by a timer;
    // that frame is counted in the new second.
    if (now - mSecondStart >= kSecond) {
        // A start of 0 means that no second was open yet, as at the first frame after a reset.
        mFramesLastSecond.store(mSecondStart == 0 ? 0 : mFramesThisSecond, std::memory_order_relaxed);
        mLastSecondStart.store(mSecondStart, std::memory_order_relaxed);
        mSecondStart = now;
        mFramesThisSecond = 0;
    }
    ++mFramesThisSecond;
    mLastFrame.store(now, std::memory_order_relaxed);

    if (now - mLastLatencySample < kLatencySamplePeriod) return false;
    mLastLatencySample = now;
    return true;
}

// Each value is loaded on its own, so counters that move meanwhile may be from slightly different
// moments.
void ClientStatistics::Snapshot(sVortanClientStatistics& out, uint64_t now) const {
    const auto load = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
    out.commandDatagrams = load(mCommandDatagrams);
    out.dataDatagrams = load(mDataDatagrams);
    out.droppedLengthMismatch = load(mDroppedLengthMismatch);
    out.droppedForeignSender = load(mDroppedForeignSender);
    out.droppedReadFailed = load(mDroppedReadFailed);
    out.droppedOutOfMemory = load(mDroppedOutOfMemory);
    out.framesDecoded = load(mFramesDecoded);
    out.framesRefused = load(mFramesRefused);
    out.refusedCountOutOfRange = load(mRefusedCountOutOfRange);
    out.refusedBytesExceeded = load(mRefusedBytesExceeded);
    out.refusedNoServerVersion = load(mRefusedNoServerVersion);
    out.framesDelivered = load(mFramesDelivered);
    out.framesLost = load(mFramesLost);
    out.frameRestarts = load(mFrameRestarts);
    out.framesDuplicated = load(mFramesDuplicated);
    out.requestsSent = load(mRequestsSent);
    out.requestsAnswered = load(mRequestsAnswered);
    out.requestsTimedOut = load(mRequestsTimedOut);
    out.requestsRefused = load(mRequestsRefused);
    out.echoRequestsSent = load(mEchoRequestsSent);
    out.echoResponses = load(mEchoResponses);
    out.echoResponsesIgnored = load(mEchoResponsesIgnored);

    const uint64_t lastFrame = load(mLastFrame);
    // A frame stored after the caller read `now` gives 0 instead of a wrapped, huge age.
    out.secondsSinceLastFrame = lastFrame == 0 ? kUnknown : Seconds(now > lastFrame ? now - lastFrame : 0);
    // The last whole second counts only while it is the one before the current one.
    const uint64_t lastSecond = load(mLastSecondStart);
    // In a steady stream the closed second began between one and about two seconds ago, so three
    // leaves slack. Once frames stop, the rate falls to 0 two seconds after the last one at the
    // latest, although no frame comes to close the second.
    const bool recent = lastFrame != 0 && now - lastFrame < 2 * kSecond && now - lastSecond < 3 * kSecond;
    out.frameRate = recent ? static_cast<double>(load(mFramesLastSecond)) : 0.0;
    out.latencySeconds = mLatencySeconds.load(std::memory_order_relaxed);
}
