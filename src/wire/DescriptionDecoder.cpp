#include "wire/DescriptionDecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "VortanHelper.h"
#include "wire/DescriptionRelease.h"
#include "wire/WireReader.h"

namespace VortanWire {

namespace {

constexpr size_t kMarkerNameBytes = 256;
// The fewest wire bytes of one rigid-body description of any version: ID, parent ID and
// offset.
constexpr size_t kMinRigidBodyDescriptionBytes = 4 + 4 + 3 * 4;
// An asset marker: its name's terminator at least, then 22 bytes of fields.
constexpr size_t kMinMarkerDescriptionBytes = 1 + 22;

template <size_t Capacity>
bool ReadText(WireReader& reader, char (&field)[Capacity]) {
    return reader.ReadString(field, Capacity);
}

// `count` names, each into a heap buffer of its own. The pointer array starts null so that
// a list cut short part-way releases only the buffers it holds.
bool ReadMarkerNames(WireReader& reader, int32_t count, char**& names) {
    names = new char*[static_cast<size_t>(count)]();
    for (int32_t i = 0; i < count; ++i) {
        names[i] = new char[kMarkerNameBytes];
        if (!reader.ReadString(names[i], kMarkerNameBytes)) return false;
    }
    return true;
}

bool UnpackMarkerSetDescription(WireReader& reader, sMarkerSetDescription& set) {
    int32_t count;
    if (!ReadText(reader, set.szName) || !reader.ReadCount(count, 1)) return false;
    set.nMarkers = count;
    return ReadMarkerNames(reader, count, set.szMarkerNames);
}

bool UnpackRigidBodyDescription(WireReader& reader, ProtocolVersion version, sRigidBodyDescription& body) {
    if (version.From(2, 0) && !ReadText(reader, body.szName)) return false;
    if (!(reader.Read(body.ID) && reader.Read(body.ParentID) && reader.Read(body.OffsetX) &&
          reader.Read(body.OffsetY) && reader.Read(body.OffsetZ)))
        return false;
    if (!version.From(3, 0)) return true;

    const bool named = version.From(4, 0);
    int32_t count;
    if (!reader.ReadCount(count, sizeof(MarkerPosition) + sizeof(int32_t) + (named ? 1 : 0))) return false;
    if (count == 0) return true;
    body.nMarkers = count;
    body.MarkerPositions = new MarkerPosition[static_cast<size_t>(count)];
    body.MarkerLabels = new int32_t[static_cast<size_t>(count)];
    if (!reader.ReadBlock(body.MarkerPositions, sizeof(MarkerPosition) * static_cast<size_t>(count)) ||
        !reader.ReadBlock(body.MarkerLabels, sizeof(int32_t) * static_cast<size_t>(count)))
        return false;
    return !named || ReadMarkerNames(reader, count, body.szMarkerNames);
}

// Skeleton bones and asset bodies, into the record's own array.
bool UnpackRigidBodyDescriptions(WireReader& reader, ProtocolVersion version, int32_t& nBodies,
                                 sRigidBodyDescription* bodies) {
    if (!reader.ReadCount(nBodies, kMinRigidBodyDescriptionBytes, MAX_DESCRIPTION_BODIES)) return false;
    for (int32_t i = 0; i < nBodies; ++i) {
        if (!UnpackRigidBodyDescription(reader, version, bodies[i])) return false;
    }
    return true;
}

bool UnpackSkeletonDescription(WireReader& reader, ProtocolVersion version, sSkeletonDescription& skeleton) {
    return ReadText(reader, skeleton.szName) && reader.Read(skeleton.skeletonID) &&
           UnpackRigidBodyDescriptions(reader, version, skeleton.nRigidBodies, skeleton.RigidBodies);
}

bool ReadChannelNames(WireReader& reader, int32_t& nChannels, char (&names)[MAX_CHANNELS][256]) {
    if (!reader.ReadCount(nChannels, 1, MAX_CHANNELS)) return false;
    for (int32_t i = 0; i < nChannels; ++i) {
        if (!ReadText(reader, names[i])) return false;
    }
    return true;
}

bool UnpackForcePlateDescription(WireReader& reader, sForcePlateDescription& plate) {
    return reader.Read(plate.ID) && ReadText(reader, plate.szSerialNumber) && reader.Read(plate.Width) &&
           reader.Read(plate.Length) && reader.Read(plate.OriginX) && reader.Read(plate.OriginY) &&
           reader.Read(plate.OriginZ) && reader.ReadBlock(plate.CalibrationMatrix, sizeof(plate.CalibrationMatrix)) &&
           reader.ReadBlock(plate.Corners, sizeof(plate.Corners)) && reader.Read(plate.PlateType) &&
           reader.Read(plate.ChannelDataType) && ReadChannelNames(reader, plate.nChannels, plate.szChannelNames);
}

bool UnpackDeviceDescription(WireReader& reader, sDeviceDescription& device) {
    return reader.Read(device.ID) && ReadText(reader, device.szName) && ReadText(reader, device.szSerialNumber) &&
           reader.Read(device.DeviceType) && reader.Read(device.ChannelDataType) &&
           ReadChannelNames(reader, device.nChannels, device.szChannelNames);
}

bool UnpackCameraDescription(WireReader& reader, sCameraDescription& camera) {
    return ReadText(reader, camera.szName) && reader.Read(camera.x) && reader.Read(camera.y) && reader.Read(camera.z) &&
           reader.Read(camera.qx) && reader.Read(camera.qy) && reader.Read(camera.qz) && reader.Read(camera.qw);
}

bool UnpackMarkerDescription(WireReader& reader, sMarkerDescription& marker) {
    return ReadText(reader, marker.szName) && reader.Read(marker.ID) && reader.Read(marker.x) &&
           reader.Read(marker.y) && reader.Read(marker.z) && reader.Read(marker.size) &&
           reader.Read(marker.MarkerFlags);
}

bool UnpackAssetDescription(WireReader& reader, ProtocolVersion version, sAssetDescription& asset) {
    if (!(ReadText(reader, asset.szName) && reader.Read(asset.AssetType) && reader.Read(asset.AssetID) &&
          UnpackRigidBodyDescriptions(reader, version, asset.nRigidBodies, asset.RigidBodies) &&
          reader.ReadCount(asset.nMarkers, kMinMarkerDescriptionBytes, MAX_ASSET_MARKERS)))
        return false;
    for (int32_t i = 0; i < asset.nMarkers; ++i) {
        if (!UnpackMarkerDescription(reader, asset.Markers[i])) return false;
    }
    return true;
}

// A new zero-filled record of the entry's kind, decoded by `unpack`; a record that does
// not fit is released and the entry cleared.
template <typename Record, typename Unpack>
bool DecodeRecord(sDataDescription& entry, Unpack unpack) {
    auto* record = new Record();
    entry.Data = record;
    if (unpack(*record)) return true;
    VortanHelper::ReleaseDescription(entry);
    entry = sDataDescription{};
    return false;
}

bool UnpackDataDescription(WireReader& reader, ProtocolVersion version, sDataDescription& entry) {
    int32_t type;
    uint32_t bodySize = 0;  // from 4.1; used only to pass over kinds this library does not know
    if (!reader.Read(type) || (version.From(4, 1) && !reader.Read(bodySize))) return false;
    entry.type = type;
    switch (type) {
        case Descriptor_MarkerSet:
            return DecodeRecord<sMarkerSetDescription>(
                entry, [&](sMarkerSetDescription& record) { return UnpackMarkerSetDescription(reader, record); });
        case Descriptor_RigidBody:
            return DecodeRecord<sRigidBodyDescription>(entry, [&](sRigidBodyDescription& record) {
                return UnpackRigidBodyDescription(reader, version, record);
            });
        case Descriptor_Skeleton:
            return DecodeRecord<sSkeletonDescription>(entry, [&](sSkeletonDescription& record) {
                return UnpackSkeletonDescription(reader, version, record);
            });
        case Descriptor_ForcePlate:
            return DecodeRecord<sForcePlateDescription>(
                entry, [&](sForcePlateDescription& record) { return UnpackForcePlateDescription(reader, record); });
        case Descriptor_Device:
            return DecodeRecord<sDeviceDescription>(
                entry, [&](sDeviceDescription& record) { return UnpackDeviceDescription(reader, record); });
        case Descriptor_Camera:
            return DecodeRecord<sCameraDescription>(
                entry, [&](sCameraDescription& record) { return UnpackCameraDescription(reader, record); });
        case Descriptor_Asset:
            return DecodeRecord<sAssetDescription>(
                entry, [&](sAssetDescription& record) { return UnpackAssetDescription(reader, version, record); });
        default:
            // Without a size the rest of the payload cannot be followed.
            if (bodySize != 0 && reader.Skip(bodySize)) return true;
            entry = sDataDescription{};
            return false;
    }
}

}  // namespace

sDataDescriptions* DecodeDataDescriptions(const unsigned char* payload, int nDataBytes, ProtocolVersion version) {
    auto* list = new (std::nothrow) sDataDescriptions();
    if (!list) return nullptr;
    // Every read is bounded by the cursor, so the payload is read where it lies.
    WireReader reader(payload, nDataBytes);
    int32_t count = 0;
    if (!reader.Read(count)) return list;
    // The list ends at the last description that was decoded whole.
    const int32_t wanted = std::min<int32_t>(count, MAX_DESCRIPTIONS);
    int32_t i = 0;
    try {
        for (; i < wanted && UnpackDataDescription(reader, version, list->Descriptions[i]); ++i)
            list->nDataDescriptions = i + 1;
    } catch (const std::bad_alloc&) {
        // Out of memory part-way: the entry being decoded goes with the others (a record cut
        // short is safe to release), and nothing is handed on.
        list->nDataDescriptions = i + 1;
        VortanHelper::FreeDescriptions(list);
        return nullptr;
    }
    return list;
}

}  // namespace VortanWire
