// Decoding frames and descriptions, each beside a memcpy of the same payload: the least any
// decoder that reads every byte once can cost.
#include <cstring>
#include <memory>

#include "BenchKit.h"
#include "DescriptionDecoder.h"
#include "FrameDecoder.h"
#include "VortanHelper.h"

namespace {

using namespace Bench;

// The copy of `payload` that stands as the limit, in ns.
double MemcpyNanoseconds(const Bytes& payload) {
    Bytes destination(payload.size());
    return NanosecondsPerCall([&] {
        std::memcpy(destination.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    });
}

struct FrameRelease {
    void operator()(sFrameOfMocapData* frame) const {
        VortanWire::ReleaseFrameArrays(frame);
        delete frame;
    }
};

// The listener's steady state: frame after frame of one shape into the same record.
void BM_DecodeFrame(benchmark::State& state, Scene scene, VortanProtocol::Version version) {
    const Bytes payload = VortanProtocol::WriteFrame(MakeFrame(scene), version);
    const std::unique_ptr<sFrameOfMocapData, FrameRelease> frame(new sFrameOfMocapData());
    const int size = static_cast<int>(payload.size());
    if (VortanWire::DecodeFrame(payload.data(), size, version, frame.get()) != size) {
        state.SkipWithError("the frame did not decode");
        return;
    }
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(VortanWire::DecodeFrame(payload.data(), size, version, frame.get()));
        benchmark::ClobberMemory();
    }
    const double perFrame = NanosecondsSince(start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["payload_bytes"] = size;
    Report(state, "ns_per_frame", perFrame, "memcpy_ns", MemcpyNanoseconds(payload));
}

void BM_DecodeAndReleaseDescriptions(benchmark::State& state) {
    const VortanProtocol::Version version{4, 1};
    const Bytes payload = VortanProtocol::WriteDescriptions(MediumDescriptions(), version);
    const int size = static_cast<int>(payload.size());
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        sDataDescriptions* list = VortanWire::DecodeDataDescriptions(payload.data(), size, version);
        if (!list) {
            state.SkipWithError("the descriptions did not decode");
            return;
        }
        VortanHelper::FreeDescriptions(list);
    }
    const double perList = NanosecondsSince(start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["payload_bytes"] = size;
    Report(state, "ns_per_list", perList, "memcpy_ns", MemcpyNanoseconds(payload));
}

BENCHMARK_CAPTURE(BM_DecodeFrame, small_4_1, Scene::Small, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, medium_4_1, Scene::Medium, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, large_4_1, Scene::Large, VortanProtocol::Version{4, 1});
BENCHMARK_CAPTURE(BM_DecodeFrame, small_3_0, Scene::Small, VortanProtocol::Version{3, 0});
BENCHMARK_CAPTURE(BM_DecodeFrame, medium_3_0, Scene::Medium, VortanProtocol::Version{3, 0});
BENCHMARK_CAPTURE(BM_DecodeFrame, large_3_0, Scene::Large, VortanProtocol::Version{3, 0});
BENCHMARK(BM_DecodeAndReleaseDescriptions);

}  // namespace
