// vortan info: what the server tells about itself.
#include <chrono>
#include <thread>

#include "Commands.h"
#include "Connection.h"
#include "Output.h"

namespace {

// What a server that sends the base information does not tell: its clock and its stream.
const char* const kNotSent = "unknown (the server sent base information)";

// Tells two reasons for a missing rate apart. HasConnectionInfo is tested first because the
// frequency means something only when the server sent that part; a zero without it must not read
// as a rate of 0 Hz.
std::string ClockText(const sServerDescription& server) {
    if (!server.HasConnectionInfo) return kNotSent;
    if (server.HostClockFrequency == 0) return "unknown (the server sent 0 Hz)";
    return std::to_string(server.HostClockFrequency) + " Hz";
}

// The clock estimate, once the first echo answers had their time to come back.
sVortanClientStatistics SettledStatistics(const VortanClient& client) {
    // Asks at least once, then every 20 ms until an estimate is valid or 600 ms have passed.
    // Running out of time is no failure: the last statistics are returned, and ClockEstimateText
    // then says that there is no estimate.
    sVortanClientStatistics statistics{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    do {
        statistics.size = sizeof(statistics);
        client.GetStatistics(&statistics);
        if (statistics.clockEstimateValid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return statistics;
}

int Info(const Options& options) {
    VortanClient client;
    Connect(client, options, Receives::Answers);
    const sVortanClientStatistics statistics = SettledStatistics(client);
    sServerDescription server{};
    // Thrown before anything is printed, so standard output gets the whole table or nothing.
    if (client.GetServerDescription(&server) != ErrorCode_OK) throw Failure("no description of " + ServerName(options));
    // Kept in a variable because it is tested as well as printed: an empty text stands for a
    // server that did not say where it streams, and the table shows kNotSent instead.
    const std::string stream = StreamText(server);
    PrintTable({
        {"server", Dotted(server.HostAddress) + ":" + std::to_string(options.commandPort)},
        {"application", Printable(server.HostAppName) + " " + Dotted(server.HostApplicationVersion)},
        {"protocol", ProtocolText(server.ProtocolVersion)},
        {"clock", ClockText(server)},
        {"clock estimate", ClockEstimateText(statistics)},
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
version, its protocol version, its clock rate, the client's estimate of that
clock after the first echo round trips, and where it streams. A server
that streams in the other mode is described all the same.
)",
    true,
    {},
    Info,
};
