// The bridge's MQTT output against a real mosquitto broker: every message checked against the
// frame it names, a server followed into its mode, the broker away at the start and gone
// mid-stream, the password from a file or the environment and never shown, and the rate limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "BridgeKit.h"
#include "MqttKit.h"
#include <nlohmann/json.hpp>

namespace {

using namespace BridgeKit;
using namespace MqttKit;
using nlohmann::json;

const std::string kRoot = "vortan/server_127_0_0_1/";

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A JSON number holds exactly the float that the server sent.
void ExpectFloat(const json& value, float expected, const std::string& what) {
    ASSERT_TRUE(value.is_number()) << what;
    EXPECT_EQ(value.get<double>(), double(expected)) << what;
}

void ExpectBody(const json& body, int32_t frame, int32_t id, const std::string& where) {
    const VortanProtocol::RigidBody expected = BodyPose(frame, id);
    EXPECT_EQ(body.at("id"), id) << where;
    const float position[] = {expected.x, expected.y, expected.z};
    const float orientation[] = {expected.qx, expected.qy, expected.qz, expected.qw};
    for (size_t i = 0; i < 3; ++i) ExpectFloat(body.at("position").at(i), position[i], where + " position");
    for (size_t i = 0; i < 4; ++i) ExpectFloat(body.at("orientation").at(i), orientation[i], where + " orientation");
    ExpectFloat(body.at("error"), expected.error, where + " error");
    EXPECT_EQ(body.at("tracked"), (expected.flags & 1) != 0) << where;
}

void ExpectFrame(const json& frame, const std::string& where) {
    const int32_t n = frame.at("frame");
    EXPECT_TRUE(NearNow(frame.at("time"))) << where;
    EXPECT_EQ(frame.at("server_timestamp"), n / kRate) << where;
    EXPECT_EQ(frame.at("timecode"), json::array({0x01020304, 0})) << where;
    const uint64_t mid = frame.at("camera_mid_exposure_timestamp");
    EXPECT_EQ(frame.at("camera_data_received_timestamp"), mid + 10) << where;
    EXPECT_EQ(frame.at("transmit_timestamp"), mid + 20) << where;
    const json& bodies = frame.at("rigid_bodies");
    ASSERT_EQ(bodies.size(), std::size(kBodies)) << where;
    for (size_t b = 0; b < bodies.size(); ++b) {
        ExpectBody(bodies[b], n, kBodies[b].id, where);
        EXPECT_EQ(bodies[b].at("name"), kBodies[b].topicName) << where;
    }
    const json& markers = frame.at("labeled_markers");
    ASSERT_EQ(markers.size(), 3u) << where;
    for (int32_t m = 0; m < 3; ++m) {
        EXPECT_EQ(markers[m].at("id"), m + 1) << where;
        ExpectFloat(markers[m].at("position").at(0), float(n), where + " marker");
        ExpectFloat(markers[m].at("size"), 0.01f, where + " marker");
        EXPECT_EQ(markers[m].at("flags"), 16) << where;
    }
    const json& skeletons = frame.at("skeletons");
    ASSERT_EQ(skeletons.size(), 1u) << where;
    EXPECT_EQ(skeletons[0].at("id"), kSkeletonId) << where;
    ASSERT_EQ(skeletons[0].at("bones").size(), 2u) << where;
    ExpectBody(skeletons[0].at("bones")[0], n, 101, where + " bone");
    ExpectBody(skeletons[0].at("bones")[1], n, 102, where + " bone");
    const json& plates = frame.at("force_plates");
    ASSERT_EQ(plates.size(), 1u) << where;
    EXPECT_EQ(plates[0].at("id"), kPlateId) << where;
    EXPECT_EQ(plates[0].at("channels"),
              json::parse("[[" + std::to_string(n) + ",1,2],[" + std::to_string(-n) + ",3,4]]"))
        << where;
}

void ExpectDescriptions(const json& descriptions) {
    EXPECT_EQ(descriptions.at("server"), "server_127_0_0_1");
    const json& bodies = descriptions.at("rigid_bodies");
    ASSERT_EQ(bodies.size(), 4u);  // the fifth is not described
    for (size_t b = 0; b < bodies.size(); ++b) {
        EXPECT_EQ(bodies[b].at("id"), kBodies[b].id);
        EXPECT_EQ(bodies[b].at("name"), kBodies[b].name);
        EXPECT_EQ(bodies[b].at("topic_name"), kBodies[b].topicName);
    }
    EXPECT_EQ(descriptions.at("skeletons").at(0).at("bones").at(1).at("name"), "Bone102");
    EXPECT_EQ(descriptions.at("force_plates").at(0).at("channel_names"), json::array({"Fx", "Fy"}));
}

// Every message the subscriber got is one of the bridge's, and matches the frame it names.
void ExpectEveryMessageRight(const std::vector<Message>& messages) {
    for (const Message& message : messages) {
        const std::string where = message.topic + " " + message.payload.substr(0, 80);
        ASSERT_EQ(message.topic.rfind(kRoot, 0), 0u) << where;
        const json document = json::parse(message.payload);
        const std::string topic = message.topic.substr(kRoot.size());
        if (topic == "frame") {
            ExpectFrame(document, where);
        } else if (topic == "descriptions") {
            ExpectDescriptions(document);
        } else {
            ASSERT_EQ(topic.rfind("rigid_bodies/", 0), 0u) << where;
            const SceneBody* body = BodyNamed(topic.substr(std::string("rigid_bodies/").size()));
            ASSERT_TRUE(body) << where;
            ExpectBody(document, document.at("frame"), body->id, where);
            EXPECT_TRUE(NearNow(document.at("time"))) << where;
        }
        if (testing::Test::HasFailure()) return;
    }
}

size_t Frames(const std::vector<Message>& messages) { return Subscriber::Count(messages, "/frame"); }

class BridgeMqtt : public testing::Test {
protected:
    std::vector<std::string> To(const Broker& broker, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--mqtt", broker.Address()});
        return more;
    }

    SceneServer server;
};

TEST_F(BridgeMqtt, EveryMessageIsTheFrameItNames) {
    Broker broker;
    Subscriber subscriber(broker);
    BridgeProcess bridge(server, To(broker));
    ASSERT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": connected"));
    ASSERT_TRUE(subscriber.WaitForCount("/frame", 100));
    // A statistics line: the client's part, then the output's.
    const auto statistics = bridge.LineWith(" Hz in (connected, lost ");
    ASSERT_TRUE(statistics);
    EXPECT_NE(statistics->find("  mqtt "), std::string::npos) << *statistics;
    EXPECT_NE(statistics->find(", broker connected"), std::string::npos) << *statistics;
    bridge.StopCleanly();

    const std::vector<Message> messages = subscriber.Messages();
    ExpectEveryMessageRight(messages);
    // Published at each connect to the broker and when fetched, whichever comes last: at least
    // once, each one right.
    EXPECT_GE(Subscriber::Count(messages, "/descriptions"), 1u);
    for (const SceneBody& body : kBodies)
        EXPECT_GE(Subscriber::Count(messages, std::string("/") + body.topicName), 90u);

    // The descriptions stay with the broker for whoever comes later.
    Subscriber late(broker);
    ASSERT_TRUE(late.WaitForCount("/descriptions", 1));
    EXPECT_TRUE(late.Messages().front().retained);
    ExpectEveryMessageRight(late.Messages());
}

TEST_F(BridgeMqtt, GoesOnWhenTheBrokerComesBack) {
    Broker broker;
    Subscriber subscriber(broker);
    BridgeProcess bridge(server, To(broker));
    ASSERT_TRUE(subscriber.WaitForCount("/frame", 20));

    broker.Stop();
    ASSERT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": connection lost"));
    const size_t before = Frames(subscriber.Messages());
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": connected", kArrival * 2));
    // The broker kept nothing: the descriptions come again, and the frames go on.
    ASSERT_TRUE(subscriber.WaitForCount("/descriptions", 2, kArrival * 2));
    ASSERT_TRUE(subscriber.WaitForCount("/frame", before + 20));
    bridge.StopCleanly();
    ExpectEveryMessageRight(subscriber.Messages());
    // The loss and the return, once each.
    size_t told = 0;
    for (const std::string& line : bridge.lines) told += line.rfind("vortan bridge: MQTT broker", 0) == 0;
    EXPECT_EQ(told, 3u);
}

TEST_F(BridgeMqtt, WaitsForABrokerAwayAtTheStart) {
    Broker broker({}, false);
    BridgeProcess bridge(server, To(broker));
    ASSERT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": unreachable"));
    ASSERT_TRUE(bridge.LineWith(", broker away"));  // the statistics go on meanwhile
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": connected", kArrival * 2));
    Subscriber subscriber(broker);
    ASSERT_TRUE(subscriber.WaitForCount("/frame", 20));
    bridge.StopCleanly();
    ExpectEveryMessageRight(subscriber.Messages());
}

// Told nothing of the mode, the bridge connects in the one the server announces.
TEST_F(BridgeMqtt, FollowsAServerThatStreamsByUnicast) {
    Broker broker;
    Subscriber subscriber(broker);
    BridgeProcess bridge(server, To(broker), false);
    ASSERT_TRUE(bridge.LineWith("vortan bridge: following 127.0.0.1:" + std::to_string(server.CommandPort()) +
                                ", which streams by unicast"));
    ASSERT_TRUE(subscriber.WaitForCount("/frame", 20));
    bridge.StopCleanly();
    ExpectEveryMessageRight(subscriber.Messages());
}

TEST_F(BridgeMqtt, MaxRateThinsTheFrames) {
    Broker broker;
    Subscriber subscriber(broker);
    BridgeProcess bridge(server, To(broker, {"--max-rate", "20"}));
    ASSERT_TRUE(subscriber.WaitForCount("/frame", 6));
    bridge.StopCleanly();
    std::vector<int32_t> numbers;
    for (const Message& message : subscriber.Messages()) {
        if (EndsWith(message.topic, "/frame")) numbers.push_back(json::parse(message.payload).at("frame"));
    }
    // At 200 frames a second, 20 a second leaves about ten frames between two sent.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GE(numbers[i] - numbers[i - 1], 8) << i;
}

// The password reaches the broker from a file or the environment, and shows up nowhere.
TEST_F(BridgeMqtt, PasswordFromAFileOrTheEnvironmentIsNeverShown) {
    const std::string secret = "s3cret-Pa55";
    Broker broker({{"bridge", secret}});
    const std::string file = TempPath("password");
    const struct {
        const char* name;
        std::string filed;  // empty: none
        const char* environment;
        bool accepted;
    } kCases[] = {
        {"from a file", secret + "\n", nullptr, true},
        {"from the environment", "", secret.c_str(), true},
        {"a wrong one", "wrong-" + secret + "\n", nullptr, false},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> arguments = To(broker, {"--mqtt-username", "bridge", "--verbose"});
        if (!test.filed.empty()) {
            std::ofstream(file) << test.filed;
            arguments.insert(arguments.end(), {"--mqtt-password-file", file});
        }
        if (test.environment) setenv("VORTAN_MQTT_PASSWORD", test.environment, 1);
        BridgeProcess bridge(server, arguments);
        unsetenv("VORTAN_MQTT_PASSWORD");
        if (test.accepted) {
            Subscriber subscriber(broker, "bridge", secret);  // the broker lets no one else in
            EXPECT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": connected"));
            EXPECT_TRUE(subscriber.WaitForCount("/frame", 5));
        } else {
            EXPECT_TRUE(bridge.LineWith("vortan bridge: MQTT broker " + broker.Address() + ": refused"));
            // Refused again at each attempt, but told once.
            bridge.LineWith("never said", milliseconds(3500));
            size_t told = 0;
            for (const std::string& line : bridge.lines) told += line.find("refused") != std::string::npos;
            EXPECT_EQ(told, 1u);
        }
        bridge.StopCleanly();
        std::vector<std::string> shown = bridge.lines;
        while (auto line = bridge.ErrorLine(milliseconds(100))) shown.push_back(*line);
        for (const std::string& line : shown) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    unlink(file.c_str());
}

// Failures to start: one line on standard error and status 1.
TEST_F(BridgeMqtt, FailuresToStartAreToldInOneLine) {
    const struct {
        std::vector<std::string> arguments;
        const char* told;
    } kCases[] = {
        {{"--mqtt", "127.0.0.1", "--mqtt-username", "u", "--mqtt-password-file", "/nonexistent/password"},
         "vortan: cannot read the password from /nonexistent/password"},
        {{"--mqtt", "127.0.0.1", "--mqtt-cafile", "/nonexistent/ca.pem"}, "vortan: the MQTT settings are refused"},
    };
    for (const auto& test : kCases) {
        BridgeProcess bridge(server, test.arguments);
        const auto line = bridge.ErrorLine(kArrival);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind(test.told, 0), 0u) << *line;
        EXPECT_EQ(bridge.ExitCode(kArrival), 1);
    }
}

}  // namespace
