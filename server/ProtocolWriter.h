// The server side of the wire format: encodes frames and data descriptions for any protocol
// version from plain structs. Used by the tests, the fuzz seeds and the simulated server;
// not part of libVortan.so.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "wire/ProtocolVersion.h"

namespace VortanProtocol {

using Version = VortanWire::ProtocolVersion;

struct Position {
    float x = 0, y = 0, z = 0;
};

// ---- Frames ----

struct RigidBody {
    int32_t id = 0;
    float x = 0, y = 0, z = 0;
    float qx = 0, qy = 0, qz = 0, qw = 1;
    float error = 0;
    int16_t flags = 1;  // sent from 2.6 on
    // Sent before 3.0 only (the decoder skips them); in 2.x each marker also carries an id
    // and a size.
    std::vector<Position> legacyMarkers;
};

struct MarkerSet {
    std::string name;
    std::vector<Position> markers;
};

struct Skeleton {
    int32_t id = 0;
    std::vector<RigidBody> bones;
};

struct Marker {
    int32_t id = 0;
    float x = 0, y = 0, z = 0;
    float size = 0;
    int16_t flags = 0;   // labeled markers: from 2.6; asset markers: always
    float residual = 0;  // labeled markers: from 3.0; asset markers: always
};

struct Asset {
    int32_t id = 0;
    std::vector<RigidBody> bodies;
    std::vector<Marker> markers;
};

// A force plate or a device: per channel, the values of this frame.
struct Analog {
    int32_t id = 0;
    std::vector<std::vector<float>> channels;
};

struct Frame {
    int32_t frameNumber = 0;
    std::vector<MarkerSet> markerSets;
    std::vector<Position> otherMarkers;
    std::vector<RigidBody> rigidBodies;
    std::vector<Skeleton> skeletons;     // from 2.1
    std::vector<Asset> assets;           // from 4.1
    std::vector<Marker> labeledMarkers;  // from 2.3
    std::vector<Analog> forcePlates;     // from 2.9
    std::vector<Analog> devices;         // from 3.0
    float latency = 0;                   // before 3.0
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    double timestamp = 0;                     // a float before 2.7
    uint64_t cameraMidExposureTimestamp = 0;  // the three stamps from 3.0
    uint64_t cameraDataReceivedTimestamp = 0;
    uint64_t transmitTimestamp = 0;
    uint32_t preciseTimeSeconds = 0;  // from 4.1
    uint32_t preciseTimeFraction = 0;
    int16_t frameFlags = 0;
    // From 4.1 every section carries its byte size; a reader must not depend on it, so a
    // writer can be told to send wrong ones.
    bool corruptSectionSizes = false;
};

// The VOR_FRAMEOFDATA payload of `frame` as a server of `version` sends it.
std::vector<uint8_t> WriteFrame(const Frame& frame, Version version);

// ---- Data descriptions ----

struct MarkerSetDescription {
    std::string name;
    std::vector<std::string> markerNames;
};

struct RigidBodyDescription {
    std::string name;  // from 2.0
    int32_t id = 0;
    int32_t parentId = -1;
    float offsetX = 0, offsetY = 0, offsetZ = 0;
    // From 3.0: positions and labels; from 4.0 also names (one per marker). The positions
    // give the marker count; a missing label is sent as 0, a missing name as an empty one.
    std::vector<Position> markerPositions;
    std::vector<int32_t> markerLabels;
    std::vector<std::string> markerNames;
};

struct SkeletonDescription {
    std::string name;
    int32_t id = 0;
    std::vector<RigidBodyDescription> bones;
};

struct ForcePlateDescription {
    int32_t id = 0;
    std::string serialNumber;
    float width = 0, length = 0;
    float originX = 0, originY = 0, originZ = 0;
    float calibrationMatrix[12][12] = {};
    float corners[4][3] = {};
    int32_t plateType = 0;
    int32_t channelDataType = 0;
    std::vector<std::string> channelNames;
};

struct DeviceDescription {
    int32_t id = 0;
    std::string name;
    std::string serialNumber;
    int32_t deviceType = 0;
    int32_t channelDataType = 0;
    std::vector<std::string> channelNames;
};

struct CameraDescription {
    std::string name;
    float x = 0, y = 0, z = 0;
    float qx = 0, qy = 0, qz = 0, qw = 1;
};

struct MarkerDescription {
    std::string name;
    int32_t id = 0;
    float x = 0, y = 0, z = 0;
    float size = 0;
    int16_t flags = 0;
};

struct AssetDescription {
    std::string name;
    int32_t assetType = 0;
    int32_t assetId = 0;
    std::vector<RigidBodyDescription> bodies;
    std::vector<MarkerDescription> markers;
};

// A description of a type the library does not know, with its raw body.
struct UnknownDescription {
    int32_t type = 9;
    std::vector<uint8_t> body;
};

using Description = std::variant<MarkerSetDescription, RigidBodyDescription, SkeletonDescription, ForcePlateDescription,
                                 DeviceDescription, CameraDescription, AssetDescription, UnknownDescription>;

// The VOR_MODELDEF payload of `descriptions` as a server of `version` sends it.
std::vector<uint8_t> WriteDescriptions(const std::vector<Description>& descriptions, Version version);

}  // namespace VortanProtocol
