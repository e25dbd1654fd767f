// A fake server on loopback streaming one frame datagram to a connected client and, in the
// same run, to plain sockets that receive the same datagrams with no library: the limit the
// client is measured against. Each datagram carries its index as the frame number, so that
// every receiver finds its send time.
//
// The kernel hands a datagram to the receivers of a group, and the server to its unicast
// clients, one after the other, so a receiver served later sees its datagram some
// microseconds later whatever it does. A fair limit therefore takes one plain socket that
// joined before the client and one that joined after it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "FakeServer.h"
#include "ServerPackets.h"
#include "VortanClient.h"
#include "VortanPacket.h"
#include "wire/ByteOrder.h"

namespace Bench {

enum class Mode { Multicast, Unicast };

inline int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Arrivals of one receiver: latency per frame index, from send to arrival.
class Arrivals {
public:
    explicit Arrivals(size_t frames) : mLatency(frames, -1) {}

    void Arrived(uint32_t index, int64_t sentAt) {
        if (index < mLatency.size() && mLatency[index] < 0) {
            mLatency[index] = Now() - sentAt;
            ++mDelivered;
        }
    }
    uint64_t Delivered() const { return mDelivered.load(); }
    // The q-quantile (0 to 1) of the latencies, in ns.
    double Quantile(double q) const {
        std::vector<int64_t> seen;
        for (int64_t latency : mLatency)
            if (latency >= 0) seen.push_back(latency);
        if (seen.empty()) return 0;
        const size_t at = std::min(seen.size() - 1, static_cast<size_t>(q * static_cast<double>(seen.size())));
        std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(at), seen.end());
        return static_cast<double>(seen[at]);
    }

private:
    std::vector<int64_t> mLatency;
    std::atomic<uint64_t> mDelivered{0};
};

class LoopbackStream {
public:
    LoopbackStream(Mode mode, const Bytes& payload) : mDatagram(VortanServer::Datagram(VOR_FRAMEOFDATA, payload)) {
        VortanServer::ServerConfig config;
        config.info.multicast = mode == Mode::Multicast;
        mServer.reset(new VortanServer::FakeServer(config));
        if (!mServer->Start()) return;
        mParams.connectionType = mode == Mode::Unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
        mParams.commandPort = mServer->CommandPort();
        mParams.dataPort = mServer->DataPort();
        mParams.hostAddress = "127.0.0.1";
        mParams.localInterface = "127.0.0.1";
        mParams.multicastGroup = VORTAN_DEFAULT_MULTICAST_GROUP;
        mMode = mode;
        mReady = true;
    }

    ~LoopbackStream() {
        for (int plain : mPlain) close(plain);
        mServer->Stop();
    }

    bool Ready() const { return mReady; }

    // One more plain socket that receives the stream, served after every receiver before it.
    bool AddPlainSocket() {
        const int plain = mMode == Mode::Multicast ? OpenGroupSocket() : OpenUnicastSocket();
        if (plain < 0) return false;
        mPlain.push_back(plain);
        return true;
    }
    const sVortanClientConnectParams& Params() const { return mParams; }

    // Sends `frames` datagrams, paced at `framesPerSecond` (0: as fast as they go), while each
    // plain socket records its arrivals in its element of `plain`; the client reports each
    // frame the library delivers through Delivered. Returns the seconds the sending took.
    double Run(size_t frames, double framesPerSecond, const std::vector<Arrivals*>& plain) {
        mSentAt.reset(new std::atomic<int64_t>[frames]());
        mFrames = frames;
        std::atomic<bool> done{false};
        std::vector<std::thread> receivers;
        for (size_t i = 0; i < mPlain.size() && i < plain.size(); ++i)
            receivers.emplace_back([this, i, &plain, &done] { ReceivePlain(mPlain[i], *plain[i], done); });
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < frames; ++i) {
            if (framesPerSecond > 0) {
                const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * i / framesPerSecond));
                while (Clock::now() < due) {
                }
            }
            VortanWire::StoreLE<int32_t>(mDatagram.data() + VORTAN_PACKET_HEADER_SIZE, static_cast<int32_t>(i));
            mSentAt[i].store(Now(), std::memory_order_release);
            mServer->SendRawStream(mDatagram);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // What is still in flight arrives within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = true;
        for (std::thread& receiver : receivers) receiver.join();
        return seconds;
    }

    // For a frame callback: records the arrival of `frame` in `arrivals`.
    void Delivered(const sFrameOfMocapData& frame, Arrivals& arrivals) const {
        const uint32_t index = static_cast<uint32_t>(frame.iFrameNumber);
        if (index < mFrames) arrivals.Arrived(index, mSentAt[index].load(std::memory_order_acquire));
    }

private:
    static int OpenSocket(uint32_t address, uint16_t port) {
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        const int buffer = 0x100000;  // what the library asks for
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        local.sin_port = htons(port);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            close(sock);
            return -1;
        }
        return sock;
    }

    int OpenGroupSocket() {
        const int sock = OpenSocket(inet_addr(mParams.multicastGroup), mServer->DataPort());
        if (sock < 0) return -1;
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr(mParams.multicastGroup);
        membership.imr_interface.s_addr = inet_addr("127.0.0.1");
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            close(sock);
            return -1;
        }
        return sock;
    }

    // A connect request makes the socket a client of the unicast stream.
    int OpenUnicastSocket() {
        const int sock = OpenSocket(inet_addr("127.0.0.1"), 0);
        if (sock < 0) return -1;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = inet_addr("127.0.0.1");
        server.sin_port = htons(mServer->CommandPort());
        const Bytes hello = VortanServer::Datagram(VOR_CONNECT, {});
        sendto(sock, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        if (!mServer->WaitForMessage(VOR_CONNECT, 1, std::chrono::milliseconds(3000))) {
            close(sock);
            return -1;
        }
        return sock;
    }

    void ReceivePlain(int plain, Arrivals& arrivals, const std::atomic<bool>& done) {
        std::vector<uint8_t> buffer(65536);
        pollfd wait{plain, POLLIN, 0};
        while (!done) {
            if (poll(&wait, 1, 10) <= 0) continue;
            const ssize_t got = recv(plain, buffer.data(), buffer.size(), 0);
            if (got < VORTAN_PACKET_HEADER_SIZE + 4 || VortanWire::LoadLE<uint16_t>(buffer.data()) != VOR_FRAMEOFDATA)
                continue;
            const uint32_t index = VortanWire::LoadLE<uint32_t>(buffer.data() + VORTAN_PACKET_HEADER_SIZE);
            if (index < mFrames) arrivals.Arrived(index, mSentAt[index].load(std::memory_order_acquire));
        }
    }

    Bytes mDatagram;
    std::unique_ptr<VortanServer::FakeServer> mServer;
    sVortanClientConnectParams mParams;
    Mode mMode = Mode::Multicast;
    std::vector<int> mPlain;
    bool mReady = false;
    std::unique_ptr<std::atomic<int64_t>[]> mSentAt;
    size_t mFrames = 0;
};

}  // namespace Bench
