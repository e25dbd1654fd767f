/*
 * Builds the byte layouts of a server's small messages and wraps a payload into a datagram. The
 * payload functions return only the body; Datagram puts the header from PacketHeader in front.
 * Numbers are stored little-endian whatever the host's byte order, and no state is kept between
 * calls.
 */
#include "ServerPackets.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "wire/ByteOrder.h"
#include "wire/MessageCodec.h"

namespace VortanServer {

using namespace VortanWire;

std::vector<uint8_t> ServerInfoPayload(const ServerInfo& info) {
    std::vector<uint8_t> payload(info.extended ? VortanWire::kServerInfoExtendedBytes
                                               : VortanWire::kServerInfoBaseBytes);
    // The vector starts zeroed, so a shorter name is terminated and padded with zeros.
    std::memcpy(payload.data(), info.appName.data(), std::min(info.appName.size(), kNameFieldBytes));
    std::memcpy(payload.data() + kInfoAppVersion, info.appVersion.data(), info.appVersion.size());
    std::memcpy(payload.data() + kInfoProtocolVersion, info.protocolVersion.data(), info.protocolVersion.size());
    // The base form ends before this field, so an unconditional store would write past the vector.
    if (info.extended) StoreLE<uint64_t>(payload.data() + kInfoClockFrequency, info.clockFrequency);
    // Needs no test of `extended`, because the callee returns at once for a payload of the base
    // size.
    StoreConnectionInfo(payload, info);
    return payload;
}

void StoreConnectionInfo(std::vector<uint8_t>& payload, const ServerInfo& info) {
    if (payload.size() != VortanWire::kServerInfoExtendedBytes) return;
    StoreLE<uint16_t>(payload.data() + kInfoDataPort, info.dataPort);
    payload[kInfoMulticast] = info.multicast ? 1 : 0;
    std::memcpy(payload.data() + kInfoMulticastAddress, info.multicastGroup.data(), info.multicastGroup.size());
}

std::vector<uint8_t> EchoResponsePayload(uint64_t clientTimestamp, uint64_t hostTicks) {
    std::vector<uint8_t> payload(VortanWire::kEchoResponseBytes);
    StoreLE<uint64_t>(payload.data(), clientTimestamp);
    StoreLE<uint64_t>(payload.data() + sizeof(uint64_t), hostTicks);
    return payload;
}

// An empty text still gives one byte, the terminator. A zero inside `text` is kept, but
// ReadRequestText would stop there.
std::vector<uint8_t> TextPayload(const std::string& text) {
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

bool ReadRequestText(const uint8_t* payload, size_t size, std::string& text) {
    const uint8_t* end = std::find(payload, payload + size, 0);
    // `text` is left unchanged on failure, which includes an empty payload; on success, bytes
    // after the first zero are ignored.
    if (end == payload + size) return false;
    text.assign(payload, end);
    return true;
}

std::array<uint8_t, 4> PacketHeader(uint16_t message, uint16_t payloadBytes) {
    static_assert(VORTAN_PACKET_HEADER_SIZE == 4, "the header is two uint16 fields");
    std::array<uint8_t, 4> header;
    StoreLE<uint16_t>(header.data(), message);
    StoreLE<uint16_t>(header.data() + sizeof(uint16_t), payloadBytes);
    return header;
}

std::vector<uint8_t> Datagram(uint16_t message, const std::vector<uint8_t>& payload) {
    // This check must come before the cast below: the limit fits in 16 bits, whereas an unchecked
    // size of 65537 would be announced as 1.
    if (payload.size() > VORTAN_MAX_PAYLOAD_SIZE) throw std::length_error("payload exceeds one packet");
    const auto header = PacketHeader(message, static_cast<uint16_t>(payload.size()));
    std::vector<uint8_t> datagram(header.size() + payload.size());
    std::copy(header.begin(), header.end(), datagram.begin());
    std::copy(payload.begin(), payload.end(), datagram.begin() + header.size());
    return datagram;
}

}  // namespace VortanServer
