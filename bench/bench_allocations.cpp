// Heap allocations per frame in the steady state, counted by a replaced operator new, and
// the resident memory of a connected client. The limit of both allocation counts is 0.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "LoopbackStream.h"
#include "OwnedRecords.h"
#include "wire/FrameDecoder.h"

namespace {

// Allocations made by the calling thread.
thread_local uint64_t tAllocations = 0;

void* Allocate(std::size_t size) {
    ++tAllocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++tAllocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace Bench;

void BM_DecoderAllocations(benchmark::State& state, Scene scene) {
    const Bytes payload = VortanProtocol::WriteFrame(SampleFrame(scene), {4, 1});
    const int size = static_cast<int>(payload.size());
    const TestKit::OwnedFrame frame = TestKit::NewFrame();
    VortanWire::DecodeFrame(payload.data(), size, {4, 1}, frame.get());
    const uint64_t before = tAllocations;
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(VortanWire::DecodeFrame(payload.data(), size, {4, 1}, frame.get()));
    const double perFrame = static_cast<double>(tAllocations - before) / static_cast<double>(state.iterations());
    Report(state, "allocations_per_frame", perFrame, "limit", 0);
}

BENCHMARK_CAPTURE(BM_DecoderAllocations, small, Scene::Small);
BENCHMARK_CAPTURE(BM_DecoderAllocations, medium, Scene::Medium);
BENCHMARK_CAPTURE(BM_DecoderAllocations, large, Scene::Large);

// Counted on the thread that delivers the frames, from one callback to the next: receiving,
// decoding, feeding and delivering. The first frames are left out as the warm-up.
struct ListenerCount {
    const LoopbackStream* stream;
    Arrivals* arrivals;
    uint64_t frames = 0;
    uint64_t atWarm = 0;
    uint64_t allocations = 0;
};

constexpr uint64_t kWarmUpFrames = 100;

void CountOnFrame(sFrameOfMocapData* frame, void* context) {
    ListenerCount& count = *static_cast<ListenerCount*>(context);
    count.stream->Delivered(*frame, *count.arrivals);
    if (++count.frames == kWarmUpFrames) count.atWarm = tAllocations;
    if (count.frames > kWarmUpFrames) count.allocations = tAllocations - count.atWarm;
}

long ResidentKilobytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kilobytes = 0;
    while (std::fgets(line, sizeof(line), status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
    std::fclose(status);
    return kilobytes;
}

// The connected client's frame path, with the medium frame at 1000 Hz, and what connecting
// added to the process's resident memory; that limit is the two frame records the client
// must hold.
void BM_ClientAllocations(benchmark::State& state, Mode mode) {
    const size_t frames = 2000;
    LoopbackStream stream(mode, VortanProtocol::WriteFrame(SampleFrame(Scene::Medium), {4, 1}));
    Arrivals arrivals(frames);
    ListenerCount count{&stream, &arrivals};
    const long residentBefore = ResidentKilobytes();
    VortanClient client;
    client.SetFrameReceivedCallback(CountOnFrame, &count);
    if (!stream.Ready() || client.Connect(stream.Params()) != ErrorCode_OK) {
        state.SkipWithError("no connection on loopback");
        return;
    }
    for ([[maybe_unused]] auto _ : state) stream.Run(frames, 1000, {});
    const long residentConnected = ResidentKilobytes();
    client.Disconnect();
    const uint64_t counted = count.frames > kWarmUpFrames ? count.frames - kWarmUpFrames : 0;
    state.counters["frames_counted"] = static_cast<double>(counted);
    state.counters["resident_kB"] = static_cast<double>(residentConnected - residentBefore);
    state.counters["frame_records_kB"] = 2.0 * sizeof(sFrameOfMocapData) / 1024.0;
    Report(state, "allocations_per_frame", counted ? static_cast<double>(count.allocations) / counted : -1, "limit", 0);
}

BENCHMARK_CAPTURE(BM_ClientAllocations, multicast, Mode::Multicast)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientAllocations, unicast, Mode::Unicast)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
