// IPv4 UDP helpers of the library: socket creation, address conversion, sending, local
// address choice and socket error reporting. Internal; stateless, callable from any thread.
// Addresses are 32-bit values in network byte order, ports are in host byte order.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "VortanTypes.h"

namespace VortanHelper {

// The value of a socket variable that holds no socket.
constexpr int VORTAN_INVALID_SOCKET = -1;

// An IPv4 socket address of address (network byte order) and port (host byte order).
sockaddr_in MakeSocketAddress(uint32_t address, uint16_t port);

// A UDP socket with address reuse, bound to localAddress:port, asking for a send buffer of
// sendBufferBytes (a smaller grant is reported, the socket still returned). -1 when it
// cannot be made (reported).
int CreateUDPSocket(uint32_t localAddress, uint16_t port, int sendBufferBytes);
// As CreateUDPSocket, on the default datagram protocol and allowed to broadcast.
int CreateSocketForBroadcasting(uint32_t localAddress, uint16_t port, int sendBufferBytes);
// A receiver bound to group:port that joined the group on localInterface (no group is joined
// for 255.255.255.255), asking for a 1 MiB receive buffer. -1 when it cannot be made.
int CreateMultiCast(in_addr localInterface, int port, in_addr group);

// Asks for a socket buffer (option SO_SNDBUF or SO_RCVBUF) of requestedBytes and returns the
// size the system granted, or -1 when setting or reading it fails (errno tells why). The
// grant may be smaller than the request (system limits) or larger (system minimum): callers
// compare it with the request.
int SetSocketBufferSize(int sock, int option, int requestedBytes);

// Dotted IPv4 text to an address; names are not resolved. ErrorCode_InvalidArgument for
// anything else.
ErrorCode IPAddress_StringToAddr(const char* text, in_addr* address);

// Send length bytes as one datagram to destination:port, or to the broadcast address. The
// bytes sent, 0 for socket -1 (nothing sent), -1 on failure (reported).
int SendToAddress(int sock, uint16_t port, in_addr destination, const char* data, int length);
int Broadcast(int sock, uint16_t port, const char* data, int length);

// Writes at most capacity addresses the host's name resolves to; the number written, or -1
// when the name does not resolve.
int GetLocalIPAddresses(uint32_t* addresses, int capacity);
// The local address the system routes to serverAddress through, else the host's first
// address; 0xFFFFFFFF when there is none.
uint32_t GetBestLocalAddress(const char* serverAddress);

// Logs "Socket error %d: %s" for the calling thread's errno at Verbosity_Error and returns
// that number; errno is left unchanged.
int ProcessSocketError();
// The system's text for an error number; errno is left unchanged.
std::string GetSocketErrorText(int error);

bool IsSocketValid(int sock);
// Shuts down and closes *sock, then stores -1 there. Null or invalid: nothing happens.
void ShutdownSocket(int* sock);
// The result of close(); nothing is logged.
int CloseSocket(int sock);

// Start-up and clean-up of the socket layer, called in pairs; nothing to do here, always 0.
int InitializeSockets();
int UninitializeSockets();

// Threads are not renamed; logs that at Verbosity_Debug.
void SetCurrentThreadName(const char* name);

}  // namespace VortanHelper
