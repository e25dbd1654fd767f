// vortan discover: the servers on the local networks.
#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "Commands.h"
#include "HostAddress.h"
#include "Output.h"

namespace {

// Searches in a fixed order: choose the interfaces, start, wait, end, then read the servers found.
// Each way of finding nothing throws its own Failure, so success means at least one row was
// printed.
int Discover(const Options& options) {
    VortanServerDiscovery discovery;
    std::vector<VortanServerDiscovery::InterfaceBroadcast> interfaces;
    // Without a value every interface is searched; with one, only those that have this address.
    const std::optional<in_addr> only =
        options.localInterface.empty()
            ? std::nullopt
            : std::optional<in_addr>(HostAddress("--local-interface", options.localInterface));
    // Each pair is a copy, so its port can be set before it joins the list.
    for (VortanServerDiscovery::InterfaceBroadcast pair : discovery.GetAllInterfaceBroadcasts()) {
        if (only && pair.first.sin_addr.s_addr != only->s_addr) continue;
        // Socket addresses hold the port in network byte order: 1510 is 0x05E6, stored as the
        // bytes 05 E6.
        pair.second.sin_port = htons(options.commandPort);
        interfaces.push_back(pair);
    }
    if (interfaces.empty()) {
        throw Failure(only ? "no running IPv4 interface has the address " + options.localInterface
                           : "no running IPv4 interface to search on");
    }
    if (!discovery.StartDiscovery(interfaces)) throw Failure("cannot search: no interface could be used");
    // The floating-point duration keeps fractions, so a wait of 0.5 sleeps half a second.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.wait));
    discovery.EndDiscovery();

    const std::vector<sVortanDiscoveredServer> servers = discovery.GetAllDiscoveredServers();
    if (servers.empty()) throw Failure(Format("no server answered within %g s", options.wait));
    // The header is the first row; the rows added below give their six cells in the same order.
    std::vector<std::vector<std::string>> rows = {
        {"SERVER", "APPLICATION", "VERSION", "PROTOCOL", "STREAM", "INTERFACE"}};
    for (const sVortanDiscoveredServer& found : servers) {
        const sServerDescription& server = found.serverDescription;
        const std::string stream = StreamText(server);
        rows.push_back({Printable(found.serverAddress) + ":" + std::to_string(found.serverCommandPort),
                        Printable(server.HostAppName), Dotted(server.HostApplicationVersion),
                        ProtocolText(server.ProtocolVersion), stream.empty() ? "-" : stream,
                        Printable(found.localAddress)});
    }
    PrintTable(rows);
    return kExitSuccess;
}

}  // namespace

// As `connects` is false, the port and interface options have to be listed here, with help worded
// for a search. `--wait` sets no help of its own.
const CommandEntry kDiscoverCommand = {
    "discover",
    nullptr,
    "list the servers on the local networks",
    R"(Broadcasts a discovery request on every running IPv4 interface (or on the one
given with --local-interface) to the command port and lists the servers that
answer, one row per server and interface: the server's address and command port,
its application and version, the protocol it speaks, where it streams (- when it
does not say) and the local interface it was heard through. Fails when no server
answers.
)",
    false,
    {{"--command-port", "the command port the servers listen on (default 1510)"},
     {"--local-interface",
      "search through the interface with this IPv4 address or host name only (default: every running IPv4 "
      "interface)"},
     {"--wait"}},
    Discover,
};
