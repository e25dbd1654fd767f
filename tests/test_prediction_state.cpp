// The client's prediction state: pose requests, the prediction-parameter command, and the
// feeding of predictors from decoded frames, which the writer builds as a 4.1 server would.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ProtocolWriter.h"
#include "core/ClientCore.h"
#include "wire/ByteOrder.h"

namespace {

using RigidBodyPredictor::PredictorParams;

// Opens the core's protected state to the tests.
struct CoreUnderTest : ClientCore {
    using ClientCore::mPredictionAllowed;
    using ClientCore::mPredictorParams;
    using ClientCore::mPredictorParamsChanged;
    using ClientCore::mPredictors;
    using ClientCore::mServerDescription;
    using ClientCore::mStreamFrame;
    using ClientCore::NoteEchoRequest;
    using ClientCore::ProcessRoundTripResponse;

    CoreUnderTest() {
        mServerDescription.ProtocolVersion[0] = 4;
        mServerDescription.ProtocolVersion[1] = 1;
        mServerDescription.HostClockFrequency = kHostFrequency;
    }

    static constexpr uint64_t kHostFrequency = 10000000;
};

constexpr uint64_t kTicksPerSecond = CoreUnderTest::kHostFrequency;

VortanProtocol::RigidBody Body(int32_t id, int16_t flags = 1) {
    VortanProtocol::RigidBody body;
    body.id = id;
    body.x = 1;
    body.y = 2;
    body.z = 3;
    body.qx = 0;
    body.qy = 0;
    body.qz = 0.6f;
    body.qw = 0.8f;
    body.flags = flags;
    return body;
}

VortanProtocol::Frame FrameOf(std::vector<VortanProtocol::RigidBody> bodies, uint64_t midExposure = 0,
                              uint64_t dataReceived = 0) {
    VortanProtocol::Frame frame;
    frame.rigidBodies = std::move(bodies);
    frame.cameraMidExposureTimestamp = midExposure;
    frame.cameraDataReceivedTimestamp = dataReceived;
    return frame;
}

int Decode(CoreUnderTest& core, const std::vector<uint8_t>& payload) {
    return core.UnpackFrameOfData(payload.data(), static_cast<int>(payload.size()), &core.mStreamFrame);
}

int Decode(CoreUnderTest& core, const VortanProtocol::Frame& frame) {
    return Decode(core, VortanProtocol::WriteFrame(frame, {4, 1}));
}

const RigidBodyPredictor::cRigidbodyPredictor<float>& PredictorOf(const CoreUnderTest& core, int32_t id) {
    return core.mPredictors.at(id);
}

// Everything a request may write, set to values no request produces.
sRigidBodyData Sentinel() {
    sRigidBodyData body;
    body.ID = -7;
    body.x = body.y = body.z = 42;
    body.qx = body.qy = body.qz = body.qw = 42;
    body.TrackingError = 42;
    body.TrackingFlags = 0x7F;
    return body;
}

void ExpectDefaultPose(const sRigidBodyData& body, int32_t id) {
    EXPECT_EQ(body.ID, id);
    EXPECT_EQ(body.x, 0);
    EXPECT_EQ(body.y, 0);
    EXPECT_EQ(body.z, 0);
    EXPECT_EQ(body.qx, 0);
    EXPECT_EQ(body.qy, 0);
    EXPECT_EQ(body.qz, 0);
    EXPECT_EQ(body.qw, 1);
    EXPECT_EQ(body.TrackingError, 0);
    EXPECT_EQ(body.TrackingFlags, 0);
}

// ---- Requests ----

TEST(PoseRequest, FirstRequestOnlyStartsThePredictorThenTheDefaultPoseUntilFed) {
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out = Sentinel();
    EXPECT_EQ(core->GetPredictedRigidBodyPose(3, out, 0.0), ErrorCode_Other);
    EXPECT_EQ(out.TrackingFlags, 0);
    EXPECT_EQ(out.ID, -7);
    EXPECT_EQ(out.x, 42);
    EXPECT_EQ(out.qw, 42);
    EXPECT_EQ(out.TrackingError, 42);
    EXPECT_EQ(core->mPredictors.count(3), 1u);

    out = Sentinel();
    EXPECT_EQ(core->GetPredictedRigidBodyPose(3, out, 0.0), ErrorCode_OK);
    ExpectDefaultPose(out, 3);
}

TEST(PoseRequest, IntervalBelowZeroOrNotANumberIsRefused) {
    for (const double interval :
         {-0.01, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(interval);
        auto core = std::make_unique<CoreUnderTest>();
        sRigidBodyData out = Sentinel();
        EXPECT_EQ(core->GetPredictedRigidBodyPose(3, out, interval), ErrorCode_InvalidArgument);
        EXPECT_EQ(out.TrackingFlags, 0x7F);
        EXPECT_TRUE(core->mPredictors.empty());
    }
}

TEST(PoseRequest, FedBodyComesBackAsFedAlsoAfterExit) {
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out;
    core->GetPredictedRigidBodyPose(5, out, 0.0);
    ASSERT_NE(Decode(*core, FrameOf({Body(5)})), 1);
    core->Exit();

    out = Sentinel();
    EXPECT_EQ(core->GetPredictedRigidBodyPose(5, out, 0.0), ErrorCode_OK);
    EXPECT_EQ(out.ID, 5);
    EXPECT_EQ(out.TrackingFlags, 1);
    EXPECT_EQ(out.TrackingError, 0);
    EXPECT_FLOAT_EQ(out.x, 1);
    EXPECT_FLOAT_EQ(out.y, 2);
    EXPECT_FLOAT_EQ(out.z, 3);
    EXPECT_FLOAT_EQ(out.qx, 0);
    EXPECT_FLOAT_EQ(out.qy, 0);
    EXPECT_FLOAT_EQ(out.qz, 0.6f);
    EXPECT_FLOAT_EQ(out.qw, 0.8f);
}

// ---- The prediction-parameter command ----

TEST(PredictionCommand, HandlesOnlyAKnownKeywordWithANumber) {
    using Field = double PredictorParams::*;
    const Field fields[] = {&PredictorParams::smoothing, &PredictorParams::velocityMeasurementNoise,
                            &PredictorParams::velocityProcessNoise, &PredictorParams::angularMeasurementNoise,
                            &PredictorParams::angularProcessNoise};
    const struct {
        const char* name;
        std::string command;
        Field changed;  // null: not handled
        double value;
    } cases[] = {
        {"smoothing", "SetPredictionParameter smoothing 0.25", &PredictorParams::smoothing, 0.25},
        {"velocity measurement noise", "SetPredictionParameter velocityMeasurementNoise 2",
         &PredictorParams::velocityMeasurementNoise, 2},
        {"velocity process noise", "SetPredictionParameter velocityProcessNoise 3",
         &PredictorParams::velocityProcessNoise, 3},
        {"angular measurement noise", "SetPredictionParameter angularMeasurementNoise 4",
         &PredictorParams::angularMeasurementNoise, 4},
        {"angular process noise", "SetPredictionParameter angularProcessNoise 5", &PredictorParams::angularProcessNoise,
         5},
        {"token beginning with a keyword", "SetPredictionParameter smoothingXXXX 0.3", &PredictorParams::smoothing,
         0.3},
        {"no number", "SetPredictionParameter smoothing", nullptr, 0},
        {"unknown keyword", "SetPredictionParameter jitter 0.3", nullptr, 0},
        {"command word in lower case", "setpredictionparameter smoothing 0.3", nullptr, 0},
        {"a request for the server", "FrameRate", nullptr, 0},
        {"keyword longer than its buffer", "SetPredictionParameter smoothing" + std::string(300, 'x') + " 0.3", nullptr,
         0},
    };
    const PredictorParams defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<CoreUnderTest>();
        ErrorCode result = ErrorCode_Internal;
        EXPECT_EQ(core->FilterClientCommand(c.command.c_str(), result), c.changed != nullptr);
        EXPECT_EQ(result, ErrorCode_OK);
        EXPECT_EQ(core->mPredictorParamsChanged, c.changed != nullptr);
        for (const Field field : fields) {
            EXPECT_EQ(core->mPredictorParams.*field, field == c.changed ? c.value : defaults.*field);
        }
    }
}

TEST(PredictionCommand, ChangeReachesPredictorsAtTheNextFrame) {
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out;
    core->GetPredictedRigidBodyPose(1, out, 0.0);
    ErrorCode result;
    ASSERT_TRUE(core->FilterClientCommand("SetPredictionParameter smoothing 0.25", result));
    EXPECT_EQ(PredictorOf(*core, 1).predictorParams.smoothing, 0.5);
    // A predictor started in between takes the changed value at once.
    core->GetPredictedRigidBodyPose(2, out, 0.0);
    EXPECT_EQ(PredictorOf(*core, 2).predictorParams.smoothing, 0.25);

    ASSERT_NE(Decode(*core, FrameOf({})), 1);
    EXPECT_EQ(PredictorOf(*core, 1).predictorParams.smoothing, 0.25);
    EXPECT_FALSE(core->mPredictorParamsChanged);
}

// ---- Feeding ----

TEST(Feeding, OnlyTrackedBodiesWithAPredictorOfCompleteFrames) {
    LogCapture log;
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out;
    core->GetPredictedRigidBodyPose(1, out, 0.0);
    ErrorCode result;
    core->FilterClientCommand("SetPredictionParameter smoothing 0.25", result);

    // Cut short, the frame fails and hands over neither samples nor the pending change.
    std::vector<uint8_t> cut = VortanProtocol::WriteFrame(FrameOf({Body(1)}), {4, 1});
    cut.resize(cut.size() / 2);
    EXPECT_EQ(Decode(*core, cut), 1);
    EXPECT_FALSE(PredictorOf(*core, 1).hasPose);
    EXPECT_TRUE(core->mPredictorParamsChanged);

    // Untracked: not fed. Never requested: no predictor.
    ASSERT_NE(Decode(*core, FrameOf({Body(1, 0), Body(7)})), 1);
    EXPECT_FALSE(PredictorOf(*core, 1).hasPose);
    EXPECT_EQ(core->mPredictors.count(7), 0u);
    out = Sentinel();
    EXPECT_EQ(core->GetPredictedRigidBodyPose(1, out, 0.0), ErrorCode_OK);
    ExpectDefaultPose(out, 1);
}

// Each predictor gets the tracked bodies of its ID in index order, wherever they lie among
// other IDs. Samples of one frame come within a millisecond of each other, which a predictor
// drops after its first, so its stored pose tells which tracked body of its ID came first.
TEST(Feeding, EachPredictorGetsItsTrackedBodiesInIndexOrder) {
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out;
    for (int32_t id : {3, 1, 2}) core->GetPredictedRigidBodyPose(id, out, 0.0);
    const auto at = [](int32_t id, float x, int16_t flags = 1) {
        VortanProtocol::RigidBody body = Body(id, flags);
        body.x = x;
        return body;
    };
    ASSERT_NE(Decode(*core, FrameOf({at(3, 12.5f, 0), at(1, 0), at(2, 20), at(9, 30), at(3, 10), at(1, 5), at(2, 25),
                                     at(1, 2.5f)})),
              1);
    EXPECT_EQ(PredictorOf(*core, 1).lastPose.position.x(), 0.0f);
    EXPECT_EQ(PredictorOf(*core, 2).lastPose.position.x(), 20.0f);
    EXPECT_EQ(PredictorOf(*core, 3).lastPose.position.x(), 10.0f);
    EXPECT_EQ(core->mPredictors.count(9), 0u);
}

// Where a sample lands on the local time line, and whether it permits extrapolation.
TEST(Feeding, SampleTimeFromTheReferenceStampThroughTheClockEstimate) {
    constexpr uint64_t kHostBase = 5000000;
    constexpr double kDecodingTime = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        bool estimate;
        uint64_t hostFrequency;
        int64_t midExposureSeconds;  // relative to the estimate's host reading; 0: not sent
        int64_t dataReceivedSeconds;
        double expectedSeconds;  // after the estimate's midpoint; NaN: the moment of decoding
        bool predictionAllowed;
    } cases[] = {
        {"mid-exposure stamp preferred", true, kTicksPerSecond, 3, -3, 3, true},
        {"data-received stamp without it", true, kTicksPerSecond, 0, -3, -3, false},
        {"no estimate", false, kTicksPerSecond, 3, -3, kDecodingTime, true},
        {"no server clock rate", true, 0, 0, -3, kDecodingTime, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<CoreUnderTest>();
        core->mServerDescription.HostClockFrequency = c.hostFrequency;
        // A round trip of 2 ms a minute ago, its midpoint 1 ms after the request.
        const uint64_t requested = core->Timestamp() - 60000000000ull;
        const uint64_t midpoint = requested + 1000000;
        if (c.estimate) {
            sPacket response{};
            response.iMessage = VOR_ECHORESPONSE;
            response.nDataBytes = 16;
            VortanWire::StoreLE<uint64_t>(response.cPayload, requested);
            VortanWire::StoreLE<uint64_t>(response.cPayload + 8, kHostBase);
            core->NoteEchoRequest(requested);
            core->ProcessRoundTripResponse(response, requested + 2000000);
        }
        const auto stamp = [](int64_t seconds) {
            return seconds == 0 ? 0
                                : kHostBase + static_cast<uint64_t>(seconds * static_cast<int64_t>(kTicksPerSecond));
        };
        // The first request sets the flag the other way, so that a sample must set it.
        core->mPredictionAllowed = !c.predictionAllowed;
        sRigidBodyData out;
        core->GetPredictedRigidBodyPose(1, out, 0.0);

        const uint64_t before = core->Timestamp();
        ASSERT_NE(Decode(*core, FrameOf({Body(1)}, stamp(c.midExposureSeconds), stamp(c.dataReceivedSeconds))), 1);
        const uint64_t after = core->Timestamp();

        const RigidBodyPredictor::cRigidbodyPredictor<float>& predictor = PredictorOf(*core, 1);
        ASSERT_TRUE(predictor.hasPose);
        const double time = predictor.lastPose.time;
        ASSERT_TRUE(std::isfinite(time));
        if (std::isnan(c.expectedSeconds)) {
            EXPECT_GE(time, before / 1e9);
            EXPECT_LE(time, after / 1e9);
        } else {
            // The two clock readings of one sample lie microseconds apart.
            EXPECT_NEAR(time, midpoint / 1e9 + c.expectedSeconds, 0.05);
        }
        EXPECT_EQ(core->mPredictionAllowed, c.predictionAllowed);
    }
}

// Feeding, requests, parameter changes and the clock estimate from four threads at once;
// the thread-sanitizer build reports any access the locks leave unordered.
TEST(Feeding, ConcurrentWithRequestsCommandsAndEchoResponses) {
    auto core = std::make_unique<CoreUnderTest>();
    sRigidBodyData out;
    for (int32_t id = 1; id <= 3; ++id) core->GetPredictedRigidBodyPose(id, out, 0.0);
    const std::vector<uint8_t> payload =
        VortanProtocol::WriteFrame(FrameOf({Body(1), Body(2), Body(3)}, 5000000), {4, 1});
    constexpr int kRounds = 2000;

    std::thread feeder([&] {
        for (int i = 0; i < kRounds; ++i) Decode(*core, payload);
    });
    std::thread requester([&] {
        sRigidBodyData pose;
        for (int i = 0; i < kRounds; ++i) core->GetPredictedRigidBodyPose(1 + i % 4, pose, 0.01);
    });
    std::thread commander([&] {
        ErrorCode result;
        for (int i = 0; i < kRounds; ++i) {
            core->FilterClientCommand(
                i % 2 ? "SetPredictionParameter smoothing 0.4" : "SetPredictionParameter smoothing 0.6", result);
        }
    });
    std::thread clock([&] {
        auto response = std::make_unique<sPacket>();
        response->iMessage = VOR_ECHORESPONSE;
        response->nDataBytes = 16;
        for (int i = 0; i < kRounds; ++i) {
            const uint64_t requested = core->Timestamp() - 1000000;
            core->NoteEchoRequest(requested);
            VortanWire::StoreLE<uint64_t>(response->cPayload, requested);
            VortanWire::StoreLE<uint64_t>(response->cPayload + 8, 5000000 + static_cast<uint64_t>(i));
            core->ProcessRoundTripResponse(*response);
            core->SecondsSinceHostTimestamp(5000000);
        }
    });
    feeder.join();
    requester.join();
    commander.join();
    clock.join();

    EXPECT_EQ(core->mPredictors.size(), 4u);
    EXPECT_TRUE(PredictorOf(*core, 1).hasPose);
}

}  // namespace
