/*
 * Turns small client messages into ready-to-send packets and reads two kinds of reply back out.
 * Each builder works in a packet the caller owns, setting the message number, the payload and a
 * payload size that WireSize later turns into the number of bytes to send. The readers test that
 * size before touching the payload, and a false result leaves the output record as it was. Nothing
 * is kept between calls.
 */
#include "wire/MessageCodec.h"

#include <cstddef>
#include <cstring>

#include "VortanHelper.h"
#include "wire/ByteOrder.h"

namespace VortanHelper {

// Here, with the client hello that carries it to every server.
ErrorCode VortanVersion(unsigned char version[4]) {
    // The hello carries these four bytes twice, at offsets 256 and 260, so a change here alters
    // both the client version and the protocol version that servers are told.
    version[0] = 4;
    version[1] = 1;
    version[2] = 0;
    version[3] = 0;
    return ErrorCode_OK;
}

}  // namespace VortanHelper

namespace VortanWire {

namespace {

// Copies a NUL-terminated name from a fixed wire field, never reading past the field and
// always terminating: a longer name is cut to the field size minus one.
void CopyNameField(char* destination, const unsigned char* field) {
    // Stopping at 255 keeps a place for the terminator: a field of 256 non-zero bytes yields 255
    // characters and a NUL at index 255. The destination therefore needs room for 256 bytes.
    size_t length = 0;
    while (length < kNameFieldBytes - 1 && field[length] != '\0') ++length;
    std::memcpy(destination, field, length);
    destination[length] = '\0';
}

}  // namespace

void BuildClientHello(sPacket& packet, uint16_t message, const sConnectionOptions* options) {
    packet.iMessage = message;
    // Clears the whole name field first, so that no bytes of an earlier message in a reused packet
    // go out behind the short name.
    std::memset(packet.cPayload, 0, kNameFieldBytes);
    std::memcpy(packet.cPayload, kClientAppName, std::strlen(kClientAppName) + 1);
    VortanHelper::VortanVersion(packet.cPayload + kHelloClientVersion);
    VortanHelper::VortanVersion(packet.cPayload + kHelloProtocolVersion);
    packet.nDataBytes = kClientHelloBytes;
    if (options) {
        packet.cPayload[kHelloOptions] = options->optionFlag;
        std::memcpy(packet.cPayload + kHelloOptions + 1, options->optionBytes, sizeof(options->optionBytes));
        packet.nDataBytes = kClientHelloWithOptionsBytes;
    }
}

ErrorCode BuildRequest(sPacket& packet, const char* text) {
    // The terminator counts towards the limit, so an empty text still makes a payload of one byte.
    // The text must not be null.
    const size_t bytes = std::strlen(text) + 1;
    if (bytes > VORTAN_MAX_PAYLOAD_SIZE) return ErrorCode_InvalidArgument;
    packet.iMessage = VOR_REQUEST;
    packet.nDataBytes = static_cast<uint16_t>(bytes);
    std::memcpy(packet.cPayload, text, bytes);
    return ErrorCode_OK;
}

void BuildDescriptionRequest(sPacket& packet, uint32_t selector) {
    packet.iMessage = VOR_REQUEST_MODELDEF;
    packet.nDataBytes = sizeof(uint32_t);
    StoreLE<uint32_t>(packet.cPayload, selector);
}

void BuildFrameRequest(sPacket& packet) {
    packet.iMessage = VOR_REQUEST_FRAMEOFDATA;
    // Earlier payload bytes stay in the packet, but with size 0 WireSize covers the header alone.
    packet.nDataBytes = 0;
}

void BuildEchoRequest(sPacket& packet, uint64_t clientTimestamp) {
    packet.iMessage = VOR_ECHOREQUEST;
    packet.nDataBytes = kEchoRequestBytes;
    SetEchoTimestamp(packet, clientTimestamp);
}

// Leaves message number and size alone, so one packet can be stamped again for each send.
void SetEchoTimestamp(sPacket& packet, uint64_t clientTimestamp) {
    StoreLE<uint64_t>(packet.cPayload, clientTimestamp);
}

bool ReadServerInfo(const sPacket& packet, sServerDescription& description) {
    if (packet.nDataBytes < kServerInfoBaseBytes) return false;
    const unsigned char* payload = packet.cPayload;
    CopyNameField(description.HostAppName, payload);
    std::memcpy(description.HostApplicationVersion, payload + kInfoAppVersion, 4);
    std::memcpy(description.ProtocolVersion, payload + kInfoProtocolVersion, 4);
    // The extra fields fill the extended form exactly: 264 + 8 (clock) + 2 (port) + 1 (multicast
    // flag) + 4 (address) = 279.
    description.HasConnectionInfo = packet.nDataBytes == kServerInfoExtendedBytes;
    if (description.HasConnectionInfo) {
        description.HostClockFrequency = LoadLE<uint64_t>(payload + kInfoClockFrequency);
        description.ServerDataPort = LoadLE<uint16_t>(payload + kInfoDataPort);
        description.ServerMulticast = payload[kInfoMulticast] != 0;
        std::memcpy(description.ServerMulticastAddress, payload + kInfoMulticastAddress, 4);
    } else {
        // Port, multicast flag and address keep their earlier values here, so check
        // HasConnectionInfo before using them.
        description.HostClockFrequency = 0;
    }
    return true;
}

bool ReadEchoResponse(const sPacket& packet, EchoResponse& response) {
    if (packet.nDataBytes != kEchoResponseBytes) return false;
    response.clientRequestTimestamp = LoadLE<uint64_t>(packet.cPayload);
    response.hostReceivedTimestamp = LoadLE<uint64_t>(packet.cPayload + 8);
    return true;
}

}  // namespace VortanWire

// The packet is read and sent as raw bytes: its layout is the wire format.
static_assert(sizeof(sPacket) == VORTAN_MAX_PACKET_SIZE, "sPacket is one whole datagram");
// Header fields are assigned directly, without the StoreLE step that payload numbers get, so their
// offsets must match the wire.
static_assert(offsetof(sPacket, iMessage) == 0 && offsetof(sPacket, nDataBytes) == 2 &&
                  offsetof(sPacket, cPayload) == VORTAN_PACKET_HEADER_SIZE,
              "sPacket header layout");
