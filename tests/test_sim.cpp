// The simulated server: its synthetic scene through the library's decoders, the raw capture
// format, and the vortan-sim tool run as a child process on ports of its own. Every datagram
// here stays on 127.0.0.0/8 or goes to a multicast group through the loopback interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "FakeServer.h"
#include "LoopbackSocket.h"
#include "OwnedRecords.h"
#include "ProtocolVersions.h"
#include "ProtocolWriter.h"
#include "ServerPackets.h"
#include "SimScene.h"
#include "ToolProcess.h"
#include "VortanCAPI.h"
#include "VortanHelper.h"
#include "wire/DescriptionDecoder.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"

namespace {

using namespace Loopback;
using VortanProtocol::Frame;
using VortanProtocol::Version;
using VortanServer::SimScene;

// ---- Decoding through the library ----

using FramePtr = TestKit::OwnedFrame;
using TestKit::NewFrame;
using TestKit::VersionName;

// Takes ownership of the decoded list, so it is freed when the returned object goes out of scope.
// Callers test the object before using it, as it is empty when decoding fails.
TestKit::OwnedDescriptions Decode(const Bytes& payload, Version version) {
    return TestKit::OwnedDescriptions(VortanWire::DecodeDataDescriptions(payload.data(), int(payload.size()), version));
}

// True when the whole payload decoded into `frame`.
bool Decode(const Bytes& payload, Version version, sFrameOfMocapData& frame) {
    // The decoder returns how many bytes it used, and only the full length counts as success. A
    // layout that is a few bytes off therefore fails even if every field before the end could be
    // read.
    return VortanWire::DecodeFrame(payload.data(), int(payload.size()), version, &frame) == int(payload.size());
}

constexpr double kRate = 120;
// Ticks per second of the server clock. At 120 Hz one frame lasts 83333 whole ticks.
constexpr uint64_t kClock = 10000000;

// Eigen's constructor takes w first, whereas the payload carries it last. Passing the fields in
// payload order would compile and give a wrong rotation.
Eigen::Quaternionf Orientation(const sRigidBodyData& body) {
    return Eigen::Quaternionf(body.qw, body.qx, body.qy, body.qz);
}
Eigen::Vector3f Position(const sRigidBodyData& body) { return {body.x, body.y, body.z}; }
Eigen::Vector3f Position(const sMarker& marker) { return {marker.x, marker.y, marker.z}; }

// Returns the first body with the ID, or null when the frame has none, so callers assert the
// result before they use it. The pointer refers into the frame and is outdated once that frame is
// decoded into again.
const sRigidBodyData* BodyById(const sFrameOfMocapData& frame, int32_t id) {
    for (int i = 0; i < frame.nRigidBodies; ++i) {
        if (frame.RigidBodies[i].ID == id) return &frame.RigidBodies[i];
    }
    return nullptr;
}

// ---- The scene ----

TEST(SimScene, FramesDecodeAtEveryVersion) {
    // The description count follows from the other columns. Three marker sets and three rigid
    // bodies make 6, the skeleton 7, two force plates 9 and the device 10. Labeled markers have no
    // description of their own, so 2.3 stays at 7.
    const struct {
        Version version;
        int skeletons, labeledMarkers, forcePlates, devices, descriptions;
    } cases[] = {
        // Marker sets and rigid bodies always; the rest as the frames of the version carry it.
        {{1, 0}, 0, 0, 0, 0, 6},   {{2, 0}, 0, 0, 0, 0, 6},   {{2, 1}, 1, 0, 0, 0, 7},   {{2, 3}, 1, 12, 0, 0, 7},
        {{2, 6}, 1, 12, 0, 0, 7},  {{2, 7}, 1, 12, 0, 0, 7},  {{2, 9}, 1, 12, 2, 0, 9},  {{3, 0}, 1, 12, 2, 1, 10},
        {{3, 1}, 1, 12, 2, 1, 10}, {{4, 0}, 1, 12, 2, 1, 10}, {{4, 1}, 1, 12, 2, 1, 10},
    };
    const SimScene scene(kRate, kClock);
    for (const auto& c : cases) {
        SCOPED_TRACE(VersionName(c.version));
        // The version is needed twice: once to choose which objects are described and once to
        // choose their layout.
        const auto descriptions =
            Decode(VortanProtocol::WriteDescriptions(scene.Descriptions(c.version), c.version), c.version);
        ASSERT_TRUE(descriptions);
        EXPECT_EQ(descriptions->nDataDescriptions, c.descriptions);

        // One decoded frame serves all 20 numbers of a version, so every count is compared again
        // after each decode and a value left from the previous frame would show.
        const FramePtr decoded = NewFrame();
        Frame frame;
        for (uint64_t number = 0; number < 20; ++number) {
            SCOPED_TRACE(number);
            // Multiplies before dividing, so rounding does not add up from frame to frame. Frame 1
            // lies 83333 ticks after the start, and frame 3 lies 250000 after it.
            scene.Fill(number, 1000000000 + number * kClock / 120, frame);
            ASSERT_TRUE(Decode(VortanProtocol::WriteFrame(frame, c.version), c.version, *decoded));
            EXPECT_EQ(decoded->iFrameNumber, int32_t(number));
            // An assertion rather than an expectation, as are the other counts that bound the
            // loops below.
            ASSERT_EQ(decoded->nRigidBodies, 3);
            EXPECT_EQ(decoded->nMarkerSets, 3);
            ASSERT_EQ(decoded->nSkeletons, c.skeletons);
            ASSERT_EQ(decoded->nLabeledMarkers, c.labeledMarkers);
            ASSERT_EQ(decoded->nForcePlates, c.forcePlates);
            ASSERT_EQ(decoded->nDevices, c.devices);
            for (int i = 0; i < decoded->nRigidBodies; ++i) {
                EXPECT_NEAR(Orientation(decoded->RigidBodies[i]).norm(), 1, 1e-5);
                // Bit 0 marks a tracked body. Payloads before 2.6 have no flags to carry it, and
                // the decoded value must then be 0.
                EXPECT_EQ(decoded->RigidBodies[i].TrackingFlags & 1, c.version.From(2, 6) ? 1 : 0);
            }
            // The product is 0 when the version has no skeletons, so the loop body never looks at
            // a bone that was not sent. With one skeleton it is that skeleton's bone count.
            for (int i = 0; i < decoded->nSkeletons * decoded->Skeletons[0].nRigidBodies; ++i) {
                EXPECT_NEAR(Orientation(decoded->Skeletons[0].RigidBodies[i]).norm(), 1, 1e-5);
            }
            for (int i = 0; i < decoded->nLabeledMarkers; ++i) {
                int bodyId = 0;
                // A labeled marker's ID packs its body's ID above its own number. Only the body is
                // of interest here, so the second output is null.
                VortanHelper::DecodeID(decoded->LabeledMarkers[i].ID, &bodyId, nullptr);
                const sRigidBodyData* body = BodyById(*decoded, bodyId);
                ASSERT_TRUE(body) << decoded->LabeledMarkers[i].ID;
                // A loose bound that merely ties the marker to the right body. The exact place is
                // checked against the descriptions in the next test.
                EXPECT_LT((Position(decoded->LabeledMarkers[i]) - Position(*body)).norm(), 0.3f);
            }
            for (int p = 0; p < decoded->nForcePlates; ++p) {
                // Must hold before channel 2 is read below.
                ASSERT_EQ(decoded->ForcePlates[p].nChannels, 6);
                EXPECT_EQ(decoded->ForcePlates[p].Channels[2].nFrames, SimScene::kAnalogSamplesPerFrame);
            }
            // The timecode starts at one hour, so even frame 0 has a value other than zero.
            EXPECT_NE(decoded->Timecode, 0u);
            // The stamps exist from 3.0 on. They must follow the order of events: exposure,
            // arrival of the camera data, transmission.
            if (c.version.From(3, 0)) {
                EXPECT_LT(decoded->CameraMidExposureTimestamp, decoded->CameraDataReceivedTimestamp);
                EXPECT_LT(decoded->CameraDataReceivedTimestamp, decoded->TransmitTimestamp);
            }
        }
    }
}

// Markers sit where the descriptions put them on their body, marker sets repeat them, and
// the walker's bones keep their offsets from their parents.
TEST(SimScene, FramesAgreeWithTheDescriptions) {
    // This version carries everything compared here at once: labeled markers, marker names,
    // skeletons and marker sets.
    const Version version{4, 1};
    const SimScene scene(kRate, kClock);
    const auto descriptions = Decode(VortanProtocol::WriteDescriptions(scene.Descriptions(version), version), version);
    ASSERT_TRUE(descriptions);
    const FramePtr decoded = NewFrame();
    Frame frame;
    scene.Fill(777, 5000000000, frame);
    ASSERT_TRUE(Decode(VortanProtocol::WriteFrame(frame, version), version, *decoded));

    // Counts what the loop really compared. Without these totals the test would pass on a
    // description list that held no bodies or bones at all.
    int checkedMarkers = 0, checkedBones = 0;
    for (int d = 0; d < descriptions->nDataDescriptions; ++d) {
        const sDataDescription& entry = descriptions->Descriptions[d];
        if (entry.type == Descriptor_RigidBody) {
            // The entry's type says what its untyped data pointer refers to, so the cast is valid
            // only after the check above.
            const auto& body = *static_cast<const sRigidBodyDescription*>(entry.Data);
            const sRigidBodyData* pose = BodyById(*decoded, body.ID);
            ASSERT_TRUE(pose) << body.szName;
            const sMarkerSetData* set = nullptr;
            for (int s = 0; s < decoded->nMarkerSets; ++s) {
                // Marker sets have no ID in common with the bodies. The name is the only link
                // between them.
                if (std::strcmp(decoded->MarkerSets[s].szName, body.szName) == 0) set = &decoded->MarkerSets[s];
            }
            ASSERT_TRUE(set) << body.szName;
            // The loop below indexes the marker set with the description's marker count, so the
            // two must agree first.
            ASSERT_EQ(set->nMarkers, body.nMarkers);
            for (int m = 0; m < body.nMarkers; ++m) {
                const Eigen::Vector3f offset(body.MarkerPositions[m][0], body.MarkerPositions[m][1],
                                             body.MarkerPositions[m][2]);
                // Turns the offset from the body's own axes into world axes, then adds the body's
                // position. A body at (1, 0, 0) without rotation and an offset of (0, 0.1, 0) give
                // (1, 0.1, 0).
                const Eigen::Vector3f expected = Position(*pose) + Orientation(*pose) * offset;
                // Body ID in the upper 16 bits, marker label in the lower 16. Body 2 and label 3
                // give 131075.
                const int32_t id = (body.ID << 16) | body.MarkerLabels[m];
                const auto* marker =
                    std::find_if(decoded->LabeledMarkers, decoded->LabeledMarkers + decoded->nLabeledMarkers,
                                 [&](const sMarker& labeled) { return labeled.ID == id; });
                // The search returns the end of the array when nothing matches, and that must not
                // be dereferenced below.
                ASSERT_NE(marker, decoded->LabeledMarkers + decoded->nLabeledMarkers) << body.szMarkerNames[m];
                EXPECT_LT((Position(*marker) - expected).norm(), 1e-4f) << body.szMarkerNames[m];
                const Eigen::Vector3f inSet(set->Markers[m][0], set->Markers[m][1], set->Markers[m][2]);
                EXPECT_LT((inSet - expected).norm(), 1e-4f) << body.szMarkerNames[m];
                ++checkedMarkers;
            }
        }
        if (entry.type == Descriptor_Skeleton) {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
            ASSERT_EQ(decoded->Skeletons[0].skeletonID, skeleton.skeletonID);
            ASSERT_EQ(decoded->Skeletons[0].nRigidBodies, skeleton.nRigidBodies);
            for (int b = 0; b < skeleton.nRigidBodies; ++b) {
                const sRigidBodyDescription& bone = skeleton.RigidBodies[b];
                const sRigidBodyData& pose = decoded->Skeletons[0].RigidBodies[b];
                int owner = 0, member = 0;
                // A bone in a frame packs the skeleton's ID above its own, while the description
                // gives the bone's ID bare. Both halves are checked.
                VortanHelper::DecodeID(pose.ID, &owner, &member);
                EXPECT_EQ(owner, skeleton.skeletonID);
                EXPECT_EQ(member, bone.ID);
                if (bone.ParentID < 0) continue;  // the root moves in the world
                // Compares the bone's position with the offset directly, without adding the
                // parent's. The positions of bones below the root are thus relative to their
                // parent, and an animated walker changes only their rotation.
                EXPECT_LT((Position(pose) - Eigen::Vector3f(bone.OffsetX, bone.OffsetY, bone.OffsetZ)).norm(), 1e-6f)
                    << bone.szName;
                ++checkedBones;
            }
        }
    }
    // Equal totals mean that no labeled marker lacks a described place.
    EXPECT_EQ(checkedMarkers, decoded->nLabeledMarkers);
    // One less than the number of bones, because exactly one of them, the root, is skipped above.
    EXPECT_EQ(checkedBones, decoded->Skeletons[0].nRigidBodies - 1);
}

// Takes the direction of movement from two neighbouring frames and compares it with the direction
// the body faces. At 1000 Hz the frames are 1 ms apart, so the straight line between them is close
// to the tangent of a curved path.
TEST(SimScene, BodiesFaceTheWayTheyMove) {
    constexpr double kFineRate = 1000;
    const SimScene scene(kFineRate, kClock);
    Frame now, next;
    // Samples 30 seconds of movement at steps of 97 ms, which gives 310 places along the paths.
    for (uint64_t number = 0; number < 30000; number += 97) {
        SCOPED_TRACE(number);
        scene.Fill(number, 0, now);
        scene.Fill(number + 1, 0, next);
        const auto check = [](const VortanProtocol::RigidBody& at, const VortanProtocol::RigidBody& after,
                              bool overGround) {
            // For the hips the vertical part is dropped, since a walker bobs up and down without
            // facing that way.
            Eigen::Vector3f step(after.x - at.x, overGround ? 0 : after.y - at.y, after.z - at.z);
            const Eigen::Vector3f forward = Eigen::Quaternionf(at.qw, at.qx, at.qy, at.qz) * Eigen::Vector3f::UnitZ();
            // Forward is the body's +Z axis. A dot product above 0.99 allows about 8 degrees of
            // difference. A body that stands still fails as well: Eigen leaves a zero vector as it
            // is, and the product is then 0.
            EXPECT_GT(forward.dot(step.normalized()), 0.99f) << "body " << at.id;
        };
        for (size_t b = 0; b < now.rigidBodies.size(); ++b) check(now.rigidBodies[b], next.rigidBodies[b], false);
        check(now.skeletons[0].bones[0], next.skeletons[0].bones[0], true);  // the hips face the way they walk
    }
}

// At 100 Hz and 120 Hz the timecode runs at 30 frames a second, and the subframe counts the scene
// frames inside one timecode frame. At 120 Hz frame 3 is still in timecode frame 0, as subframe 3.
// Frame 120 * 3661 + 5 is 1:01:01 after the start at one hour, so 2:01:01, and the 5 left over
// make frame 1, subframe 1. At 100 Hz, where 30 does not divide evenly, frames 10 and 11 both fall
// in timecode frame 3.
TEST(SimScene, TimecodeCountsFromOneHour) {
    const struct {
        double rate;
        uint64_t number;
        int hours, minutes, seconds, frames, subframe;
    } cases[] = {
        {120, 0, 1, 0, 0, 0, 0},
        {120, 3, 1, 0, 0, 0, 3},
        {120, 4, 1, 0, 0, 1, 0},
        {120, 120, 1, 0, 1, 0, 0},
        {120, 120 * 3661 + 5, 2, 1, 1, 1, 1},
        {30, 29, 1, 0, 0, 29, 0},
        {30, 30, 1, 0, 1, 0, 0},
        {24, 24, 1, 0, 1, 0, 0},
        {100, 10, 1, 0, 0, 3, 0},
        {100, 11, 1, 0, 0, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, frame " + std::to_string(c.number));
        Frame frame;
        // The rate is fixed when a scene is made, so each case builds its own.
        SimScene(c.rate, kClock).Fill(c.number, 0, frame);
        int hours, minutes, seconds, frames, subframe;
        VortanHelper::DecodeTimecode(frame.timecode, frame.timecodeSubframe, &hours, &minutes, &seconds, &frames,
                                     &subframe);
        EXPECT_EQ(hours, c.hours);
        EXPECT_EQ(minutes, c.minutes);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(subframe, c.subframe);
    }
}

// Fill must replace what an earlier call left. If it only appended to a list, the reused frame
// would hold its records twice and the payloads would differ in length.
TEST(SimScene, AReusedFrameEqualsAFreshOne) {
    const SimScene scene(kRate, kClock);
    Frame reused, fresh;
    scene.Fill(3, 111, reused);
    scene.Fill(7, 222, reused);
    scene.Fill(7, 222, fresh);
    EXPECT_EQ(VortanProtocol::WriteFrame(reused, {4, 1}), VortanProtocol::WriteFrame(fresh, {4, 1}));
    // The second version covers fields that 4.1 does not write, such as the latency and the
    // markers inside a rigid body. In turn 4.1 covers what came after 2.2, labeled markers among
    // them.
    EXPECT_EQ(VortanProtocol::WriteFrame(reused, {2, 2}), VortanProtocol::WriteFrame(fresh, {2, 2}));
}

// ---- The capture format ----

struct Recorded {
    // Nanoseconds, as in the reader's record.
    uint64_t arrival;
    VortanCapture::Channel channel;
    Bytes datagram;
};

// Gives the bytes of a capture in memory, header included. A refused write fails the test but does
// not stop it, because gtest's fatal assertions cannot be used in a function that returns a value.
std::string CaptureOf(const std::vector<Recorded>& records) {
    std::ostringstream out;
    VortanCapture::Writer writer(out);
    for (const Recorded& record : records) {
        EXPECT_TRUE(writer.Write(record.arrival, record.channel, record.datagram.data(), record.datagram.size()));
    }
    return out.str();
}

// Reads records until the reader stops; the status it stopped with.
VortanCapture::ReadStatus ReadAll(const std::string& bytes, std::vector<Recorded>& records) {
    // The stream must outlive the reader that reads from it, so it is declared first.
    std::istringstream in(bytes);
    VortanCapture::Reader reader(in);
    // All callers pass captures with a complete header. A bad header has its own test below.
    EXPECT_EQ(reader.Error(), "");
    VortanCapture::Record record;
    VortanCapture::ReadStatus status;
    while ((status = reader.Next(record)) == VortanCapture::ReadStatus::Record) {
        // Appends without clearing, so callers start with an empty list.
        records.push_back({record.arrivalNanoseconds, record.channel, record.datagram});
    }
    EXPECT_EQ(reader.Next(record), status);  // stopped for good
    return status;
}

// `count` can be smaller than the number of records written: a capture that was cut returns only
// the first ones.
void ExpectSame(const std::vector<Recorded>& read, const std::vector<Recorded>& written, size_t count) {
    ASSERT_EQ(read.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(read[i].arrival, written[i].arrival) << i;
        EXPECT_EQ(read[i].channel, written[i].channel) << i;
        EXPECT_EQ(read[i].datagram, written[i].datagram) << i;
    }
}

// Covers the limits of the format: an empty datagram, one byte, the largest size allowed together
// with an arrival that uses the top bit of 64, and a real server answer. The last two records
// arrive out of order in time, which the format must keep as it is.
TEST(Capture, RoundTrips) {
    const std::vector<Recorded> written = {
        {0, VortanCapture::Channel::Command, {}},
        {1, VortanCapture::Channel::Data, {7}},
        {uint64_t(1) << 63, VortanCapture::Channel::Data, Bytes(VortanCapture::kMaxDatagramBytes, 0xAB)},
        {42, VortanCapture::Channel::Command,
         VortanServer::Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload({}))},
    };
    const std::string bytes = CaptureOf(written);
    // The length is given explicitly because the eighth byte is a zero, where a plain literal
    // would end.
    EXPECT_EQ(bytes.substr(0, 8), std::string("VORTCAP\0", 8));
    std::vector<Recorded> read;
    EXPECT_EQ(ReadAll(bytes, read), VortanCapture::ReadStatus::End);
    ExpectSame(read, written, written.size());
}

// A refusal must leave no trace. The output still holds just the header and the writer reports
// itself good, so recording can go on with the next datagram.
TEST(Capture, RefusesADatagramTooLargeForUdp) {
    std::ostringstream out;
    VortanCapture::Writer writer(out);
    const Bytes oversized(VortanCapture::kMaxDatagramBytes + 1);
    EXPECT_FALSE(writer.Write(1, VortanCapture::Channel::Data, oversized.data(), oversized.size()));
    EXPECT_EQ(out.str().size(), VortanCapture::kHeaderBytes);
    EXPECT_TRUE(writer.Good());
}

// A capture cut at every length keeps the records before the cut.
TEST(Capture, ACutCaptureReadsUpToItsLastWholeRecord) {
    // Records with no, few and many bytes put cuts both inside the fixed record header and inside
    // the data.
    const std::vector<Recorded> written = {
        {10, VortanCapture::Channel::Command, {}},
        {20, VortanCapture::Channel::Data, {1, 2, 3, 4, 5}},
        {30, VortanCapture::Channel::Data, Bytes(300, 9)},
    };
    const std::string bytes = CaptureOf(written);
    std::vector<size_t> ends;  // where each record ends
    ends.reserve(written.size());
    // The running sum starts behind the file header, and each entry is the offset just past one
    // record.
    size_t end = VortanCapture::kHeaderBytes;
    for (const Recorded& record : written)
        ends.push_back(end += VortanCapture::kRecordHeaderBytes + record.datagram.size());
    // Ties the sizes computed here to what the writer produced, as every expectation below rests
    // on them.
    ASSERT_EQ(ends.back(), bytes.size());

    // Starts at the full header, because anything shorter is a bad header rather than a cut
    // capture.
    for (size_t length = VortanCapture::kHeaderBytes; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        // Counts the records that end at or before the cut. A cut exactly at the end of the first
        // record gives 1, and so does a cut one byte later, since the second record is not
        // complete.
        const size_t whole = size_t(std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
        // A cut between two records cannot be told from a capture that ended there, so it reads as
        // a normal end. So does a header without records.
        const bool onBoundary = length == VortanCapture::kHeaderBytes || (whole > 0 && ends[whole - 1] == length);
        std::vector<Recorded> read;
        EXPECT_EQ(ReadAll(bytes.substr(0, length), read),
                  onBoundary ? VortanCapture::ReadStatus::End : VortanCapture::ReadStatus::Truncated);
        ExpectSame(read, written, whole);
    }
}

TEST(Capture, RefusesWhatNoWriterMakes) {
    const std::string valid = CaptureOf({{5, VortanCapture::Channel::Data, {1, 2}}});
    // Overwrites bytes of a fresh copy from offset `at` on, leaving the valid capture untouched
    // for the next case.
    const auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string copy = valid;
        for (uint8_t byte : bytes) copy[at++] = char(byte);
        return copy;
    };
    // Within a record the arrival takes bytes 0 to 7, the channel byte 8, and the length starts at
    // byte 9, lowest byte first. The bytes E4 FF make 65508, one above the limit.
    const size_t record = VortanCapture::kHeaderBytes;
    const struct {
        const char* name;
        std::string bytes;
        bool badHeader;
    } cases[] = {
        {"empty file", "", true},
        {"cut header", valid.substr(0, 11), true},
        {"other magic", patched(0, {'V', 'O', 'R', 'T', 'C', 'A', 'Q'}), true},
        {"later format version", patched(8, {2}), true},
        {"unknown channel", patched(record + 8, {2}), false},
        {"datagram over 65507 bytes", patched(record + 9, {0xE4, 0xFF}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes);
        VortanCapture::Reader reader(in);
        // Only faults in the header are known once the reader is made. A bad record shows when it
        // is read.
        EXPECT_EQ(reader.Error().empty(), !c.badHeader) << reader.Error();
        VortanCapture::Record read;
        // A reader that refused its header answers the same way as one that met a bad record, and
        // a second call must not move on past the fault.
        EXPECT_EQ(reader.Next(read), VortanCapture::ReadStatus::Corrupt);
        EXPECT_EQ(reader.Next(read), VortanCapture::ReadStatus::Corrupt);
    }
}

// ---- The tool, as a child process ----

sPacket Hello(uint16_t message) {
    sPacket packet;
    sConnectionOptions options;
    // Options go along only with a connect. A discovery is sent without them.
    VortanWire::BuildClientHello(packet, message, message == VOR_CONNECT ? &options : nullptr);
    return packet;
}

sServerDescription ServerInfoOf(const Arrival& answer) {
    const auto packet = std::make_unique<sPacket>();
    // The library reads server information from a whole packet, so the received payload is put
    // back into one. The byte count has to be set too, as it tells the reader how much of the
    // payload array is filled.
    packet->nDataBytes = uint16_t(answer.payload.size());
    std::copy(answer.payload.begin(), answer.payload.end(), packet->cPayload);
    sServerDescription description{};
    EXPECT_TRUE(VortanWire::ReadServerInfo(*packet, description));
    return description;
}

// The next streamed frame, passing over anything else that arrives first.
std::unique_ptr<Arrival> NextFrame(PlainSocket& socket, uint16_t dataPort) {
    for (;;) {
        // An empty result means that the wait for a datagram ran out, and it is passed on to the
        // caller. The sender's port separates the stream from polled frames, which have the same
        // message but come from the command port.
        auto arrival = socket.Receive();
        if (!arrival || (arrival->message == VOR_FRAMEOFDATA && arrival->sender.port == dataPort)) return arrival;
    }
}

// Sends one request at a time and takes the next datagram as its answer. This works because the
// client has not joined the group, so streamed frames never arrive at its socket.
TEST(VortanSim, AnswersTheHandshakeAndEveryRequest) {
    // Each multicast test has a group of its own, so tests running at the same time do not receive
    // each other's frames.
    RunningSim sim({"--multicast-group", "239.255.62.1", "--rate", "200"});
    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), sim.Command());
    const auto info = client.Receive();
    ASSERT_TRUE(info);
    ASSERT_EQ(info->message, VOR_SERVERINFO);
    const sServerDescription server = ServerInfoOf(*info);
    EXPECT_STREQ(server.HostAppName, "vortan-sim");
    EXPECT_EQ(server.ProtocolVersion[0], 4);
    EXPECT_EQ(server.ProtocolVersion[1], 1);
    EXPECT_TRUE(server.HasConnectionInfo);
    // The same 10 MHz that the scene tests use as kClock.
    EXPECT_EQ(server.HostClockFrequency, 10000000u);
    EXPECT_EQ(server.ServerDataPort, sim.DataPort());
    EXPECT_TRUE(server.ServerMulticast);
    // The braces contain commas, which the macro would take for separate arguments without the
    // extra parentheses.
    EXPECT_EQ(Bytes(server.ServerMulticastAddress, server.ServerMulticastAddress + 4), (Bytes{239, 255, 62, 1}));
    EXPECT_EQ(sim.Process().Line(), "vortan-sim: client connected: 127.0.0.1:" + std::to_string(client.Local().port));

    sPacket echo, descriptions, frame;
    // Eight different bytes, so an echo that came back shortened or in another byte order would
    // not match.
    VortanWire::BuildEchoRequest(echo, 0x0102030405060708);
    VortanWire::BuildDescriptionRequest(descriptions, VOR_ALL_DESCRIPTIONS);
    VortanWire::BuildFrameRequest(frame);
    const auto request = [](const char* text) {
        sPacket packet;
        VortanWire::BuildRequest(packet, text);
        return packet;
    };
    const struct {
        const char* name;
        sPacket packet;
        uint16_t answer;
        // Looks at the payload of the answer only. The message and its sender are the same kind of
        // check for each case and are done in the loop.
        std::function<void(const Bytes&)> check;
    } cases[] = {
        {"echo", echo, VOR_ECHORESPONSE,
         [](const Bytes& payload) {
             // The answer holds the client's own stamp, unchanged, and then the server's. A fatal
             // failure here leaves just this lambda, and the remaining cases still run.
             ASSERT_EQ(payload.size(), 16u);
             EXPECT_EQ(VortanWire::LoadLE<uint64_t>(payload.data()), 0x0102030405060708u);
         }},
        {"frame rate", request("FrameRate"), VOR_RESPONSE,
         [](const Bytes& payload) { EXPECT_EQ(payload, VortanServer::TextPayload("200")); }},
        {"mode", request("CurrentMode"), VOR_RESPONSE,
         [](const Bytes& payload) { EXPECT_EQ(payload, VortanServer::TextPayload("Live")); }},
        {"unknown text", request("StartRecording"), VOR_UNRECOGNIZED_REQUEST,
         [](const Bytes& payload) { EXPECT_TRUE(payload.empty()); }},
        {"descriptions", descriptions, VOR_MODELDEF,
         [](const Bytes& payload) {
             const auto list = Decode(payload, {4, 1});
             ASSERT_TRUE(list);
             EXPECT_EQ(list->nDataDescriptions, 10);
         }},
        {"polled frame", frame, VOR_FRAMEOFDATA,
         [](const Bytes& payload) {
             // The temporary frame lives until the end of the full expression, long enough for the
             // decode.
             EXPECT_TRUE(Decode(payload, {4, 1}, *NewFrame()));
         }},
        {"discovery", Hello(VOR_DISCOVERY), VOR_SERVERINFO,
         [](const Bytes& payload) { EXPECT_EQ(payload.size(), 279u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Send(c.packet, sim.Command());
        const auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, c.answer);
        // Even the polled frame comes from the command socket, not from the one that streams.
        EXPECT_EQ(answer->sender, sim.Command());
        c.check(answer->payload);
    }
    sim.StopCleanly();
}

TEST(VortanSim, StreamsTheSceneToTheGroup) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        Version version;
        // The base form of the answer is 15 bytes shorter than the extended one: 264 against 279.
        size_t serverInfoBytes;
    } cases[] = {
        {"4.1, extended information", {"--multicast-group", "239.255.62.2"}, {4, 1}, 279},
        {"2.5, base information",
         {"--multicast-group", "239.255.62.3", "--protocol", "2.5", "--base-info"},
         {2, 5},
         264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(c.arguments);
        // Element 1 of the arguments must be the group, since the test joins whatever address it
        // finds there. The data port is known only once the server runs.
        GroupMember member({c.arguments[1], sim.DataPort()});
        PlainSocket client;
        client.Send(Hello(VOR_CONNECT), sim.Command());
        const auto info = client.Receive();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->payload.size(), c.serverInfoBytes);

        const FramePtr decoded = NewFrame();
        // Starts below 0 so that frame number 0 passes the first comparison.
        int32_t last = -1;
        for (int i = 0; i < 5; ++i) {
            const auto frame = NextFrame(member, sim.DataPort());
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->sender, (Endpoint{"127.0.0.1", sim.DataPort()}));
            ASSERT_TRUE(Decode(frame->payload, c.version, *decoded));
            // Numbers must rise but may skip, because a datagram can be lost or sent while the
            // test is busy.
            EXPECT_GT(decoded->iFrameNumber, last);
            last = decoded->iFrameNumber;
        }
        sim.StopCleanly();
    }
}

// The server announces no multicast and sends to the address each hello came from. The clients
// never join a group, so a frame at their sockets can only have been sent to them directly.
TEST(VortanSim, StreamsUnicastToEachConnectedClient) {
    RunningSim sim({"--unicast", "--rate", "200"});
    PlainSocket first, second;
    for (PlainSocket* client : {&first, &second}) {
        client->Send(Hello(VOR_CONNECT), sim.Command());
        const auto info = client->Receive();
        ASSERT_TRUE(info);
        EXPECT_FALSE(ServerInfoOf(*info).ServerMulticast);
        EXPECT_EQ(sim.Process().Line(),
                  "vortan-sim: streaming to client 127.0.0.1:" + std::to_string(client->Local().port));
    }
    const FramePtr decoded = NewFrame();
    for (PlainSocket* client : {&first, &second}) {
        // Passes over datagrams other than streamed frames, so the order in which answers and
        // frames arrive does not matter.
        const auto frame = NextFrame(*client, sim.DataPort());
        ASSERT_TRUE(frame);
        EXPECT_TRUE(Decode(frame->payload, {4, 1}, *decoded));
    }
    sim.StopCleanly();
}

// Alone, --version prints a line and exits. With a value it still selects the protocol, but warns
// on standard error and names the option to use.
TEST(VortanSim, TellsItsVersionsAndTakesTheOldSpellingOfProtocol) {
    const std::regex versions = VersionLine("vortan-sim");
    // Started as a plain process, because this run ends by itself and never prints the line that
    // says a server is ready.
    SimProcess shown({"--version"});
    const auto line = shown.Line();
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(*line, versions)) << *line;
    EXPECT_EQ(shown.ExitCode(), 0);

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        // Empty when nothing may be printed.
        std::optional<std::string> warning;
    } cases[] = {
        {"--protocol", {"--protocol", "3.1"}, std::nullopt},
        {"--version with a value",
         {"--version", "3.1"},
         "vortan-sim: --version 3.1 is read as --protocol 3.1; use --protocol, as --version alone shows the versions"},
        {"--version=",
         {"--version=3.1"},
         "vortan-sim: --version 3.1 is read as --protocol 3.1; use --protocol, as --version alone shows the versions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(c.arguments);
        // A search that may match only at position 0 tests for a prefix. The port that follows
        // differs from run to run.
        EXPECT_EQ(sim.ReadyLine().rfind("vortan-sim: serving protocol 3.1 on 127.0.0.1:", 0), 0u) << sim.ReadyLine();
        // An empty expectation matches when no line comes within the 100 ms, so the quiet case
        // always waits that long.
        EXPECT_EQ(sim.Process().ErrorLine(milliseconds(100)), c.warning);
        sim.StopCleanly();
    }
}

// Its help fits a terminal of 80 columns.
TEST(VortanSim, HelpFitsEightyColumns) {
    SimProcess help({"--help"});
    int lines = 0;
    // Runs until the process has no more output. Blank lines do not end the loop, as they are
    // present but empty.
    while (const auto line = help.Line()) {
        EXPECT_LE(line->size(), 80u) << *line;
        ++lines;
    }
    // Keeps the test from passing when the tool prints nothing or just an error.
    EXPECT_GT(lines, 20);
    EXPECT_EQ(help.ExitCode(), 0);
}

// The ready line and the handshake both have to show the numeric address, so a name that was
// accepted but not resolved would be noticed.
TEST(VortanSim, BindsTheAddressAHostNameResolvesTo) {
    RunningSim sim({"--address", "localhost", "--multicast-group", "239.255.62.8"});
    EXPECT_EQ(sim.ReadyLine().rfind("vortan-sim: serving protocol 4.1 on 127.0.0.1:", 0), 0u) << sim.ReadyLine();
    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), sim.Command());
    const auto info = client.Receive();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message, VOR_SERVERINFO);
    sim.StopCleanly();
}

// Where multicast cannot be routed (here: a namespace without interfaces) every frame fails
// to leave; that is said once, as it happens, and in the exit status.
TEST(VortanSim, ReportsSendsToTheStreamThatFail) {
    // Making a network namespace may be forbidden on the machine. The test is then skipped, since
    // the failing sends it needs cannot be brought about.
    if (!CanIsolate()) GTEST_SKIP() << "no network namespace may be made here (unshare(CLONE_NEWNET) refused)";
    // Port 0 lets the system choose, and --duration ends the run by itself. At 100 Hz, 1.5 seconds
    // make about 150 attempts to send.
    SimProcess sim(
        {"--address", "0.0.0.0", "--command-port", "0", "--data-port", "0", "--rate", "100", "--duration", "1.5"},
        Network::Isolated);
    const auto ready = sim.Line();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->rfind("vortan-sim: serving protocol 4.1 on 0.0.0.0:", 0), 0u) << *ready;
    const auto failure = sim.ErrorLine();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("vortan-sim: cannot send the stream to " VORTAN_DEFAULT_MULTICAST_GROUP ":", 0), 0u)
        << *failure;
    unsigned long long failed = 0;
    // Waits well beyond the 1.5 seconds of the run, because this line is printed when it ends.
    const auto stopped = sim.Line(milliseconds(5000));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(
        std::sscanf(stopped->c_str(), "vortan-sim: stopped after 0 frames; %llu sends to the stream failed", &failed),
        1)
        << *stopped;
    // About a third of the attempts expected, which leaves room for a slow machine.
    EXPECT_GT(failed, 50u);
    EXPECT_EQ(sim.ExitCode(), 1);
    EXPECT_FALSE(sim.ErrorLine(milliseconds(100)));  // said once
}

// The frame callback of the C interface has no context of its own.
std::atomic<int> gWholeFrames{0};
// Counts a frame only when it holds the complete scene, so a frame decoded in part does not help
// the test to pass. The counter is atomic because the library may call this while the test's loop
// reads it.
void CountWholeFrames(sFrameOfMocapData* frame, void*) {
    if (frame->nRigidBodies == 3 && frame->nSkeletons == 1 && frame->nLabeledMarkers == 12) ++gWholeFrames;
}

// Runs the real client library against the tool over both kinds of connection, through the C
// interface alone: create, set the callback, connect, request, destroy.
TEST(VortanSim, ServesALibVortanClient) {
    const struct {
        const char* name;
        ConnectionType type;
        std::vector<std::string> arguments;
    } cases[] = {
        {"multicast", ConnectionType_Multicast, {"--multicast-group", "239.255.62.5", "--rate", "200"}},
        {"unicast", ConnectionType_Unicast, {"--unicast", "--rate", "200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(c.arguments);
        VortanClientHandle_t* client = nullptr;
        ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
        // Set back before connecting, or frames from the previous case would count for this one.
        gWholeFrames = 0;
        // Registered before the connection is made, so the first frames already reach it.
        ASSERT_EQ(Vortan_Client_SetFrameReceivedCallback(client, CountWholeFrames), ErrorCode_OK);
        sVortanClientConnectParams params;
        params.connectionType = c.type;
        params.commandPort = sim.Command().port;
        params.dataPort = sim.DataPort();
        params.hostAddress = "127.0.0.1";
        params.localInterface = "127.0.0.1";
        // Must be the group given to the server in the multicast case above.
        params.multicastGroup = "239.255.62.5";
        ASSERT_EQ(Vortan_Client_Connect(client, &params), ErrorCode_OK);

        sDataDescriptions* descriptions = nullptr;
        EXPECT_EQ(Vortan_Client_GetDataDescriptionList(client, &descriptions, VOR_ALL_DESCRIPTIONS), ErrorCode_OK);
        ASSERT_TRUE(descriptions);
        EXPECT_EQ(descriptions->nDataDescriptions, 10);
        // The list belongs to the caller once it is returned and is released through the library.
        Vortan_FreeDescriptions(descriptions);
        void* response = nullptr;
        int length = 0;
        EXPECT_EQ(Vortan_Client_Request(client, "FrameRate", &response, &length, 500, 3), ErrorCode_OK);
        // The length includes the terminating zero, so the expected string is built with four
        // characters.
        EXPECT_EQ(std::string(static_cast<const char*>(response), size_t(length)), std::string("200\0", 4));

        const auto deadline = std::chrono::steady_clock::now() + kArrival;
        // Polls instead of sleeping for a fixed time: it ends as soon as three frames are there
        // and gives up at the deadline.
        while (gWholeFrames < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_GE(gWholeFrames, 3);
        EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
        sim.StopCleanly();
    }
}

// A capture as `vortan record --raw` would make it of a 3.1 server streaming at 100 Hz.
class LabCapture {
public:
    // In ticks of the recorded server's clock, which runs at 1 MHz, so this is second 5.
    static constexpr uint64_t kFirstTransmit = 5000000;
    // Between the arrivals of two frames: 10 ms, or 100 Hz.
    static constexpr uint64_t kFrameNanoseconds = 10000000;
    static constexpr int32_t kFirstNumber = 900;
    // 4 ms on the 1 MHz clock.
    static constexpr uint64_t kLatencyTicks = 4000;  // from mid-exposure to transmit

    // The server information and the descriptions have to be ready before the records, which copy
    // their bytes. Frame payloads depend on nothing but the constants, so they can be made at any
    // point.
    LabCapture() {
        mInfo.appName = "Lab Server";
        mInfo.protocolVersion = {3, 1, 0, 0};
        mInfo.clockFrequency = 1000000;
        mInfo.dataPort = 4000;
        mInfo.multicastGroup = {239, 1, 1, 1};
        const Version version{3, 1};
        mDescriptions = VortanProtocol::WriteDescriptions(SimScene(100, 1000000).Descriptions(version), version);
        using VortanCapture::Channel;
        using VortanServer::Datagram;
        mRecords = {
            {0, Channel::Data, FrameDatagram(0)},  // streamed before the handshake ended
            {1000, Channel::Command, Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload(mInfo))},
            {2000, Channel::Command, Datagram(VOR_MODELDEF, mDescriptions)},
            {3000, Channel::Command, Datagram(VOR_ECHORESPONSE, VortanServer::EchoResponsePayload(1, 2))},
        };
        // Frames 1 to 4 arrive at 10, 20, 30 and 40 ms. With frame 0 above there are five in the
        // capture.
        for (int32_t n = 1; n < 5; ++n) {
            mRecords.push_back({uint64_t(n) * kFrameNanoseconds, Channel::Data, FrameDatagram(n)});
        }
        // The last record is on the data channel but is no frame. A replay must not count it, and
        // a cut of a few bytes at the end damages this record and none of the frames.
        mRecords.push_back({45000000, Channel::Data, Datagram(VOR_MESSAGESTRING, VortanServer::TextPayload("noise"))});
    }

    const VortanServer::ServerInfo& Info() const { return mInfo; }
    const Bytes& Descriptions() const { return mDescriptions; }
    // The payload of recorded frame n.
    Bytes FramePayload(int32_t n) const {
        VortanProtocol::Frame frame;
        frame.frameNumber = kFirstNumber + n;
        // 10000 ticks of 1 us are the same 10 ms as between the arrivals. Frame 2 is stamped
        // 5020000, with its mid-exposure at 5016000.
        frame.transmitTimestamp = kFirstTransmit + uint64_t(n) * 10000;
        frame.cameraMidExposureTimestamp = frame.transmitTimestamp - kLatencyTicks;
        return VortanProtocol::WriteFrame(frame, {3, 1});
    }

    // Written to a file of its own; `cut` bytes short when asked.
    std::string WriteFile(const std::string& name, size_t cut = 0) const {
        // The process ID in the name keeps test processes running side by side from overwriting
        // each other's files. The caller removes the file.
        std::string path = testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vcap";
        std::string bytes = CaptureOf(mRecords);
        // `cut` must not exceed the size of the capture, or the subtraction wraps around.
        bytes.resize(bytes.size() - cut);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    Bytes FrameDatagram(int32_t n) const { return VortanServer::Datagram(VOR_FRAMEOFDATA, FramePayload(n)); }

    VortanServer::ServerInfo mInfo;
    Bytes mDescriptions;
    std::vector<Recorded> mRecords;
};

// The payload of the server's answer to a description request; nothing when none comes.
std::optional<Bytes> DescriptionsFrom(PlainSocket& client, const Endpoint& server) {
    sPacket request;
    VortanWire::BuildDescriptionRequest(request, VOR_ALL_DESCRIPTIONS);
    client.Send(request, server);
    // Takes the first datagram as the answer. The client must therefore have no earlier answer
    // waiting and must not receive the stream itself.
    const auto answer = client.Receive();
    if (!answer || answer->message != VOR_MODELDEF) return std::nullopt;
    return answer->payload;
}

// The frame number of a streamed frame of the lab capture's protocol.
int32_t FrameNumberOf(const Arrival& frame) {
    const FramePtr decoded = NewFrame();
    // A failed decode is reported but does not stop the test, and the number returned then means
    // nothing.
    EXPECT_TRUE(Decode(frame.payload, {3, 1}, *decoded));
    return decoded->iFrameNumber;
}

// A replay has to give back the recorded server: its information, its descriptions byte for byte
// and its frames in order. Only the data port and the group are those of the running server.
TEST(VortanSim, ReplaysACapture) {
    const struct {
        const char* name;
        size_t cut;
        int frames;
        bool warned;
    } cases[] = {
        {"whole", 0, 5, false}, {"cut inside its last record", 3, 5, true},  // the cut record is not a frame
    };
    const LabCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = capture.WriteFile("replay", c.cut);
        RunningSim sim({"--replay", path, "--loop", "--speed", "2", "--multicast-group", "239.255.62.4"});
        EXPECT_NE(sim.ReadyLine().find("replaying " + path + " (5 frames) at 2x the recorded pace"), std::string::npos)
            << sim.ReadyLine();
        GroupMember member({"239.255.62.4", sim.DataPort()});
        PlainSocket client;
        client.Send(Hello(VOR_CONNECT), sim.Command());
        const auto info = client.Receive();
        ASSERT_TRUE(info);
        VortanServer::ServerInfo expected = capture.Info();  // but where this server streams
        expected.dataPort = sim.DataPort();
        expected.multicastGroup = {239, 255, 62, 4};
        // Compares the full payload, so any field that was not taken over from the capture shows
        // up.
        EXPECT_EQ(info->payload, VortanServer::ServerInfoPayload(expected));

        EXPECT_EQ(DescriptionsFrom(client, sim.Command()), capture.Descriptions());

        // The recorded frames in their order, over and over.
        const auto first = NextFrame(member, sim.DataPort());
        ASSERT_TRUE(first);
        // The member joins while the loop is running and may meet any of the five frames first.
        // Its offset from 900 becomes the starting point of the sequence.
        const int32_t n = FrameNumberOf(*first) - LabCapture::kFirstNumber;
        ASSERT_TRUE(n >= 0 && n < c.frames) << "not a recorded frame";
        for (int i = 1; i <= 2 * c.frames; ++i) {
            const auto frame = NextFrame(member, sim.DataPort());
            ASSERT_TRUE(frame);
            // Starting from offset 3, the next frames are 4, 0, 1 and so on. Ten frames cover two
            // whole passes, so the step from the last frame back to the first is checked at least
            // twice.
            EXPECT_EQ(FrameNumberOf(*frame), LabCapture::kFirstNumber + (n + i) % c.frames);
        }
        sim.StopCleanly();
        if (c.warned) {
            // Read after the server has stopped. The warning goes to standard error and the replay
            // is still served.
            EXPECT_EQ(sim.Process().ErrorLine(),
                      "vortan-sim: " + path + " ends inside a record; replaying what comes before it");
        } else {
            const auto error = sim.Process().ErrorLine();
            EXPECT_FALSE(error) << *error;
        }
        std::remove(path.c_str());
    }
}

// Whatever the speed, and across the passes of a loop, the replayed frames are stamped on the
// clock that answers echoes, keeping the latency recorded: a client's latency reads true.
TEST(VortanSim, ReplayStampsFramesOnTheClockItAnswersEchoesWith) {
    const LabCapture capture;
    const std::string path = capture.WriteFile("restamp");
    for (const char* speed : {"1", "2"}) {
        SCOPED_TRACE(std::string("speed ") + speed);
        RunningSim sim({"--replay", path, "--loop", "--speed", speed, "--multicast-group", "239.255.62.6"});
        GroupMember member({"239.255.62.6", sim.DataPort()});
        PlainSocket client;
        sPacket echo;
        VortanWire::BuildEchoRequest(echo, 1);
        // The local clock is read right before the request and right after the answer, which
        // encloses the moment when the server read its own clock.
        const auto sent = std::chrono::steady_clock::now();
        client.Send(echo, sim.Command());
        const auto answer = client.Receive();
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->payload.size(), 16u);
        // The server's stamp is the second half of the answer, behind the client's.
        const uint64_t echoTicks = VortanWire::LoadLE<uint64_t>(answer->payload.data() + 8);
        // Assumes that the server answered halfway between the two readings. The error is at most
        // half the round trip, small on the loopback.
        const auto echoTime = sent + (answered - sent) / 2;

        const FramePtr decoded = NewFrame();
        uint64_t lastTransmit = 0;
        for (int i = 0; i < 12; ++i) {  // more than two passes
            const auto frame = NextFrame(member, sim.DataPort());
            // Read before anything else is done with the frame, so the time for decoding does not
            // count as travel.
            const auto arrival = std::chrono::steady_clock::now();
            ASSERT_TRUE(frame);
            ASSERT_TRUE(Decode(frame->payload, {3, 1}, *decoded));
            const uint64_t transmit = decoded->TransmitTimestamp;
            // The distance between the two stamps stays at 4000 ticks at either speed. Playing
            // faster shortens the pauses between frames, not the latency they report.
            EXPECT_EQ(transmit - decoded->CameraMidExposureTimestamp, LabCapture::kLatencyTicks);
            // The recorded stamps start over with each pass. The replayed ones must go on rising,
            // or a client would see time jump back at the loop.
            EXPECT_GT(transmit, lastTransmit) << "frame " << i;
            lastTransmit = transmit;
            // Ticks of 1 us: the frame left when the clock read what it says, give or take
            // the way through loopback and a busy machine's scheduling.
            const double stamped = (double(transmit) - double(echoTicks)) / 1e6;
            const double elapsed = std::chrono::duration<double>(arrival - echoTime).count();
            // Compares the time since the echo on both clocks. A frame stamped 30000 ticks after
            // the echo should arrive about 0.03 s after it. The stamps were turned into doubles
            // before subtracting, since a frame stamped before the echo would wrap around in
            // unsigned arithmetic.
            EXPECT_NEAR(stamped, elapsed, 0.05) << "frame " << i;
        }
        sim.StopCleanly();
    }
    std::remove(path.c_str());
}

// At ten times the speed the 40 ms between the first and the last frame pass in 4 ms. The test
// first waits for the line that tells of the end, so the handshake and the request below surely
// come after it.
TEST(VortanSim, AtTheEndOfACaptureItStopsStreamingAndAnswersOn) {
    const LabCapture capture;
    const std::string path = capture.WriteFile("once");
    RunningSim sim({"--replay", path, "--speed", "10", "--multicast-group", "239.255.62.7"});
    EXPECT_EQ(sim.Process().Line(),
              "vortan-sim: end of " + path + " after 5 frames: the stream stops, the server answers on until stopped");
    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), sim.Command());
    const auto info = client.Receive();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message, VOR_SERVERINFO);
    EXPECT_EQ(sim.Process().Line(), "vortan-sim: client connected: 127.0.0.1:" + std::to_string(client.Local().port));
    EXPECT_EQ(DescriptionsFrom(client, sim.Command()), capture.Descriptions());
    sim.StopCleanly();
    std::remove(path.c_str());
}

// A capture file of `records` with a name of its own.
std::string CaptureFile(const std::string& name, const std::vector<Recorded>& records) {
    // Same naming as LabCapture::WriteFile, with the records chosen by the caller. The file stays
    // until the caller removes it.
    std::string path = testing::TempDir() + name + "-" + std::to_string(getpid()) + ".vcap";
    std::ofstream(path, std::ios::binary) << CaptureOf(records);
    return path;
}

// A capture of a server of `protocol` with frames recorded at `arrivals`.
std::string FramesAt(const std::string& name, const std::vector<uint64_t>& arrivals,
                     std::array<uint8_t, 4> protocol = {3, 1, 0, 0}) {
    // Apart from the protocol the server information keeps its defaults, as the cases built on
    // this differ just in protocol and arrivals.
    VortanServer::ServerInfo info;
    info.protocolVersion = protocol;
    std::vector<Recorded> records = {
        {0, VortanCapture::Channel::Command,
         VortanServer::Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload(info))},
    };
    for (const uint64_t arrival : arrivals) {
        // Each frame has the same payload, in the layout of 3.1 whatever protocol is announced.
        // What the tool has to judge is the arrival times and the announced version.
        records.push_back({arrival, VortanCapture::Channel::Data,
                           VortanServer::Datagram(VOR_FRAMEOFDATA, LabCapture().FramePayload(0))});
    }
    return CaptureFile(name, records);
}

// Checks the text of the first error line, the exit code and an empty standard output for each way
// a start can fail.
TEST(VortanSim, FailsWithOneClearLine) {
    // Has to stay alive until the loop is done, because the port is free again once the socket is
    // closed.
    PlainSocket holder;  // holds a port, as another server would
    const std::string busy = std::to_string(holder.Local().port);
    // Never created, so opening it fails. In the case that combines it with --rate the option is
    // refused first, which shows that the command line is checked before the file.
    const std::string missing = testing::TempDir() + "no-such-capture.vcap";
    const std::string notACapture = testing::TempDir() + "not-a-capture-" + std::to_string(getpid()) + ".txt";
    std::ofstream(notACapture) << "hello";
    const std::string oneFrame = FramesAt("one-frame", {1});
    // 2^63 nanoseconds are about 292 years, far above the limit of 100 days.
    const std::string centuries = FramesAt("centuries", {0, uint64_t(1) << 63});
    // One nanosecond between two frames means 1e9 frames a second.
    const std::string nanosecond = FramesAt("nanosecond", {0, 1});
    // One millisecond apart, so 1000 a second at normal speed, which is allowed. At --speed 20 it
    // becomes 20000, which is not.
    const std::string thousandHertz = FramesAt("thousand-hertz", {0, 1000000});
    const std::string protocol99 = FramesAt("protocol-9.9", {0, 1000000}, {9, 9, 0, 0});
    const std::string protocol255 = FramesAt("protocol-255.255", {0, 1000000}, {255, 255, 0, 0});
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        // 2 when the command line is refused as it stands, 1 when the arguments are well formed
        // but a port, an address or a capture prevents the start.
        int exitCode;
        std::string line;
    } cases[] = {
        {"busy command port",
         {"--command-port", busy, "--data-port", "0"},
         1,
         "vortan-sim: cannot bind the command socket to 127.0.0.1:" + busy + ": Address already in use"},
        {"busy data port",
         {"--command-port", "0", "--data-port", busy},
         1,
         "vortan-sim: cannot bind the data socket to 127.0.0.1:" + busy + ": Address already in use"},
        {"address in another form",
         {"--address", "127.1"},
         2,
         "vortan-sim: --address: \"127.1\" is not an IPv4 address"},
        {"address of no interface here",
         {"--address", "192.0.2.1", "--command-port", "0", "--data-port", "0"},
         1,
         "vortan-sim: cannot bind the command socket to 192.0.2.1:0: Cannot assign requested address"},
        {"unicast group",
         {"--multicast-group", "127.0.0.1"},
         2,
         "vortan-sim: --multicast-group: \"127.0.0.1\" is not a multicast group (224.0.0.0 to 239.255.255.255)"},
        {"protocol past 4.1",
         {"--protocol", "4.2"},
         2,
         "vortan-sim: --protocol takes a protocol version from 1.0 to 4.1, not \"4.2\""},
        {"rate of nothing", {"--rate", "0"}, 2, "vortan-sim: --rate takes a number from 0.01 to 10000, not \"0\""},
        {"hexadecimal rate",
         {"--rate", "0x10"},
         2,
         "vortan-sim: --rate takes a number from 0.01 to 10000, not \"0x10\""},
        {"rate after a space", {"--rate", " 5"}, 2, "vortan-sim: --rate takes a number from 0.01 to 10000, not \" 5\""},
        {"rate with an exponent",
         {"--rate", "1e2"},
         2,
         "vortan-sim: --rate takes a number from 0.01 to 10000, not \"1e2\""},
        {"signed port",
         {"--command-port", "+5"},
         2,
         "vortan-sim: --command-port takes a whole number from 0 to 65535, not \"+5\""},
        {"unknown option", {"--fast"}, 2, "vortan-sim: unknown option \"--fast\""},
        {"scene option in a replay",
         {"--replay", missing, "--rate", "60"},
         2,
         "vortan-sim: --rate does not go with --replay: the capture decides it"},
        {"replay option alone", {"--loop"}, 2, "vortan-sim: --loop needs --replay"},
        {"missing capture",
         {"--replay", missing},
         1,
         "vortan-sim: cannot open " + missing + ": No such file or directory"},
        {"not a capture", {"--replay", notACapture}, 1, "vortan-sim: " + notACapture + ": not a raw capture"},
        {"loop of a single frame",
         {"--replay", oneFrame, "--loop"},
         1,
         "vortan-sim: cannot loop " + oneFrame + ": its frames span no time"},
        {"frames centuries apart",
         {"--replay", centuries},
         1,
         "vortan-sim: cannot replay " + centuries + ": its frames span more than 100 days"},
        {"loop of frames a nanosecond apart",
         {"--replay", nanosecond, "--loop"},
         1,
         "vortan-sim: cannot loop " + nanosecond + ": its frames would stream at 1e+09 a second, more than 10000"},
        {"loop too fast at its speed",
         {"--replay", thousandHertz, "--loop", "--speed", "20"},
         1,
         "vortan-sim: cannot loop " + thousandHertz + ": its frames would stream at 20000 a second, more than 10000"},
        {"capture of protocol 9.9",
         {"--replay", protocol99},
         1,
         "vortan-sim: cannot replay " + protocol99 + ": its server speaks protocol 9.9, not one of 1.0 to 4.1"},
        {"capture of protocol 255.255",
         {"--replay", protocol255},
         1,
         "vortan-sim: cannot replay " + protocol255 + ": its server speaks protocol 255.255, not one of 1.0 to 4.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(c.arguments);
        EXPECT_EQ(sim.ErrorLine(), c.line);
        EXPECT_EQ(sim.ExitCode(), c.exitCode);
        // Read after the process has ended, so nothing can be printed later.
        const auto output = sim.Line();
        EXPECT_FALSE(output) << *output;  // nothing on its standard output
    }
    // The missing capture is not in this list, as no file was made for it.
    for (const std::string& path :
         {notACapture, oneFrame, centuries, nanosecond, thousandHertz, protocol99, protocol255}) {
        std::remove(path.c_str());
    }
}

}  // namespace
