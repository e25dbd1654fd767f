// A TCP port on 127.0.0.1 that nobody holds at the moment of the call, for a broker to listen
// on, or 0 when the system gives none; the bridge's benchmark uses it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

inline uint16_t FreeTcpPort() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    const bool bound = bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                       getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    close(sock);
    return bound ? ntohs(local.sin_port) : 0;
}
