// What the connection tests share: cores of either mode, a look at their threads, a frame
// callback that records what it saw, and a server played by the test itself for the
// exchanges the fake server cannot script. Every datagram stays on 127.0.0.0/8 or goes to a
// multicast group through the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "LogCapture.h"
#include "ProtocolWriter.h"
#include "ServerPackets.h"
#include "core/ClientCore.h"
#include "core/UnicastClientCore.h"
#include "wire/ByteOrder.h"

namespace ConnectionKit {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for anything that is coming; only a broken client makes a test wait it out.
constexpr milliseconds kArrival{3000};

enum class Mode { Multicast, Unicast };

inline std::string ModeName(const testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Multicast ? "Multicast" : "Unicast";
}

inline void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::Multicast ? "multicast" : "unicast"); }

inline std::unique_ptr<ClientCore> MakeCore(Mode mode) {
    if (mode == Mode::Unicast) return UnicastClientCore::Create();
    return ClientCore::Create();
}

// A fake server that streams the way `mode` asks for, on ports of its own.
inline VortanServer::ServerConfig ServerFor(Mode mode) {
    VortanServer::ServerConfig config;
    config.info.multicast = mode == Mode::Multicast;
    return config;
}

// Every parameter given: the server's ports, loopback as the local interface, the default
// group spelt out.
inline sVortanClientConnectParams ParamsFor(uint16_t commandPort, uint16_t dataPort, Mode mode) {
    sVortanClientConnectParams params;
    params.connectionType = mode == Mode::Unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = commandPort;
    params.dataPort = dataPort;
    params.hostAddress = "127.0.0.1";
    params.localInterface = "127.0.0.1";
    params.multicastGroup = "239.255.42.99";
    return params;
}

inline sVortanClientConnectParams ParamsFor(const VortanServer::FakeServer& server, Mode mode) {
    return ParamsFor(server.CommandPort(), server.DataPort(), mode);
}

// True when none of the core's threads runs, the unicast core's keep-alive included.
inline bool ThreadsStopped(const ClientCore& core) {
    const auto* unicast = dynamic_cast<const UnicastClientCore*>(&core);
    return core.ThreadsStopped() && !(unicast && unicast->KeepAliveRunning());
}

// The server's reading of the round trip the clock estimate rests on; 0 without one.
inline uint64_t SyncHostTime(const ClientCore& core) { return core.Clock().Kept().host; }

inline double SecondsSince(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// A frame as the callback saw it.
struct SeenFrame {
    int32_t frameNumber = 0;
    int32_t nRigidBodies = 0;
    int32_t firstBodyId = 0;
    float firstBodyX = 0;
};

// The frame callback of the tests: records every frame and runs `inside` on the listener's
// thread, if it is set (before connecting).
class FrameSink {
public:
    std::function<void(sFrameOfMocapData&)> inside;

    void AttachTo(ClientCore& core) { core.SetUserFrameReceivedCallback(&FrameSink::OnFrame, this); }

    // True once `count` frames arrived in all.
    bool WaitFor(size_t count, milliseconds timeout = kArrival) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mArrived.wait_for(lock, timeout, [&] { return mFrames.size() >= count; });
    }
    std::vector<SeenFrame> Frames() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames.size();
    }

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<FrameSink*>(context);
        SeenFrame seen{frame->iFrameNumber, frame->nRigidBodies, 0, 0};
        if (frame->nRigidBodies > 0) {
            seen.firstBodyId = frame->RigidBodies[0].ID;
            seen.firstBodyX = frame->RigidBodies[0].x;
        }
        if (self->inside) self->inside(*frame);
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mFrames.push_back(seen);
        }
        self->mArrived.notify_all();
    }

    mutable std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<SeenFrame> mFrames;
};

// A frame whose numbers show whether it was decoded right.
inline VortanProtocol::Frame NumberedFrame(int32_t frameNumber) {
    VortanProtocol::Frame frame;
    frame.frameNumber = frameNumber;
    VortanProtocol::RigidBody body;
    body.id = 77;
    body.x = 1.5f;
    body.y = -2.0f;
    body.z = 0.25f;
    frame.rigidBodies = {body};
    return frame;
}

// A server socket the test drives by hand, for exchanges byte by byte.
class ScriptedServer {
public:
    struct Arrival {
        Bytes datagram;
        sockaddr_in sender{};
        uint16_t Message() const { return VortanWire::LoadLE<uint16_t>(datagram.data()); }
    };

    ScriptedServer() {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local))) << std::strerror(errno);
        socklen_t length = sizeof(local);
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&local), &length);
        mPort = ntohs(local.sin_port);
    }
    ~ScriptedServer() { close(mSocket); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t Port() const { return mPort; }

    // The next datagram naming `message`; others (echo requests, keep-alives) are passed over.
    std::optional<Arrival> Receive(uint16_t message, milliseconds timeout = kArrival) {
        const auto deadline = steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            pollfd readable{mSocket, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) != 1) return std::nullopt;
            Arrival arrival;
            arrival.datagram.resize(VORTAN_MAX_PACKET_SIZE);
            socklen_t length = sizeof(arrival.sender);
            const ssize_t received = recvfrom(mSocket, arrival.datagram.data(), arrival.datagram.size(), 0,
                                              reinterpret_cast<sockaddr*>(&arrival.sender), &length);
            if (received < VORTAN_PACKET_HEADER_SIZE) continue;
            arrival.datagram.resize(static_cast<size_t>(received));
            if (arrival.Message() == message) return arrival;
        }
    }
    void Send(const sockaddr_in& to, const Bytes& datagram) {
        sendto(mSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    void Send(const sockaddr_in& to, uint16_t message, const Bytes& payload) {
        Send(to, VortanServer::Datagram(message, payload));
    }

private:
    int mSocket = -1;
    uint16_t mPort = 0;
};

// A core of one mode, its frame sink, and a fake server or a scripted one to talk to. The
// core goes first, then the server, and the log capture last.
class ConnectionTest : public testing::Test {
protected:
    explicit ConnectionTest(Mode mode) : mode(mode), core(MakeCore(mode)) { sink.AttachTo(*core); }

    void StartServer(VortanServer::ServerConfig config) {
        server = std::make_unique<VortanServer::FakeServer>(std::move(config));
        ASSERT_TRUE(server->Start()) << server->Error();
        params = ParamsFor(*server, mode);
    }
    void StartAndConnect(VortanServer::ServerConfig config) {
        StartServer(std::move(config));
        ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    }
    void StartAndConnect() { StartAndConnect(ServerFor(mode)); }

    // Connects to `scripted`, answering the hello with `serverInfo`: the client's command
    // address, or nothing when no hello came.
    std::optional<sockaddr_in> ConnectScripted(ScriptedServer& scripted, const Bytes& serverInfo, ErrorCode expected) {
        params = ParamsFor(scripted.Port(), VortanServer::FreeUdpPort(), mode);
        auto connecting = std::async(std::launch::async, [this] { return core->Initialize(params); });
        const auto hello = scripted.Receive(VOR_CONNECT);
        if (!hello) return std::nullopt;
        scripted.Send(hello->sender, VOR_SERVERINFO, serverInfo);
        EXPECT_EQ(connecting.get(), expected);
        return hello->sender;
    }

    // Waits for a log line; a message string sent after other packets shows that those have
    // been handled.
    bool WaitForLine(const std::string& line, milliseconds timeout = kArrival) {
        const auto deadline = steady_clock::now() + timeout;
        while (!log.Has(line)) {
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }
    // The command listener has handled everything the fake server sent before.
    bool CommandBarrier(const std::string& text) {
        server->SendRawToClient(VortanServer::Datagram(VOR_MESSAGESTRING, VortanServer::TextPayload(text)));
        return WaitForLine("[Client] Received message: " + text + "\n");
    }

    // Any bytes where the fake server's stream arrives.
    bool StreamRaw(const Bytes& datagram) {
        return mode == Mode::Multicast ? server->SendRawMulticast(datagram)
                                       : server->SendRawToClient(datagram, VortanServer::Channel::Data);
    }

    // The server information a scripted server answers with in this mode.
    Bytes ScriptedServerInfo() const {
        VortanServer::ServerInfo info;
        info.multicast = mode == Mode::Multicast;
        return VortanServer::ServerInfoPayload(info);
    }

    LogCapture log;
    const Mode mode;
    std::unique_ptr<VortanServer::FakeServer> server;
    sVortanClientConnectParams params;
    FrameSink sink;
    std::unique_ptr<ClientCore> core;
};

// The same tests in both modes.
class EitherMode : public ConnectionTest, public testing::WithParamInterface<Mode> {
protected:
    EitherMode() : ConnectionTest(GetParam()) {}
};

}  // namespace ConnectionKit
