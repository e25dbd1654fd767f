/*
 * Builds one motion capture scene twice, as a frame of values and as the list of descriptions that
 * names the same records. Both builders first turn the scene into a table of counts, then loop
 * over it with the same first identifiers, so a record and its description agree in ID, marker
 * count and channel count. A change to the loops or numbering of one builder has to be made in the
 * other too. Frame values come from the seed through a small helper object, while descriptions
 * take no seed. Nothing is kept between calls, so equal arguments give equal results.
 */
#include "SampleScene.h"

#include <cmath>

namespace TestKit {

namespace {

using namespace VortanProtocol;

// How many records of each kind a scene holds. The defaults describe a scene with no records, so a
// kind that a scene doesn't mention is simply not sent.
struct Counts {
    int markerSets = 0;
    int markersPerSet = 0;
    int otherMarkers = 0;
    int rigidBodies = 0;
    int markersPerBody = 4;  // of every rigid body, bone and asset body
    int skeletons = 0;
    int bonesPerSkeleton = 0;
    int assets = 0;
    int bodiesPerAsset = 0;
    int markersPerAsset = 0;
    int labeledMarkers = 0;
    int forcePlates = 0;
    int devices = 0;
    int channels = 0;  // of every force plate and device
    int valuesPerChannel = 0;
    int cameras = 0;
    // The last marker set, top-level rigid body and force plate hold no markers or channels,
    // so that records of no length are sent too.
    bool lastEmpty = false;

    // With lastEmpty and two sets, set 0 gets markersPerSet markers and set 1 gets none. Both
    // builders must ask here and not read markersPerSet, or the frame and the descriptions would
    // disagree on the last set.
    int MarkersOfSet(int set) const { return lastEmpty && set == markerSets - 1 ? 0 : markersPerSet; }
    int MarkersOfBody(int body) const { return lastEmpty && body == rigidBodies - 1 ? 0 : markersPerBody; }
    int ChannelsOfPlate(int plate) const { return lastEmpty && plate == forcePlates - 1 ? 0 : channels; }
};

// Each case sets only what differs from the defaults. Small, Medium and Large leave markersPerBody
// alone, so their bodies keep 4 markers, and their lastEmpty stays false.
Counts CountsOf(Scene scene) {
    Counts counts;
    switch (scene) {
        case Scene::EveryKind:
            counts.markerSets = 2;
            counts.markersPerSet = 3;
            counts.otherMarkers = 2;
            counts.rigidBodies = 2;
            counts.markersPerBody = 3;
            counts.skeletons = 1;
            counts.bonesPerSkeleton = 2;
            counts.assets = 1;
            counts.bodiesPerAsset = 1;
            counts.markersPerAsset = 2;
            counts.labeledMarkers = 2;
            counts.forcePlates = 2;
            counts.devices = 1;
            counts.channels = 2;
            counts.valuesPerChannel = 3;
            counts.cameras = 1;
            counts.lastEmpty = true;
            break;
        case Scene::Small:
            counts.rigidBodies = 5;
            counts.labeledMarkers = 20;
            break;
        case Scene::Medium:
            counts.rigidBodies = 50;
            counts.skeletons = 2;
            counts.bonesPerSkeleton = 21;
            counts.assets = 1;
            counts.bodiesPerAsset = 5;
            counts.markersPerAsset = 10;
            counts.labeledMarkers = 200;
            counts.forcePlates = 4;
            counts.channels = 8;
            counts.valuesPerChannel = 10;
            break;
        case Scene::Large:
            counts.rigidBodies = 1000;
            counts.labeledMarkers = 1000;
            break;
    }
    return counts;
}

// The first identifier of each kind; a kind holds fewer than 100000 records.
constexpr int32_t kFirstBody = 100001;
// Kinds start 100000 apart, so the ranges can't meet: the last skeleton ID that could be given out
// is 300000, just below the first bone.
constexpr int32_t kFirstSkeleton = 200001;
constexpr int32_t kFirstBone = 300001;
constexpr int32_t kFirstAsset = 400001;
constexpr int32_t kFirstAssetBody = 500001;
constexpr int32_t kFirstAssetMarker = 600001;
constexpr int32_t kFirstLabeledMarker = 700001;
constexpr int32_t kFirstForcePlate = 800001;
constexpr int32_t kFirstDevice = 900001;

// Indices count from 0 and names from 1, so index 0 with "Body" gives "Body1", which matches the
// ending of its ID, 100001.
std::string Numbered(const std::string& prefix, int index) { return prefix + std::to_string(index + 1); }

float AsFloat(int value) { return static_cast<float>(value); }

// A place of its own for each `at`.
Position PlaceAt(float at) { return {at + 0.5f, at + 1.5f, at - 2.5f}; }

// Neighbours lie one unit apart on each axis: from 1000, a count of 3 gives x values 1000.5,
// 1001.5 and 1002.5. A count of 0 gives an empty list.
std::vector<Position> Places(float from, int count) {
    std::vector<Position> places;
    places.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) places.push_back(PlaceAt(from + AsFloat(i)));
    return places;
}

// Records of one frame: every value follows the seed.
class FrameRecords {
public:
    // The base moves by 1000 for each step of the seed, so the record at one index has another
    // place in the next frame: x is 1000.5 at seed 1 and 2000.5 at seed 2 for index 0.
    explicit FrameRecords(int seed) : mSeed(seed), mBase(1000.0f * AsFloat(seed)) {}

    // Serves top-level bodies, bones and asset bodies alike. The caller picks the ID and the index
    // apart, since the ID says which kind it is and the index alone sets the values.
    RigidBody Body(int32_t id, int index, int markers) const {
        // A unit quaternion, since the benchmarks feed these bodies to predictors.
        const float half = 0.125f * AsFloat(mSeed) + 0.001f * AsFloat(index);
        RigidBody body;
        body.id = id;
        const Position place = PlaceAt(mBase + AsFloat(index));
        body.x = place.x;
        body.y = place.y;
        body.z = place.z;
        body.qx = 0;
        body.qy = 0;
        body.qz = std::sin(half);
        body.qw = std::cos(half);
        body.error = 0.0005f * AsFloat(mSeed + index);
        // The shift binds tighter than the or, so bit 0 is set whatever the seed, and the seed
        // sits above it: seed 1 gives 3, seed 2 gives 5.
        body.flags = static_cast<int16_t>(1 | mSeed << 1);  // tracked
        // The first marker lies at the body's own place and the others follow one unit apart.
        body.legacyMarkers = Places(mBase + AsFloat(index), markers);
        return body;
    }

    // Markers are a quarter unit apart, a step that a float holds exactly, so index 4 at seed 1
    // has x = 1001.5.
    Marker MarkerOf(int32_t id, int index) const {
        const Position place = PlaceAt(mBase + 0.25f * AsFloat(index));
        Marker marker;
        marker.id = id;
        marker.x = place.x;
        marker.y = place.y;
        marker.z = place.z;
        marker.size = 0.014f;
        // For seeds 0 to 15 the low four bits are the seed and bit 4 stays a fixed mark: seed 1
        // gives 0x11. A larger seed would spill into that bit and beyond.
        marker.flags = static_cast<int16_t>(0x10 | mSeed);
        marker.residual = 0.0003f * AsFloat(mSeed + index);
        return marker;
    }

    // Each value tells its origin: record 1, channel 1, value 2 at seed 1 is 1000 + 100 + 10 + 2 +
    // 0.5 = 1112.5. This stays unambiguous with up to 10 channels of up to 10 values, and Medium's
    // 8 by 10 fits. With no channels the record is just its ID.
    Analog AnalogOf(int32_t id, int index, int channels, int valuesPerChannel) const {
        Analog analog;
        analog.id = id;
        for (int c = 0; c < channels; ++c) {
            std::vector<float> values;
            values.reserve(static_cast<size_t>(valuesPerChannel));
            for (int v = 0; v < valuesPerChannel; ++v)
                values.push_back(mBase + AsFloat(100 * index + 10 * c + v) + 0.5f);
            analog.channels.push_back(values);
        }
        return analog;
    }

    float Base() const { return mBase; }

private:
    int mSeed;
    float mBase;
};

}  // namespace

Frame SampleFrame(Scene scene, int seed) {
    const Counts counts = CountsOf(scene);
    const FrameRecords records(seed);
    Frame frame;
    frame.frameNumber = seed;
    for (int s = 0; s < counts.markerSets; ++s)
        frame.markerSets.push_back(
            {Numbered("Set", s), Places(records.Base() + AsFloat(10 * s), counts.MarkersOfSet(s))});
    // Starts 100 below the base, away from the marker sets, which start at the base and go up.
    frame.otherMarkers = Places(records.Base() - 100, counts.otherMarkers);
    for (int b = 0; b < counts.rigidBodies; ++b)
        frame.rigidBodies.push_back(records.Body(kFirstBody + b, b, counts.MarkersOfBody(b)));
    for (int s = 0; s < counts.skeletons; ++s) {
        Skeleton skeleton{kFirstSkeleton + s, {}};
        for (int b = 0; b < counts.bonesPerSkeleton; ++b) {
            // Bones are numbered through all skeletons, not within one, so that no two share an ID
            // or a place. In Medium the second skeleton starts at bone 21, with ID 300022.
            const int bone = s * counts.bonesPerSkeleton + b;
            skeleton.bones.push_back(records.Body(kFirstBone + bone, bone, counts.markersPerBody));
        }
        frame.skeletons.push_back(skeleton);
    }
    for (int a = 0; a < counts.assets; ++a) {
        Asset asset{kFirstAsset + a, {}, {}};
        for (int b = 0; b < counts.bodiesPerAsset; ++b) {
            const int body = a * counts.bodiesPerAsset + b;
            asset.bodies.push_back(records.Body(kFirstAssetBody + body, body, counts.markersPerBody));
        }
        for (int m = 0; m < counts.markersPerAsset; ++m) {
            const int marker = a * counts.markersPerAsset + m;
            asset.markers.push_back(records.MarkerOf(kFirstAssetMarker + marker, marker));
        }
        frame.assets.push_back(asset);
    }
    for (int m = 0; m < counts.labeledMarkers; ++m)
        frame.labeledMarkers.push_back(records.MarkerOf(kFirstLabeledMarker + m, m));
    for (int p = 0; p < counts.forcePlates; ++p)
        frame.forcePlates.push_back(
            records.AnalogOf(kFirstForcePlate + p, p, counts.ChannelsOfPlate(p), counts.valuesPerChannel));
    for (int d = 0; d < counts.devices; ++d)
        frame.devices.push_back(records.AnalogOf(kFirstDevice + d, d, counts.channels, counts.valuesPerChannel));
    frame.latency = 0.004f * AsFloat(seed);
    // The four bytes differ, so reading them in the wrong order gives another number.
    frame.timecode = 0x01020304u + static_cast<uint32_t>(seed);
    frame.timecodeSubframe = static_cast<uint32_t>(seed);
    frame.timestamp = 1234.25 * seed;
    // The seed is widened before the product, which is therefore taken in 64 bits and passes the
    // 32-bit range from seed 4295 on.
    frame.cameraMidExposureTimestamp = 1000000u * static_cast<uint64_t>(seed);
    // The offsets keep the three times in order; seed 1 gives 1000000, 1000500 and 1000900.
    frame.cameraDataReceivedTimestamp = frame.cameraMidExposureTimestamp + 500;
    frame.transmitTimestamp = frame.cameraMidExposureTimestamp + 900;
    frame.preciseTimeSeconds = 1700000000u + static_cast<uint32_t>(seed);
    // The top bit is set, so a reader that took this for a signed number would get a negative one.
    frame.preciseTimeFraction = 0x80000000u + static_cast<uint32_t>(seed);
    frame.frameFlags = static_cast<int16_t>(seed);
    return frame;
}

RigidBodyDescription SampleBodyDescription(const std::string& name, int32_t id, int markers) {
    RigidBodyDescription body;
    body.name = name;
    body.id = id;
    body.offsetX = 0.5f;
    body.offsetY = 1.5f;
    body.offsetZ = -0.25f;
    // The three lists grow together, so entry m of each belongs to the same marker. For "Body1", m
    // = 2 gives (1, 0.5, -0.25), label 3 and the name "Body1_M3". With no markers all three stay
    // empty.
    for (int m = 0; m < markers; ++m) {
        body.markerPositions.push_back({0.5f * AsFloat(m), 0.25f * AsFloat(m), -0.125f * AsFloat(m)});
        body.markerLabels.push_back(m + 1);
        body.markerNames.push_back(Numbered(name + "_M", m));
    }
    return body;
}

std::vector<Description> SampleDescriptions(Scene scene) {
    const Counts counts = CountsOf(scene);
    std::vector<Description> list;
    for (int s = 0; s < counts.markerSets; ++s) {
        MarkerSetDescription set{Numbered("Set", s), {}};
        for (int m = 0; m < counts.MarkersOfSet(s); ++m) set.markerNames.push_back(Numbered(set.name + "_M", m));
        list.push_back(set);
    }
    for (int b = 0; b < counts.rigidBodies; ++b)
        list.push_back(SampleBodyDescription(Numbered("Body", b), kFirstBody + b, counts.MarkersOfBody(b)));
    for (int s = 0; s < counts.skeletons; ++s) {
        SkeletonDescription skeleton{Numbered("Skeleton", s), kFirstSkeleton + s, {}};
        for (int b = 0; b < counts.bonesPerSkeleton; ++b) {
            // Must follow the same numbering as the bones in SampleFrame, or the descriptions
            // would name bones that the frame doesn't hold.
            const int32_t id = kFirstBone + s * counts.bonesPerSkeleton + b;
            skeleton.bones.push_back(
                SampleBodyDescription(Numbered(skeleton.name + "_Bone", b), id, counts.markersPerBody));
            // Bones form a chain, each the child of the one before. The first bone of a skeleton
            // keeps the default parent, so the chain never runs on from the previous skeleton. The
            // parent is set on the element already in the list.
            if (b > 0) skeleton.bones.back().parentId = id - 1;
        }
        list.push_back(skeleton);
    }
    for (int p = 0; p < counts.forcePlates; ++p) {
        ForcePlateDescription plate;
        plate.id = kFirstForcePlate + p;
        plate.serialNumber = Numbered("FP-", p);
        plate.width = 0.6f;
        plate.length = 0.4f;
        plate.originX = AsFloat(p);
        plate.originY = 0.25f;
        plate.originZ = -0.5f;
        // Every value its own, so that a block copied out of place shows.
        for (int r = 0; r < 12; ++r) {
            for (int c = 0; c < 12; ++c) plate.calibrationMatrix[r][c] = AsFloat(r * 12 + c) + 0.5f;
        }
        // Corners count through in the same way as the matrix: corner 1, axis 2 is 5 - 0.25 =
        // 4.75.
        for (int k = 0; k < 4; ++k) {
            for (int a = 0; a < 3; ++a) plate.corners[k][a] = AsFloat(k * 3 + a) - 0.25f;
        }
        plate.plateType = 2;
        plate.channelDataType = 3;
        // The names restart at "Channel1" on each plate, and the plate left without channels in
        // the frame gets no names here.
        for (int c = 0; c < counts.ChannelsOfPlate(p); ++c) plate.channelNames.push_back(Numbered("Channel", c));
        list.push_back(plate);
    }
    for (int d = 0; d < counts.devices; ++d) {
        DeviceDescription device{kFirstDevice + d, Numbered("Device", d), Numbered("DEV-", d), 5, 6, {}};
        for (int c = 0; c < counts.channels; ++c) device.channelNames.push_back(Numbered("Channel", c));
        list.push_back(device);
    }
    // The last four numbers have unit length: 0.6 and 0.8 square to 0.36 and 0.64, which add up to
    // 1.
    for (int c = 0; c < counts.cameras; ++c)
        list.push_back(CameraDescription{Numbered("Camera", c), AsFloat(c), 3, -2, 0, 0, 0.6f, 0.8f});
    for (int a = 0; a < counts.assets; ++a) {
        AssetDescription asset{Numbered("Asset", a), 1, kFirstAsset + a, {}, {}};
        for (int b = 0; b < counts.bodiesPerAsset; ++b) {
            const int body = a * counts.bodiesPerAsset + b;
            asset.bodies.push_back(SampleBodyDescription(Numbered(asset.name + "_Body", b), kFirstAssetBody + body,
                                                         counts.markersPerBody));
        }
        // IDs run on through all assets, as in SampleFrame, while names and places restart with
        // each asset. The places start from 0 and not from a seed's base, so they are not those of
        // the frame's asset markers.
        for (int m = 0; m < counts.markersPerAsset; ++m) {
            const Position place = PlaceAt(0.25f * AsFloat(m));
            asset.markers.push_back({Numbered(asset.name + "_M", m), kFirstAssetMarker + a * counts.markersPerAsset + m,
                                     place.x, place.y, place.z, 0.014f, static_cast<int16_t>(m)});
        }
        list.push_back(asset);
    }
    return list;
}

}  // namespace TestKit
