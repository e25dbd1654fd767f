// Decoding frames and descriptions, each beside a memcpy of the same payload: the least any
// decoder that reads every byte once can cost.
#include <cstring>
#include <utility>

#include "BenchKit.h"
#include "OwnedRecords.h"
#include "VortanHelper.h"
#include "wire/DescriptionDecoder.h"
#include "wire/FrameDecoder.h"

namespace {

using namespace Bench;

// A copy of the payload: the limit, measured side by side with the decoder's figure, each the
// best of its batches, so that load from elsewhere on the machine inflates neither.
class PayloadCopy {
public:
    explicit PayloadCopy(const Bytes& payload) : mPayload(payload), mDestination(payload.size()) {}

    void operator()() {
        std::memcpy(mDestination.data(), mPayload.data(), mPayload.size());
        benchmark::DoNotOptimize(mDestination.data());
        benchmark::ClobberMemory();
    }

private:
    const Bytes& mPayload;
    Bytes mDestination;
};

template <typename Decode>
void ReportBesideTheCopy(benchmark::State& state, const char* figure, Decode&& decode, const Bytes& payload) {
    const std::pair<double, double> best = NanosecondsPerCallSideBySide(decode, PayloadCopy(payload));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
    state.counters["payload_bytes_per_second"] = static_cast<double>(payload.size()) * 1e9 / best.first;
    Report(state, figure, best.first, "memcpy_ns", best.second);
}

// The listener's steady state: frame after frame of one shape into the same record.
void DecodeBesideTheCopy(benchmark::State& state, const VortanProtocol::Frame& sent, VortanProtocol::Version version) {
    const Bytes payload = VortanProtocol::WriteFrame(sent, version);
    const TestKit::OwnedFrame frame = TestKit::NewFrame();
    const int size = static_cast<int>(payload.size());
    if (VortanWire::DecodeFrame(payload.data(), size, version, frame.get()) != size) {
        state.SkipWithError("the frame did not decode");
        return;
    }
    const auto decode = [&] {
        benchmark::DoNotOptimize(VortanWire::DecodeFrame(payload.data(), size, version, frame.get()));
        benchmark::ClobberMemory();
    };
    for ([[maybe_unused]] auto _ : state) decode();
    ReportBesideTheCopy(state, "ns_per_frame", decode, payload);
}

void BM_DecodeFrame(benchmark::State& state, Scene scene, VortanProtocol::Version version) {
    DecodeBesideTheCopy(state, SampleFrame(scene), version);
}

// How decoding grows with the frame: the first n rigid bodies and labeled markers of the
// large scene.
void BM_DecodeFrameOfBodiesAndMarkers(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    VortanProtocol::Frame frame = SampleFrame(Scene::Large);
    frame.rigidBodies.resize(n);
    frame.labeledMarkers.resize(n);
    DecodeBesideTheCopy(state, frame, {4, 1});
    state.counters["ns_per_record"] = state.counters["ns_per_frame"] / (2.0 * static_cast<double>(n));
}

void BM_DecodeAndReleaseDescriptions(benchmark::State& state) {
    const VortanProtocol::Version version{4, 1};
    const Bytes payload = VortanProtocol::WriteDescriptions(SampleDescriptions(Scene::Medium), version);
    const int size = static_cast<int>(payload.size());
    bool decoded = true;
    const auto decodeAndRelease = [&] {
        sDataDescriptions* list = VortanWire::DecodeDataDescriptions(payload.data(), size, version);
        decoded = decoded && list;
        VortanHelper::FreeDescriptions(list);
    };
    for ([[maybe_unused]] auto _ : state) decodeAndRelease();
    if (!decoded) {
        state.SkipWithError("the descriptions did not decode");
        return;
    }
    ReportBesideTheCopy(state, "ns_per_list", decodeAndRelease, payload);
}

BENCHMARK_CAPTURE(BM_DecodeFrame, small_4_1, Scene::Small, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, medium_4_1, Scene::Medium, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, large_4_1, Scene::Large, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, small_3_0, Scene::Small, VortanProtocol::Version{3, 0});
BENCHMARK_CAPTURE(BM_DecodeFrame, medium_3_0, Scene::Medium, VortanProtocol::Version{3, 0});
BENCHMARK_CAPTURE(BM_DecodeFrame, large_3_0, Scene::Large, VortanProtocol::Version{3, 0});
BENCHMARK(BM_DecodeFrameOfBodiesAndMarkers)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_DecodeAndReleaseDescriptions);

}  // namespace
