/* The wire packet and the message identifiers. Valid C and C++.
 * Every multi-byte integer on the wire is little-endian. */
#ifndef VORTAN_PACKET_H
#define VORTAN_PACKET_H

#include <stdint.h>

/* The largest UDP payload over IPv4: one packet holds any datagram that can arrive. */
#define VORTAN_MAX_PACKET_SIZE 65507
#define VORTAN_PACKET_HEADER_SIZE 4
#define VORTAN_MAX_PAYLOAD_SIZE (VORTAN_MAX_PACKET_SIZE - VORTAN_PACKET_HEADER_SIZE)

#define VOR_CONNECT 0
#define VOR_SERVERINFO 1
#define VOR_REQUEST 2
#define VOR_RESPONSE 3
#define VOR_REQUEST_MODELDEF 4
#define VOR_MODELDEF 5
#define VOR_REQUEST_FRAMEOFDATA 6
#define VOR_FRAMEOFDATA 7
#define VOR_MESSAGESTRING 8
#define VOR_KEEPALIVE 10
#define VOR_ECHOREQUEST 12
#define VOR_ECHORESPONSE 13
#define VOR_DISCOVERY 14
#define VOR_UNRECOGNIZED_REQUEST 100

/* Description-type selector of a description request that asks for every type. */
#define VOR_ALL_DESCRIPTIONS 0xFFFFFFFFu

#pragma pack(push, 1)
/* One datagram: a 4-byte header, then nDataBytes meaningful payload bytes. On the wire a
 * packet is exactly nDataBytes + 4 bytes. */
typedef struct sPacket {
    uint16_t iMessage;
    uint16_t nDataBytes;
    unsigned char cPayload[VORTAN_MAX_PAYLOAD_SIZE];
} sPacket;
#pragma pack(pop)

#endif
