/** @file
 * Result codes, log levels, handles, defaults, connection records and client callbacks of
 * libVortan. Valid C and C++: everything a C compiler reads here is plain C. */
#ifndef VORTAN_TYPES_H
#define VORTAN_TYPES_H

#include <stdbool.h>
#include <stdint.h>

/** @def VORTAN_API
 * Marks what the shared library exports; empty when an application includes the headers. */
#if defined(VORTAN_BUILDING_LIBRARY)
#define VORTAN_API __attribute__((visibility("default")))
#else
#define VORTAN_API
#endif

/** @def VORTAN_EXTERN_C
 * C linkage for a function declared outside an extern "C" block, in C and C++ alike. */
#ifdef __cplusplus
#define VORTAN_EXTERN_C extern "C"
#else
#define VORTAN_EXTERN_C
#endif

/** Result of nearly every operation. The values are part of the interface; 2 is not assigned
 * and never returned. Vortan_ErrorCodeString() gives a short text for each. */
typedef enum ErrorCode {
    /** The operation succeeded. */
    ErrorCode_OK = 0,
    /** The library itself failed: no memory, a thread that could not start, a text that could
     * not be formatted, or a description request that got no answer. */
    ErrorCode_Internal = 1,
    /** The network was unusable or the server did not answer: socket start-up, an address text
     * that is not a dotted IPv4 address, no local interface, a socket that could not be made,
     * a failed send, no answer to the connect or to a request, no server address known yet. */
    ErrorCode_Network = 3,
    /** The server was reached but gave no result: it does not know the request; or a predicted
     * pose was asked for a rigid body whose predictor only starts with this call. */
    ErrorCode_Other = 4,
    /** An argument is unusable: a null handle or pointer, an empty request text, an index out
     * of range, an array size of 0 or less, a buffer too small for its text, a negative
     * prediction interval, a stall time that is not a positive number of seconds. */
    ErrorCode_InvalidArgument = 5,
    /** The call does not fit the client's state: connecting a connected client, disconnecting
     * one that is not connected, a server streaming in the other mode, a call on one of the
     * client's own threads that would wait for that thread, or a client that was moved from. */
    ErrorCode_InvalidOperation = 6
} ErrorCode;

/** Level of a log message. The library hands every message to the log callback and filters
 * none; only these four values occur. */
typedef enum Verbosity {
    /** Traces: requests sent, messages received or ignored, discovery progress. */
    Verbosity_Debug = 1,
    /** Connection progress: the local address in use, listeners starting, "[Client] Connected.". */
    Verbosity_Info = 2,
    /** Recoverable trouble or misuse: a datagram of the wrong length, a frame before the server's
     * version is known, an obsolete call. */
    Verbosity_Warning = 3,
    /** Failures: every rejected argument of the C interface, socket errors, time-outs, counts
     * out of range in a frame. */
    Verbosity_Error = 4
} Verbosity;

/** Receives every log message of the library, process-wide (see Vortan_SetLogCallback()). It
 * runs on the thread that logs: an application thread inside a call, or any of the library's
 * threads, several at once, so it must be thread-safe. The text is at most 2046 characters
 * and only valid during the call. */
typedef void (*LogCallback)(Verbosity level, const char* message);

/** A client of the C interface, from Vortan_Client_Create() until Vortan_Client_Destroy().
 * Only null is recognised as invalid: a destroyed handle is not detected. */
typedef struct VortanClientHandle_t VortanClientHandle_t;
/** A background server search of the C interface, from Vortan_CreateAsyncServerDiscovery()
 * until Vortan_FreeAsyncServerDiscovery(). */
typedef struct VortanDiscovery_t VortanDiscovery_t;

/** The server's command port, wherever a connection or a search names none. */
#define VORTAN_DEFAULT_COMMAND_PORT 1510
/** The server's data port (the port of its multicast group), wherever a connection names none. */
#define VORTAN_DEFAULT_DATA_PORT 1511
/** The server's multicast group, wherever a connection names none. */
#define VORTAN_DEFAULT_MULTICAST_GROUP "239.255.42.99"

/** How a client receives the frame stream. */
typedef enum ConnectionType {
    /** From the server's multicast group, on a socket of its own. */
    ConnectionType_Multicast = 0,
    /** On the client's command socket, which the server streams to; the client sends a
     * keep-alive every second. */
    ConnectionType_Unicast = 1
} ConnectionType;

/** Connection options sent to the server in the client hello, uninterpreted. */
typedef struct sConnectionOptions {
    uint8_t optionFlag;     /**< The option byte, as the application gave it. */
    uint8_t optionBytes[4]; /**< The four option bytes, as the application gave them. */
#ifdef __cplusplus
    /** All five bytes zero. */
    sConnectionOptions() : optionFlag(0), optionBytes{0, 0, 0, 0} {}
#endif
} sConnectionOptions;

/** Filled by the application for Connect. Zero or null fields select the defaults above and
 * a routed local interface. The texts are only read during the call. */
typedef struct sVortanClientConnectParams {
    /** ConnectionType_Unicast connects in unicast; any other value in multicast. */
    ConnectionType connectionType;
    /** The server's command port; 0: VORTAN_DEFAULT_COMMAND_PORT. */
    uint16_t commandPort;
    /** The server's data port, where its multicast group is joined; 0: VORTAN_DEFAULT_DATA_PORT. */
    uint16_t dataPort;
    /** Required: the server's IPv4 address in dotted form, such as "192.168.1.20". */
    const char* hostAddress;
    /** The dotted IPv4 address of the local interface to use; null or empty: the one the
     * system routes to the server by. */
    const char* localInterface;
    /** The dotted multicast group (multicast only); null or empty: VORTAN_DEFAULT_MULTICAST_GROUP.
     * Unreadable text joins no group. */
    const char* multicastGroup;
    /** Sent to the server in the client hello, uninterpreted. */
    uint8_t optionFlag;
    /** Sent to the server in the client hello, uninterpreted. */
    uint8_t optionBytes[4];
#ifdef __cplusplus
    /** Multicast, every other field zero or null. */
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

/** What the library knows of the connected server, or what a discovered server told. Every
 * version is four bytes, major first; every address four octets, first octet first. */
typedef struct sServerDescription {
    /** A server has been heard from since the connect. */
    bool HostPresent;
    /** The server's host name from a reverse lookup: empty until that succeeds. */
    char HostName[256];
    /** The server's IPv4 address: the one connected to, then the sender of its information. */
    uint8_t HostAddress[4];
    /** The server application's name. */
    char HostAppName[256];
    /** The server application's version. */
    uint8_t HostApplicationVersion[4];
    /** The protocol version the server speaks; all zero until its information arrives, and
     * frames and descriptions are decoded only once it is known. */
    uint8_t ProtocolVersion[4];
    /** Ticks per second of the server's clock, the unit of the frames' host timestamps; 0 when
     * the server did not tell it (then no clock estimate is made). */
    uint64_t HostClockFrequency;
    /** The server's last information told the three stream fields below. */
    bool HasConnectionInfo;
    /** The server's data port, in host byte order. */
    uint16_t ServerDataPort;
    /** The server streams by multicast (false: by unicast). */
    bool ServerMulticast;
    /** The server's multicast group. */
    uint8_t ServerMulticastAddress[4];
} sServerDescription;

/* The records the callbacks below name, defined in VortanDataModel.h and VortanPacket.h. */
struct sFrameOfMocapData;
struct sPacket;

/** Receives each frame of the stream that decoded completely, with the context given with it.
 * Runs on the "Read Data Thread" in multicast mode and on the "Host Listen Thread" in unicast
 * mode, one frame at a time: while it runs, that channel reads no further datagram. The frame
 * belongs to the client and is valid only during the call, since the next frame is decoded into
 * the same record: copy it with Vortan_CopyFrame() to keep it. The callback may read its
 * client (statistics, predicted poses, the clock), but requests, Connect and Disconnect are
 * refused there with ErrorCode_InvalidOperation, and it must not destroy its client. */
typedef void (*FrameReceivedCallback)(struct sFrameOfMocapData* frame, void* context);
/** Receives each message of the server that the client does not handle, with its context, on
 * the listener that read it: the "Host Listen Thread" for the command socket (in unicast mode
 * every message), the "Read Data Thread" for the multicast group. The packet belongs to the
 * client and is only valid during the call. Without a callback such messages are logged. */
typedef void (*UnknownMessageCallback)(struct sPacket* packet, void* context);

/** Where a datagram reached a client. */
typedef enum PacketChannel {
    /** The client's own socket: every answer of the server, and in multicast mode all that
     * reaches that socket. */
    PacketChannel_Command = 0,
    /** The frame stream: the multicast group, or in unicast mode the datagrams from the
     * server's data port. */
    PacketChannel_Data = 1
} PacketChannel;

/** Sees every datagram that a client accepts, before the client acts on it: one whose length
 * agrees with its header and that comes from the server's address. arrivalNanoseconds is
 * the monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock) when the client took the
 * datagram in. Runs on the listener threads ("Host Listen Thread", and in multicast mode also
 * "Read Data Thread": then on both channels at once); the packet is only valid during the
 * call. */
typedef void (*RawPacketCallback)(const struct sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds,
                                  void* context);

#endif
