/* Result codes, log levels, handles, defaults, connection records and client callbacks of
 * libVortan. Valid C and C++: everything a C compiler reads here is plain C. */
#ifndef VORTAN_TYPES_H
#define VORTAN_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#if defined(VORTAN_BUILDING_LIBRARY)
#define VORTAN_API __attribute__((visibility("default")))
#else
#define VORTAN_API
#endif

#ifdef __cplusplus
#define VORTAN_EXTERN_C extern "C"
#else
#define VORTAN_EXTERN_C
#endif

/* Result of nearly every operation. The values are part of the interface; 2 is not assigned. */
typedef enum ErrorCode {
    ErrorCode_OK = 0,
    ErrorCode_Internal = 1,
    ErrorCode_Network = 3,
    ErrorCode_Other = 4,
    ErrorCode_InvalidArgument = 5,
    ErrorCode_InvalidOperation = 6
} ErrorCode;

typedef enum Verbosity {
    Verbosity_Debug = 1,
    Verbosity_Info = 2,
    Verbosity_Warning = 3,
    Verbosity_Error = 4
} Verbosity;

/* Receives every log message of the library, on the thread that logs. The text is only
 * valid during the call. */
typedef void (*LogCallback)(Verbosity level, const char* message);

/* Opaque handles of the C interface. */
typedef struct VortanClientHandle_t VortanClientHandle_t;
typedef struct VortanDiscovery_t VortanDiscovery_t;

/* The server's ports and multicast group, wherever a connection or a search names none. */
#define VORTAN_DEFAULT_COMMAND_PORT 1510
#define VORTAN_DEFAULT_DATA_PORT 1511
#define VORTAN_DEFAULT_MULTICAST_GROUP "239.255.42.99"

typedef enum ConnectionType { ConnectionType_Multicast = 0, ConnectionType_Unicast = 1 } ConnectionType;

/* Connection options sent to the server in the client hello, uninterpreted. */
typedef struct sConnectionOptions {
    uint8_t optionFlag;
    uint8_t optionBytes[4];
#ifdef __cplusplus
    sConnectionOptions() : optionFlag(0), optionBytes{0, 0, 0, 0} {}
#endif
} sConnectionOptions;

/* Filled by the application for Connect. Zero or null fields select the defaults below and
 * a routed local interface. The texts are only read during the call. */
typedef struct sVortanClientConnectParams {
    ConnectionType connectionType;
    uint16_t commandPort;
    uint16_t dataPort;
    const char* hostAddress;
    const char* localInterface;
    const char* multicastGroup;
    uint8_t optionFlag;
    uint8_t optionBytes[4];
#ifdef __cplusplus
    sVortanClientConnectParams()
        : connectionType(ConnectionType_Multicast),
          commandPort(0),
          dataPort(0),
          hostAddress(nullptr),
          localInterface(nullptr),
          multicastGroup(nullptr),
          optionFlag(0),
          optionBytes{0, 0, 0, 0} {}
#endif
} sVortanClientConnectParams;

/* What the library knows of the connected server. */
typedef struct sServerDescription {
    bool HostPresent;
    char HostName[256];
    uint8_t HostAddress[4];
    char HostAppName[256];
    uint8_t HostApplicationVersion[4];
    uint8_t ProtocolVersion[4];
    uint64_t HostClockFrequency;
    bool HasConnectionInfo;
    uint16_t ServerDataPort;
    bool ServerMulticast;
    uint8_t ServerMulticastAddress[4];
} sServerDescription;

/* The records the callbacks below name, defined in VortanDataModel.h and VortanPacket.h. */
struct sFrameOfMocapData;
struct sPacket;

/* Callbacks of a client. Each runs on one of the library's threads; the frame and the packet
 * belong to the client and are only valid during the call. */
typedef void (*FrameReceivedCallback)(struct sFrameOfMocapData* frame, void* context);
typedef void (*UnknownMessageCallback)(struct sPacket* packet, void* context);

/* Where a datagram reached a client. The data channel carries the frame stream: the
 * multicast group, or in unicast mode the datagrams from the server's data port. The
 * command channel is the client's own socket: every answer of the server, and in multicast
 * mode all that reaches that socket. */
typedef enum PacketChannel { PacketChannel_Command = 0, PacketChannel_Data = 1 } PacketChannel;

/* Sees every datagram that a client accepts, before the client acts on it: one whose length
 * agrees with its header and that comes from the server's address. arrivalNanoseconds is
 * the monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock) when the client took the
 * datagram in. Runs on the listener threads, in multicast mode on both channels at once;
 * the packet is only valid during the call. */
typedef void (*RawPacketCallback)(const struct sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds,
                                  void* context);

#endif
