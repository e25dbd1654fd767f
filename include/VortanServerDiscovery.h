/** @file
 * Finding tracking servers on the local IPv4 networks by broadcast.
 * The record and the callback type are valid C; the class is for C++ programs. */
#ifndef VORTAN_SERVER_DISCOVERY_H
#define VORTAN_SERVER_DISCOVERY_H

#include <stdint.h>

#include "VortanTypes.h"

/** One server, as heard through one local interface. */
typedef struct sVortanDiscoveredServer {
    char localAddress[16];      /**< Dotted address of the local interface the reply came through. */
    char serverAddress[16];     /**< Dotted address the reply came from. */
    uint16_t serverCommandPort; /**< Host order: the port the discovery request went to. */
    /** From the server's reply: no host name (no lookup is made), and the connection fields
     * only when the server sent them (HasConnectionInfo). */
    sServerDescription serverDescription;
} sVortanDiscoveredServer;

/** Called on the "Server Discovery Thread" once for each new server on each interface, with the
 * context given with it. The record is valid only during the call. The callback must not end,
 * restart or destroy the discovery that calls it. */
typedef void (*VortanServerDiscoveredCallback)(const sVortanDiscoveredServer* server, void* context);

#ifdef __cplusplus

#include <memory>
#include <utility>
#include <vector>

/* Declared by <netinet/in.h>, which the library's header leaves to the programs that fill one. */
struct sockaddr_in;
/* The sockets, the records and the discovery thread. */
class DiscoveryEngine;

/** Broadcasts a discovery request on every running IPv4 interface, repeats it every 5 s, and
 * collects the servers that answer until EndDiscovery. Old servers refuse the discovery
 * request; for them one connect request is broadcast per interface, which they answer with
 * their information. A server is reported once per interface it is heard through. Starts and
 * ends may come from any threads, one after the other; setting the callback and destruction
 * must overlap no other call. */
class VORTAN_API VortanServerDiscovery {
public:
    /** A local interface address and the broadcast address requests go to through it. */
    using InterfaceBroadcast = std::pair<sockaddr_in, sockaddr_in>;

    /** A search not yet started, with no callback. */
    VortanServerDiscovery();
    /** Ends the search, joining its thread, and closes its sockets. */
    ~VortanServerDiscovery();
    VortanServerDiscovery(const VortanServerDiscovery&) = delete;
    VortanServerDiscovery& operator=(const VortanServerDiscovery&) = delete;

    /** The callback for each new server (see VortanServerDiscoveredCallback), and its context.
     * Set before StartDiscovery: the discovery thread reads it without a lock. */
    void SetServerDiscoveredCallback(VortanServerDiscoveredCallback callback, void* context);

    /** Searches every running IPv4 interface, sending to `port` (0: VORTAN_DEFAULT_COMMAND_PORT).
     * True when the discovery thread was started; false when no interface could be used or
     * the thread could not start (logged). Nothing is thrown. */
    bool StartDiscovery(uint16_t port);
    /** Searches through the given interfaces, and through those of earlier starts, whose
     * records are kept. True when the discovery thread was started. */
    bool StartDiscovery(const std::vector<InterfaceBroadcast>& interfaces);
    /** Stops the discovery thread, waiting at most about 100 ms for it; the records stay.
     * Once it returns no callback runs. Always true. */
    bool EndDiscovery();

    /** Every record so far, interface by interface in the order of the starts, each in the
     * order found. Safe to call while discovery runs, from the callback too. */
    std::vector<sVortanDiscoveredServer> GetAllDiscoveredServers() const;
    /** The running IPv4 interfaces, in the system's order, with the broadcast address their
     * netmask gives (port 1513 in both). Empty when the system list cannot be read. */
    std::vector<InterfaceBroadcast> GetAllInterfaceBroadcasts() const;

private:
    std::unique_ptr<DiscoveryEngine> mEngine;
};

#endif /* __cplusplus */

#endif
