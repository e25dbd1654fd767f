/*
 * Copies frames into shared arrays and records where each part lies as a run of indexes. Append
 * works in two passes: it first totals what the frame needs in each array, then copies only if all
 * of it fits. Reset has to come first, since the capacities it reserves are the limits Append
 * checks against.
 */
#include "FrameBatch.h"

#include <algorithm>

namespace {

// A count of the frame's; the library keeps them within their capacities.
uint32_t Count(int32_t count) { return uint32_t(std::max(count, 0)); }

template <typename T>
bool Fits(const std::vector<T>& array, size_t more) {
    // Within capacity a vector does not reallocate. With 4090 elements and room for 4096, 6 more
    // fit and 7 do not.
    return array.size() + more <= array.capacity();
}

// Appends `count` elements to `array`, which has room for them.
template <typename T, typename Source>
Run Add(std::vector<T>& array, const Source* elements, uint32_t count) {
    // Taken before the insert, while the size is still the index of the first new element: adding
    // 3 to an array of 10 gives {10, 3}.
    const Run run{uint32_t(array.size()), count};
    array.insert(array.end(), elements, elements + count);
    return run;
}

}  // namespace

FrameBatch::Room FrameBatch::Room::Doubled() const {
    // The values follow the order of Room's fields; 4096 frames become 8192.
    return {2 * frames, 2 * bodies, 2 * markers, 2 * positions, 2 * groups, 2 * analogs, 2 * channels, 2 * values};
}

void FrameBatch::Reset(const Room& room) {
    // Clearing keeps the memory, so the reserves below allocate only where `room` exceeds what an
    // array already has.
    frames.clear();
    bodies.clear();
    markers.clear();
    positions.clear();
    groups.clear();
    analogs.clear();
    channels.clear();
    values.clear();
    frames.reserve(room.frames);
    bodies.reserve(room.bodies);
    markers.reserve(room.markers);
    positions.reserve(room.positions);
    groups.reserve(room.groups);
    analogs.reserve(room.analogs);
    channels.reserve(room.channels);
    values.reserve(room.values);
}

bool FrameBatch::Append(const sFrameOfMocapData& frame) {
    const uint32_t skeletons = Count(frame.nSkeletons), assets = Count(frame.nAssets);
    const uint32_t plates = Count(frame.nForcePlates), devices = Count(frame.nDevices);
    // Rigid bodies, bones and asset bodies share one array: 3 rigid bodies, a skeleton of 20 bones
    // and an asset of 4 bodies need room for 27.
    size_t bodyCount = Count(frame.nRigidBodies), markerCount = Count(frame.nLabeledMarkers);
    for (uint32_t s = 0; s < skeletons; ++s) bodyCount += Count(frame.Skeletons[s].nRigidBodies);
    for (uint32_t a = 0; a < assets; ++a) {
        bodyCount += Count(frame.Assets[a].nRigidBodies);
        markerCount += Count(frame.Assets[a].nMarkers);
    }
    size_t channelCount = 0, valueCount = 0;
    const auto countAnalog = [&](const sChannelData* analogChannels, int32_t count) {
        channelCount += Count(count);
        for (uint32_t c = 0; c < Count(count); ++c) valueCount += Count(analogChannels[c].nFrames);
    };
    for (uint32_t p = 0; p < plates; ++p) countAnalog(frame.ForcePlates[p].Channels, frame.ForcePlates[p].nChannels);
    for (uint32_t d = 0; d < devices; ++d) countAnalog(frame.Devices[d].Channels, frame.Devices[d].nChannels);
    // All eight arrays are checked before the first write, so a refused frame leaves no part of
    // itself behind.
    if (!Fits(frames, 1) || !Fits(bodies, bodyCount) || !Fits(markers, markerCount) ||
        !Fits(positions, Count(frame.nOtherMarkers)) || !Fits(groups, skeletons + assets) ||
        !Fits(analogs, plates + devices) || !Fits(channels, channelCount) || !Fits(values, valueCount)) {
        return false;
    }

    // The reference stays valid to the end, because nothing else is added to `frames` in this
    // call.
    BatchFrame& batched = frames.emplace_back();
    batched.number = frame.iFrameNumber;
    batched.timestamp = frame.fFrameTimestamp;
    batched.rigidBodies = Add(bodies, frame.RigidBodies, Count(frame.nRigidBodies));
    batched.labeledMarkers = Add(markers, frame.LabeledMarkers, Count(frame.nLabeledMarkers));
    // The run is noted before the loop moves the size on. Positions are converted one by one, as
    // the source elements are of another type.
    batched.unlabeledMarkers = {uint32_t(positions.size()), Count(frame.nOtherMarkers)};
    for (uint32_t m = 0; m < batched.unlabeledMarkers.count; ++m) {
        const MarkerPosition& at = frame.OtherMarkers[m];
        positions.push_back({at[0], at[1], at[2]});
    }
    // Skeletons stay adjacent in `groups`, since adding their bones only touches `bodies`; assets
    // follow them in the same array.
    batched.skeletons = {uint32_t(groups.size()), skeletons};
    for (uint32_t s = 0; s < skeletons; ++s) {
        const sSkeletonData& skeleton = frame.Skeletons[s];
        groups.push_back({skeleton.skeletonID, Add(bodies, skeleton.RigidBodies, Count(skeleton.nRigidBodies)), {}});
    }
    batched.assets = {uint32_t(groups.size()), assets};
    for (uint32_t a = 0; a < assets; ++a) {
        const sAssetData& asset = frame.Assets[a];
        groups.push_back({asset.assetID, Add(bodies, asset.RigidBodies, Count(asset.nRigidBodies)),
                          Add(markers, asset.Markers, Count(asset.nMarkers))});
    }
    // Adds two levels of runs. From empty arrays, two channels of 10 values each put {0, 10} and
    // {10, 10} in `channels`, and the analog gets {0, 2}.
    const auto addAnalog = [&](int32_t id, const sChannelData* analogChannels, int32_t count) {
        analogs.push_back({id, {uint32_t(channels.size()), Count(count)}});
        for (uint32_t c = 0; c < Count(count); ++c) {
            channels.push_back(Add(values, analogChannels[c].Values, Count(analogChannels[c].nFrames)));
        }
    };
    // Plates come before devices in `analogs`: 2 plates and 1 device in an empty batch give the
    // runs {0, 2} and {2, 1}.
    batched.forcePlates = {uint32_t(analogs.size()), plates};
    for (uint32_t p = 0; p < plates; ++p) {
        addAnalog(frame.ForcePlates[p].ID, frame.ForcePlates[p].Channels, frame.ForcePlates[p].nChannels);
    }
    batched.devices = {uint32_t(analogs.size()), devices};
    for (uint32_t d = 0; d < devices; ++d) {
        addAnalog(frame.Devices[d].ID, frame.Devices[d].Channels, frame.Devices[d].nChannels);
    }
    return true;
}
