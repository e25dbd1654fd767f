// vortan info: what the server tells about itself.
#include "Commands.h"
#include "Connection.h"
#include "Output.h"

namespace {

// What a server that sends the base information does not tell: its clock and its stream.
const char* const kNotSent = "unknown (the server sent base information)";

std::string ClockText(const sServerDescription& server) {
    if (!server.HasConnectionInfo) return kNotSent;
    if (server.HostClockFrequency == 0) return "unknown (the server sent 0 Hz)";
    return std::to_string(server.HostClockFrequency) + " Hz";
}

int Info(const Options& options) {
    VortanClient client;
    Connect(client, options, Receives::Answers);
    sServerDescription server{};
    if (client.GetServerDescription(&server) != ErrorCode_OK) throw Failure("no description of " + ServerName(options));
    const std::string stream = StreamText(server);
    PrintTable({
        {"server", Dotted(server.HostAddress) + ":" + std::to_string(options.commandPort)},
        {"application", Printable(server.HostAppName) + " " + Dotted(server.HostApplicationVersion)},
        {"protocol", ProtocolText(server.ProtocolVersion)},
        {"clock", ClockText(server)},
        {"stream", stream.empty() ? kNotSent : stream},
    });
    return kExitSuccess;
}

}  // namespace

const CommandEntry kInfoCommand = {
    "info",
    nullptr,
    "show the server's description of itself",
    R"(Connects and prints what the server tells about itself: its application and
version, its protocol version, its clock rate and where it streams. A server
that streams in the other mode is described all the same.
)",
    true,
    {},
    Info,
};
