// IPv4 UDP helpers over POSIX sockets.
#include "net/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"

namespace VortanHelper {

namespace {

constexpr int kMulticastReceiveBufferBytes = 0x100000;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;
constexpr int kMaxLocalAddresses = 10;

bool SetIntOption(int sock, int level, int option, int value) {
    return setsockopt(sock, level, option, &value, sizeof(value)) == 0;
}

// Reports the failed call, closes the half-made socket and gives the creators' failure value.
int AbandonSocket(int sock) {
    ProcessSocketError();
    close(sock);
    return VORTAN_INVALID_SOCKET;
}

// The steps every socket here starts with: an IPv4 datagram socket with address reuse,
// bound to address:port.
int OpenBoundSocket(int protocol, uint32_t address, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM, protocol);
    if (!IsSocketValid(sock)) {
        ProcessSocketError();
        return VORTAN_INVALID_SOCKET;
    }
    if (!SetIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1)) return AbandonSocket(sock);
    const sockaddr_in bindAddress = MakeSocketAddress(address, port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0) {
        return AbandonSocket(sock);
    }
    return sock;
}

int OpenSendingSocket(int protocol, uint32_t localAddress, uint16_t port, int sendBufferBytes) {
    const int sock = OpenBoundSocket(protocol, localAddress, port);
    // A short grant is worth a line but does not stop the socket from working.
    if (IsSocketValid(sock) && SetSocketBufferSize(sock, SO_SNDBUF, sendBufferBytes) < sendBufferBytes) {
        ProcessSocketError();
    }
    return sock;
}

// The host name's IPv4 addresses in the resolver's order, at most capacity; -1 when the name
// cannot be read or resolved.
int ResolveHostAddresses(uint32_t* addresses, int capacity) {
    char hostName[512];
    if (gethostname(hostName, sizeof(hostName)) != 0) return -1;
    hostName[sizeof(hostName) - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* entries = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &entries) != 0) return -1;
    int count = 0;
    for (const addrinfo* entry = entries; entry && count < capacity; entry = entry->ai_next) {
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(entries);
    return count;
}

// Connecting a datagram socket sends nothing but makes the system choose the route, and with
// it the local address, it would use for the server. The server's port does not change the
// route, so the default command port stands in for it.
bool RoutedLocalAddress(const char* serverAddress, uint32_t* localAddress) {
    const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!IsSocketValid(probe)) return false;
    const sockaddr_in server = MakeSocketAddress(inet_addr(serverAddress), VORTAN_DEFAULT_COMMAND_PORT);
    sockaddr_in local{};
    socklen_t localLength = sizeof(local);
    const bool routed = connect(probe, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
                        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    close(probe);
    *localAddress = local.sin_addr.s_addr;
    return routed;
}

// strerror_r has two forms: the XSI one returns a status and fills the buffer, the GNU one
// returns the text, which need not be in the buffer. Overloading takes whichever is declared.
[[maybe_unused]] const char* StrerrorResult(int status, const char* buffer) {
    return status == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

}  // namespace

sockaddr_in MakeSocketAddress(uint32_t address, uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = address;
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

int CreateUDPSocket(uint32_t localAddress, uint16_t port, int sendBufferBytes) {
    return OpenSendingSocket(IPPROTO_UDP, localAddress, port, sendBufferBytes);
}

int CreateSocketForBroadcasting(uint32_t localAddress, uint16_t port, int sendBufferBytes) {
    const int sock = OpenSendingSocket(0, localAddress, port, sendBufferBytes);
    if (IsSocketValid(sock) && !SetIntOption(sock, SOL_SOCKET, SO_BROADCAST, 1)) return AbandonSocket(sock);
    return sock;
}

int CreateMultiCast(in_addr localInterface, int port, in_addr group) {
    // Bound to the group itself, so that only the group's datagrams arrive on this port.
    const int sock = OpenBoundSocket(0, group.s_addr, static_cast<uint16_t>(port));
    if (!IsSocketValid(sock)) return VORTAN_INVALID_SOCKET;
    // The broadcast address stands for "no group": the socket then receives broadcasts.
    if (group.s_addr != htonl(INADDR_BROADCAST)) {
        ip_mreq membership{};
        membership.imr_multiaddr = group;
        membership.imr_interface = localInterface;
        if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            return AbandonSocket(sock);
        }
    }
    const int granted = SetSocketBufferSize(sock, SO_RCVBUF, kMulticastReceiveBufferBytes);
    if (granted < kMulticastReceiveBufferBytes) {
        LogMessage(Verbosity_Warning, "[HELPER] ReceiveBuffer size = %d", granted);
    }
    return sock;
}

int SetSocketBufferSize(int sock, int option, int requestedBytes) {
    if (!SetIntOption(sock, SOL_SOCKET, option, requestedBytes)) return -1;
    int reported = 0;
    socklen_t length = sizeof(reported);
    if (getsockopt(sock, SOL_SOCKET, option, &reported, &length) != 0) return -1;
#ifdef __linux__
    // Linux doubles the (capped) request to cover its own bookkeeping and reports the doubled
    // value; half of it is what the caller can use.
    reported /= 2;
#endif
    return reported;
}

ErrorCode IPAddress_StringToAddr(const char* text, in_addr* address) {
    return inet_pton(AF_INET, text, address) == 1 ? ErrorCode_OK : ErrorCode_InvalidArgument;
}

int SendToAddress(int sock, uint16_t port, in_addr destination, const char* data, int length) {
    if (sock == VORTAN_INVALID_SOCKET) return 0;
    const sockaddr_in to = MakeSocketAddress(destination.s_addr, port);
    const ssize_t sent =
        sendto(sock, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent == -1) {
        ProcessSocketError();
        return -1;
    }
    return static_cast<int>(sent);
}

int Broadcast(int sock, uint16_t port, const char* data, int length) {
    in_addr everyone{};
    everyone.s_addr = htonl(INADDR_BROADCAST);
    return SendToAddress(sock, port, everyone, data, length);
}

int GetLocalIPAddresses(uint32_t* addresses, int capacity) {
    InitializeSockets();
    const int count = ResolveHostAddresses(addresses, capacity);
    UninitializeSockets();
    return count;
}

uint32_t GetBestLocalAddress(const char* serverAddress) {
    uint32_t routed = 0;
    if (serverAddress && RoutedLocalAddress(serverAddress, &routed)) return routed;

    uint32_t addresses[kMaxLocalAddresses];
    const int count = GetLocalIPAddresses(addresses, kMaxLocalAddresses);
    if (count < 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local system.");
        return kNoAddress;
    }
    if (count == 0) {
        LogMessage(Verbosity_Error, "[Client] Unable to find local network interface.");
        return kNoAddress;
    }
    if (count > 1) {
        LogMessage(Verbosity_Warning, "[Client] Detected more than one local network interface. Defaulting to first.");
    }
    return addresses[0];
}

int ProcessSocketError() {
    const int error = errno;
    LogMessage(Verbosity_Error, "Socket error %d: %s", error, GetSocketErrorText(error).c_str());
    // The log callback is the application's code and may have touched errno.
    errno = error;
    return error;
}

std::string GetSocketErrorText(int error) {
    const int saved = errno;
    char buffer[256] = {};
    std::string text = StrerrorResult(strerror_r(error, buffer, sizeof(buffer)), buffer);
    errno = saved;
    return text;
}

bool IsSocketValid(int sock) { return sock >= 0; }

void ShutdownSocket(int* sock) {
    if (!sock || !IsSocketValid(*sock)) return;
    // An unconnected datagram socket answers ENOTCONN, yet the shutdown still takes effect and
    // wakes any reader; that answer is no failure.
    if (shutdown(*sock, SHUT_RDWR) != 0 && errno != ENOTCONN) ProcessSocketError();
    if (close(*sock) != 0) ProcessSocketError();
    *sock = VORTAN_INVALID_SOCKET;
}

int CloseSocket(int sock) { return close(sock); }

int InitializeSockets() { return 0; }

int UninitializeSockets() { return 0; }

void SetCurrentThreadName(const char*) {
    LogMessage(Verbosity_Debug, "SetCurrentThreadName not implemented for this platform.");
}

}  // namespace VortanHelper
