#include "Connection.h"

#include "LibraryLog.h"
#include "Output.h"

namespace {

sVortanClientConnectParams ConnectParams(const Options& options, bool unicast) {
    sVortanClientConnectParams params;
    params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    params.hostAddress = options.address.c_str();
    params.localInterface = options.localInterface.empty() ? nullptr : options.localInterface.c_str();
    params.multicastGroup = options.multicastGroup.empty() ? nullptr : options.multicastGroup.c_str();
    return params;
}

}  // namespace

std::string ServerName(const Options& options) { return options.address + ":" + std::to_string(options.commandPort); }

void Connect(VortanClient& client, const Options& options, bool streams) {
    const std::string server = ServerName(options);
    LibraryLog::Begin();
    ErrorCode result = client.Connect(ConnectParams(options, options.unicast));
    sServerDescription description{};
    if (result == ErrorCode_InvalidOperation && client.GetServerDescription(&description) == ErrorCode_OK &&
        description.HasConnectionInfo) {
        // The server streams in the other mode.
        if (streams) {
            throw Failure(server + (description.ServerMulticast ? " streams by multicast; connect without --unicast"
                                                                : " streams by unicast; connect with --unicast"));
        }
        LibraryLog::Begin();
        result = client.Connect(ConnectParams(options, !description.ServerMulticast));
    }
    if (result == ErrorCode_OK) return;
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
