// The description decoder against payloads of the protocol writer: every version boundary,
// descriptions of unknown kinds, names longer than their fields, and payloads that do not
// fit, cut or damaged anywhere. A list ends at its last whole description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "ProtocolWriter.h"
#include "VortanHelper.h"
#include "WireBytes.h"
#include "wire/ByteOrder.h"
#include "wire/DescriptionDecoder.h"

namespace {

using namespace VortanProtocol;

struct ListDeleter {
    void operator()(sDataDescriptions* list) const { VortanHelper::FreeDescriptions(list); }
};
using ListPtr = std::unique_ptr<sDataDescriptions, ListDeleter>;

// The payload in a buffer of exactly its length, so that any read beyond it is caught.
ListPtr Decode(const Bytes& payload, Version version) {
    const std::unique_ptr<unsigned char[]> exact(new unsigned char[payload.size() + (payload.empty() ? 1 : 0)]);
    if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
    return ListPtr(VortanWire::DecodeDataDescriptions(exact.get(), static_cast<int>(payload.size()), version));
}

std::string Name(Version version) { return std::to_string(version.major) + "_" + std::to_string(version.minor); }

RigidBodyDescription Body(const std::string& name, int32_t id, size_t markers) {
    RigidBodyDescription body;
    body.name = name;
    body.id = id;
    body.parentId = id - 1;
    body.offsetX = 0.5f;
    body.offsetY = 1.5f;
    body.offsetZ = static_cast<float>(id) + 0.25f;
    for (size_t m = 0; m < markers; ++m) {
        const float at = static_cast<float>(id * 10 + static_cast<int32_t>(m));
        body.markerPositions.push_back({at, at + 1, at + 2});
        body.markerLabels.push_back(id * 100 + static_cast<int32_t>(m));
        body.markerNames.push_back(name + "_m" + std::to_string(m));
    }
    return body;
}

// One description of every kind.
std::vector<Description> Sample() {
    ForcePlateDescription plate;
    plate.id = 31;
    plate.serialNumber = "FP-0031";
    plate.width = 0.5f;
    plate.length = 0.75f;
    plate.originX = 1;
    plate.originY = 2;
    plate.originZ = 3;
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 12; ++c) plate.calibrationMatrix[r][c] = static_cast<float>(r * 12 + c) + 0.5f;
    }
    for (int k = 0; k < 4; ++k) {
        for (int a = 0; a < 3; ++a) plate.corners[k][a] = static_cast<float>(k * 3 + a) - 0.25f;
    }
    plate.plateType = 2;
    plate.channelDataType = 3;
    plate.channelNames = {"Fx", "Fy", "Fz"};

    DeviceDescription device{41, "emg", "EMG-41", 5, 6, {"left", "right"}};
    CameraDescription camera{"cam1", 1, 2, 3, 0, 0, 0.5f, 0.75f};

    AssetDescription asset;
    asset.name = "prop";
    asset.assetType = 7;
    asset.assetId = 71;
    asset.bodies = {Body("prop_body", 72, 2)};
    asset.markers = {{"pm1", 81, 1, 2, 3, 0.5f, 9}, {"pm2", 82, 4, 5, 6, 0.25f, -1}};

    return {MarkerSetDescription{"wand", {"w1", "w2", "w3"}},
            Body("hand", 11, 2),
            SkeletonDescription{"actor", 21, {Body("hip", 22, 1), Body("spine", 23, 0)}},
            plate,
            device,
            camera,
            asset};
}

void ExpectBody(const RigidBodyDescription& sent, const sRigidBodyDescription& got, Version version) {
    EXPECT_STREQ(got.szName, version.From(2, 0) ? sent.name.c_str() : "");
    EXPECT_EQ(got.ID, sent.id);
    EXPECT_EQ(got.ParentID, sent.parentId);
    EXPECT_EQ(got.OffsetX, sent.offsetX);
    EXPECT_EQ(got.OffsetY, sent.offsetY);
    EXPECT_EQ(got.OffsetZ, sent.offsetZ);
    if (!version.From(3, 0) || sent.markerPositions.empty()) {
        EXPECT_EQ(got.nMarkers, 0);
        EXPECT_EQ(got.MarkerPositions, nullptr);
        EXPECT_EQ(got.MarkerLabels, nullptr);
        EXPECT_EQ(got.szMarkerNames, nullptr);
        return;
    }
    ASSERT_EQ(got.nMarkers, static_cast<int32_t>(sent.markerPositions.size()));
    for (int32_t m = 0; m < got.nMarkers; ++m) {
        EXPECT_EQ(got.MarkerPositions[m][0], sent.markerPositions[m].x);
        EXPECT_EQ(got.MarkerPositions[m][1], sent.markerPositions[m].y);
        EXPECT_EQ(got.MarkerPositions[m][2], sent.markerPositions[m].z);
        EXPECT_EQ(got.MarkerLabels[m], sent.markerLabels[m]);
    }
    if (!version.From(4, 0)) {
        EXPECT_EQ(got.szMarkerNames, nullptr);
        return;
    }
    ASSERT_NE(got.szMarkerNames, nullptr);
    for (int32_t m = 0; m < got.nMarkers; ++m) EXPECT_STREQ(got.szMarkerNames[m], sent.markerNames[m].c_str());
}

void ExpectChannelNames(const std::vector<std::string>& sent, int32_t count, const char (*got)[256]) {
    ASSERT_EQ(count, static_cast<int32_t>(sent.size()));
    for (size_t c = 0; c < sent.size(); ++c) EXPECT_STREQ(got[c], sent[c].c_str());
}

// Compares one decoded entry with what was sent, by the kind sent.
struct ExpectEntry {
    const sDataDescription& got;
    Version version;

    template <typename Record>
    const Record& As(DataDescriptors type) const {
        EXPECT_EQ(got.type, type);
        EXPECT_NE(got.Data, nullptr);
        return *static_cast<const Record*>(got.Data);
    }

    void operator()(const MarkerSetDescription& sent) const {
        const auto& set = As<sMarkerSetDescription>(Descriptor_MarkerSet);
        EXPECT_STREQ(set.szName, sent.name.c_str());
        ASSERT_EQ(set.nMarkers, static_cast<int32_t>(sent.markerNames.size()));
        for (int32_t m = 0; m < set.nMarkers; ++m) EXPECT_STREQ(set.szMarkerNames[m], sent.markerNames[m].c_str());
    }
    void operator()(const RigidBodyDescription& sent) const {
        ExpectBody(sent, As<sRigidBodyDescription>(Descriptor_RigidBody), version);
    }
    void operator()(const SkeletonDescription& sent) const {
        const auto& skeleton = As<sSkeletonDescription>(Descriptor_Skeleton);
        EXPECT_STREQ(skeleton.szName, sent.name.c_str());
        EXPECT_EQ(skeleton.skeletonID, sent.id);
        ASSERT_EQ(skeleton.nRigidBodies, static_cast<int32_t>(sent.bones.size()));
        for (size_t b = 0; b < sent.bones.size(); ++b) ExpectBody(sent.bones[b], skeleton.RigidBodies[b], version);
    }
    void operator()(const ForcePlateDescription& sent) const {
        const auto& plate = As<sForcePlateDescription>(Descriptor_ForcePlate);
        EXPECT_EQ(plate.ID, sent.id);
        EXPECT_STREQ(plate.szSerialNumber, sent.serialNumber.c_str());
        EXPECT_EQ(plate.Width, sent.width);
        EXPECT_EQ(plate.Length, sent.length);
        EXPECT_EQ(plate.OriginX, sent.originX);
        EXPECT_EQ(plate.OriginY, sent.originY);
        EXPECT_EQ(plate.OriginZ, sent.originZ);
        EXPECT_EQ(std::memcmp(plate.CalibrationMatrix, sent.calibrationMatrix, sizeof(plate.CalibrationMatrix)), 0);
        EXPECT_EQ(std::memcmp(plate.Corners, sent.corners, sizeof(plate.Corners)), 0);
        EXPECT_EQ(plate.PlateType, sent.plateType);
        EXPECT_EQ(plate.ChannelDataType, sent.channelDataType);
        ExpectChannelNames(sent.channelNames, plate.nChannels, plate.szChannelNames);
    }
    void operator()(const DeviceDescription& sent) const {
        const auto& device = As<sDeviceDescription>(Descriptor_Device);
        EXPECT_EQ(device.ID, sent.id);
        EXPECT_STREQ(device.szName, sent.name.c_str());
        EXPECT_STREQ(device.szSerialNumber, sent.serialNumber.c_str());
        EXPECT_EQ(device.DeviceType, sent.deviceType);
        EXPECT_EQ(device.ChannelDataType, sent.channelDataType);
        ExpectChannelNames(sent.channelNames, device.nChannels, device.szChannelNames);
    }
    void operator()(const CameraDescription& sent) const {
        const auto& camera = As<sCameraDescription>(Descriptor_Camera);
        EXPECT_STREQ(camera.szName, sent.name.c_str());
        EXPECT_EQ(camera.x, sent.x);
        EXPECT_EQ(camera.y, sent.y);
        EXPECT_EQ(camera.z, sent.z);
        EXPECT_EQ(camera.qx, sent.qx);
        EXPECT_EQ(camera.qy, sent.qy);
        EXPECT_EQ(camera.qz, sent.qz);
        EXPECT_EQ(camera.qw, sent.qw);
    }
    void operator()(const AssetDescription& sent) const {
        const auto& asset = As<sAssetDescription>(Descriptor_Asset);
        EXPECT_STREQ(asset.szName, sent.name.c_str());
        EXPECT_EQ(asset.AssetType, sent.assetType);
        EXPECT_EQ(asset.AssetID, sent.assetId);
        ASSERT_EQ(asset.nRigidBodies, static_cast<int32_t>(sent.bodies.size()));
        for (size_t b = 0; b < sent.bodies.size(); ++b) ExpectBody(sent.bodies[b], asset.RigidBodies[b], version);
        ASSERT_EQ(asset.nMarkers, static_cast<int32_t>(sent.markers.size()));
        for (size_t m = 0; m < sent.markers.size(); ++m) {
            const sMarkerDescription& marker = asset.Markers[m];
            EXPECT_STREQ(marker.szName, sent.markers[m].name.c_str());
            EXPECT_EQ(marker.ID, sent.markers[m].id);
            EXPECT_EQ(marker.x, sent.markers[m].x);
            EXPECT_EQ(marker.y, sent.markers[m].y);
            EXPECT_EQ(marker.z, sent.markers[m].z);
            EXPECT_EQ(marker.size, sent.markers[m].size);
            EXPECT_EQ(marker.MarkerFlags, sent.markers[m].flags);
        }
    }
    void operator()(const UnknownDescription& sent) const {
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.Data, nullptr);
    }
};

void ExpectList(const std::vector<Description>& sent, size_t count, const sDataDescriptions* list, Version version) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->nDataDescriptions, static_cast<int32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        std::visit(ExpectEntry{list->Descriptions[i], version}, sent[i]);
    }
}

const Version kVersions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 3}, {2, 5}, {2, 6}, {2, 7}, {2, 9}, {3, 0}, {4, 0}, {4, 1}};

class DescriptionsByVersion : public ::testing::TestWithParam<Version> {};

INSTANTIATE_TEST_SUITE_P(Versions, DescriptionsByVersion, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version>& info) { return Name(info.param); });

TEST_P(DescriptionsByVersion, RoundTrip) {
    const std::vector<Description> sent = Sample();
    const ListPtr list = Decode(WriteDescriptions(sent, GetParam()), GetParam());
    ExpectList(sent, sent.size(), list.get(), GetParam());
}

TEST_P(DescriptionsByVersion, EveryCutPayloadEndsTheListEarly) {
    const std::vector<Description> sent = Sample();
    const Bytes payload = WriteDescriptions(sent, GetParam());
    for (size_t length = 0; length < payload.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const ListPtr list =
            Decode(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)), GetParam());
        ASSERT_NE(list, nullptr);
        ASSERT_LT(list->nDataDescriptions, static_cast<int32_t>(sent.size()));
        ExpectList(sent, static_cast<size_t>(list->nDataDescriptions), list.get(), GetParam());
    }
}

TEST_P(DescriptionsByVersion, RandomlyDamagedPayloadsStayInBounds) {
    const Bytes payload = WriteDescriptions(Sample(), GetParam());
    std::mt19937 random(GetParam().major * 100u + GetParam().minor);
    std::uniform_int_distribution<size_t> at(0, payload.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255), damages(1, 4);
    for (int round = 0; round < 400; ++round) {
        Bytes damaged = payload;
        for (int d = damages(random); d > 0; --d) damaged[at(random)] = static_cast<uint8_t>(byte(random));
        const ListPtr list = Decode(damaged, GetParam());
        ASSERT_NE(list, nullptr);
        ASSERT_GE(list->nDataDescriptions, 0);
        ASSERT_LE(list->nDataDescriptions, MAX_DESCRIPTIONS);
    }
}

// ---- Edge cases and malformed payloads ----

void PutI32(Bytes& payload, size_t offset, int32_t value) { VortanWire::StoreLE(payload.data() + offset, value); }

TEST(DescriptionDecoder, ListsEndAtTheLastWholeDescription) {
    const RigidBodyDescription first = Body("first", 1, 2);
    const RigidBodyDescription last = Body("last", 3, 1);
    const CameraDescription camera{"cam", 1, 2, 3, 0, 0, 0, 1};
    constexpr int32_t kHuge = 0x7fffffff;

    SkeletonDescription bigSkeleton{"big", 5, std::vector<RigidBodyDescription>(MAX_DESCRIPTION_BODIES + 1)};
    AssetDescription manyMarkers{"many", 0, 6, {}, std::vector<MarkerDescription>(MAX_ASSET_MARKERS + 1)};
    ForcePlateDescription manyChannels;
    manyChannels.channelNames.assign(MAX_CHANNELS + 1, "c");
    const DeviceDescription deviceChannels{7, "dev", "sn", 0, 0, std::vector<std::string>(MAX_CHANNELS + 1, "c")};

    const struct {
        const char* name;
        Version version;
        std::vector<Description> sent;
        std::function<void(Bytes&)> damage;
        size_t decoded;
    } cases[] = {
        {"no descriptions", {4, 1}, {}, nullptr, 0},
        {"description count -1", {4, 1}, {first}, [](Bytes& p) { PutI32(p, 0, -1); }, 0},
        {"description count huge", {4, 1}, {first, last}, [&](Bytes& p) { PutI32(p, 0, kHuge); }, 2},
        {"4.1 unknown type with a body size is passed over",
         {4, 1},
         {first, UnknownDescription{9, Bytes(20, 0xAB)}, last},
         nullptr,
         3},
        {"4.1 unknown type with body size 0 ends the list",
         {4, 1},
         {first, UnknownDescription{9, {}}, last},
         nullptr,
         1},
        {"4.1 unknown type with a body past the end",
         {4, 1},
         {first, UnknownDescription{9, Bytes(20, 0xAB)}},
         [](Bytes& p) { p.resize(p.size() - 1); },
         1},
        {"3.0 unknown type ends the list",
         {3, 0},
         {first, last, UnknownDescription{9, Bytes(20, 0)}, camera},
         nullptr,
         2},
        {"skeleton of 201 bones", {4, 1}, {first, bigSkeleton, camera}, nullptr, 1},
        {"asset of 201 markers", {4, 1}, {first, manyMarkers, camera}, nullptr, 1},
        {"force plate of 33 channels", {4, 1}, {first, manyChannels, camera}, nullptr, 1},
        {"device of 33 channels", {3, 0}, {first, deviceChannels, camera}, nullptr, 1},
        {"marker-set marker count -1",
         {4, 1},
         {first, MarkerSetDescription{"set", {"a"}}, camera},
         [](Bytes& p) { PutI32(p, After(p, TextOf("set")), -1); },
         1},
        {"marker-set marker count huge",
         {4, 1},
         {first, MarkerSetDescription{"set", {"a"}}, camera},
         [&](Bytes& p) { PutI32(p, After(p, TextOf("set")), kHuge); },
         1},
        {"rigid-body marker count -1",
         {3, 0},
         {first, last, camera},
         [](Bytes& p) { PutI32(p, After(p, TextOf("last")) + 20, -1); },
         1},
        {"rigid-body marker count huge",
         {4, 0},
         {first, last, camera},
         [&](Bytes& p) { PutI32(p, After(p, TextOf("last")) + 20, kHuge); },
         1},
        {"name without terminator at the end",
         {4, 1},
         {first, camera},
         [](Bytes& p) { p.resize(After(p, TextOf("cam")) - 1); },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = WriteDescriptions(c.sent, c.version);
        if (c.damage) c.damage(payload);
        const ListPtr list = Decode(payload, c.version);
        ExpectList(c.sent, c.decoded, list.get(), c.version);
    }
}

TEST(DescriptionDecoder, AtMostTheListCapacityIsDecoded) {
    const std::vector<Description> sent(MAX_DESCRIPTIONS + 1, CameraDescription{"c", 0, 0, 0, 0, 0, 0, 1});
    const ListPtr list = Decode(WriteDescriptions(sent, {4, 1}), {4, 1});
    ExpectList(sent, MAX_DESCRIPTIONS, list.get(), {4, 1});
}

TEST(DescriptionDecoder, NullOrEmptyPayloadGivesAnEmptyList) {
    const ListPtr none(VortanWire::DecodeDataDescriptions(nullptr, 100, {4, 1}));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->nDataDescriptions, 0);
    const ListPtr empty = Decode({}, {4, 1});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nDataDescriptions, 0);
}

TEST(DescriptionDecoder, MarkerSetWithoutMarkersHasNoNameBuffers) {
    const std::vector<Description> sent = {MarkerSetDescription{"bare", {}}, CameraDescription{"after"}};
    const ListPtr list = Decode(WriteDescriptions(sent, {3, 0}), {3, 0});
    ExpectList(sent, 2, list.get(), {3, 0});
}

TEST(DescriptionDecoder, LongNamesAreCutAndTheNextDescriptionIsReadRight) {
    const std::string longName(300, 'n');
    const std::string cut255(255, 'n');
    const std::string cut127(127, 'n');
    RigidBodyDescription body = Body(longName, 4, 1);
    body.markerNames = {longName};
    ForcePlateDescription plate;
    plate.serialNumber = longName;
    plate.channelNames = {longName, "Fz"};
    const DeviceDescription device{8, longName, longName, 1, 2, {longName}};
    const std::vector<Description> sent = {MarkerSetDescription{longName, {longName, "m2"}}, body, plate, device,
                                           CameraDescription{"after", 1, 2, 3, 0, 0, 0, 1}};

    const ListPtr list = Decode(WriteDescriptions(sent, {4, 1}), {4, 1});
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->nDataDescriptions, 5);
    const auto& set = *static_cast<const sMarkerSetDescription*>(list->Descriptions[0].Data);
    EXPECT_EQ(set.szName, cut255);
    EXPECT_EQ(set.szMarkerNames[0], cut255);
    EXPECT_STREQ(set.szMarkerNames[1], "m2");
    const auto& decodedBody = *static_cast<const sRigidBodyDescription*>(list->Descriptions[1].Data);
    EXPECT_EQ(decodedBody.szName, cut255);
    EXPECT_EQ(decodedBody.szMarkerNames[0], cut255);
    EXPECT_EQ(decodedBody.ID, 4);
    const auto& decodedPlate = *static_cast<const sForcePlateDescription*>(list->Descriptions[2].Data);
    EXPECT_EQ(decodedPlate.szSerialNumber, cut127);
    EXPECT_EQ(decodedPlate.szChannelNames[0], cut255);
    EXPECT_STREQ(decodedPlate.szChannelNames[1], "Fz");
    const auto& decodedDevice = *static_cast<const sDeviceDescription*>(list->Descriptions[3].Data);
    EXPECT_EQ(decodedDevice.szName, cut127);
    EXPECT_EQ(decodedDevice.szSerialNumber, cut127);
    EXPECT_EQ(decodedDevice.szChannelNames[0], cut255);
    std::visit(ExpectEntry{list->Descriptions[4], {4, 1}}, sent[4]);
}

}  // namespace
