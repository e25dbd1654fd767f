/*
 * Connects a client to the server the options name and turns the library's results into one-line
 * failures. Connect comes first; FetchDescriptions then asks over the same client, and
 * RigidBodyNames reads a list it returned. Failures leave as exceptions, so a caller that gets
 * past Connect has a connected client.
 */
#include "Connection.h"

#include <cstdio>

#include "FollowServer.h"
#include "LibraryLog.h"
#include "Output.h"

std::string ServerName(const Options& options) { return options.server + ":" + std::to_string(options.commandPort); }

void Connect(VortanClient& client, const Options& options, Receives receives) {
    const std::string server = ServerName(options);
    const Reception asked{options.unicast, options.multicastGroup, options.dataPort};
    const Followed followed =
        ConnectFollowingServer(client, {options.address, options.commandPort, options.localInterface, asked},
                               receives == Receives::Stream, LibraryLog::Begin);
    const ErrorCode result = followed.result;
    if (result == ErrorCode_OK) {
        if (receives == Receives::Stream && followed.reception != asked) {
            std::fprintf(stderr, "vortan: following %s, which streams %s\n", server.c_str(),
                         HowItStreams(followed.reception).c_str());
        }
        return;
    }
    const std::string error = LibraryLog::FirstErrorSinceBegin();
    // Silence and a logged timeout both count as no answer; other logged errors go on to be quoted
    // below.
    if (result == ErrorCode_Network && (error.empty() || error == "[Client] Timed out while connecting to server.")) {
        throw Failure("no answer from " + server + " (is a server running?)");
    }
    // Searching from position 0 only tests the prefix, whose 9 characters are cut: "[Client] Bad
    // reply" becomes "Bad reply".
    const std::string reason = error.rfind("[Client] ", 0) == 0 ? error.substr(9) : error;
    throw Failure("cannot connect to " + server + ": " + (reason.empty() ? Format("error %d", int(result)) : reason));
}

Descriptions FetchDescriptions(VortanClient& client, const Options& options, bool required) {
    sDataDescriptions* list = nullptr;
    const ErrorCode result = client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS);
    // Takes ownership before the checks, so the list is freed even when one of them throws.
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
        // With a duplicate id, emplace keeps the first name.
        names.emplace(body.ID, body.szName);
    }
    return names;
}
