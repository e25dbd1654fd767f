// A TCP port on 127.0.0.1 that nobody holds at the moment of the call, for a broker to listen
// on; the bridge's benchmark uses it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

inline uint16_t FreeTcpPort() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
    close(sock);
    return ntohs(local.sin_port);
}
