// The frame decoder against payloads of the protocol writer: every version boundary, the
// section checks with their log lines, the heap arrays each slot keeps, and payloads that
// are cut or damaged anywhere.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DamagedPayloads.h"
#include "LogCapture.h"
#include "OwnedRecords.h"
#include "ProtocolVersions.h"
#include "ProtocolWriter.h"
#include "SampleScene.h"
#include "WireBytes.h"
#include "wire/ByteOrder.h"
#include "wire/FrameDecoder.h"

namespace {

using namespace VortanProtocol;

// Expected wherever the payload ends too early, and also for bad counts nested inside a section,
// such as bones, channels or values. The section counts have messages of their own.
const char* const kBytesExceeded = "[Client] Packet data bytes exceeded.";
// Legacy body markers are the exception among the nested counts: they are reported with their own
// message.
const char* const kLegacyMarkerCount = "[Client] rigid body marker count out of range error.";

using TestKit::NewFrame;
using TestKit::SampleFrame;
using TestKit::Scene;

// The payload in a buffer of exactly its length, so that any read beyond it is caught.
int Decode(const Bytes& payload, Version version, sFrameOfMocapData& frame) {
    const TestKit::ExactCopy exact(payload);
    // The tests read the result in two ways: a complete decode returns the number of bytes
    // consumed, here the full payload length, and a refusal returns 1.
    return VortanWire::DecodeFrame(exact.Data(), exact.Size(), version, &frame);
}

// What a frame record holds after `before` (decoded at 4.1) and then `sent` at `version`:
// rows and fields that the version does not send keep what `before` left.
Frame Expected(const Frame& before, Frame sent, Version version) {
    // Each block takes back what versions before the named one do not carry. The row loops index
    // `before` with the sizes of `sent`, so `before` must have at least as many rigid bodies and
    // labeled markers.
    if (!version.From(2, 6)) {
        for (size_t i = 0; i < sent.rigidBodies.size(); ++i) sent.rigidBodies[i].flags = before.rigidBodies[i].flags;
        for (Skeleton& skeleton : sent.skeletons) {
            for (RigidBody& bone : skeleton.bones) bone.flags = 0;  // a fresh array, at the defaults
        }
        for (size_t i = 0; i < sent.labeledMarkers.size(); ++i)
            sent.labeledMarkers[i].flags = before.labeledMarkers[i].flags;
    }
    // Before 3.0 the residual is missing from each labeled marker, while the devices and the three
    // camera and transmit timestamps are missing altogether.
    if (!version.From(3, 0)) {
        for (size_t i = 0; i < sent.labeledMarkers.size(); ++i)
            sent.labeledMarkers[i].residual = before.labeledMarkers[i].residual;
        sent.devices = before.devices;
        sent.cameraMidExposureTimestamp = before.cameraMidExposureTimestamp;
        sent.cameraDataReceivedTimestamp = before.cameraDataReceivedTimestamp;
        sent.transmitTimestamp = before.transmitTimestamp;
    }
    // Has to follow the 2.6 block. For a version before 2.1 the skeletons stay as `before` left
    // them, with their flags; replacing them earlier would let the loop above clear those flags to
    // 0.
    if (!version.From(2, 1)) sent.skeletons = before.skeletons;
    if (!version.From(2, 3)) sent.labeledMarkers = before.labeledMarkers;
    // Before 2.7 the timestamp travels as a float and is widened again, so the expected value
    // needs the same rounding: 1.5 survives unchanged, while 0.1 becomes about 0.1000000015.
    if (!version.From(2, 7)) sent.timestamp = static_cast<float>(sent.timestamp);
    if (!version.From(2, 9)) sent.forcePlates = before.forcePlates;
    if (!version.From(4, 1)) {
        sent.assets = before.assets;
        sent.preciseTimeSeconds = before.preciseTimeSeconds;
        sent.preciseTimeFraction = before.preciseTimeFraction;
    }
    // What no block has touched, such as the frame number, marker sets, other markers and
    // timecode, is expected as sent at every version.
    return sent;
}

void ExpectPositions(const std::vector<Position>& expected, const MarkerPosition* got, int32_t count) {
    // The count must match before the loop, since `got` is indexed by the expected size. A failed
    // assertion returns from this helper only, and the caller carries on with its other checks.
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i][0], expected[i].x);
        EXPECT_EQ(got[i][1], expected[i].y);
        EXPECT_EQ(got[i][2], expected[i].z);
    }
}

// Floats are compared exactly, because they should pass through the payload without any
// arithmetic. The writer's legacyMarkers are not compared.
void ExpectBody(const RigidBody& expected, const sRigidBodyData& got) {
    EXPECT_EQ(got.ID, expected.id);
    EXPECT_EQ(got.x, expected.x);
    EXPECT_EQ(got.y, expected.y);
    EXPECT_EQ(got.z, expected.z);
    EXPECT_EQ(got.qx, expected.qx);
    EXPECT_EQ(got.qy, expected.qy);
    EXPECT_EQ(got.qz, expected.qz);
    EXPECT_EQ(got.qw, expected.qw);
    EXPECT_EQ(got.TrackingError, expected.error);
    EXPECT_EQ(got.TrackingFlags, expected.flags);
}

void ExpectBodies(const std::vector<RigidBody>& expected, const sRigidBodyData* got, int32_t count) {
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) ExpectBody(expected[i], got[i]);
}

// Shared by the frame's labeled markers and the markers of an asset.
void ExpectMarker(const Marker& expected, const sMarker& got) {
    EXPECT_EQ(got.ID, expected.id);
    EXPECT_EQ(got.x, expected.x);
    EXPECT_EQ(got.y, expected.y);
    EXPECT_EQ(got.z, expected.z);
    EXPECT_EQ(got.size, expected.size);
    EXPECT_EQ(got.MarkerFlags, expected.flags);
    EXPECT_EQ(got.Residual, expected.residual);
}

// A template because force plates and devices are separate record types that name their ID,
// channel count and channels alike.
template <typename Record>
void ExpectAnalog(const std::vector<Analog>& expected, const Record* got, int32_t count) {
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].ID, expected[i].id);
        // Each level asserts its count before indexing the next, so a wrong channel or value count
        // ends the comparison rather than reading entries that do not belong to the record.
        ASSERT_EQ(got[i].nChannels, static_cast<int32_t>(expected[i].channels.size()));
        for (size_t c = 0; c < expected[i].channels.size(); ++c) {
            const std::vector<float>& values = expected[i].channels[c];
            ASSERT_EQ(got[i].Channels[c].nFrames, static_cast<int32_t>(values.size()));
            for (size_t v = 0; v < values.size(); ++v) EXPECT_EQ(got[i].Channels[c].Values[v], values[v]);
        }
    }
}

// Compares every section only up to its count. Slots beyond a count may hold leftovers of earlier
// frames, which tests further down look at directly.
void ExpectFrame(const Frame& expected, const sFrameOfMocapData& got) {
    EXPECT_EQ(got.iFrameNumber, expected.frameNumber);
    ASSERT_EQ(got.nMarkerSets, static_cast<int32_t>(expected.markerSets.size()));
    for (size_t i = 0; i < expected.markerSets.size(); ++i) {
        // Compares the characters up to the terminator, not the addresses.
        EXPECT_STREQ(got.MarkerSets[i].szName, expected.markerSets[i].name.c_str());
        ExpectPositions(expected.markerSets[i].markers, got.MarkerSets[i].Markers, got.MarkerSets[i].nMarkers);
    }
    ExpectPositions(expected.otherMarkers, got.OtherMarkers, got.nOtherMarkers);
    ExpectBodies(expected.rigidBodies, got.RigidBodies, got.nRigidBodies);
    ASSERT_EQ(got.nSkeletons, static_cast<int32_t>(expected.skeletons.size()));
    for (size_t i = 0; i < expected.skeletons.size(); ++i) {
        EXPECT_EQ(got.Skeletons[i].skeletonID, expected.skeletons[i].id);
        ExpectBodies(expected.skeletons[i].bones, got.Skeletons[i].RigidBodies, got.Skeletons[i].nRigidBodies);
    }
    ASSERT_EQ(got.nAssets, static_cast<int32_t>(expected.assets.size()));
    for (size_t i = 0; i < expected.assets.size(); ++i) {
        const sAssetData& asset = got.Assets[i];
        EXPECT_EQ(asset.assetID, expected.assets[i].id);
        ExpectBodies(expected.assets[i].bodies, asset.RigidBodies, asset.nRigidBodies);
        ASSERT_EQ(asset.nMarkers, static_cast<int32_t>(expected.assets[i].markers.size()));
        // The asserted count above makes it valid to index the expected markers by the decoded
        // nMarkers.
        for (int32_t m = 0; m < asset.nMarkers; ++m) ExpectMarker(expected.assets[i].markers[m], asset.Markers[m]);
    }
    ASSERT_EQ(got.nLabeledMarkers, static_cast<int32_t>(expected.labeledMarkers.size()));
    for (size_t i = 0; i < expected.labeledMarkers.size(); ++i)
        ExpectMarker(expected.labeledMarkers[i], got.LabeledMarkers[i]);
    ExpectAnalog(expected.forcePlates, got.ForcePlates, got.nForcePlates);
    ExpectAnalog(expected.devices, got.Devices, got.nDevices);
    EXPECT_EQ(got.Timecode, expected.timecode);
    EXPECT_EQ(got.TimecodeSubframe, expected.timecodeSubframe);
    // For versions before 2.7 the caller must pass a value already rounded to float, which
    // Expected does.
    EXPECT_EQ(got.fFrameTimestamp, expected.timestamp);
    EXPECT_EQ(got.CameraMidExposureTimestamp, expected.cameraMidExposureTimestamp);
    EXPECT_EQ(got.CameraDataReceivedTimestamp, expected.cameraDataReceivedTimestamp);
    EXPECT_EQ(got.TransmitTimestamp, expected.transmitTimestamp);
    EXPECT_EQ(got.PreciseTimeSeconds, expected.preciseTimeSeconds);
    EXPECT_EQ(got.PreciseTimeFraction, expected.preciseTimeFraction);
    EXPECT_EQ(got.FrameFlags, expected.frameFlags);
}

// Counts within their capacities and slot counts never negative: what callers and the copy
// operation rely on after any decode, failed or not.
void ExpectWithinCapacities(const sFrameOfMocapData& frame) {
    // A count equal to the capacity is allowed; only more than that, or less than zero, is wrong.
    auto within = [](int32_t count, int32_t capacity) { return count >= 0 && count <= capacity; };
    EXPECT_TRUE(within(frame.nMarkerSets, MAX_MARKER_SETS));
    EXPECT_TRUE(within(frame.nRigidBodies, MAX_RIGID_BODIES));
    EXPECT_TRUE(within(frame.nSkeletons, MAX_SKELETONS));
    EXPECT_TRUE(within(frame.nAssets, MAX_ASSETS));
    EXPECT_TRUE(within(frame.nLabeledMarkers, MAX_LABELED_MARKERS));
    EXPECT_TRUE(within(frame.nForcePlates, MAX_FORCE_PLATES));
    EXPECT_TRUE(within(frame.nDevices, MAX_DEVICES));
    // Other markers live in a heap array without a fixed capacity, so only the lower bound can be
    // checked.
    EXPECT_GE(frame.nOtherMarkers, 0);
    // Walks every slot of the array, not just the first nForcePlates, so a bad channel count left
    // in an unused slot is found as well.
    for (const sForcePlateData& plate : frame.ForcePlates) {
        EXPECT_TRUE(within(plate.nChannels, MAX_CHANNELS));
        for (const sChannelData& channel : plate.Channels) EXPECT_TRUE(within(channel.nFrames, MAX_CHANNEL_FRAMES));
    }
    for (const sDeviceData& device : frame.Devices) {
        EXPECT_TRUE(within(device.nChannels, MAX_CHANNELS));
        for (const sChannelData& channel : device.Channels) EXPECT_TRUE(within(channel.nFrames, MAX_CHANNEL_FRAMES));
    }
}

class FrameByVersion : public ::testing::TestWithParam<Version> {};

INSTANTIATE_TEST_SUITE_P(Versions, FrameByVersion, ::testing::ValuesIn(TestKit::kProtocolVersions),
                         [](const ::testing::TestParamInfo<Version>& info) {
                             // Test names cannot contain a dot, hence the underscore as separator.
                             return TestKit::VersionName(info.param, '_');
                         });

TEST_P(FrameByVersion, RoundTripKeepsWhatTheVersionDoesNotSend) {
    // Two different samples: if they were equal, a field kept from the first frame could not be
    // told from one sent in the second.
    const Frame before = SampleFrame(Scene::EveryKind, 1);
    const Frame sent = SampleFrame(Scene::EveryKind, 2);
    auto frame = NewFrame();
    // Written at 4.1, the newest boundary that Expected knows, so the record starts out with every
    // section and field filled.
    const Bytes first = WriteFrame(before, {4, 1});
    ASSERT_EQ(Decode(first, {4, 1}, *frame), static_cast<int>(first.size()));

    const Bytes payload = WriteFrame(sent, GetParam());
    EXPECT_EQ(Decode(payload, GetParam(), *frame), static_cast<int>(payload.size()));
    // The same record has been decoded into twice, so this checks both halves at once: what the
    // version sends is new, and what it omits is still there.
    ExpectFrame(Expected(before, sent, GetParam()), *frame);
}

TEST_P(FrameByVersion, EveryCutPayloadIsRefused) {
    const Bytes payload = WriteFrame(SampleFrame(), GetParam());
    // One record is used for all cuts, so what a refused decode leaves behind is the starting
    // state of the next. The capacity check inside the loop therefore also covers state built up
    // over many failures.
    auto frame = NewFrame();
    LogCapture log;
    TestKit::ForEachCut(payload, [&](const Bytes& cut) {
        EXPECT_EQ(Decode(cut, GetParam(), *frame), 1) << "cut at " << cut.size();
        ExpectWithinCapacities(*frame);
    });
    const std::vector<LogCapture::Line> lines = log.Lines();
    // One line for each cut, and as many cuts as the payload has bytes. The assertion comes after
    // the loop because the log collects the lines of all cuts.
    ASSERT_EQ(lines.size(), payload.size());
    for (const LogCapture::Line& line : lines) {
        EXPECT_EQ(line.text, kBytesExceeded);
        EXPECT_EQ(line.level, Verbosity_Error);
    }
}

TEST_P(FrameByVersion, RandomlyDamagedPayloadsStayInBounds) {
    auto frame = NewFrame();
    TestKit::ForEachRandomDamage(WriteFrame(SampleFrame(), GetParam()), [&](const Bytes& damaged) {
        // Damage does not have to cause a refusal: a changed coordinate still decodes, and a
        // smaller count can end the decode early.
        const int result = Decode(damaged, GetParam(), *frame);
        // 1 means refused, so a successful length must be greater than 1, and it must never exceed
        // the bytes that were passed in.
        EXPECT_TRUE(result == 1 || (result > 1 && result <= static_cast<int>(damaged.size())));
        ExpectWithinCapacities(*frame);
    });
}

TEST(FrameDecoder, WrongSectionSizesChangeNothing) {
    Frame sent = SampleFrame();
    auto honest = NewFrame();
    const Bytes correct = WriteFrame(sent, {4, 1});
    ASSERT_EQ(Decode(correct, {4, 1}, *honest), static_cast<int>(correct.size()));

    sent.corruptSectionSizes = true;
    const Bytes corrupt = WriteFrame(sent, {4, 1});
    // Makes sure the switch really changed the bytes; with identical payloads the rest of the test
    // would prove nothing.
    ASSERT_NE(corrupt, correct);
    auto frame = NewFrame();
    // The whole length is still consumed, so the decoder finds its way by the counts and record
    // sizes rather than by the section sizes in the payload.
    EXPECT_EQ(Decode(corrupt, {4, 1}, *frame), static_cast<int>(corrupt.size()));
    sent.corruptSectionSizes = false;
    ExpectFrame(sent, *frame);
}

TEST(FrameDecoder, TimecodeZeroStaysZero) {
    Frame sent = SampleFrame();
    sent.timecode = 0;
    auto frame = NewFrame();
    // Preset to something other than zero, so that the final check can pass only if the decoder
    // writes the zero it has read.
    frame->Timecode = 77;
    const Bytes payload = WriteFrame(sent, {3, 0});
    ASSERT_EQ(Decode(payload, {3, 0}, *frame), static_cast<int>(payload.size()));
    EXPECT_EQ(frame->Timecode, 0u);
}

TEST(FrameDecoder, FloatTimestampOfTwoSixIsWidened) {
    Frame sent;
    // 1.5 is exact in a float, so no rounding enters and the widened value can be compared
    // directly.
    sent.timestamp = 1.5;
    auto frame = NewFrame();
    const Bytes payload = WriteFrame(sent, {2, 6});
    ASSERT_EQ(Decode(payload, {2, 6}, *frame), static_cast<int>(payload.size()));
    EXPECT_EQ(frame->fFrameTimestamp, 1.5);
}

TEST(FrameDecoder, NullPayloadOrFrameIsRefusedSilently) {
    const Bytes payload = WriteFrame(SampleFrame(), {4, 1});
    auto frame = NewFrame();
    LogCapture log;
    // The length is positive, so it is the null pointer that gets the call refused and not an
    // empty payload.
    EXPECT_EQ(VortanWire::DecodeFrame(nullptr, 100, {4, 1}, frame.get()), 1);
    EXPECT_EQ(VortanWire::DecodeFrame(payload.data(), static_cast<int>(payload.size()), {4, 1}, nullptr), 1);
    EXPECT_TRUE(log.Lines().empty());
    // The first call had a valid frame but no payload, and it must not have touched that frame.
    EXPECT_EQ(frame->iFrameNumber, 0);
}

// ---- Section counts ----

void PutI32(Bytes& payload, size_t offset, int32_t value) { VortanWire::StoreLE(payload.data() + offset, value); }

TEST(FrameDecoder, SectionCountOutOfRangeIsRefusedAndNotStored) {
    // In an empty 4.1 frame each count is followed by its section size: the counts lie 8
    // bytes apart, from offset 4.
    const struct {
        const char* name;
        // The frame number takes bytes 0 to 3, so the marker sets lie at 4, the other markers at
        // 12, the rigid bodies at 20 and so on up to the devices at 60. Offset 12 has no case,
        // since other markers have no fixed capacity.
        size_t offset;
        int32_t count;
        // A pointer to member lets one loop read whichever count the case is about.
        int32_t sFrameOfMocapData::*member;
        const char* message;
    } cases[] = {
        {"marker sets 1001", 4, 1001, &sFrameOfMocapData::nMarkerSets, "[Client] model count out of range error."},
        {"marker sets -1", 4, -1, &sFrameOfMocapData::nMarkerSets, "[Client] model count out of range error."},
        {"rigid bodies 1001", 20, 1001, &sFrameOfMocapData::nRigidBodies,
         "[Client] rigid body count out of range error."},
        {"rigid bodies -5", 20, -5, &sFrameOfMocapData::nRigidBodies, "[Client] rigid body count out of range error."},
        {"skeletons 101", 28, 101, &sFrameOfMocapData::nSkeletons, "[Client] skeleton count out of range error."},
        {"assets 1001", 36, 1001, &sFrameOfMocapData::nAssets, "[Client] Asset count out of range error."},
        {"labeled markers 1001", 44, 1001, &sFrameOfMocapData::nLabeledMarkers,
         "[Client] labeled marker count out of range error."},
        {"force plates 33", 52, 33, &sFrameOfMocapData::nForcePlates, "[Client] force plate count out of range error."},
        {"devices 33", 60, 33, &sFrameOfMocapData::nDevices, "[Client] device count out of range error."},
        {"devices -1", 60, -1, &sFrameOfMocapData::nDevices, "[Client] device count out of range error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = NewFrame();
        const Bytes full = WriteFrame(SampleFrame(), {4, 1});
        // Fills the record first, so that the count under test holds a real value which a wrong
        // store would change.
        ASSERT_GT(Decode(full, {4, 1}, *frame), 1);
        const int32_t before = (*frame).*c.member;
        // With a count of 0 the check that nothing was stored would be weaker, so the sample must
        // contain at least one entry of each kind tested.
        ASSERT_NE(before, 0);

        // Everything in this payload is empty, so the patched count is the only thing the decoder
        // can object to.
        Bytes payload = WriteFrame(Frame{}, {4, 1});
        PutI32(payload, c.offset, c.count);
        LogCapture log;
        EXPECT_EQ(Decode(payload, {4, 1}, *frame), 1);
        EXPECT_TRUE(log.Has(c.message, Verbosity_Error));
        EXPECT_EQ(log.Lines().size(), 1u);
        // The range check has to come before the store. Otherwise a refused frame would be left
        // with a count larger than its array.
        EXPECT_EQ((*frame).*c.member, before);
    }
}

TEST(FrameDecoder, CountsAtTheirCapacityAreAccepted) {
    Frame sent;
    // The plates reach the limits of plates and of values per channel, the devices below those of
    // devices and of channels. Together the two sections touch each limit without making every
    // channel full.
    sent.forcePlates.assign(MAX_FORCE_PLATES, Analog{1, {std::vector<float>(MAX_CHANNEL_FRAMES, 0.5f)}});
    sent.devices.assign(MAX_DEVICES, Analog{2, std::vector<std::vector<float>>(MAX_CHANNELS, {1.0f})});
    auto frame = NewFrame();
    const Bytes payload = WriteFrame(sent, {3, 0});
    ASSERT_EQ(Decode(payload, {3, 0}, *frame), static_cast<int>(payload.size()));
    ExpectFrame(sent, *frame);
}

TEST(FrameDecoder, RigidBodiesRunningPastTheEndAreRefusedAtTheNextBody) {
    // 3.0 rigid bodies are 38 bytes; the first follows frame number and three counts.
    constexpr size_t kFirstBody = 4 + 4 + 4 + 4;
    // ID 4, position 12, orientation 16, error 4 and flags 2 make 38.
    constexpr size_t kBodyBytes = 38;
    Frame sent;
    sent.rigidBodies = SampleFrame().rigidBodies;
    const Bytes payload = WriteFrame(sent, {3, 0});
    auto frame = NewFrame();
    // This ID and the skeleton count below are marks: they change if the decoder goes on to the
    // second body or reaches the skeleton section.
    frame->RigidBodies[1].ID = -7;
    frame->nSkeletons = 3;
    LogCapture log;
    // The whole payload lies in the buffer; only the first body is inside nDataBytes.
    EXPECT_EQ(VortanWire::DecodeFrame(payload.data(), static_cast<int>(kFirstBody + kBodyBytes), {3, 0}, frame.get()),
              1);
    EXPECT_TRUE(log.Has(kBytesExceeded, Verbosity_Error));
    EXPECT_EQ(log.Lines().size(), 1u);
    // A refused decode is not rolled back. The decoder is given 16 + 38 = 54 bytes, so the first
    // body is complete and stays stored.
    ExpectBody(sent.rigidBodies[0], frame->RigidBodies[0]);
    EXPECT_EQ(frame->RigidBodies[1].ID, -7);
    EXPECT_EQ(frame->nSkeletons, 3);
}

// ---- Malformed payloads ----

TEST(FrameDecoder, MalformedPayloadsAreRefused) {
    // Anchors: a name or an ID that occurs once in the sample; the field patched follows.
    const Frame sample = SampleFrame();
    // The text form includes the terminator, so After() lands on the marker count that follows the
    // name. The last case uses this too: cutting one byte before that position removes just the
    // terminator.
    const Bytes afterSetName = TextOf(sample.markerSets[0].name);
    const Bytes afterSkeletonId = BytesOf(sample.skeletons[0].id);
    const Bytes afterAssetId = BytesOf(sample.assets[0].id);
    const Bytes afterPlateId = BytesOf(sample.forcePlates[0].id);
    const Bytes afterDeviceId = BytesOf(sample.devices[0].id);
    const Bytes afterBodyId = BytesOf(sample.rigidBodies[0].id);
    const size_t setMarkers = 4 + 12 * sample.markerSets[0].markers.size();  // the first set's count and positions
    constexpr size_t kBodyPose = 3 * 4 + 4 * 4;                              // position and orientation
    // The largest 32-bit count. Multiplied by 12 bytes a position it no longer fits 32 bits, so a
    // size check done in that width could wrap around and let it through.
    constexpr int32_t kHuge = 0x7fffffff;

    const struct {
        const char* name;
        Version version;
        // Changes the frame before it is written, either to produce a bad count with matching data
        // (21 legacy markers) or to move the target next to an anchor. With one marker set left,
        // the other-marker count directly follows that set; with no asset bodies, the marker count
        // lies 4 bytes after the body count.
        std::function<void(Frame&)> tweak;
        // Patches the finished bytes, for counts that no real list could have, such as -1. In the
        // device case the 4 skips the channel count to reach the first channel's value count.
        std::function<void(Bytes&)> damage;
        const char* message;
    } cases[] = {
        {"marker-set marker count -1",
         {4, 1},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterSetName), -1); },
         kBytesExceeded},
        {"marker-set marker count huge",
         {4, 1},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterSetName), kHuge); },
         kBytesExceeded},
        {"other-marker count -1",
         {3, 0},
         [](Frame& f) { f.markerSets.resize(1); },
         [&](Bytes& p) { PutI32(p, After(p, afterSetName) + setMarkers, -1); },
         kBytesExceeded},
        {"other-marker count huge",
         {3, 0},
         [](Frame& f) { f.markerSets.resize(1); },
         [&](Bytes& p) { PutI32(p, After(p, afterSetName) + setMarkers, kHuge); },
         kBytesExceeded},
        {"skeleton bone count -1",
         {3, 0},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterSkeletonId), -1); },
         kBytesExceeded},
        {"skeleton bone count huge",
         {3, 0},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterSkeletonId), kHuge); },
         kBytesExceeded},
        {"asset body count -1",
         {4, 1},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterAssetId), -1); },
         kBytesExceeded},
        {"asset marker count huge",
         {4, 1},
         [](Frame& f) { f.assets[0].bodies.clear(); },
         [&](Bytes& p) { PutI32(p, After(p, afterAssetId) + 4, kHuge); },
         kBytesExceeded},
        {"channel count 33",
         {3, 0},
         [](Frame& f) { f.forcePlates[0].channels.assign(MAX_CHANNELS + 1, {1.0f}); },
         nullptr,
         kBytesExceeded},
        {"channel count -1", {3, 0}, nullptr, [&](Bytes& p) { PutI32(p, After(p, afterPlateId), -1); }, kBytesExceeded},
        {"values count 31",
         {3, 0},
         [](Frame& f) { f.devices[0].channels[0].assign(MAX_CHANNEL_FRAMES + 1, 1.0f); },
         nullptr,
         kBytesExceeded},
        {"values count -1",
         {3, 0},
         nullptr,
         [&](Bytes& p) { PutI32(p, After(p, afterDeviceId) + 4, -1); },
         kBytesExceeded},
        {"legacy body with 21 markers",
         {2, 5},
         [](Frame& f) { f.rigidBodies[0].legacyMarkers.assign(MAX_LEGACY_BODY_MARKERS + 1, Position{}); },
         nullptr,
         kLegacyMarkerCount},
        {"legacy body marker count -1",
         {1, 0},
         [](Frame& f) { f.rigidBodies.resize(1); },
         [&](Bytes& p) { PutI32(p, After(p, afterBodyId) + kBodyPose, -1); },
         kLegacyMarkerCount},
        {"marker-set name without terminator at the end",
         {4, 1},
         nullptr,
         [&](Bytes& p) { p.resize(After(p, afterSetName) - 1); },
         kBytesExceeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one tweak does not carry over into the next. The
        // anchors were taken from the same sample and stay valid as long as no tweak alters the
        // anchored names and IDs.
        Frame sent = sample;
        if (c.tweak) c.tweak(sent);
        Bytes payload = WriteFrame(sent, c.version);
        // The order matters: the tweak shapes what the writer produces, while the damage needs the
        // written bytes to search for its anchor.
        if (c.damage) c.damage(payload);
        auto frame = NewFrame();
        LogCapture log;
        EXPECT_EQ(Decode(payload, c.version, *frame), 1);
        EXPECT_TRUE(log.Has(c.message, Verbosity_Error));
        EXPECT_EQ(log.Lines().size(), 1u);
        // Even after a refusal halfway through a section, the counts already stored must describe
        // valid arrays.
        ExpectWithinCapacities(*frame);
    }
}

// The counterpart of the 21-marker case above: the limit itself is accepted.
TEST(FrameDecoder, LegacyBodyWithTwentyMarkersIsDecoded) {
    Frame sent = SampleFrame();
    sent.rigidBodies[0].legacyMarkers.assign(MAX_LEGACY_BODY_MARKERS, Position{1, 2, 3});
    auto frame = NewFrame();
    const Bytes payload = WriteFrame(sent, {2, 6});
    ASSERT_EQ(Decode(payload, {2, 6}, *frame), static_cast<int>(payload.size()));
    // Tracking error and flags are compared as well, so the decoder must step over the whole
    // marker list and pick up the fields of the body in the right place.
    ExpectBodies(sent.rigidBodies, frame->RigidBodies, frame->nRigidBodies);
}

// ---- Heap arrays ----

TEST(FrameDecoder, OtherMarkerCountZeroKeepsTheEarlierArray) {
    auto frame = NewFrame();
    const Bytes withMarkers = WriteFrame(SampleFrame(), {3, 0});
    ASSERT_GT(Decode(withMarkers, {3, 0}, *frame), 1);
    const MarkerPosition* const earlier = frame->OtherMarkers;
    // Two null pointers would also be equal, so the comparison at the end means something only if
    // an array exists here.
    ASSERT_NE(earlier, nullptr);

    Frame none = SampleFrame();
    none.otherMarkers.clear();
    ASSERT_GT(Decode(WriteFrame(none, {3, 0}), {3, 0}, *frame), 1);
    EXPECT_EQ(frame->nOtherMarkers, 0);
    // The array stays in place with a count of 0, so readers have to go by the count; a non-null
    // pointer does not mean that there are markers.
    EXPECT_EQ(frame->OtherMarkers, earlier);
}

TEST(FrameDecoder, SlotsBeyondTheCountKeepTheirArrays) {
    Frame five;
    // Set i gets i + 1 markers, so each slot has its own length, and the fifth set can be
    // recognized by its 5 markers.
    for (int i = 0; i < 5; ++i)
        five.markerSets.push_back({"set" + std::to_string(i), std::vector<Position>(i + 1, Position{1, 2, 3})});
    auto frame = NewFrame();
    ASSERT_GT(Decode(WriteFrame(five, {3, 0}), {3, 0}, *frame), 1);
    // Slots 3 and 4 are the ones that the later frame of three sets does not reach.
    const MarkerPosition* const fourth = frame->MarkerSets[3].Markers;
    const MarkerPosition* const fifth = frame->MarkerSets[4].Markers;

    Frame three = five;
    three.markerSets.resize(3);
    ASSERT_GT(Decode(WriteFrame(three, {3, 0}), {3, 0}, *frame), 1);
    EXPECT_EQ(frame->nMarkerSets, 3);
    EXPECT_EQ(frame->MarkerSets[3].Markers, fourth);
    EXPECT_EQ(frame->MarkerSets[4].Markers, fifth);
    // Beyond the pointer, the unused slot also keeps its old marker count and contents.
    ExpectPositions(five.markerSets[4].markers, frame->MarkerSets[4].Markers, frame->MarkerSets[4].nMarkers);
}

// A bone array is reused from frame to frame; a bone that its frame does not write in full
// must hold the defaults, not a field of an earlier frame.
TEST(FrameDecoder, BonesNotWrittenInFullHoldTheDefaults) {
    Skeleton skeleton{7, {}};
    for (int32_t id = 1; id <= 3; ++id) {
        RigidBody bone;
        bone.id = id;
        bone.x = 1.5f * static_cast<float>(id);
        bone.qw = 0.5f;
        bone.error = 0.25f;
        // Set on purpose: 2.5 does not send flags, so a leftover 1 from the first decode would be
        // visible where 0 is expected.
        bone.flags = 1;
        skeleton.bones.push_back(bone);
    }
    Frame sent;
    sent.skeletons = {skeleton};
    // A 3.0 bone is 38 bytes, after frame number, three empty sections, skeleton count, ID and bone count.
    constexpr size_t kFirstBone = 7 * 4;
    const struct {
        const char* name;
        Version version;
        size_t cutAt;        // 0: the whole payload
        size_t wholeBones;   // bones that arrive whole, the others hold the defaults
        int16_t wholeFlags;  // flags of a whole bone (2.5 sends none)
    } cases[] = {
        {"2.5 sends no flags", {2, 5}, 0, 3, 0},
        // Past the bone count's own check (36 bytes a bone at least), two bytes short of the run.
        {"3.0 run cut inside the last bone", {3, 0}, kFirstBone + 3 * 38 - 2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = NewFrame();
        // The first decode writes all three bones in full at 3.0, which puts values into the array
        // that the second decode must not leave behind.
        ASSERT_GT(Decode(WriteFrame(sent, {3, 0}), {3, 0}, *frame), 1);
        const sRigidBodyData* const reused = frame->Skeletons[0].RigidBodies;

        Bytes payload = WriteFrame(sent, c.version);
        // The cut leaves 28 + 114 - 2 = 140 bytes, 112 of them after the bone count. The check for
        // three bones asks for 3 * 36 = 108 and passes; two bones of 38 bytes arrive whole, and
        // the third has only 36.
        if (c.cutAt) payload.resize(c.cutAt);
        LogCapture log;
        const int result = Decode(payload, c.version, *frame);
        EXPECT_EQ(result == 1, c.cutAt != 0);
        // Confirms that the array was reused. In a newly allocated one the defaults would be there
        // anyway, and the test would show nothing.
        ASSERT_EQ(frame->Skeletons[0].RigidBodies, reused);
        // The bone count is stored before the bones are read, so it is 3 even when the run is cut;
        // that is why the unread bone needs defined contents.
        ASSERT_EQ(frame->Skeletons[0].nRigidBodies, 3);
        for (size_t i = 0; i < 3; ++i) {
            const sRigidBodyData& got = frame->Skeletons[0].RigidBodies[i];
            const sRigidBodyData defaults;
            // For the cut payload, bones 0 and 1 are whole and bone 2 must hold the defaults in
            // every field checked, even though part of it arrived.
            const bool whole = i < c.wholeBones;
            EXPECT_EQ(got.ID, whole ? skeleton.bones[i].id : defaults.ID) << i;
            EXPECT_EQ(got.x, whole ? skeleton.bones[i].x : defaults.x) << i;
            EXPECT_EQ(got.qw, whole ? skeleton.bones[i].qw : defaults.qw) << i;
            EXPECT_EQ(got.TrackingError, whole ? skeleton.bones[i].error : defaults.TrackingError) << i;
            // The expected flags come from the case, not from the skeleton: a whole 2.5 bone has 0
            // although the skeleton was built with 1.
            EXPECT_EQ(got.TrackingFlags, whole ? c.wholeFlags : defaults.TrackingFlags) << i;
        }
    }
}

TEST(FrameDecoder, EmptyMarkerSetsSkeletonsAndAssetsStillGetArrays) {
    Frame sent;
    sent.markerSets = {{"empty", {}}};
    sent.skeletons = {{1, {}}};
    sent.assets = {{2, {}, {}}};
    auto frame = NewFrame();
    ASSERT_GT(Decode(WriteFrame(sent, {4, 1}), {4, 1}, *frame), 1);
    EXPECT_NE(frame->MarkerSets[0].Markers, nullptr);
    EXPECT_NE(frame->Skeletons[0].RigidBodies, nullptr);
    EXPECT_NE(frame->Assets[0].RigidBodies, nullptr);
    EXPECT_NE(frame->Assets[0].Markers, nullptr);
    // Other markers behave differently from the per-slot arrays above: a count of 0 allocates
    // nothing, so in a new record the pointer stays null.
    EXPECT_EQ(frame->OtherMarkers, nullptr);
}

TEST(FrameDecoder, ReleaseFrameArraysEmptiesEverySlot) {
    Frame many = SampleFrame();
    many.markerSets.assign(5, {"set", {{1, 2, 3}}});
    many.skeletons.assign(4, many.skeletons[0]);
    many.assets.assign(3, many.assets[0]);
    auto frame = NewFrame();
    ASSERT_GT(Decode(WriteFrame(many, {4, 1}), {4, 1}, *frame), 1);
    // The smaller second frame lowers the counts, while slots beyond them still own arrays from
    // the first. A release that went by the counts would miss those.
    ASSERT_GT(Decode(WriteFrame(SampleFrame(), {4, 1}), {4, 1}, *frame), 1);

    VortanWire::ReleaseFrameArrays(frame.get());
    EXPECT_EQ(frame->OtherMarkers, nullptr);
    EXPECT_EQ(frame->nOtherMarkers, 0);
    // Visits the whole slot array for the same reason, so a forgotten array beyond the current
    // count makes the test fail.
    for (const sMarkerSetData& set : frame->MarkerSets) {
        EXPECT_EQ(set.Markers, nullptr);
        EXPECT_EQ(set.nMarkers, 0);
    }
    for (const sSkeletonData& skeleton : frame->Skeletons) {
        EXPECT_EQ(skeleton.RigidBodies, nullptr);
        EXPECT_EQ(skeleton.nRigidBodies, 0);
    }
    for (const sAssetData& asset : frame->Assets) {
        EXPECT_EQ(asset.RigidBodies, nullptr);
        EXPECT_EQ(asset.Markers, nullptr);
    }
}

}  // namespace
