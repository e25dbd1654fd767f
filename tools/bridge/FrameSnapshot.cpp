/*
 * Copies a frame into flat vectors whose room is reserved when the snapshot is made. Refilling
 * clears them, which keeps their capacity, and appends within it. Skeletons and force plates turn
 * into runs that index the shared bone and channel arrays, so a run has meaning only with the
 * arrays of the same fill.
 */
#include "FrameSnapshot.h"

#include <algorithm>

namespace VortanBridge {

namespace {

// Appends up to `count` elements, never past the reserve, so that no append allocates.
template <typename T>
void AppendBounded(std::vector<T>& to, const T* from, int32_t count) {
    const size_t room = to.capacity() - to.size();
    // A count of zero or less takes nothing; it is tested before the cast, which would turn -1
    // into a huge size. With room for 8 and a count of 20, the first 8 are taken.
    const size_t taken = std::min(room, count > 0 ? size_t(count) : 0);
    to.insert(to.end(), from, from + taken);
}

}  // namespace

FrameSnapshot::FrameSnapshot() {
    rigidBodies.reserve(MAX_RIGID_BODIES);
    labeledMarkers.reserve(MAX_LABELED_MARKERS);
    skeletons.reserve(MAX_SKELETONS);
    bones.reserve(kMaxBones);
    forcePlates.reserve(MAX_FORCE_PLATES);
    channels.reserve(MAX_FORCE_PLATES * MAX_CHANNELS);
}

void FrameSnapshot::Fill(const sFrameOfMocapData& frame, uint64_t arrival) noexcept {
    frameNumber = frame.iFrameNumber;
    timecode = frame.Timecode;
    timecodeSubframe = frame.TimecodeSubframe;
    serverTimestamp = frame.fFrameTimestamp;
    cameraMidExposureTimestamp = frame.CameraMidExposureTimestamp;
    cameraDataReceivedTimestamp = frame.CameraDataReceivedTimestamp;
    transmitTimestamp = frame.TransmitTimestamp;
    arrivalNanoseconds = arrival;

    rigidBodies.clear();
    AppendBounded(rigidBodies, frame.RigidBodies, std::min(frame.nRigidBodies, MAX_RIGID_BODIES));
    labeledMarkers.clear();
    AppendBounded(labeledMarkers, frame.LabeledMarkers, std::min(frame.nLabeledMarkers, MAX_LABELED_MARKERS));

    skeletons.clear();
    bones.clear();
    for (int32_t s = 0; s < std::min(frame.nSkeletons, MAX_SKELETONS); ++s) {
        const sSkeletonData& skeleton = frame.Skeletons[s];
        const size_t first = bones.size();
        if (skeleton.RigidBodies) AppendBounded(bones, skeleton.RigidBodies, skeleton.nRigidBodies);
        // Skeletons of 21 and 3 bones give the runs (0, 21) and (21, 3). One without bone data, or
        // met when the reserve is full, still gets its entry, with a count of 0.
        skeletons.push_back({skeleton.skeletonID, uint32_t(first), uint32_t(bones.size() - first)});
    }

    forcePlates.clear();
    channels.clear();
    for (int32_t p = 0; p < std::min(frame.nForcePlates, MAX_FORCE_PLATES); ++p) {
        const sForcePlateData& plate = frame.ForcePlates[p];
        const size_t first = channels.size();
        AppendBounded(channels, plate.Channels, std::min(plate.nChannels, MAX_CHANNELS));
        forcePlates.push_back({plate.ID, uint32_t(first), uint32_t(channels.size() - first)});
    }
}

}  // namespace VortanBridge
