// The part of a frame that the bridge publishes, copied on the listener thread into storage
// reserved once: filling it never allocates, and what does not fit the reserve is cut off.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <vector>

namespace VortanBridge {

struct FrameSnapshot {
    // One skeleton's bones or one force plate's channels: a run in the flat arrays below.
    struct Run {
        int32_t id = 0;
        uint32_t first = 0;
        uint32_t count = 0;
    };

    // Bones of one frame: a frame datagram holds no more than this many (each takes 32 bytes
    // or more of at most 65503).
    static constexpr size_t kMaxBones = 2048;

    int32_t frameNumber = 0;
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    double serverTimestamp = 0;
    uint64_t cameraMidExposureTimestamp = 0;
    uint64_t cameraDataReceivedTimestamp = 0;
    uint64_t transmitTimestamp = 0;
    uint64_t arrivalNanoseconds = 0;  // the local wall clock when the frame callback ran

    std::vector<sRigidBodyData> rigidBodies;
    std::vector<sMarker> labeledMarkers;
    std::vector<Run> skeletons;
    std::vector<sRigidBodyData> bones;
    std::vector<Run> forcePlates;
    std::vector<sChannelData> channels;

    FrameSnapshot();
    void Fill(const sFrameOfMocapData& frame, uint64_t arrival) noexcept;
};

}  // namespace VortanBridge
