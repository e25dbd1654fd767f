// The description decoder against payloads of the protocol writer: every version boundary,
// descriptions of unknown kinds, names longer than their fields, and payloads that do not
// fit, cut or damaged anywhere. A list ends at its last whole description.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "DamagedPayloads.h"
#include "OwnedRecords.h"
#include "ProtocolVersions.h"
#include "ProtocolWriter.h"
#include "SampleScene.h"
#include "VortanCAPI.h"
#include "WireBytes.h"
#include "wire/ByteOrder.h"
#include "wire/DescriptionDecoder.h"

// Every allocation of this process through malloc, so that a test can make them fail: past
// tAllocationsLeft more on the test's thread (when it is set), every one fails.
namespace {

// Negative means no limit, 0 means that every allocation fails, and a positive number is how many
// more will succeed. Being per thread, it leaves the allocations of other threads alone.
thread_local long tAllocationsLeft = -1;

// Set to 1, the first call succeeds and lowers the count to 0, and the second returns null. The
// count then stays at 0, so failures go on until the test sets it back to -1.
void* AllocateOrNull(std::size_t size) noexcept {
    if (tAllocationsLeft == 0) return nullptr;
    if (tAllocationsLeft > 0) --tAllocationsLeft;
    // malloc(0) may return null, which would look like exhausted memory, whereas operator new has
    // to give a valid pointer even for size 0. Hence at least one byte is requested.
    return std::malloc(size ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
    if (void* block = AllocateOrNull(size)) return block;
    throw std::bad_alloc();
}

}  // namespace

// The throwing, nothrow and array forms are replaced together with the deletes below, so that each
// block taken from malloc here goes back through free. Replacing only some of them could pair one
// allocator with another's release. The nothrow forms report failure as null, the others as
// std::bad_alloc.
void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
// Compilers may call the sized forms when they know the size of the object. free needs no size, so
// it is ignored.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace VortanProtocol;

using TestKit::OwnedDescriptions;
using TestKit::SampleBodyDescription;
using TestKit::SampleDescriptions;

// The payload in a buffer of exactly its length, so that any read beyond it is caught.
OwnedDescriptions Decode(const Bytes& payload, Version version) {
    // The copy is gone once this function returns, while the list is compared afterwards. Decoded
    // records must therefore hold their own copies of names and values and never point into the
    // payload.
    const TestKit::ExactCopy exact(payload);
    return OwnedDescriptions(VortanWire::DecodeDataDescriptions(exact.Data(), exact.Size(), version));
}

// Shared by standalone bodies, skeleton bones and asset bodies. What a body carries depends on the
// version: the name from 2.0, markers with positions and labels from 3.0, marker names from 4.0.
// Whatever a version lacks must come out empty or null, not unset.
void ExpectBody(const RigidBodyDescription& sent, const sRigidBodyDescription& got, Version version) {
    EXPECT_STREQ(got.szName, version.From(2, 0) ? sent.name.c_str() : "");
    EXPECT_EQ(got.ID, sent.id);
    EXPECT_EQ(got.ParentID, sent.parentId);
    // Floats are compared exactly, without a tolerance, because decoding is expected to carry a
    // value over unchanged and not to recompute it.
    EXPECT_EQ(got.OffsetX, sent.offsetX);
    EXPECT_EQ(got.OffsetY, sent.offsetY);
    EXPECT_EQ(got.OffsetZ, sent.offsetZ);
    // A body sent without markers must look the same as one from before 3.0: count 0 and all three
    // arrays null, not pointers to empty arrays.
    if (!version.From(3, 0) || sent.markerPositions.empty()) {
        EXPECT_EQ(got.nMarkers, 0);
        EXPECT_EQ(got.MarkerPositions, nullptr);
        EXPECT_EQ(got.MarkerLabels, nullptr);
        EXPECT_EQ(got.szMarkerNames, nullptr);
        return;
    }
    // The loops below index the sent vectors by the decoded count, so a wrong count has to end the
    // comparison here. An ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.nMarkers, static_cast<int32_t>(sent.markerPositions.size()));
    for (int32_t m = 0; m < got.nMarkers; ++m) {
        EXPECT_EQ(got.MarkerPositions[m][0], sent.markerPositions[m].x);
        EXPECT_EQ(got.MarkerPositions[m][1], sent.markerPositions[m].y);
        EXPECT_EQ(got.MarkerPositions[m][2], sent.markerPositions[m].z);
        EXPECT_EQ(got.MarkerLabels[m], sent.markerLabels[m]);
    }
    // In 3.x the markers have positions and labels but no names, so the name array must be null
    // even though nMarkers is above 0.
    if (!version.From(4, 0)) {
        EXPECT_EQ(got.szMarkerNames, nullptr);
        return;
    }
    ASSERT_NE(got.szMarkerNames, nullptr);
    for (int32_t m = 0; m < got.nMarkers; ++m) EXPECT_STREQ(got.szMarkerNames[m], sent.markerNames[m].c_str());
}

void ExpectChannelNames(const std::vector<std::string>& sent, int32_t count, const char (*got)[256]) {
    // Checked first because the loop runs over the sent names; with fewer decoded channels it
    // would compare rows that were never filled.
    ASSERT_EQ(count, static_cast<int32_t>(sent.size()));
    for (size_t c = 0; c < sent.size(); ++c) EXPECT_STREQ(got[c], sent[c].c_str());
}

// Every value of a table in its place.
template <size_t Rows, size_t Columns>
void ExpectSameTable(const float (&got)[Rows][Columns], const float (&sent)[Rows][Columns]) {
    // Both parameters deduce the same Rows and Columns, so tables of different shapes do not
    // compile and the loops fit both.
    for (size_t r = 0; r < Rows; ++r) {
        for (size_t c = 0; c < Columns; ++c) EXPECT_EQ(got[r][c], sent[r][c]) << "row " << r << ", column " << c;
    }
}

// Compares one decoded entry with what was sent, by the kind sent.
struct ExpectEntry {
    // Refers to an entry inside the list, so the visitor must not outlive it. It is built afresh
    // for each entry and used within one std::visit call.
    const sDataDescription& got;
    Version version;

    template <typename Record>
    const Record& As(DataDescriptors type) const {
        // Data is an untyped pointer and the type tag alone tells which record it leads to, so the
        // tag is compared before the cast.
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
        // The version is passed on because the fields of a body depend on it. The kinds compared
        // without it are expected to read the same in every version tested.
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
        ExpectSameTable(plate.CalibrationMatrix, sent.calibrationMatrix);
        ExpectSameTable(plate.Corners, sent.corners);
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
        // Bodies and markers each have their own count, and both are checked before their records
        // are indexed.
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
    // An unknown kind that was passed over still takes a slot in the list, keeping the type number
    // that was sent and a null Data. Code walking a list must therefore check Data before using
    // it.
    void operator()(const UnknownDescription& sent) const {
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.Data, nullptr);
    }
};

// Compares the first count entries with the start of what was sent, so a list that ended early is
// checked with the same code as a whole one. The count must not exceed sent.size().
void ExpectList(const std::vector<Description>& sent, size_t count, const sDataDescriptions* list, Version version) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->nDataDescriptions, static_cast<int32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // The visitor is chosen by the kind that was sent, not by the decoded tag, so an entry
        // decoded as the wrong kind fails on its type.
        std::visit(ExpectEntry{list->Descriptions[i], version}, sent[i]);
    }
}

class DescriptionsByVersion : public ::testing::TestWithParam<Version> {};

INSTANTIATE_TEST_SUITE_P(Versions, DescriptionsByVersion, ::testing::ValuesIn(TestKit::kProtocolVersions),
                         [](const ::testing::TestParamInfo<Version>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // parts of the version are joined with '_' and not a dot.
                             return TestKit::VersionName(info.param, '_');
                         });

TEST_P(DescriptionsByVersion, RoundTrip) {
    const std::vector<Description> sent = SampleDescriptions();
    const OwnedDescriptions list = Decode(WriteDescriptions(sent, GetParam()), GetParam());
    ExpectList(sent, sent.size(), list.get(), GetParam());
}

TEST_P(DescriptionsByVersion, TheReleaseTakesEveryKindAndUnknownEntries) {
    std::vector<Description> sent = SampleDescriptions();
    // Placed second so that one known description comes before it and the others after it, which
    // makes the two outcomes below differ.
    sent.insert(sent.begin() + 1, UnknownDescription{9, Bytes(20, 0xAB)});
    const Bytes payload = WriteDescriptions(sent, GetParam());
    // Decoded into a raw pointer, without the owning wrapper, because the release is itself under
    // test and must happen exactly once.
    sDataDescriptions* list =
        VortanWire::DecodeDataDescriptions(payload.data(), static_cast<int>(payload.size()), GetParam());
    ASSERT_NE(list, nullptr);
    // From 4.1 a description carries the size of its body, so the unknown one can be stepped over
    // and is counted with the rest. Before that nothing tells where the next one starts, and the
    // list ends after the first.
    EXPECT_EQ(list->nDataDescriptions, GetParam().From(4, 1) ? static_cast<int32_t>(sent.size()) : 1);
    EXPECT_EQ(Vortan_FreeDescriptions(list), ErrorCode_OK);
}

// A cut still gives a list, never null. How many descriptions survive depends on where the cut
// fell, so the decoded count is taken as it is and the entries up to it must match what was sent.
TEST_P(DescriptionsByVersion, EveryCutPayloadEndsTheListEarly) {
    const std::vector<Description> sent = SampleDescriptions();
    TestKit::ForEachCut(WriteDescriptions(sent, GetParam()), [&](const Bytes& cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut.size()));
        const OwnedDescriptions list = Decode(cut, GetParam());
        ASSERT_NE(list, nullptr);
        // Any cut takes at least the last byte of the last description, so the full count can
        // never be right. The ASSERT leaves only the lambda, and the remaining cuts are still
        // tried.
        ASSERT_LT(list->nDataDescriptions, static_cast<int32_t>(sent.size()));
        ExpectList(sent, static_cast<size_t>(list->nDataDescriptions), list.get(), GetParam());
    });
}

// Random damage can change any value, so the contents cannot be foretold. What must hold is that a
// list is returned, that its count stays between 0 and MAX_DESCRIPTIONS, and that no read leaves
// the exact-sized buffer.
TEST_P(DescriptionsByVersion, RandomlyDamagedPayloadsStayInBounds) {
    TestKit::ForEachRandomDamage(WriteDescriptions(SampleDescriptions(), GetParam()), [&](const Bytes& damaged) {
        const OwnedDescriptions list = Decode(damaged, GetParam());
        ASSERT_NE(list, nullptr);
        EXPECT_GE(list->nDataDescriptions, 0);
        EXPECT_LE(list->nDataDescriptions, MAX_DESCRIPTIONS);
    });
}

// ---- Edge cases and malformed payloads ----

void PutI32(Bytes& payload, size_t offset, int32_t value) { VortanWire::StoreLE(payload.data() + offset, value); }

TEST(DescriptionDecoder, ListsEndAtTheLastWholeDescription) {
    const RigidBodyDescription first = SampleBodyDescription("first", 1, 2);
    const RigidBodyDescription last = SampleBodyDescription("last", 3, 1);
    const CameraDescription camera{"cam", 1, 2, 3, 0, 0, 0, 1};
    // The largest int32_t: multiplied by a record size it no longer fits 32 bits, so a bounds
    // check that multiplies first could wrap round and let it through.
    constexpr int32_t kHuge = 0x7fffffff;

    // Each of these holds one item more than its capacity, 201 bones or markers and 33 channels.
    // Such a description is refused whole, not shortened, and ends the list even though a sound
    // camera follows it.
    SkeletonDescription bigSkeleton{"big", 5, std::vector<RigidBodyDescription>(MAX_DESCRIPTION_BODIES + 1)};
    AssetDescription manyMarkers{"many", 0, 6, {}, std::vector<MarkerDescription>(MAX_ASSET_MARKERS + 1)};
    ForcePlateDescription manyChannels;
    manyChannels.channelNames.assign(MAX_CHANNELS + 1, "c");
    const DeviceDescription deviceChannels{7, "dev", "sn", 0, 0, std::vector<std::string>(MAX_CHANNELS + 1, "c")};

    // Each case writes sent, applies damage to the bytes if there is any, and expects the first
    // decoded entries. Offset 0 holds the description count. After gives the offset just past a
    // name and its terminator; in a body the marker count lies 20 bytes further on, behind the id,
    // the parent id and three offsets of four bytes each.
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
        // Undamaged cases have an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (c.damage) c.damage(payload);
        const OwnedDescriptions list = Decode(payload, c.version);
        ExpectList(c.sent, c.decoded, list.get(), c.version);
    }
}

// All the cameras are well formed, so only the capacity can stop the decoder. A count that is one
// too high does not spoil the list: the first MAX_DESCRIPTIONS entries are kept and the last is
// left out.
TEST(DescriptionDecoder, AtMostTheListCapacityIsDecoded) {
    const std::vector<Description> sent(MAX_DESCRIPTIONS + 1, CameraDescription{"c", 0, 0, 0, 0, 0, 0, 1});
    const OwnedDescriptions list = Decode(WriteDescriptions(sent, {4, 1}), {4, 1});
    ExpectList(sent, MAX_DESCRIPTIONS, list.get(), {4, 1});
}

// Skeleton and asset records hold their capacity of bodies and markers, so that a few bytes
// of payload can need far more room than most lists: such a list goes on in further blocks.
TEST(DescriptionDecoder, ListsOfLargeRecordsAreDecodedWhole) {
    std::vector<Description> sent;
    // Eighty entries of two alternating kinds, with i as the id, so that a record lost, repeated
    // or misplaced where one block ends and the next begins would be noticed.
    for (int32_t i = 0; i < 40; ++i) {
        sent.push_back(AssetDescription{"asset", 1, i, {SampleBodyDescription("bone", i, 1)}, {}});
        sent.push_back(SkeletonDescription{"actor", i, {SampleBodyDescription("hip", i, 2)}});
    }
    for (const Version version : {Version{3, 0}, Version{4, 1}}) {
        const OwnedDescriptions list = Decode(WriteDescriptions(sent, version), version);
        ExpectList(sent, sent.size(), list.get(), version);
    }
}

// Out of memory anywhere, in the first block or in a later one, gives no list and leaks
// nothing.
TEST(DescriptionDecoder, NoListWhenMemoryRunsOut) {
    // Twenty assets need more than one allocation; if one were enough, the run that allows a
    // single allocation would return a list.
    const std::vector<Description> sent(20, AssetDescription{"asset", 1, 2, {SampleBodyDescription("bone", 3, 1)}, {}});
    // Written before the limit is set, since the writer allocates as well. For the same reason the
    // decoder is called directly below: the copy made by Decode would use up the allowance.
    const Bytes payload = WriteDescriptions(sent, {4, 1});
    // With 0 the very first allocation fails. With 1 the first succeeds and the second fails, so
    // what was already built has to be released again.
    for (const long allocations : {0, 1}) {
        SCOPED_TRACE(allocations);
        tAllocationsLeft = allocations;
        sDataDescriptions* list =
            VortanWire::DecodeDataDescriptions(payload.data(), static_cast<int>(payload.size()), {4, 1});
        // Lifted before the check, because reporting a failed expectation needs memory too.
        tAllocationsLeft = -1;
        EXPECT_EQ(list, nullptr);
    }
}

// Nothing to decode is not an error: the result is a real list with count 0, which the caller must
// release like any other. Null is what running out of memory gives.
TEST(DescriptionDecoder, NullOrEmptyPayloadGivesAnEmptyList) {
    // The stated length of 100 must not be believed when there is no buffer behind it.
    const OwnedDescriptions none(VortanWire::DecodeDataDescriptions(nullptr, 100, {4, 1}));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->nDataDescriptions, 0);
    const OwnedDescriptions empty = Decode({}, {4, 1});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nDataDescriptions, 0);
}

// The camera behind the set shows that a marker count of 0 uses up just the count, so the next
// description is read from the right place.
TEST(DescriptionDecoder, MarkerSetWithoutMarkersHasNoNameBuffers) {
    const std::vector<Description> sent = {MarkerSetDescription{"bare", {}}, CameraDescription{"after"}};
    const OwnedDescriptions list = Decode(WriteDescriptions(sent, {3, 0}), {3, 0});
    ExpectList(sent, 2, list.get(), {3, 0});
}

// A name is stored up to its field's size less the terminator, 255 of 256 or 127 of 128
// characters, but must be read to its end. If reading stopped after 255 of the 300, the next field
// would start with the 45 letters left over.
TEST(DescriptionDecoder, LongNamesAreCutAndTheNextDescriptionIsReadRight) {
    const std::string longName(300, 'n');
    const std::string cut255(255, 'n');
    const std::string cut127(127, 'n');
    RigidBodyDescription body = SampleBodyDescription(longName, 4, 1);
    body.markerNames = {longName};
    ForcePlateDescription plate;
    plate.serialNumber = longName;
    plate.channelNames = {longName, "Fz"};
    const DeviceDescription device{8, longName, longName, 1, 2, {longName}};
    const std::vector<Description> sent = {MarkerSetDescription{longName, {longName, "m2"}}, body, plate, device,
                                           CameraDescription{"after", 1, 2, 3, 0, 0, 0, 1}};

    const OwnedDescriptions list = Decode(WriteDescriptions(sent, {4, 1}), {4, 1});
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->nDataDescriptions, 5);
    const auto& set = *static_cast<const sMarkerSetDescription*>(list->Descriptions[0].Data);
    // Comparing with a std::string compares characters up to the terminator, so this fails if the
    // name is cut at the wrong length or not terminated.
    EXPECT_EQ(set.szName, cut255);
    EXPECT_EQ(set.szMarkerNames[0], cut255);
    EXPECT_STREQ(set.szMarkerNames[1], "m2");
    const auto& decodedBody = *static_cast<const sRigidBodyDescription*>(list->Descriptions[1].Data);
    EXPECT_EQ(decodedBody.szName, cut255);
    EXPECT_EQ(decodedBody.szMarkerNames[0], cut255);
    // The id comes right after the name in the payload, so a wrong value here would mean that the
    // rest of the long name was not skipped.
    EXPECT_EQ(decodedBody.ID, 4);
    const auto& decodedPlate = *static_cast<const sForcePlateDescription*>(list->Descriptions[2].Data);
    EXPECT_EQ(decodedPlate.szSerialNumber, cut127);
    EXPECT_EQ(decodedPlate.szChannelNames[0], cut255);
    EXPECT_STREQ(decodedPlate.szChannelNames[1], "Fz");
    const auto& decodedDevice = *static_cast<const sDeviceDescription*>(list->Descriptions[3].Data);
    // Device names and both kinds of serial number have the shorter 128-byte fields, while channel
    // names keep 256 bytes, so one record mixes both limits.
    EXPECT_EQ(decodedDevice.szName, cut127);
    EXPECT_EQ(decodedDevice.szSerialNumber, cut127);
    EXPECT_EQ(decodedDevice.szChannelNames[0], cut255);
    // The camera comes last and has only short values. It matches in full only if each long name
    // before it was passed over completely.
    std::visit(ExpectEntry{list->Descriptions[4], {4, 1}}, sent[4]);
}

}  // namespace
