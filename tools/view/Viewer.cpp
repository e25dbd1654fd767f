/*
 * Runs the viewer from start to stop: loads the page into memory, attaches the feed to the client,
 * starts the web server, then waits for a stop signal in short steps. Between steps it grants a
 * browser's wish for fresh descriptions by asking the tracking server on this thread and handing
 * the text to the web server. Frames and health go out on the web server's thread, without this
 * loop.
 */
#include "Viewer.h"

#include <Vortan.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Disconnecting.h"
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

// The server's information and its descriptions, as far as it gives them.
std::string DescribeServer(VortanClient& client) {
    sServerDescription server{};
    const bool known = client.GetServerDescription(&server) == ErrorCode_OK;
    sDataDescriptions* list = nullptr;
    // A failed call leaves no list to free, whatever it did to the pointer; unique_ptr does not
    // call its deleter on null.
    if (client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS) != ErrorCode_OK) list = nullptr;
    const std::unique_ptr<sDataDescriptions, void (*)(sDataDescriptions*)> descriptions(
        list, &VortanClient::FreeDescriptions);
    return ServerMessage(known ? &server : nullptr, descriptions.get());
}

std::string PageAddress(const ViewerSettings& settings, uint16_t port) {
    const std::string host = settings.listenAddress == "0.0.0.0" ? "127.0.0.1" : settings.listenAddress;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

void RunViewer(VortanClient& client, const ViewerSettings& settings, const StopSignals& signals) {
    const PageFiles page = PageFiles::Load(FindPageFolder(std::filesystem::read_symlink("/proc/self/exe")));
    // Destroyed in reverse: the server stops first, then the client's frames, then the feed
    // they went to.
    FrameFeed feed;
    const Disconnecting disconnecting(client);
    feed.Attach(client);
    const StreamHealth health(&client);
    ViewerServer server(page, feed, health, settings.maxRate);
    // Posted before the server's thread runs, so the message is already queued when the first
    // browser connects.
    server.SetServerMessage(DescribeServer(client));
    server.Start(settings.listenAddress, settings.listenPort);
    std::printf("vortan view: open %s in a browser%s\n", PageAddress(settings, server.Port()).c_str(),
                settings.listenAddress == "0.0.0.0" ? " (served on every interface)" : "");
    // Output to a pipe is buffered in full, and the address would otherwise stay hidden while the
    // loop runs.
    std::fflush(stdout);

    Clock::time_point lastDescribed = Clock::now();
    while (!signals.Wait(Clock::now() + kPoll)) {
        // The interval is tested first, so a wish that comes too early is not taken and waits for
        // a later pass.
        if (Clock::now() - lastDescribed < kDescribeInterval || !server.TakeDescriptionRequest()) continue;
        server.SetServerMessage(DescribeServer(client));
        lastDescribed = Clock::now();
    }
    std::printf("vortan view: stopped\n");
}
