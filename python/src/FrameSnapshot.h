// A frame copied out of the library into one block of bytes: a header with the frame's
// values, then each of its arrays packed one after the other in the library's own record
// layout, so that array views point straight into the block. The library's threads write
// snapshots into preallocated queue slots; Python reads them after taking one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VortanDataModel.h"

namespace VortanPython {

// `count` elements from `offset` bytes into the block.
struct Span {
    uint32_t offset = 0;
    uint32_t count = 0;
};

struct MarkerSetEntry {
    Span name;     // chars, no terminator
    Span markers;  // MarkerPosition
};

struct SkeletonEntry {
    int32_t id = 0;
    Span bones;  // sRigidBodyData
};

struct AssetEntry {
    int32_t id = 0;
    Span bodies;   // sRigidBodyData
    Span markers;  // sMarker
};

// A force plate or a device.
struct AnalogEntry {
    int32_t id = 0;
    Span channels;  // Span of float values, one per channel
};

struct SnapshotHeader {
    int32_t frameNumber = 0;
    int16_t frameFlags = 0;
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    uint32_t preciseTimeSeconds = 0;
    uint32_t preciseTimeFraction = 0;
    double timestamp = 0;
    uint64_t cameraMidExposureTimestamp = 0;
    uint64_t cameraDataReceivedTimestamp = 0;
    uint64_t transmitTimestamp = 0;
    Span markerSets;      // MarkerSetEntry
    Span otherMarkers;    // MarkerPosition
    Span rigidBodies;     // sRigidBodyData
    Span skeletons;       // SkeletonEntry
    Span assets;          // AssetEntry
    Span labeledMarkers;  // sMarker
    Span forcePlates;     // AnalogEntry
    Span devices;         // AnalogEntry
};

// The largest snapshot of any frame that fits one datagram: every record is at most 1.4
// times its wire size, and the tables of marker sets, skeletons, assets and channels add
// less than 56 KiB.
constexpr size_t kSnapshotSlotBytes = 192 * 1024;

// Writes the snapshot of `frame` into `bytes` and returns its size; returns 0, having
// written nothing, when it needs more than `capacity` bytes or a count of the frame lies
// outside its record's capacity. Allocates nothing.
size_t WriteSnapshot(const sFrameOfMocapData& frame, uint8_t* bytes, size_t capacity);

// A snapshot taken out of its queue, read in place.
class FrameSnapshot {
public:
    explicit FrameSnapshot(std::vector<uint8_t> bytes);

    const SnapshotHeader& Header() const { return mHeader; }
    const uint8_t* Data() const { return mBytes.data(); }

    // Element `index` of the array at `span`; the span comes from this snapshot's own tables.
    template <typename Record>
    Record At(const Span& span, size_t index) const {
        Record record;
        std::memcpy(static_cast<void*>(&record), mBytes.data() + span.offset + index * sizeof(Record), sizeof(Record));
        return record;
    }

private:
    std::vector<uint8_t> mBytes;
    SnapshotHeader mHeader;
};

}  // namespace VortanPython
