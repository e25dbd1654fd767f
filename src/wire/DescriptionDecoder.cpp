#include "wire/DescriptionDecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "wire/WireReader.h"

namespace VortanWire {

namespace {

// A list and everything it points to (records, marker arrays, name buffers) live in heap
// blocks of the list's own, carved out in the order they are decoded: the first block holds
// the list and, for most payloads, all of its parts, so that a list costs one allocation and
// one release however many names it holds. Each part is aligned as a heap block of its own
// would be.
constexpr size_t kPartAlignment = alignof(std::max_align_t);

constexpr size_t Aligned(size_t bytes) { return (bytes + kPartAlignment - 1) & ~(kPartAlignment - 1); }

template <typename T>
constexpr size_t PartBytes(size_t count) {
    return Aligned(count * sizeof(T));
}

// Further blocks, for the lists that outgrow the first, are chained from a header in front of
// each block; the first block's header lies in front of the list.
struct alignas(kPartAlignment) BlockHeader {
    BlockHeader* next;
};

constexpr size_t kHeaderBytes = sizeof(BlockHeader);
constexpr size_t kListBytes = PartBytes<sDataDescriptions>(1);

// Room for the parts of a payload of `payloadBytes` in the first block: names and marker
// arrays take about 30 times their wire bytes, skeleton and asset records far more (their
// capacities of bodies and markers), most of which is never written.
constexpr size_t FirstPartBytes(size_t payloadBytes) { return 32 * payloadBytes + (size_t{128} << 10); }

BlockHeader* HeaderOf(sDataDescriptions* list) {
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<unsigned char*>(list) - kHeaderBytes);
}

// Hands out the parts of one list in order, each left unwritten (plain values, which need no
// construction); a block that cannot be allocated ends the decoding.
class DescriptionParts {
public:
    // The list, zero-filled, in a first block with room for `partBytes` of parts; null when
    // it could not be allocated.
    sDataDescriptions* NewList(size_t partBytes) {
        unsigned char* block = NewBlock(kListBytes + partBytes);
        if (!block) return nullptr;
        mNext = block + kListBytes;
        mLeft = partBytes;
        return new (block) sDataDescriptions();
    }

    bool OutOfMemory() const { return mOutOfMemory; }

    template <typename T>
    T* Take(size_t count) {
        static_assert(std::is_trivial<T>::value, "parts are plain values");
        const size_t bytes = PartBytes<T>(count);
        if (mLeft < bytes) {
            // A block as large as all before it, so that few are needed.
            const size_t size = std::max(bytes, mAllocated);
            unsigned char* block = NewBlock(size);
            if (!block) return nullptr;
            mNext = block;
            mLeft = size;
        }
        T* part = reinterpret_cast<T*>(mNext);
        mNext += bytes;
        mLeft -= bytes;
        return part;
    }

    // A record whose first `zeroedBytes` are zero: every field, but for the arrays of records
    // that hold capacities of elements, which are zero-filled element by element as their
    // counts reach them, since most of such a capacity is never used.
    template <typename Record>
    Record* NewRecord(size_t zeroedBytes = sizeof(Record)) {
        Record* record = Take<Record>(1);
        if (record) std::memset(static_cast<void*>(record), 0, zeroedBytes);
        return record;
    }

private:
    // A block of `bytes` after its header, chained behind the first.
    unsigned char* NewBlock(size_t bytes) {
        void* memory = ::operator new(kHeaderBytes + bytes, std::nothrow);
        if (!memory) {
            mOutOfMemory = true;
            return nullptr;
        }
        auto* header = new (memory) BlockHeader{nullptr};
        if (mFirst) {
            header->next = mFirst->next;
            mFirst->next = header;
        } else {
            mFirst = header;
        }
        mAllocated += bytes;
        return reinterpret_cast<unsigned char*>(header) + kHeaderBytes;
    }

    BlockHeader* mFirst = nullptr;
    unsigned char* mNext = nullptr;
    size_t mLeft = 0;
    size_t mAllocated = 0;
    bool mOutOfMemory = false;
};

constexpr size_t kMarkerNameBytes = 256;

// The fewest wire bytes of one rigid-body description of any version: ID, parent ID and
// offset.
constexpr size_t kMinRigidBodyDescriptionBytes = 4 + 4 + 3 * 4;
// An asset marker: its name's terminator at least, then 22 bytes of fields.
constexpr size_t kMinMarkerDescriptionBytes = 1 + 22;

// Runs of fields that lie in the records exactly as on the wire, each read as one block.
constexpr size_t kBodyFieldsBytes = offsetof(sRigidBodyDescription, nMarkers) - offsetof(sRigidBodyDescription, ID);
constexpr size_t kPlateFieldsBytes =
    offsetof(sForcePlateDescription, nChannels) - offsetof(sForcePlateDescription, Width);
constexpr size_t kDeviceFieldsBytes =
    offsetof(sDeviceDescription, nChannels) - offsetof(sDeviceDescription, DeviceType);
constexpr size_t kCameraFieldsBytes =
    offsetof(sCameraDescription, qw) + sizeof(float) - offsetof(sCameraDescription, x);
constexpr size_t kMarkerFieldsBytes =
    offsetof(sMarkerDescription, MarkerFlags) + sizeof(int16_t) - offsetof(sMarkerDescription, ID);
static_assert(kBodyFieldsBytes == 5 * 4 && kPlateFieldsBytes == 5 * 4 + 576 + 48 + 2 * 4 &&
                  kDeviceFieldsBytes == 2 * 4 && kCameraFieldsBytes == 7 * 4 && kMarkerFieldsBytes == 5 * 4 + 2,
              "description fields lie as on the wire");

template <typename T>
void Zero(T& element) {
    std::memset(static_cast<void*>(&element), 0, sizeof(element));
}

template <size_t Capacity>
bool ReadText(WireReader& reader, char (&field)[Capacity]) {
    return reader.ReadString(field, Capacity);
}

// `count` names, each into a 256-byte buffer of its own.
bool ReadMarkerNames(WireReader& reader, DescriptionParts& parts, int32_t count, char**& names) {
    names = parts.Take<char*>(static_cast<size_t>(count));
    char* buffers = parts.Take<char>(kMarkerNameBytes * static_cast<size_t>(count));
    if (!names || !buffers) return false;
    return reader.ReadStrings(static_cast<size_t>(count), kMarkerNameBytes,
                              [names, buffers](size_t i) { return names[i] = buffers + kMarkerNameBytes * i; });
}

bool UnpackMarkerSetDescription(WireReader& reader, DescriptionParts& parts, sMarkerSetDescription& set) {
    int32_t count;
    if (!ReadText(reader, set.szName) || !reader.ReadCount(count, 1)) return false;
    set.nMarkers = count;
    return ReadMarkerNames(reader, parts, count, set.szMarkerNames);
}

// Into a zero-filled record.
bool UnpackRigidBodyDescription(WireReader& reader, ProtocolVersion version, DescriptionParts& parts,
                                sRigidBodyDescription& body) {
    if (version.From(2, 0) && !ReadText(reader, body.szName)) return false;
    if (!reader.ReadInto(body, offsetof(sRigidBodyDescription, ID), kBodyFieldsBytes)) return false;
    if (!version.From(3, 0)) return true;

    const bool named = version.From(4, 0);
    int32_t count;
    if (!reader.ReadCount(count, sizeof(MarkerPosition) + sizeof(int32_t) + (named ? 1 : 0))) return false;
    if (count == 0) return true;
    body.nMarkers = count;
    body.MarkerPositions = parts.Take<MarkerPosition>(static_cast<size_t>(count));
    body.MarkerLabels = parts.Take<int32_t>(static_cast<size_t>(count));
    if (!body.MarkerPositions || !body.MarkerLabels ||
        !reader.ReadArray(&body.MarkerPositions[0][0], 3 * static_cast<size_t>(count)) ||
        !reader.ReadArray(body.MarkerLabels, static_cast<size_t>(count)))
        return false;
    return !named || ReadMarkerNames(reader, parts, count, body.szMarkerNames);
}

// Skeleton bones and asset bodies, into the record's own array.
bool UnpackRigidBodyDescriptions(WireReader& reader, ProtocolVersion version, DescriptionParts& parts, int32_t& nBodies,
                                 sRigidBodyDescription* bodies) {
    if (!reader.ReadCount(nBodies, kMinRigidBodyDescriptionBytes, MAX_DESCRIPTION_BODIES)) return false;
    for (int32_t i = 0; i < nBodies; ++i) {
        Zero(bodies[i]);
        if (!UnpackRigidBodyDescription(reader, version, parts, bodies[i])) return false;
    }
    return true;
}

bool UnpackSkeletonDescription(WireReader& reader, ProtocolVersion version, DescriptionParts& parts,
                               sSkeletonDescription& skeleton) {
    return ReadText(reader, skeleton.szName) && reader.Read(skeleton.skeletonID) &&
           UnpackRigidBodyDescriptions(reader, version, parts, skeleton.nRigidBodies, skeleton.RigidBodies);
}

bool ReadChannelNames(WireReader& reader, int32_t& nChannels, char (&names)[MAX_CHANNELS][256]) {
    if (!reader.ReadCount(nChannels, 1, MAX_CHANNELS)) return false;
    std::memset(names, 0, sizeof(names[0]) * static_cast<size_t>(nChannels));
    return reader.ReadStrings(static_cast<size_t>(nChannels), sizeof(names[0]),
                              [&names](size_t i) { return names[i]; });
}

bool UnpackForcePlateDescription(WireReader& reader, sForcePlateDescription& plate) {
    return reader.Read(plate.ID) && ReadText(reader, plate.szSerialNumber) &&
           reader.ReadInto(plate, offsetof(sForcePlateDescription, Width), kPlateFieldsBytes) &&
           ReadChannelNames(reader, plate.nChannels, plate.szChannelNames);
}

bool UnpackDeviceDescription(WireReader& reader, sDeviceDescription& device) {
    return reader.Read(device.ID) && ReadText(reader, device.szName) && ReadText(reader, device.szSerialNumber) &&
           reader.ReadInto(device, offsetof(sDeviceDescription, DeviceType), kDeviceFieldsBytes) &&
           ReadChannelNames(reader, device.nChannels, device.szChannelNames);
}

bool UnpackCameraDescription(WireReader& reader, sCameraDescription& camera) {
    return ReadText(reader, camera.szName) &&
           reader.ReadInto(camera, offsetof(sCameraDescription, x), kCameraFieldsBytes);
}

bool UnpackMarkerDescription(WireReader& reader, sMarkerDescription& marker) {
    Zero(marker);
    return ReadText(reader, marker.szName) &&
           reader.ReadInto(marker, offsetof(sMarkerDescription, ID), kMarkerFieldsBytes);
}

bool UnpackAssetDescription(WireReader& reader, ProtocolVersion version, DescriptionParts& parts,
                            sAssetDescription& asset) {
    if (!(ReadText(reader, asset.szName) && reader.Read(asset.AssetType) && reader.Read(asset.AssetID) &&
          UnpackRigidBodyDescriptions(reader, version, parts, asset.nRigidBodies, asset.RigidBodies) &&
          reader.ReadCount(asset.nMarkers, kMinMarkerDescriptionBytes, MAX_ASSET_MARKERS)))
        return false;
    for (int32_t i = 0; i < asset.nMarkers; ++i) {
        if (!UnpackMarkerDescription(reader, asset.Markers[i])) return false;
    }
    return true;
}

// A new record of the entry's kind, zero-filled up to `zeroedBytes` and decoded by `unpack`.
template <typename Record, typename Unpack>
bool DecodeRecord(DescriptionParts& parts, sDataDescription& entry, Unpack unpack,
                  size_t zeroedBytes = sizeof(Record)) {
    Record* record = parts.NewRecord<Record>(zeroedBytes);
    entry.Data = record;
    return record && unpack(*record);
}

bool UnpackDataDescription(WireReader& reader, ProtocolVersion version, DescriptionParts& parts,
                           sDataDescription& entry) {
    int32_t type;
    uint32_t bodySize = 0;  // from 4.1; used only to pass over kinds this library does not know
    if (!reader.Read(type) || (version.From(4, 1) && !reader.Read(bodySize))) return false;
    entry.type = type;
    entry.Data = nullptr;
    switch (type) {
        case Descriptor_MarkerSet:
            return DecodeRecord<sMarkerSetDescription>(parts, entry, [&](sMarkerSetDescription& record) {
                return UnpackMarkerSetDescription(reader, parts, record);
            });
        case Descriptor_RigidBody:
            return DecodeRecord<sRigidBodyDescription>(parts, entry, [&](sRigidBodyDescription& record) {
                return UnpackRigidBodyDescription(reader, version, parts, record);
            });
        case Descriptor_Skeleton:
            return DecodeRecord<sSkeletonDescription>(
                parts, entry,
                [&](sSkeletonDescription& record) { return UnpackSkeletonDescription(reader, version, parts, record); },
                offsetof(sSkeletonDescription, RigidBodies));
        case Descriptor_ForcePlate:
            return DecodeRecord<sForcePlateDescription>(
                parts, entry,
                [&](sForcePlateDescription& record) { return UnpackForcePlateDescription(reader, record); },
                offsetof(sForcePlateDescription, szChannelNames));
        case Descriptor_Device:
            return DecodeRecord<sDeviceDescription>(
                parts, entry, [&](sDeviceDescription& record) { return UnpackDeviceDescription(reader, record); },
                offsetof(sDeviceDescription, szChannelNames));
        case Descriptor_Camera:
            return DecodeRecord<sCameraDescription>(
                parts, entry, [&](sCameraDescription& record) { return UnpackCameraDescription(reader, record); });
        case Descriptor_Asset:
            // nMarkers, between the two arrays, is always written.
            return DecodeRecord<sAssetDescription>(
                parts, entry,
                [&](sAssetDescription& record) { return UnpackAssetDescription(reader, version, parts, record); },
                offsetof(sAssetDescription, RigidBodies));
        default:
            // Without a size the rest of the payload cannot be followed.
            return bodySize != 0 && reader.Skip(bodySize);
    }
}

}  // namespace

sDataDescriptions* DecodeDataDescriptions(const unsigned char* payload, int nDataBytes, ProtocolVersion version) {
    // Every read is bounded by the cursor, so the payload is read where it lies.
    WireReader reader(payload, nDataBytes);
    DescriptionParts parts;
    sDataDescriptions* list = parts.NewList(FirstPartBytes(reader.Left()));
    if (!list) return nullptr;
    int32_t count = 0;
    if (!reader.Read(count)) return list;
    // The list ends at the last description that was decoded whole.
    const int32_t wanted = std::min<int32_t>(count, MAX_DESCRIPTIONS);
    for (int32_t i = 0; i < wanted && UnpackDataDescription(reader, version, parts, list->Descriptions[i]); ++i)
        list->nDataDescriptions = i + 1;
    if (parts.OutOfMemory()) {
        // Nothing is handed on from a list cut short for want of memory.
        ReleaseDataDescriptions(list);
        return nullptr;
    }
    return list;
}

void ReleaseDataDescriptions(sDataDescriptions* list) {
    if (!list) return;
    for (BlockHeader* block = HeaderOf(list); block;) {
        BlockHeader* next = block->next;
        ::operator delete(static_cast<void*>(block));
        block = next;
    }
}

}  // namespace VortanWire
