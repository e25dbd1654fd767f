/*
 * Connects a client as asked, compares that with what the server announces, and connects a second
 * time where the difference matters. Announced starts from the asked reception and overrides what
 * the server tells; ConnectAs turns a reception into connect parameters. There are two attempts at
 * most, and the result carries the reception of the last one.
 */
#include "FollowServer.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The group as the library takes it: empty is its default.
std::string GroupOf(const Reception& reception) {
    return reception.group.empty() ? VORTAN_DEFAULT_MULTICAST_GROUP : reception.group;
}

// What the server announces, where it tells: its mode, and in multicast its group and port.
Reception Announced(const sServerDescription& server, const Reception& otherwise) {
    Reception announced = otherwise;
    if (!server.HasConnectionInfo) return announced;
    announced.unicast = !server.ServerMulticast;
    in_addr group;
    std::memcpy(&group, server.ServerMulticastAddress, sizeof(group));
    char dotted[INET_ADDRSTRLEN];
    if (IN_MULTICAST(ntohl(group.s_addr)) && inet_ntop(AF_INET, &group, dotted, sizeof(dotted)))
        announced.group = dotted;
    if (server.ServerDataPort != 0) announced.dataPort = server.ServerDataPort;
    return announced;
}

ErrorCode ConnectAs(VortanClient& client, const ConnectionTarget& target, const Reception& reception,
                    const std::function<void()>& beforeAttempt) {
    sVortanClientConnectParams params;
    params.connectionType = reception.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = target.commandPort;
    params.dataPort = reception.dataPort;
    // These pointers borrow from `target` and `reception`, which outlive the Connect call.
    params.hostAddress = target.address.c_str();
    params.localInterface = target.localInterface.empty() ? nullptr : target.localInterface.c_str();
    params.multicastGroup = reception.group.empty() ? nullptr : reception.group.c_str();
    if (beforeAttempt) beforeAttempt();
    return client.Connect(params);
}

}  // namespace

bool Reception::operator==(const Reception& other) const {
    // Group and data port count only in multicast, so two unicast receptions are equal whatever
    // their ports. An empty group equals the default one written out.
    return unicast == other.unicast && (unicast || (GroupOf(*this) == GroupOf(other) && dataPort == other.dataPort));
}

Followed ConnectFollowingServer(VortanClient& client, const ConnectionTarget& target, bool stream,
                                const std::function<void()>& beforeAttempt) {
    Followed followed{ConnectAs(client, target, target.asked, beforeAttempt), target.asked};
    sServerDescription description{};
    // Asked even after a failed connect, since a refusal over the mode is just where the
    // announcement is needed.
    const bool described = client.GetServerDescription(&description) == ErrorCode_OK;
    const Reception announced = Announced(description, target.asked);
    // Another mode is tried only after InvalidOperation; other errors go back to the caller as
    // they are.
    if (followed.result == ErrorCode_InvalidOperation && described && announced.unicast != target.asked.unicast) {
        followed = {ConnectAs(client, target, announced, beforeAttempt), announced};
    } else if (followed.result == ErrorCode_OK && stream && announced != target.asked) {
        // The right mode, but another group or port: the stream would not arrive.
        client.Disconnect();
        followed = {ConnectAs(client, target, announced, beforeAttempt), announced};
    }
    return followed;
}

std::string HowItStreams(const Reception& reception) {
    if (reception.unicast) return "by unicast";
    return "by multicast to " + GroupOf(reception) + ":" + std::to_string(reception.dataPort);
}
