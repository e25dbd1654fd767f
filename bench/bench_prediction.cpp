// The predictor's two operations, and the feeding step that hands a decoded frame's bodies
// to the predictors, for 1, 100 and 1000 requested bodies in a frame of 1000.
#include <cstring>
#include <memory>
#include <utility>

#include "BenchKit.h"
#include "RigidbodyPredictor.h"
#include "core/ClientCore.h"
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
    explicit StateCopy(const Predictor& predictor) : mPredictor(predictor), mCopy(predictor) {}

    void operator()() {
        std::memcpy(static_cast<void*>(&mCopy), &mPredictor, sizeof(Predictor));
        benchmark::DoNotOptimize(&mCopy);
        benchmark::ClobberMemory();
    }

private:
    const Predictor& mPredictor;
    Predictor mCopy;
};

void BM_AddSample(benchmark::State& state) {
    Predictor predictor;
    int64_t index = 0;
    const auto addSample = [&] {
        predictor.AddSample(Sample(index++));
        benchmark::DoNotOptimize(&predictor);
    };
    for (auto _ : state) addSample();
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
    for (auto _ : state) getPose();
    const std::pair<double, double> best = NanosecondsPerCallSideBySide(getPose, StateCopy(predictor));
    Report(state, "ns_per_pose", best.first, "state_copy_ns", best.second);
}

// A core as the data listener has it once connected to a 4.1 server.
struct ConnectedCore : ClientCore {
    using ClientCore::mStreamFrame;
    ConnectedCore() {
        mServerDescription.ProtocolVersion[0] = 4;
        mServerDescription.ProtocolVersion[1] = 1;
        mServerDescription.HostClockFrequency = 10000000;
    }
};

// Figure: a decode with its feeding step less the decode alone, both on this frame. Limit:
// one AddSample per requested body, measured here too.
void BM_FeedPredictors(benchmark::State& state) {
    const int requested = static_cast<int>(state.range(0));
    VortanProtocol::Frame sent = SampleFrame(Scene::Large);
    const Bytes payload = VortanProtocol::WriteFrame(sent, {4, 1});
    const int size = static_cast<int>(payload.size());
    std::unique_ptr<ConnectedCore> core(new ConnectedCore());
    sRigidBodyData pose;
    // Every tenth body of the frame, or all of them.
    const int stride = requested >= static_cast<int>(sent.rigidBodies.size()) ? 1 : 10;
    for (int i = 0; i < requested; ++i)
        core->GetPredictedRigidBodyPose(sent.rigidBodies[i * stride % 1000].id, pose, 0);

    const auto decodeAndFeed = [&] {
        benchmark::DoNotOptimize(core->UnpackFrameOfData(payload.data(), size, &core->mStreamFrame));
        benchmark::ClobberMemory();
    };
    for (auto _ : state) decodeAndFeed();
    const auto [withFeeding, decodeAlone] = NanosecondsPerCallSideBySide(decodeAndFeed, [&] {
        benchmark::DoNotOptimize(VortanWire::DecodeFrame(payload.data(), size, {4, 1}, &core->mStreamFrame));
        benchmark::ClobberMemory();
    });
    Predictor predictor;
    int64_t index = 0;
    const double addSample = NanosecondsPerCall([&] {
        predictor.AddSample(Sample(index++));
        benchmark::DoNotOptimize(&predictor);
    });
    state.counters["decode_ns"] = decodeAlone;
    Report(state, "feed_ns", withFeeding - decodeAlone, "add_samples_ns", addSample * requested);
}

BENCHMARK(BM_AddSample);
BENCHMARK(BM_GetPose);
BENCHMARK(BM_FeedPredictors)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
