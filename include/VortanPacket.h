/** @file
 * The wire packet and the message identifiers. Valid C and C++.
 * Every multi-byte integer on the wire is little-endian. */
#ifndef VORTAN_PACKET_H
#define VORTAN_PACKET_H

#include <stdint.h>

/** The largest UDP payload over IPv4: one packet holds any datagram that can arrive. */
#define VORTAN_MAX_PACKET_SIZE 65507
/** The bytes of a packet's header: iMessage and nDataBytes. */
#define VORTAN_PACKET_HEADER_SIZE 4
/** The most payload bytes one packet holds. */
#define VORTAN_MAX_PAYLOAD_SIZE (VORTAN_MAX_PACKET_SIZE - VORTAN_PACKET_HEADER_SIZE)

/** Client to server: the client hello that opens a connection. */
#define VOR_CONNECT 0
/** Server to client: its name, versions, clock rate and stream settings; the answer to a
 * connect or a discovery request. */
#define VOR_SERVERINFO 1
/** Client to server: a text command and its terminator. */
#define VOR_REQUEST 2
/** Server to client: the answer to a text command. */
#define VOR_RESPONSE 3
/** Client to server: asks for the data descriptions of the types selected (4 bytes). */
#define VOR_REQUEST_MODELDEF 4
/** Server to client: data descriptions. */
#define VOR_MODELDEF 5
/** Client to server: asks for one frame (no payload). */
#define VOR_REQUEST_FRAMEOFDATA 6
/** Server to client: one frame of motion-capture data, streamed or asked for. */
#define VOR_FRAMEOFDATA 7
/** Server to client: a text, which the client logs. */
#define VOR_MESSAGESTRING 8
/** Client to server: the unicast client's keep-alive, once a second. */
#define VOR_KEEPALIVE 10
/** Client to server: an echo request carrying the client's clock (8 bytes), four a second. */
#define VOR_ECHOREQUEST 12
/** Server to client: the echo's answer, the client's stamp and the server's clock when it
 * received the request (16 bytes). */
#define VOR_ECHORESPONSE 13
/** Client to server: the broadcast request of a server search. */
#define VOR_DISCOVERY 14
/** Server to client: the server does not know the request. */
#define VOR_UNRECOGNIZED_REQUEST 100

/** Description-type selector of a description request that asks for every type. */
#define VOR_ALL_DESCRIPTIONS 0xFFFFFFFFu

#pragma pack(push, 1)
/** One datagram: a 4-byte header, then nDataBytes meaningful payload bytes. On the wire a
 * packet is exactly nDataBytes + 4 bytes. The record is packed: copy a member out before
 * taking its address. */
typedef struct sPacket {
    uint16_t iMessage;                               /**< The message: one of the VOR_ identifiers. */
    uint16_t nDataBytes;                             /**< How many bytes of cPayload are meaningful. */
    unsigned char cPayload[VORTAN_MAX_PAYLOAD_SIZE]; /**< The payload; bytes past nDataBytes are stale. */
} sPacket;
#pragma pack(pop)

#endif
