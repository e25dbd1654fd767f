// The payload writer against hand-computed layouts: record widths by protocol version,
// section and body sizes, and whole payloads byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ProtocolWriter.h"
#include "wire/ByteOrder.h"

namespace {

using namespace VortanProtocol;
using Bytes = std::vector<uint8_t>;

// Reads four bytes, lowest first, whatever the byte order of the host. Nothing checks the range,
// so offset + 4 must not pass the end of the payload.
uint32_t U32At(const Bytes& bytes, size_t offset) { return VortanWire::LoadLE<uint32_t>(bytes.data() + offset); }

// Copies through iterators without a bounds check: offset + length must stay within the payload,
// or the behaviour is undefined.
Bytes Slice(const Bytes& bytes, size_t offset, size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

// Each coordinate gets a value of its own, and each marker lies on a different axis, so swapped
// fields or markers change the bytes. All the values are exact in a float, which lets tests
// compare bytes without a tolerance. The orientation stays at its default, which the layouts below
// spell out as qw 1 and the rest 0.
RigidBody BodyWithThreeMarkers() {
    RigidBody body;
    body.id = 5;
    body.x = 1;
    body.y = 2;
    body.z = 0.5f;
    body.error = 0.25f;
    body.legacyMarkers = {{1, 0, 0}, {0, 2, 0}, {0, 0, 4}};
    return body;
}

// Takes no arguments so that its address fits the function pointer column of the width table, as
// does WithLabeledMarker.
Frame WithBodyWithThreeMarkers() {
    Frame frame;
    frame.rigidBodies = {BodyWithThreeMarkers()};
    return frame;
}

// One marker with default values is enough, since the width test looks at the size of the record
// and not at its contents.
Frame WithLabeledMarker() {
    Frame frame;
    frame.labeledMarkers = {Marker{}};
    return frame;
}

// An empty frame still carries a count for every section its version knows. At 1.0 that is frame
// number 4, three counts 12, latency 4, timecode and subframe 8, timestamp 4, flags 2 and end tag
// 4, together 38. From 4.0 to 4.1 the payload grows by 44: one more count (4), eight section sizes
// (32) and the time pair (8), so 78 becomes 122.
TEST(ProtocolWriter, EmptyFrameHasTheSectionsOfItsVersion) {
    const struct {
        const char* name;
        Version version;
        size_t bytes;
    } cases[] = {
        {"1.0", {1, 0}, 38},
        {"2.0", {2, 0}, 38},
        {"2.1 adds skeletons", {2, 1}, 42},
        {"2.3 adds labeled markers", {2, 3}, 46},
        {"2.7 widens the timestamp", {2, 7}, 50},
        {"2.9 adds force plates", {2, 9}, 54},
        {"3.0 adds devices and three stamps, drops latency", {3, 0}, 78},
        {"4.0", {4, 0}, 78},
        {"4.1 adds assets, section sizes and the time pair", {4, 1}, 122},
    };
    for (const auto& c : cases) EXPECT_EQ(WriteFrame(Frame{}, c.version).size(), c.bytes) << c.name;
}

// The sums in the table follow the order of the fields. A body starts with 32 bytes: ID 4,
// position 12, orientation 16. Up to 2.x a marker count (4) and 12 bytes per marker follow, with
// an ID and a size of 4 bytes per marker from major version 2. The error takes 4 and the flags,
// from 2.6, take 2. At 3.0 the marker part is gone, leaving 38.
TEST(ProtocolWriter, RecordWidthsByVersion) {
    const struct {
        const char* name;
        Version version;
        Frame (*make)();
        size_t bytes;
    } cases[] = {
        {"1.x rigid body with 3 markers", {1, 5}, WithBodyWithThreeMarkers, 32 + 4 + 36 + 4},
        {"2.2 rigid body with 3 markers", {2, 2}, WithBodyWithThreeMarkers, 32 + 4 + 36 + 12 + 12 + 4},
        {"2.6 rigid body gains flags", {2, 6}, WithBodyWithThreeMarkers, 32 + 4 + 36 + 12 + 12 + 4 + 2},
        {"3.0 rigid body without markers", {3, 0}, WithBodyWithThreeMarkers, 32 + 4 + 2},
        {"2.5 labeled marker", {2, 5}, WithLabeledMarker, 20},
        {"2.6 labeled marker gains flags", {2, 6}, WithLabeledMarker, 22},
        {"2.9 labeled marker", {2, 9}, WithLabeledMarker, 22},
        {"3.0 labeled marker gains a residual", {3, 0}, WithLabeledMarker, 26},
        {"4.1 labeled marker", {4, 1}, WithLabeledMarker, 26},
    };
    for (const auto& c : cases) {
        // Subtracting the empty frame of the same version cancels the counts and the trailing
        // fields, so only the one record is left. For 2.2 that is 100 bytes, the length of the
        // block compared in the next test.
        EXPECT_EQ(WriteFrame(c.make(), c.version).size() - WriteFrame(Frame{}, c.version).size(), c.bytes) << c.name;
    }
}

// The body sets neither marker IDs nor marker sizes, yet both arrays must appear with an entry per
// marker. The IDs then count up from 0 and the sizes are zero.
TEST(ProtocolWriter, LegacyRigidBodyOfMajorTwoCarriesMarkerIdsAndSizes) {
    const Bytes expected = {
        0x05, 0x00, 0x00, 0x00,                                                  // ID
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3F,  // x 1, y 2, z 0.5
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // qx, qy
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F,                          // qz, qw 1
        0x03, 0x00, 0x00, 0x00,                                                  // marker count
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // (1, 0, 0)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,  // (0, 2, 0)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40,  // (0, 0, 4)
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // marker ids
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // marker sizes
        0x00, 0x00, 0x80, 0x3E,                                                  // error 0.25
    };
    // The slice taken below has a fixed length of 100, so a mistake in the table is caught here
    // before it shows up as a confusing mismatch.
    ASSERT_EQ(expected.size(), 100u);
    // Frame number and the marker set, other marker and rigid body counts precede the body.
    EXPECT_EQ(Slice(WriteFrame(WithBodyWithThreeMarkers(), {2, 2}), 16, 100), expected);
}

// Fills one section at a time and leaves the others empty. That keeps the position of the tested
// section's fields computable and makes the growth of the payload equal to the bytes of its
// records.
TEST(ProtocolWriter, SectionSizesFrom41CountTheRecordsAfterThem) {
    const struct {
        const char* name;
        int section;  // position among the eight counted sections
        // A plain function pointer: the lambdas below capture nothing, so they convert to it.
        void (*fill)(Frame&);
        uint32_t count;
        // Bytes of the records alone, without the section's own count and size fields.
        uint32_t bytes;
    } cases[] = {
        {"marker sets", 0,
         [](Frame& f) {
             // The name takes 3 bytes with its terminating zero, then come the marker count (4)
             // and one position (12), 19 in all.
             f.markerSets = {{"ab", {{1, 2, 3}}}};
         },
         1, 3 + 4 + 12},
        {"other markers", 1,
         [](Frame& f) {
             f.otherMarkers = {{}, {}};
         },
         2, 24},
        {"rigid bodies", 2, [](Frame& f) { f.rigidBodies = {RigidBody{}}; }, 1, 38},
        {"skeletons", 3,
         [](Frame& f) {
             // Skeleton ID 4, bone count 4 and two bones of 38 bytes, the same record as a rigid
             // body outside a skeleton.
             f.skeletons = {{1, {RigidBody{}, RigidBody{}}}};
         },
         1, 4 + 4 + 2 * 38},
        {"assets", 4,
         [](Frame& f) {
             // An asset has a count in front of its bodies and another in front of its markers: 4
             // + 4 + 38 + 4 + 26 = 76.
             f.assets = {{1, {RigidBody{}}, {Marker{}}}};
         },
         1, 4 + 4 + 38 + 4 + 26},
        {"labeled markers", 5,
         [](Frame& f) {
             f.labeledMarkers = {Marker{}, Marker{}};
         },
         2, 52},
        {"force plates", 6,
         [](Frame& f) {
             // Two channels, one with three samples and one with none. The empty channel still
             // costs 4 bytes for its sample count, which gives 28 with the plate ID and the
             // channel count.
             f.forcePlates = {{1, {{1, 2, 3}, {}}}};
         },
         1, 4 + 4 + 4 + 12 + 4},
        {"devices", 7,
         [](Frame& f) {
             f.devices = {{1, {{1}}}};
         },
         1, 4 + 4 + 4 + 4},
    };
    for (const auto& c : cases) {
        for (const bool corrupt : {false, true}) {
            Frame frame;
            c.fill(frame);
            // With this flag the tested section's size field is 7 too large while the records stay
            // as they were. A decoder can thus be given a payload whose only fault is the
            // announced size.
            frame.corruptSectionSizes = corrupt;
            const Bytes payload = WriteFrame(frame, {4, 1});
            EXPECT_EQ(payload.size(), 122 + c.bytes) << c.name;
            // Frame number, then per earlier (empty) section a count and a size.
            const size_t sizeField = 4 + 8 * c.section + 4;
            // Rigid bodies, at position 2, have their count at 4 + 2 * 8 = 20 and their size at
            // 24.
            EXPECT_EQ(U32At(payload, sizeField - 4), c.count) << c.name;
            EXPECT_EQ(U32At(payload, sizeField), c.bytes + (corrupt ? 7 : 0)) << c.name << (corrupt ? ", corrupt" : "");
        }
    }
}

// Checks both width and encoding: 1.5 is 0x3FC00000 as a float and 0x3FF8000000000000 as a double,
// stored lowest byte first.
TEST(ProtocolWriter, TimestampIsAFloatBefore27AndADoubleFrom27) {
    const struct {
        const char* name;
        Version version;
        Bytes timestamp;
    } cases[] = {
        {"2.6 float", {2, 6}, {0x00, 0x00, 0xC0, 0x3F}},
        {"2.7 double", {2, 7}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
    };
    Frame frame;
    frame.timestamp = 1.5;
    for (const auto& c : cases) {
        const Bytes payload = WriteFrame(frame, c.version);
        // Behind the timestamp: the frame flags and the end tag.
        const size_t at = payload.size() - 2 - 4 - c.timestamp.size();
        // The position is counted back from the end, which works because neither version puts
        // stamps or a time pair after the timestamp. Both cases land on offset 36: 46 - 6 - 4 at
        // 2.6 and 50 - 6 - 8 at 2.7.
        EXPECT_EQ(Slice(payload, at, c.timestamp.size()), c.timestamp) << c.name;
    }
}

// Sets fields that no single version carries together, such as the latency, dropped at 3.0, and
// the three stamps, added there. The two tests below show which of them each version writes. The
// timecode has four different bytes, so a wrong byte order would be visible.
Frame SmallFrame() {
    Frame frame;
    frame.frameNumber = 7;
    RigidBody body;
    body.id = 2;
    body.x = 1;
    body.error = 0.5f;
    frame.rigidBodies = {body};
    frame.latency = 2;
    frame.timecode = 0x01020304;
    frame.timecodeSubframe = 5;
    frame.timestamp = 1.5;
    frame.cameraMidExposureTimestamp = 0x10;
    frame.cameraDataReceivedTimestamp = 0x20;
    frame.transmitTimestamp = 0x30;
    frame.preciseTimeSeconds = 0x11;
    frame.preciseTimeFraction = 0x22;
    frame.frameFlags = 3;
    return frame;
}

// The stamps and the time pair of the frame have no place in 1.0 and are left out without any
// sign. The body has no markers but still sends a marker count of 0 before its error.
TEST(ProtocolWriter, SmallFrameAtTheOldestVersion) {
    const Bytes expected = {
        0x07, 0x00, 0x00, 0x00,                                                  // frame number
        0x00, 0x00, 0x00, 0x00,                                                  // marker sets
        0x00, 0x00, 0x00, 0x00,                                                  // other markers
        0x01, 0x00, 0x00, 0x00,                                                  // rigid bodies
        0x02, 0x00, 0x00, 0x00,                                                  // ID
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // position
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // qx, qy
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F,                          // qz, qw
        0x00, 0x00, 0x00, 0x00,                                                  // marker count
        0x00, 0x00, 0x00, 0x3F,                                                  // error
        0x00, 0x00, 0x00, 0x40,                                                  // latency
        0x04, 0x03, 0x02, 0x01,                                                  // timecode
        0x05, 0x00, 0x00, 0x00,                                                  // subframe
        0x00, 0x00, 0xC0, 0x3F,                                                  // timestamp
        0x03, 0x00,                                                              // frame flags
        0x00, 0x00, 0x00, 0x00,                                                  // end tag
    };
    EXPECT_EQ(WriteFrame(SmallFrame(), {1, 0}), expected);
}

// Here the latency and the body's marker count are absent. The body flags read 1 although
// SmallFrame never sets them, so tracked is the default. With one body of 38 bytes the payload is
// 122 + 38 = 160 bytes.
TEST(ProtocolWriter, SmallFrameAt41) {
    const Bytes expected = {
        0x07, 0x00, 0x00, 0x00,                                                  // frame number
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // marker sets, size
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // other markers, size
        0x01, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,                          // rigid bodies, size 38
        0x02, 0x00, 0x00, 0x00,                                                  // ID
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // position
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // qx, qy
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F,                          // qz, qw
        0x00, 0x00, 0x00, 0x3F,                                                  // error
        0x01, 0x00,                                                              // flags
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // skeletons
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // assets
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // labeled markers
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // force plates
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // devices
        0x04, 0x03, 0x02, 0x01,                                                  // timecode
        0x05, 0x00, 0x00, 0x00,                                                  // subframe
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,                          // timestamp
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // mid-exposure
        0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // data received
        0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // transmit
        0x11, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,                          // time pair
        0x03, 0x00,                                                              // frame flags
        0x00, 0x00, 0x00, 0x00,                                                  // end tag
    };
    EXPECT_EQ(WriteFrame(SmallFrame(), {4, 1}), expected);
}

// Positions, labels and names are parallel lists with one entry per marker and must have equal
// lengths. The parent ID keeps its default, which the writer sends as -1.
RigidBodyDescription SmallBodyDescription() {
    RigidBodyDescription body;
    body.name = "rb";
    body.id = 5;
    body.offsetX = 0.5f;
    body.markerPositions = {{1, 0, 0}};
    body.markerLabels = {9};
    body.markerNames = {"m"};
    return body;
}

TEST(ProtocolWriter, RigidBodyDescriptionAt30And41) {
    const Bytes header = {
        0x01, 0x00, 0x00, 0x00,  // description count
        0x01, 0x00, 0x00, 0x00,  // type
    };
    // The part that both versions share, 43 bytes. The marker name, 2 bytes with its terminator,
    // comes on top at 4.1 and makes the 45 announced there.
    const Bytes body = {
        'r',  'b',  0x00,                                                        // name
        0x05, 0x00, 0x00, 0x00,                                                  // ID
        0xFF, 0xFF, 0xFF, 0xFF,                                                  // parent ID -1
        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // offset
        0x01, 0x00, 0x00, 0x00,                                                  // marker count
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // position
        0x09, 0x00, 0x00, 0x00,                                                  // label
    };
    Bytes at30 = header;
    at30.insert(at30.end(), body.begin(), body.end());
    EXPECT_EQ(WriteDescriptions({SmallBodyDescription()}, {3, 0}), at30);

    // 4.1 sends the body size (45) before the body, and from 4.0 the marker names after it.
    Bytes at41 = header;
    at41.insert(at41.end(), {0x2D, 0x00, 0x00, 0x00});
    at41.insert(at41.end(), body.begin(), body.end());
    at41.insert(at41.end(), {'m', 0x00});
    EXPECT_EQ(WriteDescriptions({SmallBodyDescription()}, {4, 1}), at41);
}

// Empty names count as one byte, their terminator, which explains the single 1s in the sums. The
// skeleton is 1 + 4 + 4 + 2 * 45 = 99: its bones are full rigid body descriptions, marker names
// included.
TEST(ProtocolWriter, DescriptionTypesAndBodySizes) {
    SkeletonDescription skeleton;
    skeleton.bones = {SmallBodyDescription(), SmallBodyDescription()};
    AssetDescription asset;
    asset.bodies = {SmallBodyDescription()};
    asset.markers = {MarkerDescription{}};
    ForcePlateDescription plate;
    plate.channelNames = {"Fx", "Fy"};
    DeviceDescription device;
    device.channelNames = {"ch"};
    const struct {
        const char* name;
        Description description;
        int32_t type;
        // What follows the size field. An unknown type passes its bytes through unchanged, so
        // three bytes in give a body of three.
        uint32_t bodyBytes;
    } cases[] = {
        {"marker set", MarkerSetDescription{"set", {"a", "bc"}}, 0, 4 + 4 + 2 + 3},
        {"rigid body", SmallBodyDescription(), 1, 45},
        {"skeleton", skeleton, 2, 1 + 4 + 4 + 2 * 45},
        {"force plate", plate, 3, 4 + 1 + 5 * 4 + 576 + 48 + 3 * 4 + 3 + 3},
        {"device", device, 4, 4 + 1 + 1 + 3 * 4 + 3},
        {"camera", CameraDescription{}, 5, 1 + 7 * 4},
        {"asset", asset, 6, 1 + 4 + 4 + 4 + 45 + 4 + 1 + 22},
        {"unknown type", UnknownDescription{9, {1, 2, 3}}, 9, 3},
    };
    for (const auto& c : cases) {
        const Bytes payload = WriteDescriptions({c.description}, {4, 1});
        // Description count, type and size make the 12. It is an assertion because the reads below
        // would run past the end of a shorter payload.
        ASSERT_EQ(payload.size(), 12 + c.bodyBytes) << c.name;
        EXPECT_EQ(U32At(payload, 0), 1u) << c.name;
        EXPECT_EQ(static_cast<int32_t>(U32At(payload, 4)), c.type) << c.name;
        EXPECT_EQ(U32At(payload, 8), c.bodyBytes) << c.name;
        // Before 4.1 the same body follows the type directly.
        EXPECT_EQ(WriteDescriptions({c.description}, {4, 0}).size(), 8 + c.bodyBytes) << c.name;
    }
}

}  // namespace
