// The small payloads a tracking server sends, and whole datagrams for tests that put raw
// bytes on the wire. The large payloads (frames, descriptions) come from ProtocolWriter.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VortanServer {

// What a server tells about itself in answer to VOR_CONNECT and VOR_DISCOVERY.
struct ServerInfo {
    // A name of 256 characters or more fills its field without a terminator, as a faulty
    // server's would.
    std::string appName = "VortanFakeServer";
    std::array<uint8_t, 4> appVersion{1, 0, 0, 0};
    std::array<uint8_t, 4> protocolVersion{4, 1, 0, 0};  // major first
    // The extended form adds the four fields below; the base form stops before them.
    bool extended = true;
    uint64_t clockFrequency = 10000000;  // server clock ticks per second
    uint16_t dataPort = 0;
    bool multicast = true;
    std::array<uint8_t, 4> multicastGroup{239, 255, 42, 99};
};

// The VOR_SERVERINFO payload: 279 bytes in the extended form, 264 in the base form.
std::vector<uint8_t> ServerInfoPayload(const ServerInfo& info);

// Writes the data port, multicast flag and group of `info` into an extended payload (279
// bytes); a payload of any other size has no such fields and is left alone.
void StoreConnectionInfo(std::vector<uint8_t>& payload, const ServerInfo& info);

// The VOR_ECHORESPONSE payload: the client's stamp unchanged, then the server's clock.
std::vector<uint8_t> EchoResponsePayload(uint64_t clientTimestamp, uint64_t hostTicks);

// A text with its terminator, as VOR_REQUEST and VOR_MESSAGESTRING carry it.
std::vector<uint8_t> TextPayload(const std::string& text);

// The command text of a VOR_REQUEST payload: the bytes before its terminator. False for a
// payload that holds no terminator.
bool ReadRequestText(const uint8_t* payload, size_t size, std::string& text);

// The 4-byte header of a packet with `payloadBytes` payload bytes.
std::array<uint8_t, 4> PacketHeader(uint16_t message, uint16_t payloadBytes);

// One datagram: the header naming `message` and the payload's size, then the payload.
// Throws std::length_error for a payload over the 65503 bytes a packet can carry.
std::vector<uint8_t> Datagram(uint16_t message, const std::vector<uint8_t>& payload);

}  // namespace VortanServer
