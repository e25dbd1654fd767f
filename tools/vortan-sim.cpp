// vortan-sim: a simulated tracking server. Streams a synthetic scene, or replays a raw
// capture, to libVortan clients; binds loopback unless told otherwise.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "HostAddress.h"
#include "PlainNumber.h"
#include "Replay.h"
#include "SimScene.h"
#include "StopSignals.h"
#include "ToolVersion.h"
#include "UsageError.h"
#include "VortanCAPI.h"
#include "VortanServerDiscovery.h"

namespace {

using namespace VortanServer;
using std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The defaults and ranges quoted here are plain text that nothing ties to the initializers in
// Options, the limits in ParseOptions or kClientTimeout, so a change to one of those has to be
// repeated here.
constexpr const char* kUsage = R"(Usage: vortan-sim [options]

A simulated tracking server for libVortan clients. It answers connects, echo,
description, frame, text and discovery requests, and streams a synthetic scene
(three rigid bodies with labeled markers, a skeleton, two force plates, an
analog device) or replays a raw capture made by `vortan record --raw`.

Options:
  --address ADDRESS         IPv4 address or host name to bind and stream from
                            (default 127.0.0.1); multicast leaves through the
                            interface that holds it
  --command-port PORT       command port (default 1510; 0 lets the system pick)
  --data-port PORT          port the stream leaves from, and in multicast goes
                            to (default 1511; 0 lets the system pick)
  --multicast-group GROUP   multicast group of the stream (default
                            239.255.42.99)
  --unicast                 stream to each connected client instead; a client
                            is dropped after 5 s without a keep-alive
  --rate HZ                 frames per second of the scene (default 120)
  --protocol MAJOR.MINOR    protocol version to speak, 1.0 to 4.1 (default 4.1)
  --base-info               send the base server information, without clock
                            frequency and connection details
  --clock-frequency HZ      ticks per second of the server clock (default
                            10000000)
  --replay FILE             replay a raw capture instead of the scene: its
                            server information, descriptions and frames; the
                            capture also decides rate, protocol and clock
  --speed X                 replay at X times the recorded pace (default 1)
  --loop                    replay the capture again and again; without it the
                            stream stops at the end of the capture, and the
                            server answers on until stopped
  --duration SECONDS        stop after this long (default: run until Ctrl-C)
  --version                 show the versions of vortan-sim and of libVortan
  --help                    show this text

On a replay the server stamps each frame and answers echo requests on one clock
of its own, which runs on across passes and speeds, so that a client measures
the latency recorded.

Text requests answered (anything else gets VOR_UNRECOGNIZED_REQUEST):
  FrameRate                 the stream's frames per second, as text ("120")
  CurrentMode               "Live" for the scene, "Playback" for a replay

Ready, it prints one line naming the ports it serves; Ctrl-C stops it. It exits
with 1 when sends to the stream failed, and with 2 for a mistake in the command
line.
)";

// Both the server's configuration and the message about a dropped client read this one value, so
// the seconds printed are the seconds applied.
constexpr std::chrono::seconds kClientTimeout{5};

// What the command line settles, with defaults for whatever it leaves out. Both addresses must be
// dotted IPv4 text, because Serve hands them to inet_pton and does not look at the result;
// ParseOptions converts host names before storing them. An empty `replay` means the synthetic
// scene.
struct Options {
    std::string address = "127.0.0.1";
    uint16_t commandPort = VORTAN_DEFAULT_COMMAND_PORT;
    uint16_t dataPort = VORTAN_DEFAULT_DATA_PORT;
    std::string multicastGroup = VORTAN_DEFAULT_MULTICAST_GROUP;
    bool unicast = false;
    double rate = 120;
    VortanProtocol::Version protocol{4, 1};
    bool baseInfo = false;
    uint64_t clockFrequency = 10000000;
    std::string replay;
    double speed = 1;
    bool loop = false;
    double duration = 0;  // 0: until stopped
    bool help = false;
    bool version = false;
};

// Both bounds are allowed values. The range test is a negated "inside" rather than an "outside",
// so that a NaN, for which every comparison is false, would be refused as well.
double ParseNumber(const std::string& option, const std::string& text, double lowest, double highest) {
    const std::optional<double> value = PlainDecimal(text);
    if (!value || !(*value >= lowest && *value <= highest)) {
        char range[96];
        // %g keeps the range short: 0.01 and 10000 print as they are, while 1e9 prints as 1e+09.
        std::snprintf(range, sizeof(range), "%g to %g", lowest, highest);
        throw UsageError(option + " takes a number from " + range + ", not \"" + text + "\"");
    }
    return *value;
}

// Both bounds are allowed values. Callers that narrow the result rely on `highest`: with 65535 the
// cast to uint16_t loses nothing.
uint64_t ParseWhole(const std::string& option, const std::string& text, uint64_t lowest, uint64_t highest) {
    const std::optional<uint64_t> value = PlainWhole(text);
    if (!value || *value < lowest || *value > highest) {
        throw UsageError(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not \"" + text + "\"");
    }
    return *value;
}

// Splits at the first point, so "3.1" gives major 3 and minor 1. Without a point, as in "4", the
// whole text becomes the major number and the minor stays empty, which is refused below.
VortanProtocol::Version ParseProtocol(const std::string& option, const std::string& text) {
    const size_t point = text.find('.');
    const std::optional<uint64_t> major = PlainWhole(text.substr(0, point));
    const std::optional<uint64_t> minor =
        point == std::string::npos ? std::nullopt : PlainWhole(text.substr(point + 1));
    // The limit of 255 is tested before the casts, because uint8_t would wrap: 260 becomes 4, and
    // "260.1" would pass for 4.1.
    if (!major || !minor || *major > 255 || *minor > 255 || !IsServedProtocol({uint8_t(*major), uint8_t(*minor)})) {
        throw UsageError(option + " takes a protocol version from 1.0 to 4.1, not \"" + text + "\"");
    }
    return {uint8_t(*major), uint8_t(*minor)};
}

// Options of the scene that a capture decides for itself, and options of a replay only.
const char* const kSceneOnly[] = {"--rate", "--protocol", "--base-info", "--clock-frequency"};
// These spellings, like those of the scene's options, are compared with the names collected in
// ParseOptions, which have any "=value" already cut off.
const char* const kReplayOnly[] = {"--speed", "--loop"};

// Goes to stderr, which keeps stdout for the progress lines that Say prints.
void Complain(const std::string& line) { std::fprintf(stderr, "vortan-sim: %s\n", line.c_str()); }

// --version with a value is the old spelling of --protocol.
void ComplainOfOldProtocolSpelling(const std::string& version) {
    Complain("--version " + version + " is read as --protocol " + version +
             "; use --protocol, as --version alone shows the versions");
}

// Reads the arguments from left to right, a later value replacing an earlier one, and checks
// combinations only after the last, so that the order of options does not matter there. Reading
// goes on after --help or --version, so a mistake elsewhere on the line still throws UsageError.
Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> attached;  // the value of --option=value
        // Cuts at the first equals sign only: "--replay=a=b.raw" gives the option --replay and the
        // value a=b.raw. An argument without the two dashes stays whole.
        if (const size_t equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            // The value has to be copied out before the resize below drops it from the same
            // string.
            attached = option.substr(equals + 1);
            option.resize(equals);
        }
        // Without an attached value this moves `i` on to the next argument, so a branch may call
        // it only once. For "--rate 60" it leaves `i` on 60, and the loop's own step goes on to
        // the option after that. The next argument is taken even when it begins with a dash.
        const auto value = [&]() -> std::string {
            if (attached) return *attached;
            if (i + 1 >= argc) throw UsageError(option + " needs a value");
            return argv[++i];
        };
        // Returns true so that a branch can assign it directly, after refusing something like
        // "--loop=1".
        const auto flag = [&] {
            if (attached) throw UsageError(option + " takes no value");
            return true;
        };
        // A value is either attached or a next argument that does not begin with a dash:
        // "--version 3.1" is the old spelling, while "--version --unicast" asks for the versions.
        if (option == "--version" && (attached || (i + 1 < argc && argv[i + 1][0] != '-'))) {
            // Storing the value as attached lets the --protocol branch fetch it again through
            // value() without using up another argument.
            attached = value();
            ComplainOfOldProtocolSpelling(*attached);
            option = "--protocol";
        }
        // Names are recorded because the settings alone cannot show what was typed: "--rate 120"
        // equals the default, yet must be refused beside --replay. This comes after the renaming
        // above, so the old spelling of --protocol is caught too.
        given.push_back(option);
        if (option == "--help" || option == "-h") {
            options.help = flag();
        } else if (option == "--version") {
            options.version = flag();
        } else if (option == "--address") {
            options.address = DottedAddress(HostAddress(option, value()));
        } else if (option == "--command-port") {
            options.commandPort = uint16_t(ParseWhole(option, value(), 0, 65535));
        } else if (option == "--data-port") {
            options.dataPort = uint16_t(ParseWhole(option, value(), 0, 65535));
        } else if (option == "--multicast-group") {
            options.multicastGroup = DottedAddress(MulticastGroupAddress(option, value()));
        } else if (option == "--unicast") {
            options.unicast = flag();
        } else if (option == "--rate") {
            options.rate = ParseNumber(option, value(), 0.01, 10000);
        } else if (option == "--protocol") {
            options.protocol = ParseProtocol(option, value());
        } else if (option == "--base-info") {
            options.baseInfo = flag();
        } else if (option == "--clock-frequency") {
            options.clockFrequency = ParseWhole(option, value(), 1, uint64_t(1) << 62);
        } else if (option == "--replay") {
            options.replay = value();
        } else if (option == "--speed") {
            options.speed = ParseNumber(option, value(), 0.01, 1000);
        } else if (option == "--loop") {
            options.loop = flag();
        } else if (option == "--duration") {
            // An explicit 0 is accepted and means the same as the default, to run until stopped.
            options.duration = ParseNumber(option, value(), 0, 1e9);
        } else {
            throw UsageError("unknown option \"" + option + "\"");
        }
    }
    // Two zeros may be equal, since each only asks the system to pick. The defaults count as well:
    // "--command-port 1511" alone clashes with the default data port.
    if (options.commandPort != 0 && options.commandPort == options.dataPort) {
        throw UsageError("--command-port and --data-port must differ");
    }
    const auto seen = [&](const char* option) { return std::find(given.begin(), given.end(), option) != given.end(); };
    for (const char* option : kSceneOnly) {
        if (!options.replay.empty() && seen(option)) {
            throw UsageError(std::string(option) + " does not go with --replay: the capture decides it");
        }
    }
    for (const char* option : kReplayOnly) {
        if (options.replay.empty() && seen(option)) throw UsageError(std::string(option) + " needs --replay");
    }
    return options;
}

// Flushed line by line, because stdout into a pipe or file is usually buffered in blocks, and a
// program waiting for the ready line would not see it until much later.
void Say(const std::string& line) {
    std::printf("vortan-sim: %s\n", line.c_str());
    std::fflush(stdout);
}

// Where discovery broadcasts reach a server bound to `address`: on loopback the loopback
// broadcast address; for another interface the broadcast address a client's discovery sends
// to on it; none for the wildcard address, whose command socket hears broadcasts itself.
std::string BroadcastAddressFor(in_addr address) {
    if ((ntohl(address.s_addr) >> 24) == 127) return "127.255.255.255";
    if (address.s_addr == htonl(INADDR_ANY)) return "";
    for (const VortanServerDiscovery::InterfaceBroadcast& pair : VortanServerDiscovery().GetAllInterfaceBroadcasts()) {
        if (pair.first.sin_addr.s_addr != address.s_addr) continue;
        return DottedAddress(pair.second.sin_addr);
    }
    // An address that no listed interface holds gives the same empty text as the wildcard; no
    // error is raised.
    return "";
}

// %g drops needless zeros, so 120 gives "120" and 59.94 gives "59.94", where std::to_string would
// give "120.000000". It keeps six significant digits.
std::string RateText(double framesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", framesPerSecond);
    return text;
}

// Takes the ports from the server rather than the options, where 0 may stand for a port the system
// picks; Serve therefore calls it after Start.
std::string StreamText(const Options& options, const FakeServer& server) {
    if (options.unicast) return "unicast from port " + std::to_string(server.DataPort());
    const Endpoint group = server.MulticastDestination();
    return "multicast " + group.address + ":" + std::to_string(group.port);
}

// Tells of the first send to the stream that fails, once.
class SendWatch {
public:
    // Keeps a reference, so the server must outlive the watch.
    explicit SendWatch(const FakeServer& server) : mServer(server) {}

    // Later failures are not printed one by one; they appear in the total that Serve prints at the
    // end.
    void Check() {
        if (mTold) return;
        const FakeServer::StreamFailures failures = mServer.StreamSendFailures();
        if (failures.count == 0) return;
        Complain(failures.first);
        mTold = true;
    }

private:
    const FakeServer& mServer;
    bool mTold = false;
};

// Runs the simulation from loading the capture to the closing line and returns the exit status: 1
// when the capture cannot be loaded, the server cannot start or a send to the stream failed,
// otherwise 0. The configuration is filled from the options first, and a capture then overwrites
// the parts it decides.
int Serve(const Options& options) {
    const StopSignals signals;  // before the server's threads
    std::optional<CaptureReplay> replay;
    if (!options.replay.empty()) {
        try {
            replay.emplace(options.replay, options.speed, options.loop);
        } catch (const std::runtime_error& error) {
            Complain(error.what());
            return 1;
        }
        if (!replay->Warning().empty()) Complain(replay->Warning());
    }

    ServerConfig config;
    config.bindAddress = options.address;
    config.commandPort = options.commandPort;
    in_addr bindAddress{}, group{};
    inet_pton(AF_INET, options.address.c_str(), &bindAddress);
    inet_pton(AF_INET, options.multicastGroup.c_str(), &group);
    config.broadcastAddress = BroadcastAddressFor(bindAddress);
    config.info.appName = "vortan-sim";
    Vortan_GetVersion(config.info.appVersion.data());
    config.info.protocolVersion = {options.protocol.major, options.protocol.minor, 0, 0};
    config.info.extended = !options.baseInfo;
    config.info.clockFrequency = options.clockFrequency;
    config.info.dataPort = options.dataPort;
    config.info.multicast = !options.unicast;
    std::memcpy(config.info.multicastGroup.data(), &group, sizeof(group));
    config.clientTimeout = kClientTimeout;
    config.pollStreamedFrame = true;
    const bool unicast = options.unicast;
    // In multicast a client's disconnection prints nothing; only unicast reports the drop.
    config.clientEvent = [unicast](const Endpoint& client, bool connected) {
        const std::string name = client.address + ":" + std::to_string(client.port);
        if (connected) {
            Say((unicast ? "streaming to client " : "client connected: ") + name);
        } else if (unicast) {
            Say("client " + name + " dropped: no keep-alive for " + std::to_string(kClientTimeout.count()) + " s");
        }
    };

    double framesPerSecond = options.rate;
    if (replay) {
        config.recordedServerInfo = replay->ServerInfo();
        config.recordedDescriptions = replay->Descriptions();
        config.info.protocolVersion = {replay->Protocol().major, replay->Protocol().minor, 0, 0};
        // A capture with no clock frequency, given as 0, leaves the default in place, since
        // --clock-frequency is refused on a replay.
        if (replay->ClockFrequency() != 0) config.info.clockFrequency = replay->ClockFrequency();
        framesPerSecond = replay->FramesPerSecond();
    }
    // The lambda copies the rate, so it has to come after the capture has replaced it.
    config.respond = [replaying = replay.has_value(),
                      framesPerSecond](const std::string& text) -> std::optional<Bytes> {
        // When a capture yields no positive rate, this request falls through to the empty result,
        // like an unknown one.
        if (text == "FrameRate" && framesPerSecond > 0) return TextPayload(RateText(framesPerSecond));
        if (text == "CurrentMode") return TextPayload(replaying ? "Playback" : "Live");
        return std::nullopt;
    };

    // Declared before the server, and so destroyed after it: the streaming callback below refers
    // to the scene.
    const SimScene scene(options.rate, config.info.clockFrequency);
    if (!replay) {
        config.descriptions = scene.Descriptions(options.protocol);
        scene.Fill(0, 0, config.polledFrame);
    }

    FakeServer server(config);
    if (!server.Start()) {
        Complain(server.Error());
        return 1;
    }
    // The protocol is read back from the configuration because a capture may have replaced the one
    // in the options.
    const std::string serving = "serving protocol " + std::to_string(config.info.protocolVersion[0]) + "." +
                                std::to_string(config.info.protocolVersion[1]) + " on " + options.address + ":" +
                                std::to_string(server.CommandPort()) + ", " + StreamText(options, server);
    // The time runs from here, after the server has started. Without a duration the stop time is
    // the clock's maximum, which never arrives. The option's limit of 1e9 seconds is 1e18
    // nanoseconds, which still fits a 64-bit tick count.
    const auto stopAt = options.duration > 0
                            ? steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                                        std::chrono::duration<double>(options.duration))
                            : steady_clock::time_point::max();
    SendWatch watch(server);
    bool stopping = false;
    // Until `until`, the stop time or a stop signal, looking at the sends once a second;
    // true, from then on, when the server is to stop.
    const auto wait = [&](steady_clock::time_point until) {
        // Once `stopping` is set it stays set, so every later call returns true at once, without
        // waiting.
        while (!stopping) {
            watch.Check();
            // The earliest of the three wins: with `until` 2.5 s away the loop wakes after about
            // 1, 2 and 2.5 s. An `until` already past still gets one look at the sends and the
            // signals.
            const auto next = std::min({until, stopAt, steady_clock::now() + std::chrono::seconds(1)});
            stopping = signals.Wait(next) || steady_clock::now() >= stopAt;
            // Only reaching `until` ends the loop here. With the clock's maximum as `until` that
            // never happens, so such a call returns only when the server is to stop.
            if (next == until) break;
        }
        return stopping;
    };

    uint64_t frames = 0;
    if (replay) {
        Say(serving + ", replaying " + options.replay + " (" + std::to_string(replay->Frames()) + " frames) at " +
            RateText(options.speed) + "x the recorded pace");
        // The replay is lent the wait, the server's clock and the raw sender, so that a stop
        // signal or the end of the duration reaches it through the wait's result.
        frames = replay->Play(
            wait, [&] { return server.ClockTicks(); },
            [&](const Bytes& datagram) { return server.SendRawStream(datagram); });
        // Still false when the replay returned of its own accord; after a stop there is nothing
        // left to wait for.
        if (!stopping) {
            Say("end of " + options.replay + " after " + std::to_string(frames) +
                " frames: the stream stops, the server answers on until stopped");
            wait(steady_clock::time_point::max());
        }
    } else {
        // The first frame is made here and moved into the server; the callback fills those that
        // follow by index. Each takes its ticks from the server's clock at the moment it is
        // filled.
        VortanProtocol::Frame first;
        scene.Fill(0, server.ClockTicks(), first);
        server.StartStreaming(options.rate, std::move(first), [&](VortanProtocol::Frame& frame, uint64_t index) {
            scene.Fill(index, server.ClockTicks(), frame);
        });
        Say(serving + " at " + RateText(options.rate) + " Hz");
        wait(steady_clock::time_point::max());
        // Streaming ends before the count is read, so the closing line gives the final number.
        server.StopStreaming();
        frames = server.FramesStreamed();
    }
    server.Stop();
    // A last look, for a failure that came after the final check inside the wait.
    watch.Check();
    const uint64_t failed = server.StreamSendFailures().count;
    Say("stopped after " + std::to_string(frames) + " frames" +
        (failed ? "; " + std::to_string(failed) + " sends to the stream failed" : ""));
    return failed ? 1 : 0;
}

}  // namespace

// A mistake in the command line ends with 2, apart from the 1 that Serve returns for a failed run.
// When both --help and --version are given, the help text wins.
int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError& error) {
        Complain(error.what());
        std::fprintf(stderr, "Try 'vortan-sim --help'.\n");
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", VersionLine("vortan-sim").c_str());
        return 0;
    }
    return Serve(options);
}
