#include "wire/FrameDecoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "log/Log.h"
#include "wire/WireReader.h"

namespace VortanWire {

namespace {

// Null when a step decoded, otherwise the line that refuses the frame.
using Refusal = const char*;
constexpr Refusal kDecoded = nullptr;
constexpr Refusal kBytesExceeded = "[Client] Packet data bytes exceeded.";
constexpr Refusal kLegacyMarkerCountOutOfRange = "[Client] rigid body marker count out of range error.";

// The fewest wire bytes of one rigid-body record of any version: ID, position,
// orientation and error value.
constexpr size_t kMinRigidBodyBytes = 4 + 3 * 4 + 4 * 4 + 4;
constexpr size_t kSectionSizeBytes = 4;
constexpr size_t kLatencyBytes = 4;
constexpr size_t kEndTagBytes = 4;

// The decoders of records and of the record runs: inlined into their callers, the cursor
// stays in registers rather than in memory, where every copy into a record could alias it.
#define VORTAN_INLINE_DECODER inline __attribute__((always_inline))

// The decoder's heap arrays carry their capacity in a header in front of the elements, so
// that a slot keeps its array whenever the next count fits and a stream of frames of one
// shape allocates nothing. ReleaseFrameArrays is therefore their only release.
struct alignas(std::max_align_t) ArrayHeader {
    size_t capacity;
};

template <typename T>
ArrayHeader* HeaderOf(T* array) {
    return reinterpret_cast<ArrayHeader*>(reinterpret_cast<unsigned char*>(array) - sizeof(ArrayHeader));
}

// Runs of fields that lie in the records exactly as on the wire, each read as one block:
// a rigid body's ID, position and orientation, and its error value and flags (from 3.0 the
// two follow each other, so the whole body is one block); a marker's ID, position and size,
// followed directly by its flags. A whole marker adds its residual after the record's padding.
constexpr size_t kBodyPoseBytes = offsetof(sRigidBodyData, qw) + sizeof(float);
constexpr size_t kBodyTailBytes =
    offsetof(sRigidBodyData, TrackingFlags) + sizeof(int16_t) - offsetof(sRigidBodyData, TrackingError);
constexpr size_t kMarkerHeadBytes = offsetof(sMarker, size) + sizeof(float);
constexpr size_t kRigidBodyBytes = kBodyPoseBytes + kBodyTailBytes;
constexpr size_t kMarkerBytes = kMarkerHeadBytes + sizeof(int16_t) + sizeof(float);
static_assert(offsetof(sRigidBodyData, ID) == 0 && kBodyPoseBytes == 32 && kBodyTailBytes == 6 &&
                  offsetof(sRigidBodyData, TrackingError) == kBodyPoseBytes,
              "rigid-body fields lie as on the wire");
static_assert(offsetof(sMarker, ID) == 0 && kMarkerHeadBytes == 20 && offsetof(sMarker, MarkerFlags) == 20,
              "marker fields lie as on the wire");

template <typename T>
void ReleaseArray(T*& array, int32_t& count) {
    if (array) ::operator delete(HeaderOf(array));
    array = nullptr;
    count = 0;
}

// Gives a slot room for `newCount` elements: the array it holds when that has room, else a
// new one of exactly that size. Every slot that is sized holds an array, even for a count of
// 0; the slot's count always matches. The elements are left as they are, for the decoder to
// write (plain values, whose storage operator new provides).
template <typename T>
void SizeArray(T*& array, int32_t& count, int32_t newCount) {
    static_assert(std::is_trivially_destructible<T>::value, "elements are reused without destruction");
    const size_t wanted = static_cast<size_t>(newCount);
    if (!array || HeaderOf(array)->capacity < wanted) {
        ReleaseArray(array, count);
        void* block = ::operator new(sizeof(ArrayHeader) + wanted * sizeof(T));
        array = reinterpret_cast<T*>(new (block) ArrayHeader{wanted} + 1);
    }
    count = newCount;
}

// A section count in the range the frame record holds, then from 4.1 the section's byte
// size, which is never trusted and so skipped.
Refusal ReadSectionCount(WireReader& reader, ProtocolVersion version, int32_t capacity, Refusal outOfRange,
                         int32_t& stored) {
    int32_t count;
    if (!reader.Read(count)) return kBytesExceeded;
    if (count < 0 || count > capacity) return outOfRange;
    stored = count;
    if (version.From(4, 1) && !reader.Skip(kSectionSizeBytes)) return kBytesExceeded;
    return kDecoded;
}

// Decodes `count` records in order with `decode(reader, record)`. The loop runs on a cursor
// of its own that nothing outside can reach, so the compiler keeps its position in a register
// instead of reloading it after every copy into a record, which could otherwise alias it. An
// empty run (frequent) leaves the reader alone: copying it whole just after its position was
// stored stalls the load until the store has landed.
template <typename Record, typename Decode>
VORTAN_INLINE_DECODER Refusal UnpackRecords(WireReader& reader, Record* records, int32_t count, Decode decode) {
    if (count == 0) return kDecoded;
    WireReader cursor = reader;
    for (int32_t i = 0; i < count; ++i) {
        if (Refusal refusal = decode(cursor, records[i])) return refusal;
    }
    reader = cursor;
    return kDecoded;
}

// A run of records cut short: decoded record by record, so that the records which arrived
// whole are kept as in the other sections. The frame is refused either way, so this path is
// kept out of line, on a cursor of its own, away from the fast path.
template <typename Record, typename Decode>
__attribute__((noinline, cold)) Refusal UnpackWholeRecords(WireReader reader, Record* records, int32_t count,
                                                           Decode decode) {
    return UnpackRecords(reader, records, count, decode);
}

// Records of one fixed wire size: the run is checked once, then each record is decoded from
// a reader of exactly its own bytes, so the checks inside a record resolve at compile time.
template <size_t kRecordBytes, typename Record, typename Decode>
VORTAN_INLINE_DECODER Refusal UnpackFixedRecords(WireReader& reader, Record* records, int32_t count, Decode decode) {
    Refusal refusal = kDecoded;
    if (reader.ReadRecords<kRecordBytes>(static_cast<size_t>(count), [&](size_t i, WireReader& record) {
            refusal = decode(record, records[i]);
            return refusal == kDecoded;
        }))
        return kDecoded;
    return refusal ? refusal : UnpackWholeRecords(reader, records, count, decode);
}

// A record decoder of the given version, in the form UnpackRecords calls.
template <typename Unpack>
auto WithVersion(ProtocolVersion version, Unpack unpack) {
    return [version, unpack](WireReader& cursor, auto& record) { return unpack(cursor, version, record); };
}

Refusal UnpackMarkerSetData(WireReader& reader, sMarkerSetData& set) {
    int32_t nMarkers;
    if (!reader.ReadString(set.szName, sizeof(set.szName)) || !reader.ReadCount(nMarkers, sizeof(MarkerPosition)))
        return kBytesExceeded;
    SizeArray(set.Markers, set.nMarkers, nMarkers);
    return reader.ReadBlock(set.Markers, sizeof(MarkerPosition) * static_cast<size_t>(nMarkers)) ? kDecoded
                                                                                                 : kBytesExceeded;
}

// A rigid body as servers send it from 3.0: ID, pose, error value and flags, which lie in
// the record as on the wire.
VORTAN_INLINE_DECODER Refusal UnpackRigidBodyData(WireReader& reader, sRigidBodyData& body) {
    return reader.ReadInto(body, 0, kRigidBodyBytes) ? kDecoded : kBytesExceeded;
}

// Before 3.0 the body's markers follow its pose; they are passed over, never stored. The
// flags came with 2.6.
VORTAN_INLINE_DECODER Refusal UnpackLegacyRigidBodyData(WireReader& reader, ProtocolVersion version,
                                                        sRigidBodyData& body) {
    int32_t nMarkers;
    if (!reader.ReadInto(body, 0, kBodyPoseBytes) || !reader.Read(nMarkers)) return kBytesExceeded;
    if (nMarkers < 0 || nMarkers > MAX_LEGACY_BODY_MARKERS) return kLegacyMarkerCountOutOfRange;
    // 2.x adds a 4-byte identifier and a 4-byte size per marker.
    const size_t perMarker = sizeof(MarkerPosition) + (version.major == 2 ? 4 + 4 : 0);
    if (!reader.Skip(perMarker * static_cast<size_t>(nMarkers))) return kBytesExceeded;
    // Each copy of a constant size, so that each is inlined.
    constexpr size_t kTailAt = offsetof(sRigidBodyData, TrackingError);
    const bool read = version.From(2, 6) ? reader.ReadInto(body, kTailAt, kBodyTailBytes)
                                         : reader.ReadInto(body, kTailAt, sizeof(body.TrackingError));
    return read ? kDecoded : kBytesExceeded;
}

VORTAN_INLINE_DECODER Refusal UnpackRigidBodies(WireReader& reader, ProtocolVersion version, sRigidBodyData* bodies,
                                                int32_t count) {
    if (version.From(3, 0)) return UnpackFixedRecords<kRigidBodyBytes>(reader, bodies, count, UnpackRigidBodyData);
    return UnpackRecords(reader, bodies, count, WithVersion(version, UnpackLegacyRigidBodyData));
}

// The bodies of a skeleton or an asset, into the slot's array. A whole run of 3.0 bodies
// writes every field of every element; otherwise the elements start at the rigid-body
// defaults, so that none holds a field of an earlier frame, or none at all.
Refusal UnpackRigidBodyArray(WireReader& reader, ProtocolVersion version, sRigidBodyData*& bodies, int32_t& nBodies) {
    int32_t count;
    if (!reader.ReadCount(count, kMinRigidBodyBytes)) return kBytesExceeded;
    SizeArray(bodies, nBodies, count);
    if (!version.From(3, 0) || reader.Left() / kRigidBodyBytes < static_cast<size_t>(count))
        std::uninitialized_default_construct_n(bodies, count);
    return UnpackRigidBodies(reader, version, bodies, count);
}

Refusal UnpackSkeletonData(WireReader& reader, ProtocolVersion version, sSkeletonData& skeleton) {
    if (!reader.Read(skeleton.skeletonID)) return kBytesExceeded;
    return UnpackRigidBodyArray(reader, version, skeleton.RigidBodies, skeleton.nRigidBodies);
}

// A marker with its flags and residual: every asset marker, and a labeled marker from 3.0.
VORTAN_INLINE_DECODER Refusal UnpackMarkerData(WireReader& reader, sMarker& marker) {
    return reader.ReadInto(marker, 0, kMarkerHeadBytes + sizeof(marker.MarkerFlags)) && reader.Read(marker.Residual)
               ? kDecoded
               : kBytesExceeded;
}

// Before 3.0 a labeled marker has no residual, and before 2.6 no flags either.
VORTAN_INLINE_DECODER Refusal UnpackLegacyLabeledMarker(WireReader& reader, ProtocolVersion version, sMarker& marker) {
    const bool read = version.From(2, 6) ? reader.ReadInto(marker, 0, kMarkerHeadBytes + sizeof(marker.MarkerFlags))
                                         : reader.ReadInto(marker, 0, kMarkerHeadBytes);
    return read ? kDecoded : kBytesExceeded;
}

VORTAN_INLINE_DECODER Refusal UnpackLabeledMarkers(WireReader& reader, ProtocolVersion version, sMarker* markers,
                                                   int32_t count) {
    if (version.From(3, 0)) return UnpackFixedRecords<kMarkerBytes>(reader, markers, count, UnpackMarkerData);
    return UnpackRecords(reader, markers, count, WithVersion(version, UnpackLegacyLabeledMarker));
}

Refusal UnpackAssetData(WireReader& reader, ProtocolVersion version, sAssetData& asset) {
    if (!reader.Read(asset.assetID)) return kBytesExceeded;
    if (Refusal refusal = UnpackRigidBodyArray(reader, version, asset.RigidBodies, asset.nRigidBodies)) return refusal;
    int32_t nMarkers;
    if (!reader.ReadCount(nMarkers, kMarkerBytes)) return kBytesExceeded;
    SizeArray(asset.Markers, asset.nMarkers, nMarkers);
    return UnpackFixedRecords<kMarkerBytes>(reader, asset.Markers, nMarkers, UnpackMarkerData);
}

// Force plates and devices share one record: per channel, this frame's values, whose count
// and values lie in the channel's record as on the wire.
static_assert(offsetof(sChannelData, nFrames) == 0 && offsetof(sChannelData, Values) == sizeof(int32_t),
              "a channel lies as on the wire");

template <typename Analog>
Refusal UnpackAnalogData(WireReader& reader, Analog& analog) {
    if (!reader.Read(analog.ID) || !reader.ReadCount(analog.nChannels, sizeof(int32_t), MAX_CHANNELS))
        return kBytesExceeded;
    for (int32_t c = 0; c < analog.nChannels; ++c) {
        if (!reader.ReadCountAndNumbers(&analog.Channels[c], MAX_CHANNEL_FRAMES)) return kBytesExceeded;
    }
    return kDecoded;
}

template <typename Analog>
Refusal UnpackAnalogSection(WireReader& reader, ProtocolVersion version, int32_t capacity, Refusal outOfRange,
                            int32_t& count, Analog* records) {
    if (Refusal refusal = ReadSectionCount(reader, version, capacity, outOfRange, count)) return refusal;
    return UnpackRecords(reader, records, count, UnpackAnalogData<Analog>);
}

Refusal UnpackFrameOfData(WireReader& reader, ProtocolVersion version, sFrameOfMocapData& frame) {
    if (!reader.Read(frame.iFrameNumber)) return kBytesExceeded;

    if (Refusal refusal = ReadSectionCount(reader, version, MAX_MARKER_SETS, "[Client] model count out of range error.",
                                           frame.nMarkerSets))
        return refusal;
    if (Refusal refusal = UnpackRecords(reader, frame.MarkerSets, frame.nMarkerSets, UnpackMarkerSetData))
        return refusal;

    // Other markers have no capacity of their own; the count must still fit what arrived
    // before it sizes an array. A count of 0 leaves the earlier array attached.
    int32_t nOtherMarkers;
    if (!reader.Read(nOtherMarkers) || (version.From(4, 1) && !reader.Skip(kSectionSizeBytes)) || nOtherMarkers < 0 ||
        static_cast<size_t>(nOtherMarkers) > reader.Left() / sizeof(MarkerPosition))
        return kBytesExceeded;
    if (nOtherMarkers > 0) {
        SizeArray(frame.OtherMarkers, frame.nOtherMarkers, nOtherMarkers);
        if (!reader.ReadBlock(frame.OtherMarkers, sizeof(MarkerPosition) * static_cast<size_t>(nOtherMarkers)))
            return kBytesExceeded;
    } else {
        frame.nOtherMarkers = 0;
    }

    if (Refusal refusal = ReadSectionCount(reader, version, MAX_RIGID_BODIES,
                                           "[Client] rigid body count out of range error.", frame.nRigidBodies))
        return refusal;
    if (Refusal refusal = UnpackRigidBodies(reader, version, frame.RigidBodies, frame.nRigidBodies)) return refusal;

    if (version.From(2, 1)) {
        if (Refusal refusal = ReadSectionCount(reader, version, MAX_SKELETONS,
                                               "[Client] skeleton count out of range error.", frame.nSkeletons))
            return refusal;
        if (Refusal refusal =
                UnpackRecords(reader, frame.Skeletons, frame.nSkeletons, WithVersion(version, UnpackSkeletonData)))
            return refusal;
    }

    if (version.From(4, 1)) {
        if (Refusal refusal = ReadSectionCount(reader, version, MAX_ASSETS, "[Client] Asset count out of range error.",
                                               frame.nAssets))
            return refusal;
        if (Refusal refusal = UnpackRecords(reader, frame.Assets, frame.nAssets, WithVersion(version, UnpackAssetData)))
            return refusal;
    }

    if (version.From(2, 3)) {
        if (Refusal refusal =
                ReadSectionCount(reader, version, MAX_LABELED_MARKERS,
                                 "[Client] labeled marker count out of range error.", frame.nLabeledMarkers))
            return refusal;
        if (Refusal refusal = UnpackLabeledMarkers(reader, version, frame.LabeledMarkers, frame.nLabeledMarkers))
            return refusal;
    }

    if (version.From(2, 9)) {
        if (Refusal refusal =
                UnpackAnalogSection(reader, version, MAX_FORCE_PLATES, "[Client] force plate count out of range error.",
                                    frame.nForcePlates, frame.ForcePlates))
            return refusal;
    }
    if (version.From(3, 0)) {
        if (Refusal refusal =
                UnpackAnalogSection(reader, version, MAX_DEVICES, "[Client] device count out of range error.",
                                    frame.nDevices, frame.Devices))
            return refusal;
    } else if (!reader.Skip(kLatencyBytes)) {
        return kBytesExceeded;
    }

    // A timecode of 0 is kept: it is a valid time, not a stand-in for anything else.
    if (!reader.Read(frame.Timecode) || !reader.Read(frame.TimecodeSubframe)) return kBytesExceeded;

    if (version.From(2, 7)) {
        if (!reader.Read(frame.fFrameTimestamp)) return kBytesExceeded;
    } else {
        float timestamp;
        if (!reader.Read(timestamp)) return kBytesExceeded;
        frame.fFrameTimestamp = timestamp;
    }

    if (version.From(3, 0) && !(reader.Read(frame.CameraMidExposureTimestamp) &&
                                reader.Read(frame.CameraDataReceivedTimestamp) && reader.Read(frame.TransmitTimestamp)))
        return kBytesExceeded;
    if (version.From(4, 1) && !(reader.Read(frame.PreciseTimeSeconds) && reader.Read(frame.PreciseTimeFraction)))
        return kBytesExceeded;

    if (!reader.Read(frame.FrameFlags) || !reader.Skip(kEndTagBytes)) return kBytesExceeded;
    return kDecoded;
}

}  // namespace

int DecodeFrame(const unsigned char* payload, int nDataBytes, ProtocolVersion version, sFrameOfMocapData* frame,
                FrameRefusal* refusal) {
    if (refusal) *refusal = FrameRefusal::None;
    if (!payload || !frame) {
        if (refusal) *refusal = FrameRefusal::BytesExceeded;
        return 1;
    }
    WireReader reader(payload, nDataBytes);
    if (Refusal refused = UnpackFrameOfData(reader, version, *frame)) {
        VortanHelper::LogText(Verbosity_Error, refused);
        if (refusal) *refusal = refused == kBytesExceeded ? FrameRefusal::BytesExceeded : FrameRefusal::CountOutOfRange;
        return 1;
    }
    return reader.Consumed();
}

void ReleaseFrameArrays(sFrameOfMocapData* frame) {
    if (!frame) return;
    for (sMarkerSetData& set : frame->MarkerSets) ReleaseArray(set.Markers, set.nMarkers);
    ReleaseArray(frame->OtherMarkers, frame->nOtherMarkers);
    for (sSkeletonData& skeleton : frame->Skeletons) ReleaseArray(skeleton.RigidBodies, skeleton.nRigidBodies);
    for (sAssetData& asset : frame->Assets) {
        ReleaseArray(asset.RigidBodies, asset.nRigidBodies);
        ReleaseArray(asset.Markers, asset.nMarkers);
    }
}

}  // namespace VortanWire
