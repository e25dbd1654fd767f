// A real mosquitto broker on a loopback port of its own, with a configuration file of the
// test's, and a subscriber to everything under vortan/ that keeps what it gets.
#pragma once

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeKit.h"
#include "FreeTcpPort.h"
#include "ToolProcess.h"

namespace MqttKit {

using BridgeKit::kArrival;
using std::chrono::milliseconds;

inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "vortan-bridge-" + name + "-" + std::to_string(getpid());
}

// The broker; `users` (name and password) turns anonymous clients away.
class Broker {
public:
    // Not `running`: Start brings it up later.
    explicit Broker(const std::map<std::string, std::string>& users = {}, bool running = true) : mPort(FreeTcpPort()) {
        EXPECT_NE(mPort, 0) << "no free TCP port on 127.0.0.1";
        std::ofstream config(mConfigPath);
        config << "listener " << mPort << " 127.0.0.1\npersistence false\n";
        // As root it would change to the mosquitto user, who may not read the test's files.
        if (getuid() == 0) config << "user root\n";
        if (users.empty()) {
            config << "allow_anonymous true\n";
        } else {
            config << "allow_anonymous false\npassword_file " << mPasswordPath << "\n";
            std::ofstream passwords(mPasswordPath);
            for (const auto& user : users) passwords << user.first << ":" << user.second << "\n";
            passwords.close();
            // Hashes the file in place, so that no password goes on a command line.
            ToolProcess hashing(MOSQUITTO_PASSWD_PATH, {"-U", mPasswordPath});
            EXPECT_EQ(hashing.ExitCode(kArrival), 0);
        }
        config.close();
        if (running) Start();
    }
    ~Broker() {
        Stop();
        unlink(mConfigPath.c_str());
        unlink(mPasswordPath.c_str());
    }

    uint16_t Port() const { return mPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }

    // Started on its port again: true once it listens.
    bool Start() {
        mProcess = std::make_unique<ToolProcess>(MOSQUITTO_PATH, std::vector<std::string>{"-c", mConfigPath});
        const auto deadline = std::chrono::steady_clock::now() + kArrival;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = mProcess->ErrorLine(milliseconds(100));
            if (line && line->find(" running") != std::string::npos) return true;
        }
        ADD_FAILURE() << "the broker did not start";
        return false;
    }
    void Stop() {
        if (!mProcess) return;
        mProcess->Signal(SIGTERM);
        EXPECT_TRUE(mProcess->ExitCode(kArrival));
        mProcess.reset();
    }

private:
    const uint16_t mPort;
    const std::string mConfigPath = TempPath("broker.conf");
    const std::string mPasswordPath = TempPath("passwords");
    std::unique_ptr<ToolProcess> mProcess;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to vortan/# from the first connect on, and again after each reconnect.
class Subscriber {
public:
    explicit Subscriber(const Broker& broker, const std::string& username = "", const std::string& password = "") {
        static const int ready = mosquitto_lib_init();
        EXPECT_EQ(ready, MOSQ_ERR_SUCCESS);
        mClient = mosquitto_new(nullptr, true, this);
        if (!username.empty()) mosquitto_username_pw_set(mClient, username.c_str(), password.c_str());
        mosquitto_connect_callback_set(mClient, [](mosquitto* client, void*, int result) {
            if (result == 0) mosquitto_subscribe(client, nullptr, "vortan/#", 0);
        });
        mosquitto_message_callback_set(mClient, [](mosquitto*, void* context, const mosquitto_message* message) {
            auto& self = *static_cast<Subscriber*>(context);
            {
                std::lock_guard<std::mutex> lock(self.mMutex);
                self.mMessages.push_back(
                    {message->topic,
                     std::string(static_cast<const char*>(message->payload), size_t(message->payloadlen)),
                     message->retain});
            }
            self.mArrived.notify_all();
        });
        mosquitto_reconnect_delay_set(mClient, 1, 1, false);
        EXPECT_EQ(mosquitto_connect(mClient, "127.0.0.1", broker.Port(), 5), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(mosquitto_loop_start(mClient), MOSQ_ERR_SUCCESS);
    }
    ~Subscriber() {
        mosquitto_disconnect(mClient);
        mosquitto_loop_stop(mClient, false);
        mosquitto_destroy(mClient);
    }

    // True once the messages kept satisfy `enough`; false when `within` passes first.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& enough, milliseconds within = kArrival) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mArrived.wait_for(lock, within, [&] { return enough(mMessages); });
    }
    // Waits for `count` messages on topics ending in `suffix`.
    bool WaitForCount(const std::string& suffix, size_t count, milliseconds within = kArrival) {
        return WaitFor([&](const std::vector<Message>& messages) { return Count(messages, suffix) >= count; }, within);
    }
    std::vector<Message> Messages() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }

    static size_t Count(const std::vector<Message>& messages, const std::string& suffix) {
        size_t count = 0;
        for (const Message& message : messages) {
            if (message.topic.size() >= suffix.size() &&
                message.topic.compare(message.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
                ++count;
            }
        }
        return count;
    }

private:
    mosquitto* mClient = nullptr;
    mutable std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<Message> mMessages;
};

}  // namespace MqttKit
