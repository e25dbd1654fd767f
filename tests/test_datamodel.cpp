// Frame defaults, frame copy and release, description release of null (the release of
// decoded lists is tested with the decoder). The leak checks come from the AddressSanitizer
// build of the suite.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "VortanCAPI.h"
#include "VortanHelper.h"

namespace {

// Frames are large: keep them on the heap.
std::unique_ptr<sFrameOfMocapData> NewFrame() { return std::make_unique<sFrameOfMocapData>(); }

// The first and last slots of the fixed arrays are both sampled, so an initialisation that reached
// only the start of an array would show up here.
TEST(DataModel, NewFrameIsEmptyWithIdentityBodies) {
    auto frame = NewFrame();
    EXPECT_EQ(frame->nMarkerSets + frame->nOtherMarkers + frame->nRigidBodies + frame->nSkeletons + frame->nAssets +
                  frame->nLabeledMarkers + frame->nForcePlates + frame->nDevices,
              0);
    EXPECT_EQ(frame->OtherMarkers, nullptr);
    EXPECT_EQ(frame->MarkerSets[MAX_MARKER_SETS - 1].Markers, nullptr);
    EXPECT_EQ(frame->Skeletons[0].RigidBodies, nullptr);
    EXPECT_EQ(frame->Assets[MAX_ASSETS - 1].Markers, nullptr);
    EXPECT_EQ(frame->MarkerSets[3].szName[0], '\0');
    EXPECT_EQ(frame->TransmitTimestamp, 0u);
    // The loop covers the whole capacity although nRigidBodies is 0, because a writer may raise
    // the count later and rely on an untouched slot holding the identity rotation (qw 1, the rest
    // 0) instead of four zeros.
    for (const sRigidBodyData& body : frame->RigidBodies) {
        ASSERT_EQ(body.qw, 1.0f);
        ASSERT_EQ(body.qx + body.qy + body.qz + body.x + body.TrackingError, 0.0f);
        ASSERT_EQ(body.TrackingFlags, 0);
    }
}

// A source frame with heap arrays in every kind of slot, released at the end of the test.
class FrameCopy : public ::testing::Test {
protected:
    void SetUp() override {
        source->nMarkerSets = 2;
        source->MarkerSets[0].nMarkers = 3;
        source->MarkerSets[0].Markers = new MarkerPosition[3]{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        // No markers and a pointer left null: the counterpart of Skeletons[1] below, which has a
        // count of 0 but a real array.
        source->MarkerSets[1].nMarkers = 0;
        source->nOtherMarkers = 1;
        source->OtherMarkers = new MarkerPosition[1]{{0.5f, 0.25f, 0.125f}};
        source->nSkeletons = 2;
        source->Skeletons[0].nRigidBodies = 2;
        source->Skeletons[0].RigidBodies = new sRigidBodyData[2];
        source->Skeletons[0].RigidBodies[1].ID = 42;
        source->Skeletons[1].nRigidBodies = 0;
        // A new[] of length 0 still returns a non-null pointer that has to be released. The copy
        // must therefore get an array of its own here too, or both frames would release the same
        // one.
        source->Skeletons[1].RigidBodies = new sRigidBodyData[0];
        source->nAssets = 1;
        source->Assets[0].nRigidBodies = 1;
        source->Assets[0].RigidBodies = new sRigidBodyData[1];
        source->Assets[0].nMarkers = 2;
        source->Assets[0].Markers = new sMarker[2]{};
        source->Assets[0].Markers[1].Residual = 0.75f;
        source->iFrameNumber = 1234;
    }
    // Runs even when an ASSERT ends the test body early. The arrays above come from new[], so
    // FreeFrame has to release them with delete[]; the frame itself stays with the unique_ptr.
    void TearDown() override { VortanHelper::FreeFrame(source.get()); }

    std::unique_ptr<sFrameOfMocapData> source = NewFrame();
};

// Differing pointers with equal contents show a deep copy. The values read sit at the ends of
// their arrays, such as Markers[2][1], the 8 of {7, 8, 9}, so a copy cut short would fail.
TEST_F(FrameCopy, CopyOwnsItsOwnArraysWithTheSameContents) {
    auto copy = NewFrame();
    ASSERT_EQ(Vortan_CopyFrame(source.get(), copy.get()), ErrorCode_OK);
    EXPECT_EQ(copy->iFrameNumber, 1234);
    ASSERT_NE(copy->MarkerSets[0].Markers, source->MarkerSets[0].Markers);
    EXPECT_EQ(copy->MarkerSets[0].Markers[2][1], 8.0f);
    EXPECT_NE(copy->OtherMarkers, source->OtherMarkers);
    EXPECT_EQ(copy->OtherMarkers[0][2], 0.125f);
    ASSERT_NE(copy->Skeletons[0].RigidBodies, source->Skeletons[0].RigidBodies);
    EXPECT_EQ(copy->Skeletons[0].RigidBodies[1].ID, 42);
    EXPECT_NE(copy->Skeletons[1].RigidBodies, nullptr) << "an empty bone array of its own";
    EXPECT_NE(copy->Skeletons[1].RigidBodies, source->Skeletons[1].RigidBodies);
    EXPECT_NE(copy->Assets[0].Markers, source->Assets[0].Markers);
    EXPECT_EQ(copy->Assets[0].Markers[1].Residual, 0.75f);

    ASSERT_EQ(Vortan_FreeFrame(copy.get()), ErrorCode_OK);
    // Release resets the count of the other markers together with their pointer, but leaves the
    // counts of marker sets, skeletons and assets at 2, 2 and 1. A count above 0 is thus no sign
    // that a released frame still holds arrays.
    EXPECT_EQ(copy->nOtherMarkers, 0);
    EXPECT_EQ(copy->OtherMarkers, nullptr);
    EXPECT_EQ(copy->nMarkerSets, 2);
    EXPECT_EQ(copy->nSkeletons, 2);
    EXPECT_EQ(copy->nAssets, 1);
    // The source is untouched by the copy's release.
    EXPECT_EQ(source->MarkerSets[0].Markers[0][0], 1.0f);
    EXPECT_EQ(source->Assets[0].Markers[1].Residual, 0.75f);
}

TEST(DataModel, FreeDescriptionsAcceptsNull) { EXPECT_EQ(Vortan_FreeDescriptions(nullptr), ErrorCode_OK); }

}  // namespace
