#include "SimScene.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

namespace VortanServer {

using namespace VortanProtocol;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Vec3 {
    double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(double s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Scalar last, as the frames carry it.
struct Quat {
    double x, y, z, w;
};

Vec3 Rotate(Quat q, Vec3 v) {
    const Vec3 u{q.x, q.y, q.z};
    const Vec3 t = 2 * Cross(u, v);
    return v + q.w * t + Cross(u, t);
}

// A turn about Y by `yaw` after one about X by `pitch`: the body's +Z axis then points at
// (sin yaw cos pitch, -sin pitch, cos yaw cos pitch).
Quat YawPitch(double yaw, double pitch) {
    const double sy = std::sin(yaw / 2), cy = std::cos(yaw / 2);
    const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
    return {cy * sp, sy * cp, -sy * sp, cy * cp};
}

// Faces along `velocity`, with no roll.
Quat Heading(Vec3 velocity) {
    return YawPitch(std::atan2(velocity.x, velocity.z), std::atan2(-velocity.y, std::hypot(velocity.x, velocity.z)));
}

// Faces the way `velocity` goes over the ground, upright.
Quat Facing(Vec3 velocity) { return Heading({velocity.x, 0, velocity.z}); }

Quat AboutX(double angle) { return {std::sin(angle / 2), 0, 0, std::cos(angle / 2)}; }

// Each axis swings as amplitude * sin(harmonic * 2 pi t / period + phase): closed, smooth
// curves whose velocity is known exactly.
struct Path {
    Vec3 centre, amplitude, harmonic, phase;
    double period;

    Vec3 At(double t) const {
        const double w = 2 * kPi / period;
        return {centre.x + amplitude.x * std::sin(harmonic.x * w * t + phase.x),
                centre.y + amplitude.y * std::sin(harmonic.y * w * t + phase.y),
                centre.z + amplitude.z * std::sin(harmonic.z * w * t + phase.z)};
    }

    Vec3 Velocity(double t) const {
        const double w = 2 * kPi / period;
        return {amplitude.x * harmonic.x * w * std::cos(harmonic.x * w * t + phase.x),
                amplitude.y * harmonic.y * w * std::cos(harmonic.y * w * t + phase.y),
                amplitude.z * harmonic.z * w * std::cos(harmonic.z * w * t + phase.z)};
    }
};

constexpr int kMarkersPerBody = 4;

struct BodySpec {
    const char* name;
    int32_t id;
    Path path;                      // no path here ever stands still horizontally, so the heading is defined
    Vec3 markers[kMarkersPerBody];  // in the body's frame; no two bodies share a layout
};

const BodySpec kBodies[] = {
    {"Drone",
     1,
     {{0, 1.5, 0}, {1.2, 0.3, 0.8}, {1, 3, 2}, {0, 0, 0}, 12},
     {{0.15, 0, 0}, {-0.15, 0, 0}, {0, 0, 0.2}, {0, 0.05, -0.1}}},
    {"Cart",
     2,
     {{0, 0.15, 0}, {1.5, 0, 1.5}, {1, 0, 1}, {kPi / 2, 0, 0}, 8},
     {{0.1, 0, 0.1}, {-0.1, 0, 0.12}, {0, 0, -0.15}, {0.05, 0.04, 0}}},
    {"Wand",
     3,
     {{-0.5, 1.1, -1}, {0.4, 0.25, 0.25}, {1, 2, 1}, {0, 0, kPi / 2}, 5},
     {{0, 0, 0.1}, {0, 0, 0.25}, {0.03, 0, -0.05}, {-0.02, 0.02, 0.18}}},
};
constexpr size_t kBodyCount = sizeof(kBodies) / sizeof(kBodies[0]);

constexpr float kMarkerSize = 0.014f;
constexpr float kTrackingError = 0.0002f;
constexpr int16_t kTracked = 1;

// Labeled markers carry the body in the upper and the marker's place on it in the lower
// 16 bits; marker labels in the descriptions are that lower part.
int32_t MarkerLabel(size_t index) { return static_cast<int32_t>(index + 1); }
int32_t CombinedId(int32_t owner, int32_t member) {
    return static_cast<int32_t>((static_cast<uint32_t>(owner) << 16) | static_cast<uint32_t>(member));
}

std::string MarkerName(const BodySpec& body, size_t index) {
    return std::string(body.name) + "_" + std::to_string(index + 1);
}

// The walker: its hips follow a wide circle; every other bone sits at a fixed offset from
// its parent and swings about its own X axis. Bone poses are in the parent's frame, the
// root's in the world.
constexpr int32_t kSkeletonId = 4;
constexpr double kStridesPerSecond = 1;
const Path kWalk{{0, 0.95, 0}, {2.5, 0.02, 2.5}, {1, 2 * 20 * kStridesPerSecond, 1}, {kPi / 2, 0, 0}, 20};

struct BoneSpec {
    const char* name;
    int32_t id;
    int32_t parent;  // -1: the root
    Vec3 offset;
    double swing;  // amplitude of the swing about X
    double phase;  // of the swing in the stride
};

const BoneSpec kBones[] = {
    {"Hips", 1, -1, {0, 0, 0}, 0, 0},
    {"Spine", 2, 1, {0, 0.25, 0}, 0.05, 0},
    {"Head", 3, 2, {0, 0.45, 0}, 0.08, kPi / 2},
    {"LeftThigh", 4, 1, {0.1, -0.05, 0}, 0.4, 0},
    {"LeftShin", 5, 4, {0, -0.45, 0}, 0.3, -kPi / 2},
    {"RightThigh", 6, 1, {-0.1, -0.05, 0}, 0.4, kPi},
    {"RightShin", 7, 6, {0, -0.45, 0}, 0.3, kPi / 2},
};
constexpr size_t kBoneCount = sizeof(kBones) / sizeof(kBones[0]);

// Analog sources: one sine per channel, mean + amplitude * sin(2 pi f t + phase).
struct ChannelSpec {
    const char* name;
    double mean, amplitude, frequency, phase;
};

constexpr size_t kPlateChannels = 6;
const ChannelSpec kPlateChannelSpecs[kPlateChannels] = {
    {"Fx", 0, 30, 1, 0},   {"Fy", 0, 20, 1, kPi / 2},  {"Fz", 700, 150, 1, 0},
    {"Mx", 0, 12, 0.5, 0}, {"My", 0, 8, 0.5, kPi / 3}, {"Mz", 0, 4, 2, 0},
};

struct PlateSpec {
    int32_t id;
    const char* serial;
    Vec3 centre;
    double phase;  // the second plate takes the other foot's load
};

const PlateSpec kPlates[] = {
    {1, "SIM-FP-0001", {-0.3, 0, 0}, 0},
    {2, "SIM-FP-0002", {0.3, 0, 0}, kPi},
};
constexpr float kPlateWidth = 0.6f;
constexpr float kPlateLength = 0.9f;

constexpr int32_t kDeviceId = 3;
const ChannelSpec kDeviceChannels[] = {
    {"Sine1Hz", 0, 1, 1, 0},
    {"Sine2Hz", 0, 1, 2, 0},
    {"Sine5Hz", 0, 0.5, 5, 0},
    {"Sine10Hz", 0, 0.25, 10, 0},
};

// Camera to server latency of every frame, in seconds before its transmission.
constexpr double kMidExposureLead = 0.004;
constexpr double kDataReceivedLead = 0.001;

Position ToPosition(Vec3 v) { return {float(v.x), float(v.y), float(v.z)}; }

void SetPose(RigidBody& body, Vec3 position, Quat orientation) {
    body.x = float(position.x);
    body.y = float(position.y);
    body.z = float(position.z);
    body.qx = float(orientation.x);
    body.qy = float(orientation.y);
    body.qz = float(orientation.z);
    body.qw = float(orientation.w);
}

// Gives the frame its fixed shape: names, ids and array sizes. Runs only for a frame that
// does not have it yet, so that streaming reuses every array.
void Shape(Frame& frame) {
    frame.markerSets.resize(kBodyCount);
    frame.rigidBodies.resize(kBodyCount);
    frame.labeledMarkers.resize(kBodyCount * kMarkersPerBody);
    for (size_t b = 0; b < kBodyCount; ++b) {
        frame.markerSets[b].name = kBodies[b].name;
        frame.markerSets[b].markers.resize(kMarkersPerBody);
        RigidBody& body = frame.rigidBodies[b];
        body.id = kBodies[b].id;
        body.error = kTrackingError;
        body.flags = kTracked;
        body.legacyMarkers.resize(kMarkersPerBody);
        for (size_t m = 0; m < kMarkersPerBody; ++m) {
            Marker& marker = frame.labeledMarkers[b * kMarkersPerBody + m];
            marker.id = CombinedId(kBodies[b].id, MarkerLabel(m));
            marker.size = kMarkerSize;
            marker.residual = kTrackingError;
        }
    }
    frame.skeletons.resize(1);
    frame.skeletons[0].id = kSkeletonId;
    frame.skeletons[0].bones.resize(kBoneCount);
    for (size_t i = 0; i < kBoneCount; ++i) {
        RigidBody& bone = frame.skeletons[0].bones[i];
        bone.id = CombinedId(kSkeletonId, kBones[i].id);
        bone.error = kTrackingError;
        bone.flags = kTracked;
    }
    const auto shapeAnalog = [](std::vector<Analog>& sources, size_t index, int32_t id, size_t channels) {
        sources.resize(index + 1);
        sources[index].id = id;
        sources[index].channels.assign(channels, std::vector<float>(SimScene::kAnalogSamplesPerFrame));
    };
    for (size_t p = 0; p < std::size(kPlates); ++p) shapeAnalog(frame.forcePlates, p, kPlates[p].id, kPlateChannels);
    shapeAnalog(frame.devices, 0, kDeviceId, std::size(kDeviceChannels));
}

bool HasShape(const Frame& frame) {
    return frame.rigidBodies.size() == kBodyCount && frame.skeletons.size() == 1 &&
           frame.forcePlates.size() == std::size(kPlates) && frame.devices.size() == 1;
}

// Samples of frame `number`'s analog period; sample k lies k / kAnalogSamplesPerFrame of a
// frame after the frame's own time.
void FillChannels(Analog& source, const ChannelSpec* channels, double extraPhase, uint64_t number,
                  double framesPerSecond) {
    for (size_t c = 0; c < source.channels.size(); ++c) {
        const ChannelSpec& entry = channels[c];
        for (int k = 0; k < SimScene::kAnalogSamplesPerFrame; ++k) {
            const double t = (double(number) + double(k) / SimScene::kAnalogSamplesPerFrame) / framesPerSecond;
            source.channels[c][k] = float(
                entry.mean + entry.amplitude * std::sin(2 * kPi * entry.frequency * t + entry.phase + extraPhase));
        }
    }
}

// Timecode word and subframe of frame `number`, at kTimecodeRate from one hour.
void FillTimecode(uint64_t number, double framesPerSecond, Frame& frame) {
    constexpr uint64_t kStartFrames = 3600 * uint64_t(SimScene::kTimecodeRate);
    // The small nudge keeps exact ratios (120 Hz to 30) from landing just below an integer.
    const auto timecodeFrames = uint64_t(std::floor(double(number) * SimScene::kTimecodeRate / framesPerSecond + 1e-9));
    const auto firstInFrame =
        uint64_t(std::ceil(double(timecodeFrames) * framesPerSecond / SimScene::kTimecodeRate - 1e-9));
    const uint64_t total = kStartFrames + timecodeFrames;
    const uint64_t rate = uint64_t(SimScene::kTimecodeRate);
    const uint32_t hours = uint32_t(total / (3600 * rate) % 24);
    const uint32_t minutes = uint32_t(total / (60 * rate) % 60);
    const uint32_t seconds = uint32_t(total / rate % 60);
    const uint32_t frames = uint32_t(total % rate);
    frame.timecode = hours << 24 | minutes << 16 | seconds << 8 | frames;
    frame.timecodeSubframe = uint32_t(number > firstInFrame ? number - firstInFrame : 0);
}

uint64_t TicksBefore(uint64_t ticks, double seconds, uint64_t frequency) {
    const auto lead = uint64_t(seconds * double(frequency));
    return ticks > lead ? ticks - lead : 0;
}

RigidBodyDescription BodyDescription(const BodySpec& body) {
    RigidBodyDescription description;
    description.name = body.name;
    description.id = body.id;
    for (size_t m = 0; m < kMarkersPerBody; ++m) {
        description.markerPositions.push_back(ToPosition(body.markers[m]));
        description.markerLabels.push_back(MarkerLabel(m));
        description.markerNames.push_back(MarkerName(body, m));
    }
    return description;
}

}  // namespace

SimScene::SimScene(double framesPerSecond, uint64_t clockFrequency)
    : mFramesPerSecond(framesPerSecond), mClockFrequency(clockFrequency) {}

std::vector<Description> SimScene::Descriptions(Version version) const {
    std::vector<Description> descriptions;
    for (const BodySpec& body : kBodies) {
        MarkerSetDescription set;
        set.name = body.name;
        for (size_t m = 0; m < kMarkersPerBody; ++m) set.markerNames.push_back(MarkerName(body, m));
        descriptions.push_back(std::move(set));
    }
    for (const BodySpec& body : kBodies) descriptions.push_back(BodyDescription(body));
    if (version.From(2, 1)) {
        SkeletonDescription skeleton;
        skeleton.name = "Walker";
        skeleton.id = kSkeletonId;
        for (const BoneSpec& entry : kBones) {
            RigidBodyDescription bone;
            bone.name = entry.name;
            bone.id = entry.id;
            bone.parentId = entry.parent;
            bone.offsetX = float(entry.offset.x);
            bone.offsetY = float(entry.offset.y);
            bone.offsetZ = float(entry.offset.z);
            skeleton.bones.push_back(std::move(bone));
        }
        descriptions.push_back(std::move(skeleton));
    }
    if (version.From(2, 9)) {
        for (const PlateSpec& entry : kPlates) {
            ForcePlateDescription plate;
            plate.id = entry.id;
            plate.serialNumber = entry.serial;
            plate.width = kPlateWidth;
            plate.length = kPlateLength;
            for (size_t i = 0; i < kPlateChannels; ++i) plate.calibrationMatrix[i][i] = 1;
            const float halfX = kPlateWidth / 2, halfZ = kPlateLength / 2;
            const float corners[4][2] = {{-halfX, -halfZ}, {halfX, -halfZ}, {halfX, halfZ}, {-halfX, halfZ}};
            for (size_t c = 0; c < 4; ++c) {
                plate.corners[c][0] = float(entry.centre.x) + corners[c][0];
                plate.corners[c][1] = float(entry.centre.y);
                plate.corners[c][2] = float(entry.centre.z) + corners[c][1];
            }
            for (const ChannelSpec& channel : kPlateChannelSpecs) plate.channelNames.push_back(channel.name);
            descriptions.push_back(std::move(plate));
        }
    }
    if (version.From(3, 0)) {
        DeviceDescription device;
        device.id = kDeviceId;
        device.name = "Analog Box";
        device.serialNumber = "SIM-AD-0001";
        for (const ChannelSpec& channel : kDeviceChannels) device.channelNames.push_back(channel.name);
        descriptions.push_back(std::move(device));
    }
    return descriptions;
}

void SimScene::Fill(uint64_t number, uint64_t transmitTicks, Frame& frame) const {
    if (!HasShape(frame)) Shape(frame);
    const double t = double(number) / mFramesPerSecond;
    frame.frameNumber = static_cast<int32_t>(static_cast<uint32_t>(number));  // wraps as a server's would

    for (size_t b = 0; b < kBodyCount; ++b) {
        const BodySpec& entry = kBodies[b];
        const Vec3 position = entry.path.At(t);
        const Quat orientation = Heading(entry.path.Velocity(t));
        RigidBody& body = frame.rigidBodies[b];
        SetPose(body, position, orientation);
        for (size_t m = 0; m < kMarkersPerBody; ++m) {
            const Position world = ToPosition(position + Rotate(orientation, entry.markers[m]));
            frame.markerSets[b].markers[m] = world;
            body.legacyMarkers[m] = world;
            Marker& marker = frame.labeledMarkers[b * kMarkersPerBody + m];
            marker.x = world.x;
            marker.y = world.y;
            marker.z = world.z;
        }
    }

    const double stride = 2 * kPi * kStridesPerSecond * t;
    for (size_t i = 0; i < kBoneCount; ++i) {
        const BoneSpec& entry = kBones[i];
        RigidBody& bone = frame.skeletons[0].bones[i];
        if (entry.parent < 0) {
            SetPose(bone, kWalk.At(t), Facing(kWalk.Velocity(t)));  // the hips bob but do not nod
        } else {
            SetPose(bone, entry.offset, AboutX(entry.swing * std::sin(stride + entry.phase)));
        }
    }

    for (size_t p = 0; p < std::size(kPlates); ++p) {
        FillChannels(frame.forcePlates[p], kPlateChannelSpecs, kPlates[p].phase, number, mFramesPerSecond);
    }
    FillChannels(frame.devices[0], kDeviceChannels, 0, number, mFramesPerSecond);

    FillTimecode(number, mFramesPerSecond, frame);
    frame.timestamp = t;
    frame.transmitTimestamp = transmitTicks;
    frame.cameraDataReceivedTimestamp = TicksBefore(transmitTicks, kDataReceivedLead, mClockFrequency);
    frame.cameraMidExposureTimestamp = TicksBefore(transmitTicks, kMidExposureLead, mClockFrequency);
    frame.latency = float(kMidExposureLead);
    // The exposure time once more, as whole seconds and 2^-32 fractions of the server clock.
    const uint64_t exposure = frame.cameraMidExposureTimestamp;
    frame.preciseTimeSeconds = uint32_t(exposure / mClockFrequency);
    frame.preciseTimeFraction =
        uint32_t((static_cast<unsigned __int128>(exposure % mClockFrequency) << 32) / mClockFrequency);
}

}  // namespace VortanServer
