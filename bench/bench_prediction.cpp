// The predictor's two operations, and the feeding step that hands a decoded frame's bodies
// to the predictors, for 1, 100 and 1000 requested bodies in a frame of 1000.
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "BenchKit.h"
#include "OwnedRecords.h"
#include "RigidbodyPredictor.h"
#include "core/ClockEstimate.h"
#include "core/PredictionBank.h"
#include "wire/ByteOrder.h"
#include "wire/FrameDecoder.h"

namespace {

using namespace Bench;
using Predictor = RigidBodyPredictor::cRigidbodyPredictor<float>;
using PredictorPose = RigidBodyPredictor::Pose<float>;

constexpr double kFramePeriod = 0.001;

// A body turning slowly about z and moving along x, one sample a millisecond.
PredictorPose Sample(int64_t index) {
    const float angle = 0.001f * static_cast<float>(index % 1000);
    return PredictorPose(PredictorPose::Vector3(0.001f * static_cast<float>(index % 1000), 1.0f, 0.5f),
                         PredictorPose::Vector4(std::cos(angle / 2), 0.0f, 0.0f, std::sin(angle / 2)),
                         kFramePeriod * static_cast<double>(index));
}

// Reading and writing the predictor's state once: the least an update can cost. Measured side
// by side with the figure, each the best of its batches.
class StateCopy {
public:
    explicit StateCopy(const Predictor& predictor) : mPredictor(predictor) {}

    void operator()() {
        std::memcpy(mBytes, static_cast<const void*>(&mPredictor), sizeof(mBytes));
        benchmark::DoNotOptimize(&mBytes);
        benchmark::ClobberMemory();
    }

private:
    const Predictor& mPredictor;
    // The state's bytes, aligned as a predictor's: a memcpy into a predictor, which is not
    // trivially copyable, would be undefined.
    alignas(Predictor) unsigned char mBytes[sizeof(Predictor)] = {};
};

void BM_AddSample(benchmark::State& state) {
    Predictor predictor;
    int64_t index = 0;
    const auto addSample = [&] {
        predictor.AddSample(Sample(index++));
        benchmark::DoNotOptimize(&predictor);
    };
    for ([[maybe_unused]] auto _ : state) addSample();
    const std::pair<double, double> best = NanosecondsPerCallSideBySide(addSample, StateCopy(predictor));
    Report(state, "ns_per_sample", best.first, "state_copy_ns", best.second);
}

void BM_GetPose(benchmark::State& state) {
    Predictor predictor;
    for (int64_t index = 0; index < 10; ++index) predictor.AddSample(Sample(index));
    const double at = Sample(9).time + 0.005;
    const auto getPose = [&] {
        PredictorPose pose;
        benchmark::DoNotOptimize(predictor.GetPose(pose, at, true));
        benchmark::DoNotOptimize(&pose);
    };
    for ([[maybe_unused]] auto _ : state) getPose();
    const std::pair<double, double> best = NanosecondsPerCallSideBySide(getPose, StateCopy(predictor));
    Report(state, "ns_per_pose", best.first, "state_copy_ns", best.second);
}

// Figure: the feeding step of a decoded frame (its sample time through the clock estimate,
// then a sample for every requested body). Limit: one AddSample per requested body, measured
// here too.
void BM_FeedPredictors(benchmark::State& state) {
    const int requested = static_cast<int>(state.range(0));
    VortanProtocol::Frame sent = SampleFrame(Scene::Large);
    sent.cameraMidExposureTimestamp = 5000000;
    const Bytes payload = VortanProtocol::WriteFrame(sent, {4, 1});
    const TestKit::OwnedFrame frame = TestKit::NewFrame();
    VortanWire::DecodeFrame(payload.data(), static_cast<int>(payload.size()), {4, 1}, frame.get());
    constexpr uint64_t kHostFrequency = 10000000;
    ClockEstimate clock(4);
    sPacket answer{};
    answer.iMessage = VOR_ECHORESPONSE;
    answer.nDataBytes = 16;
    const uint64_t asked = ClockEstimate::Timestamp();
    VortanWire::StoreLE<uint64_t>(answer.cPayload, asked);
    VortanWire::StoreLE<uint64_t>(answer.cPayload + 8, 5000000);
    clock.NoteEchoRequest(asked);
    clock.ProcessRoundTripResponse(answer, asked + 100000, kHostFrequency);

    PredictionBank bank;
    sRigidBodyData pose;
    // Every tenth body of the frame, or all of them.
    const int stride = requested >= static_cast<int>(sent.rigidBodies.size()) ? 1 : 10;
    for (int i = 0; i < requested; ++i) {
        bank.GetPredictedRigidBodyPose(sent.rigidBodies[i * stride % 1000].id, pose, 0, 0);
    }
    const auto feed = [&] {
        bank.FeedPredictors(*frame,
                            PredictionBank::SampleSeconds(*frame, clock, ClockEstimate::Timestamp(), kHostFrequency));
        benchmark::ClobberMemory();
    };
    for ([[maybe_unused]] auto _ : state) feed();
    Predictor predictor;
    int64_t index = 0;
    const auto [feeding, addSample] = NanosecondsPerCallSideBySide(feed, [&] {
        predictor.AddSample(Sample(index++));
        benchmark::DoNotOptimize(&predictor);
    });
    Report(state, "feed_ns", feeding, "add_samples_ns", addSample * requested);
}

BENCHMARK(BM_AddSample);
BENCHMARK(BM_GetPose);
BENCHMARK(BM_FeedPredictors)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
