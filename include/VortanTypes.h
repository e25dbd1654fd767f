/* Result codes, log levels, handles and connection records of libVortan.
 * Valid C and C++: everything a C compiler reads here is plain C. */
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

typedef enum ConnectionType { ConnectionType_Multicast = 0, ConnectionType_Unicast = 1 } ConnectionType;

/* Connection options sent to the server in the client hello, uninterpreted. */
typedef struct sConnectionOptions {
    uint8_t optionFlag;
    uint8_t optionBytes[4];
#ifdef __cplusplus
    sConnectionOptions() : optionFlag(0), optionBytes{0, 0, 0, 0} {}
#endif
} sConnectionOptions;

/* Filled by the application for Connect. Zero or null fields select the defaults:
 * command port 1510, data port 1511, group 239.255.42.99, a routed local interface.
 * The texts are only read during the call. */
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

#endif
