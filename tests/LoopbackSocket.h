// Plain UDP sockets in a client's place, for tests that talk to a server on loopback: every
// datagram stays on 127.0.0.0/8 or goes to a multicast group through the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "VortanPacket.h"
#include "wire/ByteOrder.h"
#include "wire/MessageCodec.h"

namespace VortanServer {
inline void PrintTo(const Endpoint& endpoint, std::ostream* out) { *out << endpoint.address << ':' << endpoint.port; }
}  // namespace VortanServer

namespace Loopback {

using VortanServer::Endpoint;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Long enough for anything that is coming; only a broken server makes a test wait it out.
inline constexpr milliseconds kArrival{2000};
// How long a test listens to make sure nothing comes.
inline constexpr milliseconds kQuiet{100};

inline sockaddr_in SocketAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr);
    return address;
}

inline Endpoint ToEndpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return {text, ntohs(address.sin_port)};
}

struct Arrival {
    uint16_t message = 0;
    Bytes payload;
    size_t size = 0;  // of the whole datagram
    Endpoint sender;
};

// A plain UDP socket in the client's place.
class PlainSocket {
public:
    explicit PlainSocket(const Endpoint& local = {"127.0.0.1", 0}) : mFd(socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in address = SocketAddress(local);
        EXPECT_EQ(0, bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) << std::strerror(errno);
    }
    ~PlainSocket() { close(mFd); }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    int Fd() const { return mFd; }

    Endpoint Local() const {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        return ToEndpoint(address);
    }

    void SendBytes(const Bytes& datagram, const Endpoint& to) {
        const sockaddr_in address = SocketAddress(to);
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
                  sendto(mFd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof(address)))
            << std::strerror(errno);
    }

    // The client library's own packet, as it puts it on the wire.
    void Send(const sPacket& packet, const Endpoint& to) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
        SendBytes(Bytes(bytes, bytes + VortanWire::WireSize(packet)), to);
    }

    std::unique_ptr<Arrival> Receive(milliseconds timeout = kArrival) {
        pollfd readable{mFd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
        Bytes buffer(VORTAN_MAX_PACKET_SIZE);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t received =
            recvfrom(mFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (received < 0) return nullptr;
        auto arrival = std::make_unique<Arrival>();
        arrival->size = static_cast<size_t>(received);
        arrival->sender = ToEndpoint(sender);
        if (arrival->size >= VORTAN_PACKET_HEADER_SIZE) {
            arrival->message = VortanWire::LoadLE<uint16_t>(buffer.data());
            arrival->payload.assign(buffer.begin() + VORTAN_PACKET_HEADER_SIZE, buffer.begin() + received);
        }
        return arrival;
    }

    bool Quiet() { return Receive(kQuiet) == nullptr; }

private:
    int mFd;
};

// A member of `group` on the loopback interface, listening on `port`.
class GroupMember : public PlainSocket {
public:
    explicit GroupMember(const Endpoint& group) : PlainSocket(group) {
        ip_mreq membership{};
        inet_pton(AF_INET, group.address.c_str(), &membership.imr_multiaddr);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, setsockopt(Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)))
            << std::strerror(errno);
    }
};

}  // namespace Loopback
