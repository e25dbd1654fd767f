// Building and reading the small packets of the protocol, and the rule by which every
// listener accepts a received datagram.
#pragma once

#include <netinet/in.h>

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

enum class ReceiveStatus {
    Accepted,        // one whole packet, its length agreeing with its header
    ReadFailed,      // the read failed; reported as a socket error
    LengthMismatch,  // the datagram's size disagrees with its header: to be dropped
};
// Reads one datagram from `socket` into `packet` and applies the acceptance rule; `received`
// is the datagram's size. A mismatch is not logged here: the caller first checks the sender,
// so that a datagram from a stranger costs no warning.
ReceiveStatus ReceivePacket(int socket, sPacket& packet, sockaddr_in& sender, int& received);
// The warning of a datagram of `received` bytes that ReceivePacket found mis-sized.
void LogLengthMismatch(const sPacket& packet, int received, const sockaddr_in& sender);

// The dotted form of an IPv4 address in network order, for log lines.
struct DottedAddress {
    char text[16];
};
DottedAddress ToDotted(in_addr address);

}  // namespace VortanWire
