// The fastest server there can be: one prebuilt VOR_FRAMEOFDATA sent by a plain loop of
// sendto, with nothing rewritten between sends but the frame number and the transmit stamp.
// It reaches a rate no real server's loop can beat, so a receiver that keeps up with it keeps
// up with any server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "LoopbackStream.h"
#include "VortanPacket.h"
#include "wire/ByteOrder.h"

namespace Bench {

// Where the fields that change from send to send lie in a 4.1 frame datagram: the frame
// number opens the payload, and the transmit stamp is followed by the precise time pair
// (8 bytes), the flags (2) and the end tag (4).
constexpr size_t kFrameNumberAt = VORTAN_PACKET_HEADER_SIZE;
constexpr size_t kTransmitStampFromEnd = 8 + 8 + 2 + 4;

inline uint32_t FrameNumberOf(const uint8_t* datagram) {
    return VortanWire::LoadLE<uint32_t>(datagram + kFrameNumberAt);
}

inline uint64_t TransmitStampOf(const uint8_t* datagram, size_t size) {
    return VortanWire::LoadLE<uint64_t>(datagram + size - kTransmitStampFromEnd);
}

class PlainSender {
public:
    // `datagram`: a whole VOR_FRAMEOFDATA packet of protocol 4.1.
    explicit PlainSender(Bytes datagram) : mDatagram(std::move(datagram)) {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Multicast leaves through loopback only, and with TTL 0 never beyond this host.
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        const int ttl = 0;
        if (mSocket < 0 || bind(mSocket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
            setsockopt(mSocket, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
            setsockopt(mSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
            Close();
        }
    }
    ~PlainSender() { Close(); }
    PlainSender(const PlainSender&) = delete;
    PlainSender& operator=(const PlainSender&) = delete;

    bool Ready() const { return mSocket >= 0; }
    const Bytes& Datagram() const { return mDatagram; }

    // Writes the frame number `index` and the send stamp `stamp` (Now()) into the datagram.
    void Stamp(uint32_t index, uint64_t stamp) {
        VortanWire::StoreLE(mDatagram.data() + kFrameNumberAt, index);
        VortanWire::StoreLE(mDatagram.data() + mDatagram.size() - kTransmitStampFromEnd, stamp);
    }

    // Sends frames 0 to `frames` - 1 to `to`, each stamped just before its send, as fast as
    // the loop goes (`framesPerSecond` 0) or each at its due time. Returns the seconds taken.
    double Send(const sockaddr_in& to, uint32_t frames, double framesPerSecond) {
        const Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < frames; ++i) {
            if (framesPerSecond > 0) {
                const Clock::time_point due =
                    start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * i / framesPerSecond));
                while (Clock::now() < due) {
                }
            }
            Stamp(i, static_cast<uint64_t>(Now()));
            sendto(mSocket, mDatagram.data(), mDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    void Close() {
        if (mSocket >= 0) close(mSocket);
        mSocket = -1;
    }

    Bytes mDatagram;
    int mSocket = -1;
};

}  // namespace Bench
