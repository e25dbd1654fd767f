/*
 * Sends frames and descriptions to the broker from the publishing thread, while a thread of its
 * own runs the connection and the library's callbacks. Two atomics join them: mConnected opens and
 * shuts the way for frames, and mUnwritten, raised by Publish and lowered by OnPublish, holds them
 * back when the broker is slow. Descriptions are stored under a mutex and sent at once or at the
 * next connect. The destructor ends the loop and joins the thread before it destroys the client.
 */
#include "MqttOutput.h"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "MqttMessages.h"

namespace VortanBridge {

namespace {

constexpr int kKeepAliveSeconds = 5;
constexpr int kLoopMilliseconds = 100;
// Messages handed to the library and not yet written, past which frames are not sent: some
// frames' worth, so that a slow broker cannot make the queue grow.
constexpr int64_t kMaxUnwritten = 4096;
constexpr int kLongestPauseSeconds = 16;
constexpr size_t kMaxBodyTopics = 4 * MAX_RIGID_BODIES;

// A key that needs a password fails to load rather than make OpenSSL ask on the terminal.
int NoKeyPassword(char*, int, int, void*) { return 0; }

std::string Reason(int result) { return result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result); }

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

MqttOutput::MqttOutput(const MqttSettings& settings, const std::string& server,
                       std::function<void(const std::string&)> report)
    : mBroker(settings.host + ":" + std::to_string(settings.port)),
      mTopicRoot("vortan/" + server + "/"),
      mReport(std::move(report)) {
    // A static, so the library is set up once per process and later outputs see the same result.
    static const int ready = mosquitto_lib_init();
    if (ready != MOSQ_ERR_SUCCESS) throw std::runtime_error("the MQTT library cannot start");
    mClient = mosquitto_new(nullptr, true, this);
    if (!mClient) throw std::runtime_error("cannot make an MQTT client");
    // The client is used from two threads without the library's own loop thread, so the library
    // has to be told.
    int result = mosquitto_threaded_set(mClient, true);
    if (result == MOSQ_ERR_SUCCESS && !settings.username.empty()) {
        result = mosquitto_username_pw_set(mClient, settings.username.c_str(), OrNull(settings.password));
    }
    if (result == MOSQ_ERR_SUCCESS && (!settings.caFile.empty() || !settings.caPath.empty())) {
        result = mosquitto_tls_set(mClient, OrNull(settings.caFile), OrNull(settings.caPath), OrNull(settings.certFile),
                                   OrNull(settings.keyFile), NoKeyPassword);
    }
    // No destructor runs for an object whose constructor throws, so the client is destroyed here.
    if (result != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mClient);
        throw std::runtime_error("the MQTT settings are refused: " + Reason(result));
    }
    mosquitto_connect_callback_set(mClient, &MqttOutput::OnConnect);
    mosquitto_disconnect_callback_set(mClient, &MqttOutput::OnDisconnect);
    mosquitto_publish_callback_set(mClient, &MqttOutput::OnPublish);
    // The host and port are copied, since the settings may be gone while the thread still runs.
    // The callbacks are set by now, so the first connection is not missed.
    mNetworkThread = std::thread([this, host = settings.host, port = settings.port] {
        pthread_setname_np(pthread_self(), "Bridge mqtt net");
        // The first attempt is made here too, so that every line about the link comes from
        // this thread.
        NetworkLoop(mosquitto_connect_async(mClient, host.c_str(), port, kKeepAliveSeconds));
    });
}

MqttOutput::~MqttOutput() {
    {
        // Setting the flag under the mutex keeps it from slipping between the pause's test and its
        // sleep, where the notify would be lost.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStopping = true;
    }
    mStopWake.notify_all();
    mosquitto_disconnect(mClient);
    mNetworkThread.join();
    mosquitto_destroy(mClient);
}

// Runs the client's network traffic; after a failure waits 1, 2, 4, 8, then 16 s between
// attempts, and only as long as no stop is asked for.
void MqttOutput::NetworkLoop(int result) {
    int failures = 0;
    for (;;) {
        if (result == MOSQ_ERR_SUCCESS) {
            result = mosquitto_loop(mClient, kLoopMilliseconds, 1);
            // Reset once the broker has accepted, not when the socket opens, so a broker that goes
            // on refusing gets longer pauses.
            if (mConnected) failures = 0;
            std::lock_guard<std::mutex> lock(mStopMutex);
            if (mStopping) return;
            continue;
        }
        mConnected = false;
        if (mTold == Link::Connected) {
            Tell(Link::Away, "connection lost (" + Reason(result) + "); trying again");
        } else {
            Tell(Link::Away, "unreachable (" + Reason(result) + "); trying again");
        }
        // The count is capped before the shift, which a long outage would otherwise overflow: 0
        // gives 1 s, 3 gives 8 s, 4 and up give 16 s.
        const auto pause = std::chrono::seconds(std::min(kLongestPauseSeconds, 1 << std::min(failures++, 4)));
        {
            std::unique_lock<std::mutex> lock(mStopMutex);
            if (mStopWake.wait_for(lock, pause, [this] { return mStopping; })) return;
        }
        result = mosquitto_reconnect_async(mClient);
    }
}

// Attempts that go on failing are told once; a refusal once more, since it needs the user.
void MqttOutput::Tell(Link link, const std::string& line) {
    if (link == mTold) return;
    // After Refused, an Away stays untold too; otherwise a broker that refuses and then closes
    // could give two lines per attempt.
    if (link == Link::Away && mTold != Link::Connected && mTold != Link::Untold) return;
    mTold = link;
    mReport("MQTT broker " + mBroker + ": " + line);
}

void MqttOutput::OnConnect(mosquitto*, void* context, int result) {
    auto& self = *static_cast<MqttOutput*>(context);
    if (result != 0) {
        self.Tell(Link::Refused,
                  std::string("refused the connection (") + mosquitto_connack_string(result) + "); trying again");
        return;
    }
    // The count starts over before mConnected lets frames through, so that leftovers of the last
    // connection do not hold them back.
    self.mUnwritten = 0;
    self.mConnected = true;
    self.Tell(Link::Connected, "connected");
    // Descriptions stored while mConnected was still false are sent here; those stored after this
    // lock is released are sent by PublishDescriptions itself.
    std::lock_guard<std::mutex> lock(self.mDescriptionsMutex);
    self.PublishRetainedDescriptions();
}

void MqttOutput::OnDisconnect(mosquitto*, void* context, int) { static_cast<MqttOutput*>(context)->mConnected = false; }

void MqttOutput::OnPublish(mosquitto*, void* context, int) {
    static_cast<MqttOutput*>(context)->mUnwritten.fetch_sub(1, std::memory_order_relaxed);
}

bool MqttOutput::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (payload.size() > size_t(INT32_MAX)) return false;
    if (mosquitto_publish(mClient, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, retain) !=
        MOSQ_ERR_SUCCESS) {
        return false;
    }
    // OnPublish may already have run for this message on the network thread; the count is signed,
    // so it can dip to -1 and come back to 0.
    mUnwritten.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void MqttOutput::PublishRetainedDescriptions() {
    if (mConnected && !mDescriptions.empty()) Publish(mTopicRoot + "descriptions", mDescriptions, 1, true);
}

void MqttOutput::PublishDescriptions(const BridgeDescriptions& descriptions, NameTable& names) {
    mBodyTopics.clear();  // the names may have changed
    std::lock_guard<std::mutex> lock(mDescriptionsMutex);
    mDescriptions = DescriptionsMessage(descriptions, names);
    PublishRetainedDescriptions();
}

const std::string& MqttOutput::BodyTopic(int32_t id, const std::string& name) {
    // The name counts only when the ID is new; a changed one takes effect once PublishDescriptions
    // has cleared the map. The returned reference holds until the next clear.
    const auto known = mBodyTopics.find(id);
    if (known != mBodyTopics.end()) return known->second;
    // Only a cache: a server that makes up new IDs cannot make it grow without end.
    if (mBodyTopics.size() >= kMaxBodyTopics) mBodyTopics.clear();
    return mBodyTopics.emplace(id, mTopicRoot + "rigid_bodies/" + name).first->second;
}

bool MqttOutput::PublishFrame(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) {
    // Tested before Write, so that no JSON is built for a frame that stays here. The bound is
    // tested once per frame: at 4096 a frame with 10 bodies still goes out whole and brings the
    // count to 4107.
    if (!mConnected || mUnwritten.load(std::memory_order_relaxed) > kMaxUnwritten) return false;
    mMessages.Write(frame, stamp, names);
    bool sent = true;
    for (size_t b = 0; b < frame.rigidBodies.size(); ++b) {
        const int32_t id = frame.rigidBodies[b].ID;
        // Publish stands left of the &&, so the remaining bodies are still sent after one has
        // failed.
        sent = Publish(BodyTopic(id, names.Of(id)), mMessages.Bodies()[b], 0, false) && sent;
    }
    return Publish(mTopicRoot + "frame", mMessages.Frame(), 0, false) && sent;
}

std::string MqttOutput::State() const { return mConnected ? "broker connected" : "broker away"; }

}  // namespace VortanBridge
