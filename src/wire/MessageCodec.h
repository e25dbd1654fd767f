// Building and reading the small packets of the protocol: the client hello, requests, echo
// requests, server information and echo responses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VortanPacket.h"
#include "VortanTypes.h"

namespace VortanWire {

constexpr uint16_t kClientHelloBytes = 264;
constexpr uint16_t kClientHelloWithOptionsBytes = 269;
constexpr uint16_t kServerInfoBaseBytes = 264;
constexpr uint16_t kServerInfoExtendedBytes = 279;
constexpr uint16_t kEchoRequestBytes = 8;
constexpr uint16_t kEchoResponseBytes = 16;
constexpr const char* kClientAppName = "VortanLib";

// Offsets inside the client hello and the server information.
constexpr size_t kNameFieldBytes = 256;
constexpr size_t kHelloClientVersion = 256;
constexpr size_t kHelloProtocolVersion = 260;
constexpr size_t kHelloOptions = 264;
constexpr size_t kInfoAppVersion = 256;
constexpr size_t kInfoProtocolVersion = 260;
constexpr size_t kInfoClockFrequency = 264;
constexpr size_t kInfoDataPort = 272;
constexpr size_t kInfoMulticast = 274;
constexpr size_t kInfoMulticastAddress = 275;

// Bytes of the packet on the wire: the header and the meaningful payload.
inline int WireSize(const sPacket& packet) { return VORTAN_PACKET_HEADER_SIZE + packet.nDataBytes; }

// The client hello of VOR_CONNECT, VOR_KEEPALIVE and VOR_DISCOVERY: name and versions
// (264 bytes), followed by the five option bytes when `options` is given (269 bytes).
void BuildClientHello(sPacket& packet, uint16_t message, const sConnectionOptions* options);
// VOR_REQUEST with the text and its terminator; ErrorCode_InvalidArgument, with the packet
// untouched, when they do not fit the payload.
ErrorCode BuildRequest(sPacket& packet, const char* text);
void BuildDescriptionRequest(sPacket& packet, uint32_t selector);
void BuildFrameRequest(sPacket& packet);
void BuildEchoRequest(sPacket& packet, uint64_t clientTimestamp);
// Rewrites only the timestamp of a packet built by BuildEchoRequest.
void SetEchoTimestamp(sPacket& packet, uint64_t clientTimestamp);

// Fills the server-information fields of `description` from a VOR_SERVERINFO. The extended
// fields are read only from a payload of exactly 279 bytes; any other length gives clock
// frequency 0 and no connection information. A payload shorter than the 264-byte base form
// carries no complete description: false, and nothing is written.
bool ReadServerInfo(const sPacket& packet, sServerDescription& description);

struct EchoResponse {
    uint64_t clientRequestTimestamp;
    uint64_t hostReceivedTimestamp;
};
// False for a VOR_ECHORESPONSE whose payload is not exactly the two stamps.
bool ReadEchoResponse(const sPacket& packet, EchoResponse& response);

}  // namespace VortanWire
