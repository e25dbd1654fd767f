#include "Connection.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "LibraryLog.h"
#include "Output.h"

namespace {

// How the client receives the stream.
struct Reception {
    bool unicast = false;
    std::string group;  // of multicast
    uint16_t dataPort = 0;

    bool operator==(const Reception& other) const {
        return unicast == other.unicast && (unicast || (group == other.group && dataPort == other.dataPort));
    }
};

// What the server announces, where it tells: its mode, and in multicast its group and port.
Reception Announced(const sServerDescription& server, const Reception& otherwise) {
    Reception announced = otherwise;
    if (!server.HasConnectionInfo) return announced;
    announced.unicast = !server.ServerMulticast;
    in_addr group;
    std::memcpy(&group, server.ServerMulticastAddress, sizeof(group));
    if (IN_MULTICAST(ntohl(group.s_addr))) announced.group = Dotted(server.ServerMulticastAddress);
    if (server.ServerDataPort != 0) announced.dataPort = server.ServerDataPort;
    return announced;
}

ErrorCode ConnectAs(VortanClient& client, const Options& options, const Reception& reception) {
    sVortanClientConnectParams params;
    params.connectionType = reception.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = reception.dataPort;
    params.hostAddress = options.address.c_str();
    params.localInterface = options.localInterface.empty() ? nullptr : options.localInterface.c_str();
    params.multicastGroup = reception.group.c_str();
    LibraryLog::Begin();
    return client.Connect(params);
}

}  // namespace

std::string ServerName(const Options& options) { return options.server + ":" + std::to_string(options.commandPort); }

void Connect(VortanClient& client, const Options& options, Receives receives) {
    const std::string server = ServerName(options);
    const Reception asked{options.unicast, options.multicastGroup, options.dataPort};
    Reception reception = asked;
    ErrorCode result = ConnectAs(client, options, reception);
    sServerDescription description{};
    const bool described = client.GetServerDescription(&description) == ErrorCode_OK;
    const Reception announced = Announced(description, asked);
    if (result == ErrorCode_InvalidOperation && described && announced.unicast != asked.unicast) {
        reception = announced;
        result = ConnectAs(client, options, reception);
    } else if (result == ErrorCode_OK && receives == Receives::Stream && !(announced == asked)) {
        // The right mode, but another group or port: the stream would not arrive.
        client.Disconnect();
        reception = announced;
        result = ConnectAs(client, options, reception);
    }
    if (result == ErrorCode_OK) {
        if (receives == Receives::Stream && !(reception == asked)) {
            const std::string how =
                reception.unicast ? "by unicast"
                                  : "by multicast to " + reception.group + ":" + std::to_string(reception.dataPort);
            std::fprintf(stderr, "vortan: following %s, which streams %s\n", server.c_str(), how.c_str());
        }
        return;
    }
    const std::string error = LibraryLog::FirstErrorSinceBegin();
    if (result == ErrorCode_Network && (error.empty() || error == "[Client] Timed out while connecting to server.")) {
        throw Failure("no answer from " + server + " (is a server running?)");
    }
    const std::string reason = error.rfind("[Client] ", 0) == 0 ? error.substr(9) : error;
    throw Failure("cannot connect to " + server + ": " + (reason.empty() ? Format("error %d", int(result)) : reason));
}

Descriptions FetchDescriptions(VortanClient& client, const Options& options, bool required) {
    sDataDescriptions* list = nullptr;
    const ErrorCode result = client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS);
    Descriptions descriptions(list);
    if (required && result != ErrorCode_OK) throw Failure("no descriptions from " + ServerName(options));
    if (required && !descriptions) throw Failure("the descriptions from " + ServerName(options) + " cannot be read");
    return descriptions;
}

std::map<int32_t, std::string> RigidBodyNames(const sDataDescriptions* descriptions) {
    std::map<int32_t, std::string> names;
    for (int i = 0; descriptions && i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type != Descriptor_RigidBody || !entry.Data) continue;
        const auto& body = *static_cast<const sRigidBodyDescription*>(entry.Data);
        names.emplace(body.ID, body.szName);
    }
    return names;
}
