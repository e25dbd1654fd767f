// The client's prediction bank: pose requests, the prediction-parameter command, and the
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

#include "OwnedRecords.h"
#include "ProtocolWriter.h"
#include "RigidbodyPredictor.h"
#include "core/ClockEstimate.h"
#include "core/PredictionBank.h"
#include "wire/ByteOrder.h"
#include "wire/FrameDecoder.h"

namespace {

using RigidBodyPredictor::PredictorParams;

// Tests how the prediction bank joins three flows: requests that create and read predictors, a
// text command that changes their parameters, and decoded frames that feed them. A request has to
// come first, since feeding creates no predictor; a frame is then written, decoded and handed over
// with a sample time in local seconds. Changed parameters wait in the bank until the next feed
// passes them to existing predictors. Sample times come from a frame's stamps and a clock
// estimate, and the frame also decides whether extrapolation is allowed.
constexpr uint64_t kHostFrequency = 10000000;
constexpr uint64_t kTicksPerSecond = kHostFrequency;
constexpr double kNow = 1000.0;  // local seconds of the requests that do not care

// A frame record decoded as a 4.1 server sends it; null when it does not decode.
TestKit::OwnedFrame Decoded(const VortanProtocol::Frame& sent) {
    // The writer and the decoder must be given the same version, here {4, 1}, because the decoder
    // reads the bytes by the layout of the version it is told.
    const std::vector<uint8_t> payload = VortanProtocol::WriteFrame(sent, {4, 1});
    TestKit::OwnedFrame frame = TestKit::NewFrame();
    if (VortanWire::DecodeFrame(payload.data(), static_cast<int>(payload.size()), {4, 1}, frame.get()) == 1) {
        return nullptr;
    }
    return frame;
}

// Flags of 1 make the body tracked, which it must be to get fed; 0 makes it untracked.
VortanProtocol::RigidBody Body(int32_t id, int16_t flags = 1) {
    VortanProtocol::RigidBody body;
    body.id = id;
    body.x = 1;
    body.y = 2;
    body.z = 3;
    body.qx = 0;
    body.qy = 0;
    // 0.6 and 0.8 form a unit quaternion, as 0.36 + 0.64 = 1, so normalising it would not change
    // the rotation expected back.
    body.qz = 0.6f;
    body.qw = 0.8f;
    body.flags = flags;
    return body;
}

// A stamp of 0 means that the stamp was not sent, so by default a frame carries neither.
VortanProtocol::Frame FrameOf(std::vector<VortanProtocol::RigidBody> bodies, uint64_t midExposure = 0,
                              uint64_t dataReceived = 0) {
    VortanProtocol::Frame frame;
    frame.rigidBodies = std::move(bodies);
    frame.cameraMidExposureTimestamp = midExposure;
    frame.cameraDataReceivedTimestamp = dataReceived;
    return frame;
}

// Decodes `sent` and feeds it at `sampleSeconds`.
void Feed(PredictionBank& bank, const VortanProtocol::Frame& sent, double sampleSeconds = kNow) {
    const TestKit::OwnedFrame decoded = Decoded(sent);
    // A fatal assertion leaves only this helper, so the calling test carries on without the frame
    // having been fed.
    ASSERT_TRUE(decoded);
    bank.FeedPredictors(*decoded, sampleSeconds);
}

RigidBodyPredictor::cRigidbodyPredictor<float> PredictorOf(const PredictionBank& bank, int32_t id) {
    // Tests look at a copy, which later feeding does not alter. For an unknown body the check
    // fails, but the test goes on with a default predictor.
    RigidBodyPredictor::cRigidbodyPredictor<float> copy;
    EXPECT_TRUE(bank.CopyPredictor(id, copy)) << "no predictor for body " << id;
    return copy;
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
    // The default rotation is the identity, so only qw is 1, and the zero flags mark the pose as
    // untracked.
    EXPECT_EQ(body.qw, 1);
    EXPECT_EQ(body.TrackingError, 0);
    EXPECT_EQ(body.TrackingFlags, 0);
}

// ---- Requests ----

TEST(PoseRequest, FirstRequestOnlyStartsThePredictorThenTheDefaultPoseUntilFed) {
    PredictionBank bank;
    EXPECT_FALSE(bank.HasPredictors());
    sRigidBodyData out = Sentinel();
    // This call creates the predictor and returns ErrorCode_Other, a result callers must expect
    // once per body. It clears the tracking flags, while the sentinel values checked after them
    // stay as they were.
    EXPECT_EQ(bank.GetPredictedRigidBodyPose(3, out, 0.0, kNow), ErrorCode_Other);
    EXPECT_EQ(out.TrackingFlags, 0);
    EXPECT_EQ(out.ID, -7);
    EXPECT_EQ(out.x, 42);
    EXPECT_EQ(out.qw, 42);
    EXPECT_EQ(out.TrackingError, 42);
    EXPECT_EQ(bank.PredictorCount(), 1u);
    EXPECT_TRUE(bank.HasPredictors());

    out = Sentinel();
    EXPECT_EQ(bank.GetPredictedRigidBodyPose(3, out, 0.0, kNow), ErrorCode_OK);
    ExpectDefaultPose(out, 3);
}

TEST(PoseRequest, IntervalBelowZeroOrNotANumberIsRefused) {
    // NaN compares false with every number, so a test for "below zero" alone would let it through;
    // the refusal has to cover it as well.
    for (const double interval :
         {-0.01, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(interval);
        PredictionBank bank;
        sRigidBodyData out = Sentinel();
        EXPECT_EQ(bank.GetPredictedRigidBodyPose(3, out, interval, kNow), ErrorCode_InvalidArgument);
        // The refusal comes before anything is written or created: the flags, which a first
        // request would clear, keep 0x7F, and no predictor is added.
        EXPECT_EQ(out.TrackingFlags, 0x7F);
        EXPECT_EQ(bank.PredictorCount(), 0u);
    }
}

TEST(PoseRequest, AFedBodyComesBackAsFed) {
    PredictionBank bank;
    sRigidBodyData out;
    // This request only starts a predictor for body 5. Without it the feed would have nowhere to
    // put the sample.
    bank.GetPredictedRigidBodyPose(5, out, 0.0, kNow);
    Feed(bank, FrameOf({Body(5)}));

    out = Sentinel();
    // The sample was fed at kNow and the request asks for kNow plus 0, so nothing is extrapolated
    // and the pose comes back as sent.
    EXPECT_EQ(bank.GetPredictedRigidBodyPose(5, out, 0.0, kNow), ErrorCode_OK);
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
    // Member pointers let one loop check all five parameters: the one named by the command takes
    // the new value and the other four keep their defaults.
    const Field fields[] = {&PredictorParams::smoothing, &PredictorParams::velocityMeasurementNoise,
                            &PredictorParams::velocityProcessNoise, &PredictorParams::angularMeasurementNoise,
                            &PredictorParams::angularProcessNoise};
    // Keywords match by their beginning, so smoothingXXXX sets smoothing, while the command word
    // must match in case. The last row also begins with a keyword, but its 309 characters are too
    // many and it is refused.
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
        PredictionBank bank;
        // Starts as an error so that the check below proves the bank writes ErrorCode_OK even when
        // it returns false, as it does for "FrameRate".
        ErrorCode result = ErrorCode_Internal;
        EXPECT_EQ(bank.FilterClientCommand(c.command.c_str(), result), c.changed != nullptr);
        EXPECT_EQ(result, ErrorCode_OK);
        EXPECT_EQ(bank.ParamsChanged(), c.changed != nullptr);
        const PredictorParams params = bank.Params();
        for (const Field field : fields) EXPECT_EQ(params.*field, field == c.changed ? c.value : defaults.*field);
    }
}

TEST(PredictionCommand, ChangeReachesPredictorsAtTheNextFrame) {
    PredictionBank bank;
    sRigidBodyData out;
    bank.GetPredictedRigidBodyPose(1, out, 0.0, kNow);
    ErrorCode result;
    ASSERT_TRUE(bank.FilterClientCommand("SetPredictionParameter smoothing 0.25", result));
    // The command changes the bank's own parameters first, so predictor 1 still holds the default
    // of 0.5 here.
    EXPECT_EQ(PredictorOf(bank, 1).predictorParams.smoothing, 0.5);
    // A predictor started in between takes the changed value at once.
    bank.GetPredictedRigidBodyPose(2, out, 0.0, kNow);
    EXPECT_EQ(PredictorOf(bank, 2).predictorParams.smoothing, 0.25);

    // A frame without bodies is enough, because the parameters are passed on whether or not a
    // predictor gets a sample. Doing so also resets the changed mark.
    Feed(bank, FrameOf({}));
    EXPECT_EQ(PredictorOf(bank, 1).predictorParams.smoothing, 0.25);
    EXPECT_FALSE(bank.ParamsChanged());
}

// ---- Feeding ----

TEST(Feeding, OnlyTrackedBodiesWithAPredictor) {
    PredictionBank bank;
    sRigidBodyData out;
    bank.GetPredictedRigidBodyPose(1, out, 0.0, kNow);

    // Untracked: not fed. Never requested: no predictor.
    Feed(bank, FrameOf({Body(1, 0), Body(7)}));
    EXPECT_FALSE(PredictorOf(bank, 1).hasPose);
    EXPECT_EQ(bank.PredictorCount(), 1u);
    out = Sentinel();
    EXPECT_EQ(bank.GetPredictedRigidBodyPose(1, out, 0.0, kNow), ErrorCode_OK);
    ExpectDefaultPose(out, 1);
}

// Each predictor gets the tracked bodies of its ID in index order, wherever they lie among
// other IDs. Samples of one frame come within a millisecond of each other, which a predictor
// drops after its first, so its stored pose tells which tracked body of its ID came first.
TEST(Feeding, EachPredictorGetsItsTrackedBodiesInIndexOrder) {
    PredictionBank bank;
    sRigidBodyData out;
    // The predictors are requested out of ID order, so the result cannot depend on requests
    // arriving sorted.
    for (int32_t id : {3, 1, 2}) bank.GetPredictedRigidBodyPose(id, out, 0.0, kNow);
    // Only x differs between samples, so a stored pose can be traced back to the entry it came
    // from.
    const auto at = [](int32_t id, float x, int16_t flags = 1) {
        VortanProtocol::RigidBody body = Body(id, flags);
        body.x = x;
        return body;
    };
    // The first entry for ID 3, x = 12.5, is untracked, so its first usable sample is 10. ID 1
    // offers 0, 5 and 2.5 and keeps 0, ID 2 offers 20 and 25 and keeps 20, and ID 9 has no
    // predictor.
    Feed(bank, FrameOf({at(3, 12.5f, 0), at(1, 0), at(2, 20), at(9, 30), at(3, 10), at(1, 5), at(2, 25), at(1, 2.5f)}));
    EXPECT_EQ(PredictorOf(bank, 1).lastPose.position.x(), 0.0f);
    EXPECT_EQ(PredictorOf(bank, 2).lastPose.position.x(), 20.0f);
    EXPECT_EQ(PredictorOf(bank, 3).lastPose.position.x(), 10.0f);
    EXPECT_EQ(bank.PredictorCount(), 3u);
}

// Where a frame's samples land on the local time line, and whether they permit extrapolation.
TEST(Feeding, SampleTimeFromTheReferenceStampThroughTheClockEstimate) {
    constexpr uint64_t kHostBase = 5000000;
    // A round trip of 2 ms, its midpoint 1 ms after the request; the decoding a minute later.
    constexpr uint64_t kRequested = 1700000000000000000ull;
    constexpr uint64_t kMidpoint = kRequested + 1000000;
    constexpr uint64_t kDecoded = kRequested + 60000000000ull;
    // NaN marks the rows whose sample takes the moment of decoding. It never equals itself, so it
    // has to be recognised with isnan.
    constexpr double kDecodingTime = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        bool estimate;
        uint64_t hostFrequency;
        int64_t midExposureSeconds;  // relative to the estimate's host reading; 0: not sent
        int64_t dataReceivedSeconds;
        double expectedSeconds;  // after the estimate's midpoint; NaN: the moment of decoding
        // This follows the mid-exposure stamp and not the clock: the row without an estimate has
        // the stamp and allows prediction, while the two rows without the stamp do not.
        bool predictionAllowed;
    } cases[] = {
        {"mid-exposure stamp preferred", true, kTicksPerSecond, 3, -3, 3, true},
        {"data-received stamp without it", true, kTicksPerSecond, 0, -3, -3, false},
        {"no estimate", false, kTicksPerSecond, 3, -3, kDecodingTime, true},
        {"no server clock rate", true, 0, 0, -3, kDecodingTime, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimate clock(4);
        if (c.estimate) {
            sPacket response{};
            response.iMessage = VOR_ECHORESPONSE;
            response.nDataBytes = 16;
            VortanWire::StoreLE<uint64_t>(response.cPayload, kRequested);
            VortanWire::StoreLE<uint64_t>(response.cPayload + 8, kHostBase);
            // The request is noted before its reply is processed. The reply is stamped 2 ms later,
            // so the server reading kHostBase is placed halfway, 1 ms after the request.
            clock.NoteEchoRequest(kRequested);
            // With a rate of 0, ticks cannot be turned into seconds, so even after this exchange
            // the sample falls back to the decoding time.
            clock.ProcessRoundTripResponse(response, kRequested + 2000000, c.hostFrequency);
        }
        // At 10,000,000 ticks a second, 3 s gives 5,000,000 + 30,000,000 = 35,000,000. For -3 s
        // the unsigned sum wraps around, so the conversion has to read the distance from kHostBase
        // as signed to arrive at -30,000,000 ticks.
        const auto stamp = [](int64_t seconds) {
            return seconds == 0 ? 0
                                : kHostBase + static_cast<uint64_t>(seconds * static_cast<int64_t>(kTicksPerSecond));
        };
        const TestKit::OwnedFrame decoded =
            Decoded(FrameOf({Body(1)}, stamp(c.midExposureSeconds), stamp(c.dataReceivedSeconds)));
        ASSERT_TRUE(decoded);
        const double time = PredictionBank::SampleSeconds(*decoded, clock, kDecoded, c.hostFrequency);
        // Local stamps are nanoseconds, so dividing by 1e9 gives seconds. A mid-exposure stamp 3 s
        // after the server reading must land on kMidpoint / 1e9 + 3, and the fallback rows on
        // kDecoded / 1e9, 60 s after the request.
        EXPECT_DOUBLE_EQ(time, std::isnan(c.expectedSeconds) ? kDecoded / 1e9 : kMidpoint / 1e9 + c.expectedSeconds);

        // The first request leaves the flag allowed; a sample of the frame sets it.
        PredictionBank bank;
        sRigidBodyData out;
        bank.GetPredictedRigidBodyPose(1, out, 0.0, kNow);
        bank.FeedPredictors(*decoded, time);
        // The bank must hand the sample time on without rounding it, so exact equality is
        // required.
        EXPECT_EQ(PredictorOf(bank, 1).lastPose.time, time);
        EXPECT_EQ(bank.PredictionAllowed(), c.predictionAllowed);
    }
}

// Feeding, requests and parameter changes from three threads at once; the thread-sanitizer
// build reports any access the lock leaves unordered.
TEST(Feeding, ConcurrentWithRequestsAndCommands) {
    PredictionBank bank;
    sRigidBodyData out;
    for (int32_t id = 1; id <= 3; ++id) bank.GetPredictedRigidBodyPose(id, out, 0.0, kNow);
    // The frame is decoded before the threads start and only the feeder reads it, and each thread
    // has its own output variables. That leaves the bank as the one thing they share.
    const TestKit::OwnedFrame decoded = Decoded(FrameOf({Body(1), Body(2), Body(3)}, 5000000));
    ASSERT_TRUE(decoded);
    constexpr int kRounds = 2000;

    std::thread feeder([&] {
        for (int i = 0; i < kRounds; ++i) bank.FeedPredictors(*decoded, kNow + i * 0.001);
    });
    std::thread requester([&] {
        sRigidBodyData pose;
        // 1 + i % 4 cycles through the IDs 1 to 4. Body 4 has no predictor yet, so one is added
        // while the feeder and the commander are running, which makes the count of 4 below.
        for (int i = 0; i < kRounds; ++i) bank.GetPredictedRigidBodyPose(1 + i % 4, pose, 0.01, kNow + i * 0.001);
    });
    std::thread commander([&] {
        ErrorCode result;
        for (int i = 0; i < kRounds; ++i) {
            bank.FilterClientCommand(
                i % 2 ? "SetPredictionParameter smoothing 0.4" : "SetPredictionParameter smoothing 0.6", result);
        }
    });
    // The three threads refer to local variables of this test, so they must be joined before it
    // returns and before the final checks.
    feeder.join();
    requester.join();
    commander.join();

    EXPECT_EQ(bank.PredictorCount(), 4u);
    EXPECT_TRUE(PredictorOf(bank, 1).hasPose);
}

}  // namespace
