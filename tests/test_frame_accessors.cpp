// The C frame accessors: what each delivers, each check with its exact message in its
// order, and nothing written when a check fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "LogCapture.h"
#include "MarkedBytes.h"
#include "VortanCAPI.h"

namespace {

// Every output an accessor can write, marked before a call so that any write shows.
struct Outputs {
    // The three timestamp accessors can share this slot because ExpectRejected builds a fresh
    // Outputs for each call.
    uint64_t timestamp;
    uint32_t timecode;
    // Vortan_Frame_GetTimecode is the one accessor here with two outputs, so each has a slot of
    // its own: a null pointer for one must leave the other unwritten.
    uint32_t subframe;
    // Receives the rigid body, labeled marker, skeleton and bone counts, and the skeleton ID as
    // well.
    int32_t value;
    // Serves both the frame's own rigid bodies and the bones of a skeleton, which share one record
    // type.
    sRigidBodyData body;
    sMarker marker;
};

// Only the ID depends on the argument. The other nine members all differ from one another, so a
// copy that swaps two of them shows. The quaternion is not of unit length (its squares add up to
// 0.95), so a copy that normalized it would show too.
sRigidBodyData Body(int32_t id) {
    sRigidBodyData body;
    body.ID = id;
    body.x = 1.5f;
    body.y = 2.5f;
    body.z = 3.5f;
    body.qx = 0.1f;
    body.qy = 0.2f;
    body.qz = 0.3f;
    body.qw = 0.9f;
    body.TrackingError = 0.25f;
    body.TrackingFlags = 1;
    return body;
}

// A record's members, to compare records member by member in one expectation.
auto Members(const sRigidBodyData& b) {
    // The tuple holds references, so the record must live until the comparison is done. Exact
    // float equality is right here, because the accessors are expected to hand out plain copies.
    // Comparing raw bytes instead would also compare any padding.
    return std::tie(b.ID, b.x, b.y, b.z, b.qx, b.qy, b.qz, b.qw, b.TrackingError, b.TrackingFlags);
}
// A member missing from this list is never compared, so a member added to sMarker has to be added
// here too.
auto Members(const sMarker& m) { return std::tie(m.ID, m.x, m.y, m.z, m.size, m.MarkerFlags, m.Residual); }

// Two rigid bodies, three labeled markers, and two skeletons: the first without bones, the
// second with two.
struct Frames {
    // Skeletons[1] points into this vector's storage, so the vector must not grow or shrink once
    // the constructor has run. The IDs 101 and 102 differ from the frame's own bodies 1 and 2, so
    // an accessor that reads the wrong array is caught.
    std::vector<sRigidBodyData> bones{Body(101), Body(102)};
    // The record is large because its arrays are part of it, so both frames live on the heap.
    std::unique_ptr<sFrameOfMocapData> full = std::make_unique<sFrameOfMocapData>();
    // Left exactly as constructed: the cases that use it expect its counts to read 0, so that
    // index 0 is already out of range.
    std::unique_ptr<sFrameOfMocapData> empty = std::make_unique<sFrameOfMocapData>();

    Frames() {
        sFrameOfMocapData& frame = *full;
        // The three timestamps differ from one another, and in each the upper and lower 32 bits
        // differ. An accessor that returns the wrong field or cuts the value to 32 bits therefore
        // fails.
        frame.TransmitTimestamp = 0x1111222233334444u;
        frame.CameraDataReceivedTimestamp = 0x5555666677778888u;
        frame.CameraMidExposureTimestamp = 0x99990000AAAABBBBu;
        // Four different bytes, so a changed byte order would show.
        frame.Timecode = 0x01020304u;
        frame.TimecodeSubframe = 7;
        // The counts are set by hand and must match the entries filled below. The rejection table
        // depends on them: index 2 is the first invalid rigid body and skeleton, index 3 the first
        // invalid labeled marker.
        frame.nRigidBodies = 2;
        frame.RigidBodies[0] = Body(1);
        frame.RigidBodies[1] = Body(2);
        frame.nLabeledMarkers = 3;
        for (int i = 0; i < 3; ++i) {
            // Gives the IDs 40, 41 and 42 with x at 0, 1 and 2; the last marker, i = 2, is {42,
            // 2.0, 2.0, 3.0, 0.5, 6, 0.125}.
            frame.LabeledMarkers[i] = sMarker{40 + i, 1.0f * i, 2.0f, 3.0f, 0.5f, 6, 0.125f};
        }
        frame.nSkeletons = 2;
        // No bones and a null array: an accessor that touched the array before checking the bone
        // index against the count of 0 would read through a null pointer.
        frame.Skeletons[0] = sSkeletonData{30, 0, nullptr};
        frame.Skeletons[1] = sSkeletonData{31, 2, bones.data()};
    }
};

// Built on first use and shared by all tests in this file. The const reference does not extend to
// what the two unique_ptr members point to, so it is up to the tests to only read the frames; a
// write would carry over into later tests.
const Frames& TheFrames() {
    static const Frames frames;
    return frames;
}

TEST(FrameAccessors, DeliverEveryValue) {
    // Opened before the first accessor call, so that the check at the end covers all of them.
    LogCapture log;
    const sFrameOfMocapData* frame = TheFrames().full.get();
    // One variable serves three calls. As the stored timestamps differ, a call that returned OK
    // without writing would leave the earlier value and fail.
    uint64_t timestamp = 0;
    EXPECT_EQ(Vortan_Frame_GetTransmitTimestamp(frame, &timestamp), ErrorCode_OK);
    EXPECT_EQ(timestamp, frame->TransmitTimestamp);
    EXPECT_EQ(Vortan_Frame_GetCameraDataReceivedTimestamp(frame, &timestamp), ErrorCode_OK);
    EXPECT_EQ(timestamp, frame->CameraDataReceivedTimestamp);
    EXPECT_EQ(Vortan_Frame_GetCameraMidExposureTimestamp(frame, &timestamp), ErrorCode_OK);
    EXPECT_EQ(timestamp, frame->CameraMidExposureTimestamp);

    uint32_t timecode = 0, subframe = 0;
    EXPECT_EQ(Vortan_Frame_GetTimecode(frame, &timecode, &subframe), ErrorCode_OK);
    EXPECT_EQ(timecode, 0x01020304u);
    EXPECT_EQ(subframe, 7u);

    // The expected values run 2, 3, 2, 31, 2, 0. No two neighbours are equal, so each call must
    // really write; keep that property when adding or reordering calls.
    int32_t value = 0;
    EXPECT_EQ(Vortan_Frame_GetRigidBodyCount(frame, &value), ErrorCode_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(Vortan_Frame_GetLabeledMarkerCount(frame, &value), ErrorCode_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(Vortan_Frame_GetSkeletonCount(frame, &value), ErrorCode_OK);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(Vortan_Frame_Skeleton_GetId(frame, 1, &value), ErrorCode_OK);
    EXPECT_EQ(value, 31);
    EXPECT_EQ(Vortan_Frame_Skeleton_GetRigidBodyCount(frame, 1, &value), ErrorCode_OK);
    EXPECT_EQ(value, 2);
    // Skeleton 0 exists but has no bones: a count of 0 is a normal result with ErrorCode_OK, not a
    // rejection.
    EXPECT_EQ(Vortan_Frame_Skeleton_GetRigidBodyCount(frame, 0, &value), ErrorCode_OK);
    EXPECT_EQ(value, 0);

    // The last valid index of each array, whole records.
    sRigidBodyData body;
    EXPECT_EQ(Vortan_Frame_GetRigidBody(frame, 1, &body), ErrorCode_OK);
    EXPECT_EQ(Members(body), Members(frame->RigidBodies[1]));
    // Takes the skeleton index first, then the bone index. The body read just before has ID 2 and
    // this bone has ID 102, so a call that leaves the output alone is noticed.
    EXPECT_EQ(Vortan_Frame_Skeleton_GetRigidBody(frame, 1, 1, &body), ErrorCode_OK);
    EXPECT_EQ(Members(body), Members(TheFrames().bones[1]));
    sMarker marker{};
    EXPECT_EQ(Vortan_Frame_GetLabeledMarker(frame, 2, &marker), ErrorCode_OK);
    EXPECT_EQ(Members(marker), Members(frame->LabeledMarkers[2]));

    // Successful calls must not log at all, at whatever level the capture records.
    EXPECT_TRUE(log.Lines().empty());
}

// One accessor called on `frame` with every other argument valid, writing into `out`.
using Call = ErrorCode (*)(const sFrameOfMocapData* frame, Outputs& out);

// Pairs a function with its exported name. The name is more than a label: the null-frame test puts
// it at the start of the expected message, so it must be spelled exactly as the accessor reports
// it.
struct Accessor {
    const char* name;
    // A plain function pointer is enough because the lambdas in both tables capture nothing; one
    // with a capture would not convert.
    Call call;
};

// Each entry uses indices that are valid in the full frame. The skeleton entries take skeleton 1,
// as skeleton 0 has no bone to read. An accessor without an entry here is left out of both tests
// that walk the table.
const Accessor kAccessors[] = {
    {"Vortan_Frame_GetTransmitTimestamp",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetTransmitTimestamp(f, &o.timestamp); }},
    {"Vortan_Frame_GetCameraDataReceivedTimestamp",
     [](const sFrameOfMocapData* f, Outputs& o) {
         return Vortan_Frame_GetCameraDataReceivedTimestamp(f, &o.timestamp);
     }},
    {"Vortan_Frame_GetCameraMidExposureTimestamp",
     [](const sFrameOfMocapData* f, Outputs& o) {
         return Vortan_Frame_GetCameraMidExposureTimestamp(f, &o.timestamp);
     }},
    {"Vortan_Frame_GetTimecode",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetTimecode(f, &o.timecode, &o.subframe); }},
    {"Vortan_Frame_GetRigidBodyCount",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetRigidBodyCount(f, &o.value); }},
    {"Vortan_Frame_GetRigidBody",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetRigidBody(f, 0, &o.body); }},
    {"Vortan_Frame_GetLabeledMarkerCount",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetLabeledMarkerCount(f, &o.value); }},
    {"Vortan_Frame_GetLabeledMarker",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetLabeledMarker(f, 0, &o.marker); }},
    {"Vortan_Frame_GetSkeletonCount",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetSkeletonCount(f, &o.value); }},
    {"Vortan_Frame_Skeleton_GetId",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetId(f, 1, &o.value); }},
    {"Vortan_Frame_Skeleton_GetRigidBodyCount",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBodyCount(f, 1, &o.value); }},
    {"Vortan_Frame_Skeleton_GetRigidBody",
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, 1, 0, &o.body); }},
};

// Calls `call` and expects the one rejection: ErrorCode_InvalidArgument, `message` as the only
// log line at Verbosity_Error, and nothing written.
void ExpectRejected(const sFrameOfMocapData* frame, Call call, const std::string& message) {
    // Must exist before the call, or the line logged by the rejection would be missed.
    LogCapture log;
    Outputs out;
    // Marking comes after construction, which may give members their default values, and before
    // the call, so that any byte changed afterwards comes from the accessor.
    MarkedBytes::Mark(out);

    EXPECT_EQ(call(frame, out), ErrorCode_InvalidArgument);
    const auto lines = log.Lines();
    // Stops here when the number of lines is wrong, because the next checks index lines[0]. The
    // assertion leaves only this helper; the calling test goes on, for instance with the next
    // accessor in its loop.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Verbosity_Error);
    EXPECT_EQ(lines[0].text, message);
    // This matters where a valid output pointer is passed along with a bad index, a null frame or
    // a null second output. Where the only output is null, the call has no pointer into `out`.
    EXPECT_TRUE(MarkedBytes::Untouched(out)) << "an output was written";
}

// All other arguments come from the table and are valid, so the null frame is the only reason left
// for the rejection.
TEST(FrameAccessors, EveryAccessorReportsANullFrame) {
    for (const Accessor& accessor : kAccessors) {
        SCOPED_TRACE(accessor.name);
        // For the rigid body count this gives "Vortan_Frame_GetRigidBodyCount: Pointer to data
        // frame cannot be null."
        ExpectRejected(nullptr, accessor.call, std::string(accessor.name) + ": Pointer to data frame cannot be null.");
    }
}

// Backs up the null-frame test: it shows that the table's indices and pointers are accepted with a
// real frame, so the rejection there is due to the frame alone.
TEST(FrameAccessors, EveryAccessorWorksWithValidArguments) {
    for (const Accessor& accessor : kAccessors) {
        SCOPED_TRACE(accessor.name);
        Outputs out{};
        EXPECT_EQ(accessor.call(TheFrames().full.get(), out), ErrorCode_OK);
    }
}

// The numeric values index the `frames` array in the parameterized test, so None, Full and Empty
// must stay in the order of that array.
enum class FrameKind { None, Full, Empty };

struct Rejection {
    // Becomes part of the GoogleTest name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    FrameKind frame;
    Call call;
    // The whole log line, function name included; it is compared for equality, not searched for.
    const char* message;
};

// Each lambda carries the bad argument itself. Where the index is at fault, the case passes a
// valid output so that the earlier output check cannot answer first. Both ends are tried: below
// zero, and exactly at the count, which is the smallest index too large.
const Rejection kRejections[] = {
    {"NullTransmitTimestamp", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetTransmitTimestamp(f, nullptr); },
     "Vortan_Frame_GetTransmitTimestamp: Pointer receiving transmit timestamp cannot be null."},
    {"NullCameraDataReceivedTimestamp", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetCameraDataReceivedTimestamp(f, nullptr); },
     "Vortan_Frame_GetCameraDataReceivedTimestamp: Pointer receiving camera data received timestamp cannot be "
     "null."},
    {"NullCameraMidExposureTimestamp", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetCameraMidExposureTimestamp(f, nullptr); },
     "Vortan_Frame_GetCameraMidExposureTimestamp: Pointer receiving camera mid-exposure timestamp cannot be null."},
    {"NullTimecode", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetTimecode(f, nullptr, &o.subframe); },
     "Vortan_Frame_GetTimecode: Pointer receiving timecode cannot be null."},
    // The timecode output must stay as it was although its own pointer is valid.
    {"NullTimecodeSubframe", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetTimecode(f, &o.timecode, nullptr); },
     "Vortan_Frame_GetTimecode: Pointer receiving timecode subframe cannot be null."},
    {"NullRigidBodyCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetRigidBodyCount(f, nullptr); },
     "Vortan_Frame_GetRigidBodyCount: Pointer receiving rigid body count cannot be null."},
    {"NullRigidBody", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetRigidBody(f, 0, nullptr); },
     "Vortan_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null."},
    {"NullLabeledMarkerCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetLabeledMarkerCount(f, nullptr); },
     "Vortan_Frame_GetLabeledMarkerCount: Pointer receiving labeled marker count cannot be null."},
    {"NullLabeledMarker", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetLabeledMarker(f, 0, nullptr); },
     "Vortan_Frame_GetLabeledMarker: Pointer receiving labeled marker cannot be null."},
    {"NullSkeletonCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetSkeletonCount(f, nullptr); },
     "Vortan_Frame_GetSkeletonCount: Pointer receiving skeleton count cannot be null."},
    {"NullSkeletonId", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_Skeleton_GetId(f, 1, nullptr); },
     "Vortan_Frame_Skeleton_GetId: Pointer receiving skeleton ID cannot be null."},
    {"NullSkeletonRigidBodyCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_Skeleton_GetRigidBodyCount(f, 1, nullptr); },
     "Vortan_Frame_Skeleton_GetRigidBodyCount: Pointer receiving skeleton rigid body count cannot be null."},
    {"NullSkeletonRigidBody", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_Skeleton_GetRigidBody(f, 1, 0, nullptr); },
     "Vortan_Frame_Skeleton_GetRigidBody: Pointer receiving rigid body data cannot be null."},

    // The checks run frame, output, indices; only the first failure is reported.
    {"NullFrameBeforeNullOutput", FrameKind::None,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetRigidBody(f, 0, nullptr); },
     "Vortan_Frame_GetRigidBody: Pointer to data frame cannot be null."},
    {"NullOutputBeforeBadIndex", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs&) { return Vortan_Frame_GetRigidBody(f, -1, nullptr); },
     "Vortan_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null."},
    {"SkeletonIndexBeforeBoneIndex", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, 2, -1, &o.body); },
     "Vortan_Frame_Skeleton_GetRigidBody: Specified skeleton index (2) is invalid; >= total skeleton count (2)."},

    {"RigidBodyIndexNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetRigidBody(f, -1, &o.body); },
     "Vortan_Frame_GetRigidBody: Specified rigid body index (-1) is invalid; less than zero."},
    {"RigidBodyIndexAtCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetRigidBody(f, 2, &o.body); },
     "Vortan_Frame_GetRigidBody: Specified rigid body index (2) is invalid; >= total rigid body count (2)."},
    {"LabeledMarkerIndexNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetLabeledMarker(f, -5, &o.marker); },
     "Vortan_Frame_GetLabeledMarker: Specified labeled marker index (-5) is invalid; less than zero."},
    {"LabeledMarkerIndexAtCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetLabeledMarker(f, 3, &o.marker); },
     "Vortan_Frame_GetLabeledMarker: Specified labeled marker index (3) is invalid; >= total labeled marker count "
     "(3)."},
    {"LabeledMarkerOfEmptyFrame", FrameKind::Empty,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_GetLabeledMarker(f, 0, &o.marker); },
     "Vortan_Frame_GetLabeledMarker: Specified labeled marker index (0) is invalid; >= total labeled marker count "
     "(0)."},
    {"SkeletonIdIndexNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetId(f, -1, &o.value); },
     "Vortan_Frame_Skeleton_GetId: Specified skeleton index (-1) is invalid; less than zero."},
    {"SkeletonIdIndexAtCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetId(f, 2, &o.value); },
     "Vortan_Frame_Skeleton_GetId: Specified skeleton index (2) is invalid; >= total skeleton count (2)."},
    {"SkeletonRigidBodyCountIndexNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBodyCount(f, -1, &o.value); },
     "Vortan_Frame_Skeleton_GetRigidBodyCount: Specified skeleton index (-1) is invalid; less than zero."},
    {"SkeletonRigidBodyCountOfEmptyFrame", FrameKind::Empty,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBodyCount(f, 0, &o.value); },
     "Vortan_Frame_Skeleton_GetRigidBodyCount: Specified skeleton index (0) is invalid; >= total skeleton count "
     "(0)."},
    {"SkeletonRigidBodySkeletonNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, -1, 0, &o.body); },
     "Vortan_Frame_Skeleton_GetRigidBody: Specified skeleton index (-1) is invalid; less than zero."},
    {"BoneIndexNegative", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, 1, -1, &o.body); },
     "Vortan_Frame_Skeleton_GetRigidBody: Specified skeleton rigid body index (-1) is invalid; less than zero."},
    {"BoneIndexAtCount", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, 1, 2, &o.body); },
     "Vortan_Frame_Skeleton_GetRigidBody: Specified skeleton rigid body index (2) is invalid; >= total skeleton "
     "rigid body count (2)."},
    {"BoneOfSkeletonWithoutBones", FrameKind::Full,
     [](const sFrameOfMocapData* f, Outputs& o) { return Vortan_Frame_Skeleton_GetRigidBody(f, 0, 0, &o.body); },
     "Vortan_Frame_Skeleton_GetRigidBody: Specified skeleton rigid body index (0) is invalid; >= total skeleton "
     "rigid body count (0)."},
};

// GoogleTest finds this through the parameter's namespace when it prints a parameter. Without it
// the struct would appear as raw bytes.
void PrintTo(const Rejection& rejection, std::ostream* out) { *out << rejection.name; }

// Needs no state of its own; each parameter is one row of kRejections.
class FrameAccessorRejection : public ::testing::TestWithParam<Rejection> {};

TEST_P(FrameAccessorRejection, ReportsTheFirstFailedCheckAndWritesNothing) {
    const Rejection& rejection = GetParam();
    // In the order of FrameKind: None is the null pointer, Full is entry 1, Empty is entry 2.
    const sFrameOfMocapData* frames[] = {nullptr, TheFrames().full.get(), TheFrames().empty.get()};
    ExpectRejected(frames[static_cast<int>(rejection.frame)], rejection.call, rejection.message);
}

// The name generator replaces GoogleTest's running numbers, so that a failure or a filter shows
// the row's name, such as BoneIndexAtCount.
INSTANTIATE_TEST_SUITE_P(Cases, FrameAccessorRejection, ::testing::ValuesIn(kRejections),
                         [](const ::testing::TestParamInfo<Rejection>& info) { return info.param.name; });

}  // namespace
