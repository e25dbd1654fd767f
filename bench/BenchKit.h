// What the benchmarks share: the sample scenes of the test kit, and the way each benchmark
// sets its figure beside a limit of this machine measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SampleScene.h"

namespace Bench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The sample scenes the benchmarks run on.
using TestKit::SampleDescriptions;
using TestKit::SampleFrame;
using TestKit::Scene;

inline double NanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// How many calls of `call` take about a millisecond.
template <typename Call>
int64_t BatchOfAMillisecond(Call& call) {
    int64_t batch = 1;
    for (;;) {
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < batch; ++i) call();
        if (NanosecondsSince(start) > 1e6 || batch >= (int64_t{1} << 30)) return batch;
        batch *= 2;
    }
}

template <typename Call>
double NanosecondsPerCallOfBatch(Call& call, int64_t batch) {
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < batch; ++i) call();
    return NanosecondsSince(start) / static_cast<double>(batch);
}

constexpr int kRounds = 20;

// The time of one call of `call`: the best of several batches of about a millisecond, so
// that a limit is not inflated by an interruption.
template <typename Call>
double NanosecondsPerCall(Call&& call) {
    const int64_t batch = BatchOfAMillisecond(call);
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) best = std::min(best, NanosecondsPerCallOfBatch(call, batch));
    return best;
}

// A figure and its limit by the same measure, side by side: batches of the two calls take
// turns and each keeps its best, so that both see the same machine, however other load on it
// comes and goes.
template <typename Figure, typename Limit>
std::pair<double, double> NanosecondsPerCallSideBySide(Figure&& figure, Limit&& limit) {
    const int64_t figureBatch = BatchOfAMillisecond(figure);
    const int64_t limitBatch = BatchOfAMillisecond(limit);
    std::pair<double, double> best{1e300, 1e300};
    for (int round = 0; round < kRounds; ++round) {
        best.first = std::min(best.first, NanosecondsPerCallOfBatch(figure, figureBatch));
        best.second = std::min(best.second, NanosecondsPerCallOfBatch(limit, limitBatch));
    }
    return best;
}

// Puts the figure beside its limit, both in the unit the names carry, and figure ÷ limit
// where the limit is not 0.
inline void Report(benchmark::State& state, const std::string& figure, double figureValue, const std::string& limit,
                   double limitValue) {
    state.counters[figure] = figureValue;
    state.counters[limit] = limitValue;
    if (limitValue != 0) state.counters["ratio"] = figureValue / limitValue;
}

}  // namespace Bench
