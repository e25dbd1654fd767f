// The frames on MQTT through Eclipse Mosquitto's client library: each rigid body on
// vortan/<server>/rigid_bodies/<name> and the whole frame on vortan/<server>/frame, at QoS 0;
// the descriptions retained on vortan/<server>/descriptions at QoS 1, sent again at every
// connect. A broker that is away at the start or goes away is tried again with a growing
// pause (1 s up to 16 s), each change of the link told in one line; frames offered meanwhile
// are not sent, and neither are frames while the messages not yet written pass a bound, so a
// slow broker cannot make the bridge hoard memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameOutput.h"
#include "MqttMessages.h"

struct mosquitto;

namespace VortanBridge {

struct MqttSettings {
    std::string host;
    uint16_t port = 1883;
    std::string username;  // empty: none
    std::string password;  // only with a username; never shown anywhere
    std::string caFile;    // TLS when this or caPath is given
    std::string caPath;
    std::string certFile;  // the client's certificate and its unencrypted key
    std::string keyFile;
};

class MqttOutput : public FrameOutput {
public:
    // `report` gets each line about the link, on the output's network thread or this one.
    // Throws std::runtime_error for settings the library refuses.
    MqttOutput(const MqttSettings& settings, const std::string& server, std::function<void(const std::string&)> report);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    const char* Name() const override { return "mqtt"; }
    void PublishDescriptions(const BridgeDescriptions& descriptions, NameTable& names) override;
    bool PublishFrame(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) override;
    std::string State() const override;

private:
    static void OnConnect(mosquitto* client, void* self, int result);
    static void OnDisconnect(mosquitto* client, void* self, int result);
    static void OnPublish(mosquitto* client, void* self, int messageId);

    // What the lines told last said of the link.
    enum class Link { Untold, Connected, Away, Refused };

    void NetworkLoop(int result);
    void Tell(Link link, const std::string& line);
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void PublishRetainedDescriptions();  // under mDescriptionsMutex
    const std::string& BodyTopic(int32_t id, const std::string& name);

    const std::string mBroker;  // host:port, for the lines told
    const std::string mTopicRoot;
    const std::function<void(const std::string&)> mReport;
    mosquitto* mClient = nullptr;
    std::atomic<bool> mConnected{false};
    std::atomic<int64_t> mUnwritten{0};  // messages handed to the library and not yet written

    std::mutex mDescriptionsMutex;  // guards mDescriptions and orders its sends
    std::string mDescriptions;

    std::mutex mStopMutex;  // guards mStopping, for the pause between attempts
    std::condition_variable mStopWake;
    bool mStopping = false;

    Link mTold = Link::Untold;  // network thread only
    // Publishing thread only.
    std::map<int32_t, std::string> mBodyTopics;
    FrameMessages mMessages;

    std::thread mNetworkThread;  // last: starts once everything above exists
};

}  // namespace VortanBridge
