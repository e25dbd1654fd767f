// Writes the fuzzers' seed corpus: for every protocol version a frame with every section
// filled and a description list with every type, each behind its version prefix.
// Usage: make_seeds DIRECTORY (creates DIRECTORY/frame and DIRECTORY/description).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ProtocolWriter.h"

namespace {

using namespace VortanProtocol;

// Every version at which a payload layout changes, and one beyond the last.
const Version kVersions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 5}, {2, 6},
                             {2, 7}, {2, 9}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {4, 2}};

RigidBody Body(int32_t id) {
    RigidBody body;
    body.id = id;
    body.x = 0.1f * id;
    body.y = 1.5f;
    body.z = -2;
    body.qx = 0.5f;
    body.qy = 0.5f;
    body.qz = 0.5f;
    body.qw = 0.5f;
    body.error = 0.001f;
    body.legacyMarkers = {{1, 2, 3}, {4, 5, 6}};
    return body;
}

Frame FullFrame() {
    Frame frame;
    frame.frameNumber = 4242;
    frame.markerSets = {{"Hand", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}}, {"Empty", {}}};
    frame.otherMarkers = {{7, 8, 9}};
    frame.rigidBodies = {Body(1), Body(2)};
    frame.skeletons = {{3, {Body(65537), Body(65538)}}};
    frame.assets = {{4, {Body(5)}, {{6, 1, 2, 3, 0.02f, 1, 0.5f}}}};
    frame.labeledMarkers = {{10, 1, 2, 3, 0.014f, 0x22, 0.25f}, {11, 4, 5, 6, 0.014f, 0, 0}};
    frame.forcePlates = {{1, {{1, 2, 3}, {4}, {}}}};
    frame.devices = {{2, {{0.5f, 0.25f}}}};
    frame.latency = 0.004f;
    frame.timecode = 0x01020304;
    frame.timecodeSubframe = 1;
    frame.timestamp = 123.456;
    frame.cameraMidExposureTimestamp = 1000000;
    frame.cameraDataReceivedTimestamp = 1000500;
    frame.transmitTimestamp = 1000900;
    frame.preciseTimeSeconds = 1700000000;
    frame.preciseTimeFraction = 0x80000000u;
    frame.frameFlags = 1;
    return frame;
}

RigidBodyDescription BodyDescription(int32_t id, int32_t parentId) {
    RigidBodyDescription body;
    body.name = "Body" + std::to_string(id);
    body.id = id;
    body.parentId = parentId;
    body.offsetY = 0.25f;
    body.markerPositions = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    body.markerLabels = {1, 2, 3};
    body.markerNames = {"M1", "M2", "M3"};
    return body;
}

std::vector<Description> AllDescriptions() {
    ForcePlateDescription plate;
    plate.id = 1;
    plate.serialNumber = "FP-0001";
    plate.width = 0.6f;
    plate.length = 0.4f;
    for (int i = 0; i < 12; ++i) plate.calibrationMatrix[i][i] = 1;
    plate.corners[1][0] = 0.6f;
    plate.plateType = 1;
    plate.channelNames = {"Fx", "Fy", "Fz", "Mx", "My", "Mz"};

    DeviceDescription device;
    device.id = 2;
    device.name = "EMG";
    device.serialNumber = "D-17";
    device.deviceType = 3;
    device.channelDataType = 1;
    device.channelNames = {"ch1", "ch2"};

    CameraDescription camera;
    camera.name = "Camera 1";
    camera.y = 3;

    AssetDescription asset;
    asset.name = "Prop";
    asset.assetType = 1;
    asset.assetId = 9;
    asset.bodies = {BodyDescription(20, -1)};
    asset.markers = {{"Tip", 1, 0, 0.1f, 0, 0.014f, 0}};

    return {MarkerSetDescription{"Hand", {"Thumb", "Index"}},
            BodyDescription(1, -1),
            SkeletonDescription{"Actor", 3, {BodyDescription(65537, -1), BodyDescription(65538, 65537)}},
            plate,
            device,
            camera,
            asset,
            UnknownDescription{9, {1, 2, 3, 4}}};
}

bool WriteSeed(const std::filesystem::path& path, Version version, const std::vector<uint8_t>& payload) {
    uint8_t prefix[VortanFuzz::kPrefixBytes];
    VortanFuzz::WritePrefix(version, prefix);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(prefix), sizeof(prefix));
    file.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path frames = std::filesystem::path(argv[1]) / "frame";
    const std::filesystem::path descriptions = std::filesystem::path(argv[1]) / "description";
    std::filesystem::create_directories(frames);
    std::filesystem::create_directories(descriptions);

    Frame frame = FullFrame();
    const std::vector<Description> list = AllDescriptions();
    bool written = true;
    for (const Version version : kVersions) {
        const std::string name = std::to_string(version.major) + "." + std::to_string(version.minor);
        frame.corruptSectionSizes = false;
        written &= WriteSeed(frames / name, version, WriteFrame(frame, version));
        if (version.From(4, 1)) {
            frame.corruptSectionSizes = true;
            written &= WriteSeed(frames / (name + "-wrong-sizes"), version, WriteFrame(frame, version));
        }
        written &= WriteSeed(descriptions / name, version, WriteDescriptions(list, version));
    }
    if (!written) {
        std::fprintf(stderr, "%s: cannot write the seeds\n", argv[0]);
        return 1;
    }
    return 0;
}
