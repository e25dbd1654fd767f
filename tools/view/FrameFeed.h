// The viewer's side of the frame callback: counts every frame and copies what the page shows
// into a latest-frame slot. On the library's thread it allocates nothing and never waits;
// the web server takes the newest copy at its own pace.
#pragma once

#include <Vortan.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "LatestSlot.h"

// What the page shows of one frame. Capacities beyond the frame's own fixed arrays bound the
// heap arrays of a frame, whose sizes come from the server: the rest of such a run is cut.
struct FrameSnapshot {
    static constexpr int kMaxUnlabeledMarkers = MAX_LABELED_MARKERS;
    static constexpr int kMaxBones = 4000;

    struct Skeleton {
        int32_t id;
        int32_t firstBone;  // in bones
        int32_t boneCount;
    };
    struct Plate {
        int32_t id;
        int32_t channelCount;
        float channels[MAX_CHANNELS];  // the last sample of each channel in the frame; NaN when it has none
    };

    int32_t frameNumber = 0;
    double timestamp = 0;
    int32_t bodyCount = 0;
    std::array<sRigidBodyData, MAX_RIGID_BODIES> bodies;
    int32_t labeledCount = 0;
    std::array<sMarker, MAX_LABELED_MARKERS> labeled;
    int32_t unlabeledCount = 0;
    std::array<std::array<float, 3>, kMaxUnlabeledMarkers> unlabeled;
    int32_t skeletonCount = 0;
    std::array<Skeleton, MAX_SKELETONS> skeletons;
    int32_t boneCount = 0;
    std::array<sRigidBodyData, kMaxBones> bones;
    int32_t plateCount = 0;
    std::array<Plate, MAX_FORCE_PLATES> plates;
};

// Counts of the frames received. Written on the frame callback's thread, read from any.
class StreamTally {
public:
    struct Counts {
        uint64_t frames = 0;
        uint64_t lost = 0;        // frame numbers skipped
        uint64_t duplicates = 0;  // the number of the frame before, again
        uint64_t restarts = 0;    // the numbering went back: never counted as lost
        int64_t lastArrival = 0;  // steady clock, nanoseconds; 0 before the first frame
        double latencySum = 0;    // seconds, over the frames whose latency is known
        uint64_t latencies = 0;
    };

    void Count(int32_t frameNumber, int64_t arrival, double latency);
    Counts Read() const;

private:
    std::atomic<uint64_t> mFrames{0}, mLost{0}, mDuplicates{0}, mRestarts{0}, mLatencies{0};
    std::atomic<int64_t> mLastArrival{0};
    std::atomic<double> mLatencySum{0};
    int32_t mLastNumber = 0;  // the callback's alone
};

class FrameFeed {
public:
    // Delivers the client's frames here until it disconnects, which must come before this
    // feed goes; its clock estimate turns the frames' transmit stamps into latencies.
    void Attach(VortanClient& client);

    // What the frame callback does with one frame.
    void Receive(const sFrameOfMocapData& frame);

    // The newest frame since the last call, or null; the reader's until its next call.
    const FrameSnapshot* TakeNewest() { return mSlot.TakeNewest(); }
    const StreamTally& Tally() const { return mTally; }

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context);
    double Latency(const sFrameOfMocapData& frame) const;

    const VortanClient* mClock = nullptr;  // none: no latency is known
    StreamTally mTally;
    LatestSlot<FrameSnapshot> mSlot;
};
