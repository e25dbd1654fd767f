/*
 * Flattens a frame of motion capture data, with its nested and heap-held arrays, into one
 * relocatable block where spans of offset and count take the place of pointers. WriteSnapshot
 * sends the same frame through SnapshotWriter twice, first with no block to validate the counts
 * and learn the size, then to copy. Both passes run the same code, so the frame must not change
 * between them. Nested data is laid out as a table of fixed-size entries followed by the contents
 * those entries point to. FrameSnapshot then takes ownership of a finished block and unpacks its
 * header for readers.
 */
#include "FrameSnapshot.h"

#include <utility>

namespace VortanPython {

namespace {

// The lower bound matters as much as the upper one: a negative count cast to size_t would become
// an enormous length. A count equal to the capacity passes.
bool CountFits(int32_t count, int32_t capacity) { return count >= 0 && count <= capacity; }

// A heap array of the frame: a count of 0, or a positive one with its array.
bool ArrayPresent(int32_t count, const void* array) { return count == 0 || (count > 0 && array); }

// Lays a snapshot out region by region. Without a block it only measures, so that a frame is
// written only once it is known to fit.
class SnapshotWriter {
public:
    explicit SnapshotWriter(uint8_t* bytes) : mBytes(bytes) {}

    // False when a count of the frame lies outside its record's capacity.
    bool Write(const sFrameOfMocapData& frame);
    size_t Size() const { return mSize; }

private:
    bool WriteMarkerSets(const sFrameOfMocapData& frame, SnapshotHeader& header);
    bool WriteSkeletons(const sFrameOfMocapData& frame, SnapshotHeader& header);
    bool WriteAssets(const sFrameOfMocapData& frame, SnapshotHeader& header);
    template <typename Analog>
    bool WriteAnalog(const Analog* sources, int32_t count, int32_t capacity, Span& table);

    // A region of `count` records, 8-byte aligned, after the ones before it.
    Span Reserve(size_t count, size_t recordBytes) {
        // Rounds up to the next multiple of 8: 61 becomes 68, then 64 once the low three bits are
        // cleared, while 64 stays 64. The alignment is relative to the start of the block.
        mSize = (mSize + 7) & ~size_t{7};
        const Span span{static_cast<uint32_t>(mSize), static_cast<uint32_t>(count)};
        mSize += count * recordBytes;
        return span;
    }
    // The records of a region reserved for `sizeof(Record)`-byte records.
    template <typename Record>
    Span Copy(const Record* records, size_t count) {
        const Span span = Reserve(count, sizeof(Record));
        // The region is reserved even when nothing is copied, so both passes arrive at the same
        // offsets. The count test keeps a null source, allowed for an empty heap array, away from
        // memcpy.
        if (mBytes && count > 0) std::memcpy(mBytes + span.offset, records, count * sizeof(Record));
        return span;
    }
    template <typename Record>
    void Put(const Span& span, size_t index, const Record& record) {
        if (mBytes) std::memcpy(mBytes + span.offset + index * sizeof(Record), &record, sizeof(Record));
    }

    uint8_t* const mBytes;
    // Starts past the header, whose place at offset 0 is filled last. A successful size is
    // therefore never 0, which leaves 0 free to mean failure in WriteSnapshot.
    size_t mSize = sizeof(SnapshotHeader);
};

bool SnapshotWriter::Write(const sFrameOfMocapData& frame) {
    if (!CountFits(frame.nRigidBodies, MAX_RIGID_BODIES) || !CountFits(frame.nLabeledMarkers, MAX_LABELED_MARKERS) ||
        !ArrayPresent(frame.nOtherMarkers, frame.OtherMarkers)) {
        return false;
    }
    SnapshotHeader header;
    header.frameNumber = frame.iFrameNumber;
    header.frameFlags = frame.FrameFlags;
    header.timecode = frame.Timecode;
    header.timecodeSubframe = frame.TimecodeSubframe;
    header.preciseTimeSeconds = frame.PreciseTimeSeconds;
    header.preciseTimeFraction = frame.PreciseTimeFraction;
    header.timestamp = frame.fFrameTimestamp;
    header.cameraMidExposureTimestamp = frame.CameraMidExposureTimestamp;
    header.cameraDataReceivedTimestamp = frame.CameraDataReceivedTimestamp;
    header.transmitTimestamp = frame.TransmitTimestamp;
    // Safe to cast only because the counts were checked above. The nested counts are checked by
    // the methods below, each before it uses them.
    header.otherMarkers = Copy(frame.OtherMarkers, static_cast<size_t>(frame.nOtherMarkers));
    header.rigidBodies = Copy(frame.RigidBodies, static_cast<size_t>(frame.nRigidBodies));
    header.labeledMarkers = Copy(frame.LabeledMarkers, static_cast<size_t>(frame.nLabeledMarkers));
    if (!WriteMarkerSets(frame, header) || !WriteSkeletons(frame, header) || !WriteAssets(frame, header) ||
        !WriteAnalog(frame.ForcePlates, frame.nForcePlates, MAX_FORCE_PLATES, header.forcePlates) ||
        !WriteAnalog(frame.Devices, frame.nDevices, MAX_DEVICES, header.devices)) {
        return false;
    }
    // The header goes in last because its spans are known only after every region has been
    // reserved.
    if (mBytes) std::memcpy(mBytes, &header, sizeof(header));
    return true;
}

bool SnapshotWriter::WriteMarkerSets(const sFrameOfMocapData& frame, SnapshotHeader& header) {
    if (!CountFits(frame.nMarkerSets, MAX_MARKER_SETS)) return false;
    // Reserving the whole table first keeps its entries contiguous, so that a reader can index
    // them; names and markers land behind it.
    header.markerSets = Reserve(static_cast<size_t>(frame.nMarkerSets), sizeof(MarkerSetEntry));
    for (int32_t i = 0; i < frame.nMarkerSets; ++i) {
        const sMarkerSetData& set = frame.MarkerSets[i];
        if (!ArrayPresent(set.nMarkers, set.Markers)) return false;
        MarkerSetEntry entry;
        // The length is bounded by the field, so a name that fills it without a terminator is
        // still read correctly.
        entry.name = Copy(set.szName, strnlen(set.szName, sizeof(set.szName)));
        entry.markers = Copy(set.Markers, static_cast<size_t>(set.nMarkers));
        // The entry is written after its contents, since the copies above supply its spans.
        Put(header.markerSets, static_cast<size_t>(i), entry);
    }
    return true;
}

bool SnapshotWriter::WriteSkeletons(const sFrameOfMocapData& frame, SnapshotHeader& header) {
    if (!CountFits(frame.nSkeletons, MAX_SKELETONS)) return false;
    header.skeletons = Reserve(static_cast<size_t>(frame.nSkeletons), sizeof(SkeletonEntry));
    for (int32_t i = 0; i < frame.nSkeletons; ++i) {
        const sSkeletonData& skeleton = frame.Skeletons[i];
        if (!ArrayPresent(skeleton.nRigidBodies, skeleton.RigidBodies)) return false;
        SkeletonEntry entry;
        entry.id = skeleton.skeletonID;
        entry.bones = Copy(skeleton.RigidBodies, static_cast<size_t>(skeleton.nRigidBodies));
        Put(header.skeletons, static_cast<size_t>(i), entry);
    }
    return true;
}

bool SnapshotWriter::WriteAssets(const sFrameOfMocapData& frame, SnapshotHeader& header) {
    if (!CountFits(frame.nAssets, MAX_ASSETS)) return false;
    header.assets = Reserve(static_cast<size_t>(frame.nAssets), sizeof(AssetEntry));
    for (int32_t i = 0; i < frame.nAssets; ++i) {
        const sAssetData& asset = frame.Assets[i];
        // Both arrays are checked before either is copied, as an asset may have bodies without
        // markers or the reverse.
        if (!ArrayPresent(asset.nRigidBodies, asset.RigidBodies) || !ArrayPresent(asset.nMarkers, asset.Markers)) {
            return false;
        }
        AssetEntry entry;
        entry.id = asset.assetID;
        entry.bodies = Copy(asset.RigidBodies, static_cast<size_t>(asset.nRigidBodies));
        entry.markers = Copy(asset.Markers, static_cast<size_t>(asset.nMarkers));
        Put(header.assets, static_cast<size_t>(i), entry);
    }
    return true;
}

// Three levels deep: the table of sources, a table of spans per source, then the values of each
// channel. With two channels of three 4-byte values and the span table at offset 400, the 8-byte
// spans fill 400 to 416, the first values 416 to 428, and the second start at 432 after padding.
template <typename Analog>
bool SnapshotWriter::WriteAnalog(const Analog* sources, int32_t count, int32_t capacity, Span& table) {
    if (!CountFits(count, capacity)) return false;
    table = Reserve(static_cast<size_t>(count), sizeof(AnalogEntry));
    for (int32_t i = 0; i < count; ++i) {
        const Analog& source = sources[i];
        if (!CountFits(source.nChannels, MAX_CHANNELS)) return false;
        AnalogEntry entry;
        entry.id = source.ID;
        entry.channels = Reserve(static_cast<size_t>(source.nChannels), sizeof(Span));
        for (int32_t c = 0; c < source.nChannels; ++c) {
            const sChannelData& channel = source.Channels[c];
            if (!CountFits(channel.nFrames, MAX_CHANNEL_FRAMES)) return false;
            // Copy moves the end of the block but not entry.channels, which was fixed before the
            // loop, so the new span still goes into its own slot.
            Put(entry.channels, static_cast<size_t>(c), Copy(channel.Values, static_cast<size_t>(channel.nFrames)));
        }
        Put(table, static_cast<size_t>(i), entry);
    }
    return true;
}

}  // namespace

size_t WriteSnapshot(const sFrameOfMocapData& frame, uint8_t* bytes, size_t capacity) {
    SnapshotWriter measure(nullptr);
    if (!measure.Write(frame) || measure.Size() > capacity) return 0;
    SnapshotWriter writer(bytes);
    // The result can be ignored because the measuring pass has already accepted these same counts.
    writer.Write(frame);
    return writer.Size();
}

// A block too short for a header leaves the default one, whose spans all have a count of 0, so it
// reads as an empty frame.
FrameSnapshot::FrameSnapshot(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {
    if (mBytes.size() >= sizeof(mHeader)) std::memcpy(&mHeader, mBytes.data(), sizeof(mHeader));
}

}  // namespace VortanPython
