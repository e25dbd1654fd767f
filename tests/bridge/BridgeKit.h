// What the bridge's tests share: a fake tracking server streaming a scene whose every value
// follows from the frame number, so that a subscriber can check each message it gets against
// the frame it names; and the bridge run as a child process against it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "ProtocolWriter.h"
#include "ToolProcess.h"

namespace BridgeKit {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for anything that is coming; only a broken bridge makes a test wait it out.
constexpr milliseconds kArrival{5000};
constexpr double kRate = 200;

// The scene's rigid bodies, as the server names them and as the bridge must: two names that
// come out the same, one that starts with a digit, one of nothing but refused characters,
// and a body the descriptions leave out.
struct SceneBody {
    int32_t id;
    const char* name;  // null: not described
    const char* topicName;
};
constexpr SceneBody kBodies[] = {
    {1, "Drone 1", "Drone_1"}, {2, "Drone-1", "Drone_1_2"}, {3, "3D wand", "body_3D_wand"},
    {4, "#+", "body"},         {5, nullptr, "body_5"},
};
constexpr int32_t kSkeletonId = 9;
constexpr int32_t kPlateId = 6;

// Body `id` in frame `n`; body 4 is tracked in even frames only.
inline VortanProtocol::RigidBody BodyPose(int32_t n, int32_t id) {
    VortanProtocol::RigidBody body;
    body.id = id;
    body.x = float(n % 100000);
    body.y = float(id);
    body.z = 0.5f * float(id) - 0.25f * float(n % 7);
    const float angle = 0.001f * float(n % 3000);
    body.qx = 0;
    body.qy = 0;
    body.qz = std::sin(angle);
    body.qw = std::cos(angle);
    body.error = 0.0001f * float(id);
    body.flags = (id == 4 && n % 2) ? 0 : 1;
    return body;
}

inline VortanProtocol::Frame SceneFrame(int32_t n, uint64_t midExposureTicks) {
    VortanProtocol::Frame frame;
    frame.frameNumber = n;
    for (const SceneBody& body : kBodies) frame.rigidBodies.push_back(BodyPose(n, body.id));
    VortanProtocol::Skeleton skeleton;
    skeleton.id = kSkeletonId;
    skeleton.bones = {BodyPose(n, 101), BodyPose(n, 102)};
    frame.skeletons.push_back(skeleton);
    for (int32_t m = 1; m <= 3; ++m) {
        VortanProtocol::Marker marker;
        marker.id = m;
        marker.x = float(n);
        marker.y = float(m);
        marker.z = 0.125f;
        marker.size = 0.01f;
        marker.residual = 0.002f;
        marker.flags = 16;
        frame.labeledMarkers.push_back(marker);
    }
    VortanProtocol::Analog plate;
    plate.id = kPlateId;
    plate.channels = {{float(n), 1, 2}, {float(-n), 3, 4}};
    frame.forcePlates.push_back(plate);
    frame.timecode = 0x01020304;
    frame.timestamp = n / kRate;
    frame.cameraMidExposureTimestamp = midExposureTicks;
    frame.cameraDataReceivedTimestamp = midExposureTicks + 10;
    frame.transmitTimestamp = midExposureTicks + 20;
    return frame;
}

inline std::vector<VortanProtocol::Description> SceneDescriptions() {
    std::vector<VortanProtocol::Description> list;
    for (const SceneBody& body : kBodies) {
        if (!body.name) continue;
        VortanProtocol::RigidBodyDescription description;
        description.name = body.name;
        description.id = body.id;
        list.push_back(description);
    }
    VortanProtocol::SkeletonDescription skeleton;
    skeleton.name = "Walker";
    skeleton.id = kSkeletonId;
    for (int32_t bone : {101, 102}) {
        VortanProtocol::RigidBodyDescription description;
        description.name = "Bone" + std::to_string(bone);
        description.id = bone;
        skeleton.bones.push_back(description);
    }
    list.push_back(skeleton);
    VortanProtocol::ForcePlateDescription plate;
    plate.id = kPlateId;
    plate.serialNumber = "FP-6";
    plate.channelNames = {"Fx", "Fy"};
    list.push_back(plate);
    return list;
}

inline const SceneBody* BodyNamed(const std::string& topicName) {
    for (const SceneBody& body : kBodies) {
        if (topicName == body.topicName) return &body;
    }
    return nullptr;
}

// The fake server streaming the scene by unicast at kRate from frame 1, its mid-exposure
// stamps 2 ms behind its clock.
class SceneServer {
public:
    SceneServer() {
        VortanServer::ServerConfig config;
        config.info.multicast = false;
        config.descriptions = SceneDescriptions();
        mServer = std::make_unique<VortanServer::FakeServer>(config);
        EXPECT_TRUE(mServer->Start()) << mServer->Error();
        VortanServer::FakeServer* server = mServer.get();
        const uint64_t lag = config.info.clockFrequency / 500;
        EXPECT_TRUE(mServer->StartStreaming(kRate, SceneFrame(1, server->ClockTicks() - lag),
                                            [server, lag](VortanProtocol::Frame& frame, uint64_t index) {
                                                frame = SceneFrame(int32_t(index + 1), server->ClockTicks() - lag);
                                            }));
    }
    ~SceneServer() { mServer->Stop(); }

    // The options that point the bridge at this server; without `--unicast` when `sayUnicast`
    // is false, for the bridge to find out.
    std::vector<std::string> Arguments(bool sayUnicast = true) const {
        std::vector<std::string> arguments{"--command-port", std::to_string(mServer->CommandPort()), "--data-port",
                                           std::to_string(mServer->DataPort())};
        if (sayUnicast) arguments.insert(arguments.begin(), "--unicast");
        return arguments;
    }
    uint16_t CommandPort() const { return mServer->CommandPort(); }

private:
    std::unique_ptr<VortanServer::FakeServer> mServer;
};

// The bridge against `server`, with the output options given.
class BridgeProcess : public ToolProcess {
public:
    BridgeProcess(const SceneServer& server, std::vector<std::string> outputs, bool sayUnicast = true)
        : ToolProcess(VORTAN_CLI_PATH, Joined({"bridge"}, Joined(server.Arguments(sayUnicast), std::move(outputs)))) {}

    // Reads its standard output up to a line that holds `part`; every line read is kept.
    std::optional<std::string> LineWith(const std::string& part, milliseconds within = kArrival) {
        const auto deadline = steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = Line(left);
            if (!line) return std::nullopt;
            lines.push_back(*line);
            if (line->find(part) != std::string::npos) return line;
        }
    }

    // Ctrl-C: it says how many frames it bridged and exits with 0.
    void StopCleanly() {
        Signal(SIGINT);
        EXPECT_TRUE(LineWith("vortan bridge: stopped after "));
        const auto code = ExitCode(kArrival);
        EXPECT_EQ(code, 0) << ErrorLine(milliseconds(100)).value_or("and said nothing");
    }

    std::vector<std::string> lines;

private:
    static std::vector<std::string> Joined(std::vector<std::string> first, std::vector<std::string> second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }
};

// Whether a stamp in seconds since the epoch lies within a few seconds of now.
inline bool NearNow(double seconds) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::fabs(seconds - now) < 5;
}

}  // namespace BridgeKit
