/*
 * Copies what the page shows of a frame into the writer's buffer of a three-buffer slot, then
 * publishes it. Receive handles the flat arrays and leaves skeletons and plates to helpers, with
 * each count clamped before its copy. Buffers are reused without clearing, so entries past a count
 * may be left from an older frame and readers must go by the counts. After Publish the buffer is
 * no longer the writer's to change.
 */
#include "FrameFeed.h"

#include <algorithm>
#include <limits>

namespace {

// A count of a heap array, as far as the array is there and fits `capacity`.
int32_t Usable(int32_t count, const void* array, int32_t capacity) {
    // A null array counts as empty whatever its count says, and so does a negative count.
    return array ? std::clamp(count, 0, capacity) : 0;
}

void CopyPlates(const sFrameOfMocapData& frame, FrameSnapshot& snapshot) {
    snapshot.plateCount = std::clamp(frame.nForcePlates, 0, MAX_FORCE_PLATES);
    for (int32_t p = 0; p < snapshot.plateCount; ++p) {
        const sForcePlateData& plate = frame.ForcePlates[p];
        FrameSnapshot::Plate& into = snapshot.plates[p];
        into.id = plate.ID;
        into.channelCount = std::clamp(plate.nChannels, 0, MAX_CHANNELS);
        for (int32_t c = 0; c < into.channelCount; ++c) {
            const sChannelData& channel = plate.Channels[c];
            const int32_t samples = std::clamp(channel.nFrames, 0, MAX_CHANNEL_FRAMES);
            // With 10 samples this takes Values[9]; NaN tells a channel without samples from one
            // that reads zero.
            into.channels[c] = samples ? channel.Values[samples - 1] : std::numeric_limits<float>::quiet_NaN();
        }
    }
}

void CopySkeletons(const sFrameOfMocapData& frame, FrameSnapshot& snapshot) {
    snapshot.skeletonCount = std::clamp(frame.nSkeletons, 0, MAX_SKELETONS);
    snapshot.boneCount = 0;
    for (int32_t s = 0; s < snapshot.skeletonCount; ++s) {
        const sSkeletonData& skeleton = frame.Skeletons[s];
        // The skeletons share one pool of kMaxBones. After 3990 bones, a skeleton of 21 keeps 10,
        // and later ones are still listed, with no bones.
        const int32_t bones =
            Usable(skeleton.nRigidBodies, skeleton.RigidBodies, FrameSnapshot::kMaxBones - snapshot.boneCount);
        std::copy_n(skeleton.RigidBodies, bones, snapshot.bones.begin() + snapshot.boneCount);
        // Must come before the total grows, since the total so far is this skeleton's first index.
        snapshot.skeletons[s] = {skeleton.skeletonID, snapshot.boneCount, bones};
        snapshot.boneCount += bones;
    }
}

}  // namespace

void FrameFeed::Attach(VortanClient& client) { client.SetFrameReceivedCallback(&FrameFeed::OnFrame, this); }

void FrameFeed::OnFrame(sFrameOfMocapData* frame, void* context) { static_cast<FrameFeed*>(context)->Receive(*frame); }

void FrameFeed::Receive(const sFrameOfMocapData& frame) {
    FrameSnapshot& snapshot = mSlot.Back();
    snapshot.frameNumber = frame.iFrameNumber;
    snapshot.timestamp = frame.fFrameTimestamp;
    snapshot.bodyCount = std::clamp(frame.nRigidBodies, 0, MAX_RIGID_BODIES);
    std::copy_n(frame.RigidBodies, snapshot.bodyCount, snapshot.bodies.begin());
    snapshot.labeledCount = std::clamp(frame.nLabeledMarkers, 0, MAX_LABELED_MARKERS);
    std::copy_n(frame.LabeledMarkers, snapshot.labeledCount, snapshot.labeled.begin());
    snapshot.unlabeledCount = Usable(frame.nOtherMarkers, frame.OtherMarkers, FrameSnapshot::kMaxUnlabeledMarkers);
    for (int32_t m = 0; m < snapshot.unlabeledCount; ++m) {
        snapshot.unlabeled[m] = {frame.OtherMarkers[m][0], frame.OtherMarkers[m][1], frame.OtherMarkers[m][2]};
    }
    CopySkeletons(frame, snapshot);
    CopyPlates(frame, snapshot);
    mSlot.Publish();
}
