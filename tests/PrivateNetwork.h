// A network namespace of the test process's own, where loopback is the only interface and no
// datagram can leave the machine: for the tests that broadcast.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Unshares the network namespace and brings its loopback up. Run before any thread exists:
// the namespace belongs to the calling thread, and every later thread and child process
// inherits it.
inline bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    close(sock);
    return up;
}

// Whether every interface that is up is a loopback one.
inline bool OnlyLoopbackIsUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool only = true;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK)) only = false;
    }
    freeifaddrs(list);
    return only;
}
