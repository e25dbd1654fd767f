// The viewer's side of the frame callback: copies what the page shows into a latest-frame
// slot. On the library's thread it allocates nothing and never waits; the web server takes
// the newest copy at its own pace.
#pragma once

#include <Vortan.h>

#include <array>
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

class FrameFeed {
public:
    // Delivers the client's frames here until it disconnects, which must come before this
    // feed goes.
    void Attach(VortanClient& client);

    // What the frame callback does with one frame.
    void Receive(const sFrameOfMocapData& frame);

    // The newest frame since the last call, or null; the reader's until its next call.
    const FrameSnapshot* TakeNewest() { return mSlot.TakeNewest(); }

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context);

    LatestSlot<FrameSnapshot> mSlot;
};
