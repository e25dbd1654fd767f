// What counting costs the frame path: the health step of one delivered stream frame (the
// coarse clock, the frame number, the rate, the counters) beside the limit of one relaxed
// atomic increment, measured in the same run.
#include <atomic>
#include <cstdint>

#include "BenchKit.h"
#include "core/ClientStatistics.h"

namespace {

using namespace Bench;

void BM_CountFrame(benchmark::State& state) {
    ClientStatistics statistics;
    statistics.Reset();
    int32_t frameNumber = 0;
    const auto count = [&] {
        benchmark::DoNotOptimize(statistics.CountDecodedFrame(++frameNumber, ClientStatistics::CoarseNow()));
        statistics.CountDeliveredFrame();
        statistics.CountDatagram(PacketChannel_Data);
    };
    for ([[maybe_unused]] auto _ : state) count();
    std::atomic<uint64_t> counter{0};
    const auto [counting, increment] = NanosecondsPerCallSideBySide(count, [&] {
        counter.fetch_add(1, std::memory_order_relaxed);
        benchmark::ClobberMemory();
    });
    Report(state, "count_ns", counting, "atomic_increment_ns", increment);
}

BENCHMARK(BM_CountFrame);

}  // namespace
