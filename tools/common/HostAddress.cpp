/*
 * Reads an IPv4 address in three steps: the strict dotted form, a refusal of other numeric forms,
 * and last a resolver lookup, which may block. Addresses stay in network byte order throughout, so
 * range checks convert them first.
 */
#include "HostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "UsageError.h"

in_addr HostAddress(const std::string& option, const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) return address;
    // Older forms the resolver would also take ("127.1", "0x7f000001") are mistakes here.
    if (text.find_first_not_of("0123456789.") == std::string::npos || inet_aton(text.c_str(), &address) != 0) {
        throw UsageError(option + ": \"" + text + "\" is not an IPv4 address");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(text.c_str(), nullptr, &hints, &found);
    // Frees the list on every way out, the throw included; unique_ptr skips the call when the
    // pointer is null.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    if (error != 0 || !found) {
        throw UsageError(option + ": cannot resolve \"" + text + "\" to an IPv4 address: " + gai_strerror(error));
    }
    // The first result is taken; the AF_INET hint is what makes the cast to sockaddr_in fit.
    std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, sizeof(address));
    return address;
}

in_addr MulticastGroupAddress(const std::string& option, const std::string& text) {
    const in_addr group = HostAddress(option, text);
    if (!IN_MULTICAST(ntohl(group.s_addr))) {
        throw UsageError(option + ": \"" + text + "\" is not a multicast group (224.0.0.0 to 239.255.255.255)");
    }
    return group;
}

std::string DottedAddress(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}
