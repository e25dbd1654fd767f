// What the benchmarks share: the three frame scenes and the medium description list, built
// with the protocol writer, and the way each benchmark sets its figure beside a limit of
// this machine measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ProtocolWriter.h"

namespace Bench {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Scene { Small, Medium, Large };

inline VortanProtocol::RigidBody Body(int32_t id) {
    VortanProtocol::RigidBody body;
    body.id = id;
    body.x = 0.01f * static_cast<float>(id);
    body.y = 1.0f;
    body.z = -0.5f;
    body.qx = 0.0f;
    body.qy = 0.0f;
    body.qz = 0.6f;
    body.qw = 0.8f;
    body.error = 0.0002f;
    body.flags = 1;
    return body;
}

inline VortanProtocol::Marker LabeledMarker(int32_t id) {
    VortanProtocol::Marker marker;
    marker.id = id;
    marker.x = 0.02f * static_cast<float>(id);
    marker.y = 1.5f;
    marker.z = 0.25f;
    marker.size = 0.014f;
    marker.flags = 0x10;
    marker.residual = 0.0003f;
    return marker;
}

// small: 5 rigid bodies and 20 labeled markers; medium: 50 rigid bodies, 2 skeletons of
// 21 bones, 200 labeled markers, 4 force plates of 8 channels of 10 values and 1 asset;
// large: 1000 rigid bodies and 1000 labeled markers.
inline VortanProtocol::Frame MakeFrame(Scene scene) {
    const int bodies = scene == Scene::Small ? 5 : scene == Scene::Medium ? 50 : 1000;
    const int markers = scene == Scene::Small ? 20 : scene == Scene::Medium ? 200 : 1000;
    VortanProtocol::Frame frame;
    frame.frameNumber = 1;
    for (int i = 0; i < bodies; ++i) frame.rigidBodies.push_back(Body(i + 1));
    for (int i = 0; i < markers; ++i) frame.labeledMarkers.push_back(LabeledMarker(i + 1));
    if (scene == Scene::Medium) {
        for (int s = 0; s < 2; ++s) {
            VortanProtocol::Skeleton skeleton;
            skeleton.id = s + 1;
            for (int b = 0; b < 21; ++b) skeleton.bones.push_back(Body((s + 1) << 16 | (b + 1)));
            frame.skeletons.push_back(skeleton);
        }
        for (int p = 0; p < 4; ++p) {
            VortanProtocol::Analog plate;
            plate.id = p + 1;
            plate.channels.assign(8, std::vector<float>(10, 1.25f));
            frame.forcePlates.push_back(plate);
        }
        VortanProtocol::Asset asset;
        asset.id = 1;
        for (int b = 0; b < 5; ++b) asset.bodies.push_back(Body(0x100000 + b));
        for (int m = 0; m < 10; ++m) asset.markers.push_back(LabeledMarker(0x100000 + m));
        frame.assets.push_back(asset);
    }
    frame.timecode = 0x01020304;
    frame.timestamp = 12.5;
    frame.cameraMidExposureTimestamp = 1000;
    frame.cameraDataReceivedTimestamp = 2000;
    frame.transmitTimestamp = 3000;
    return frame;
}

// A rigid body description with four named markers.
inline VortanProtocol::RigidBodyDescription BodyDescription(int32_t id) {
    VortanProtocol::RigidBodyDescription body;
    body.name = "Body" + std::to_string(id);
    body.id = id;
    for (int m = 0; m < 4; ++m) {
        body.markerPositions.push_back({0.01f * m, 0.02f * m, 0.03f * m});
        body.markerLabels.push_back(m + 1);
        body.markerNames.push_back("Marker" + std::to_string(m + 1));
    }
    return body;
}

// The descriptions of the medium scene.
inline std::vector<VortanProtocol::Description> MediumDescriptions() {
    std::vector<VortanProtocol::Description> list;
    VortanProtocol::MarkerSetDescription set;
    set.name = "all";
    for (int m = 0; m < 200; ++m) set.markerNames.push_back("Label" + std::to_string(m + 1));
    list.push_back(set);
    for (int i = 0; i < 50; ++i) list.push_back(BodyDescription(i + 1));
    for (int s = 0; s < 2; ++s) {
        VortanProtocol::SkeletonDescription skeleton;
        skeleton.name = "Skeleton" + std::to_string(s + 1);
        skeleton.id = s + 1;
        for (int b = 0; b < 21; ++b) skeleton.bones.push_back(BodyDescription(b + 1));
        list.push_back(skeleton);
    }
    for (int p = 0; p < 4; ++p) {
        VortanProtocol::ForcePlateDescription plate;
        plate.id = p + 1;
        plate.serialNumber = "FP" + std::to_string(p + 1);
        for (int c = 0; c < 8; ++c) plate.channelNames.push_back("Channel" + std::to_string(c + 1));
        list.push_back(plate);
    }
    VortanProtocol::AssetDescription asset;
    asset.name = "Asset1";
    asset.assetId = 1;
    for (int b = 0; b < 5; ++b) asset.bodies.push_back(BodyDescription(b + 1));
    for (int m = 0; m < 10; ++m) {
        VortanProtocol::MarkerDescription marker;
        marker.name = "AssetMarker" + std::to_string(m + 1);
        marker.id = m + 1;
        asset.markers.push_back(marker);
    }
    list.push_back(asset);
    return list;
}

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
