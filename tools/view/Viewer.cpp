#include "Viewer.h"

#include <Vortan.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "FrameFeed.h"
#include "Messages.h"
#include "PageFiles.h"
#include "StreamHealth.h"
#include "ViewerServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A browser's wish for the descriptions is granted this often at most.
constexpr std::chrono::seconds kDescribeInterval{1};
constexpr std::chrono::milliseconds kPoll{100};

std::string ServerName(const ViewerOptions& options) {
    return options.address + ":" + std::to_string(options.commandPort);
}

void Connect(VortanClient& client, const ViewerOptions& options) {
    sVortanClientConnectParams params;
    params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    params.hostAddress = options.address.c_str();
    params.localInterface = options.localInterface.empty() ? nullptr : options.localInterface.c_str();
    params.multicastGroup = options.multicastGroup.empty() ? nullptr : options.multicastGroup.c_str();
    const ErrorCode result = client.Connect(params);
    if (result == ErrorCode_OK) return;
    sServerDescription server{};
    if (result == ErrorCode_InvalidOperation && client.GetServerDescription(&server) == ErrorCode_OK &&
        server.HasConnectionInfo) {
        throw std::runtime_error(ServerName(options) + (server.ServerMulticast
                                                            ? " streams by multicast; connect without --unicast"
                                                            : " streams by unicast; connect with --unicast"));
    }
    if (result == ErrorCode_Network)
        throw std::runtime_error("no answer from " + ServerName(options) + " (is a server running?)");
    throw std::runtime_error("cannot connect to " + ServerName(options) + " (error " + std::to_string(result) + ")");
}

// The server's information and its descriptions, as far as it gives them.
std::string DescribeServer(VortanClient& client) {
    sServerDescription server{};
    const bool known = client.GetServerDescription(&server) == ErrorCode_OK;
    sDataDescriptions* list = nullptr;
    if (client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS) != ErrorCode_OK) list = nullptr;
    const std::unique_ptr<sDataDescriptions, void (*)(sDataDescriptions*)> descriptions(
        list, &VortanClient::FreeDescriptions);
    return ServerMessage(known ? &server : nullptr, descriptions.get());
}

std::string PageAddress(const ViewerOptions& options, uint16_t port) {
    const std::string host = options.listenAddress == "0.0.0.0" ? "127.0.0.1" : options.listenAddress;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

int RunViewer(const ViewerOptions& options, const StopSignals& signals) {
    try {
        const PageFiles page = PageFiles::Load(FindPageFolder(std::filesystem::read_symlink("/proc/self/exe")));
        // Destroyed in reverse: the server stops first, the client's frames stop before the
        // feed they go to is gone. The server starts once the client is connected, as its
        // thread reads the client's statistics.
        FrameFeed feed;
        VortanClient client;
        const StreamHealth health(&client);
        ViewerServer server(page, feed, health, options.maxRate);
        Connect(client, options);
        feed.Attach(client);
        server.SetServerMessage(DescribeServer(client));
        server.Start(options.listenAddress, options.listenPort);
        std::printf("vortan view: connected to %s; open %s in a browser%s\n", ServerName(options).c_str(),
                    PageAddress(options, server.Port()).c_str(),
                    options.listenAddress == "0.0.0.0" ? " (served on every interface)" : "");
        std::fflush(stdout);

        Clock::time_point lastDescribed = Clock::now();
        while (!signals.Wait(Clock::now() + kPoll)) {
            if (Clock::now() - lastDescribed < kDescribeInterval || !server.TakeDescriptionRequest()) continue;
            server.SetServerMessage(DescribeServer(client));
            lastDescribed = Clock::now();
        }
        server.Stop();
        client.Disconnect();
        std::printf("vortan view: stopped\n");
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "vortan view: %s\n", error.what());
        return 1;
    }
}
