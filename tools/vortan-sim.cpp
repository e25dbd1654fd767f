// vortan-sim: a simulated tracking server. Streams a synthetic scene, or replays a raw
// capture, to libVortan clients; binds loopback unless told otherwise.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Capture.h"
#include "FakeServer.h"
#include "SimScene.h"
#include "StopSignals.h"
#include "VortanCAPI.h"
#include "VortanServerDiscovery.h"
#include "wire/ByteOrder.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"
#include "wire/WireReader.h"

namespace {

using namespace VortanServer;
using std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUsage = R"(Usage: vortan-sim [options]

A simulated tracking server for libVortan clients. It answers connects, echo, description,
frame, text and discovery requests, and streams a synthetic scene (three rigid bodies with
labeled markers, a skeleton, two force plates, an analog device) or replays a raw capture
made by `vortan record --raw`.

Options:
  --address ADDRESS         IPv4 address to bind and stream from (default 127.0.0.1);
                            multicast leaves through the interface that holds it
  --command-port PORT       command port (default 1510; 0 lets the system pick)
  --data-port PORT          port the stream leaves from, and in multicast goes to
                            (default 1511; 0 lets the system pick)
  --multicast-group GROUP   multicast group of the stream (default 239.255.42.99)
  --unicast                 stream to each connected client instead; a client is dropped
                            after 5 s without a keep-alive
  --rate HZ                 frames per second of the scene (default 120)
  --version MAJOR.MINOR     protocol version to speak, 1.0 to 4.1 (default 4.1)
  --base-info               send the base server information, without clock frequency
                            and connection details
  --clock-frequency HZ      ticks per second of the server clock (default 10000000)
  --replay FILE             replay a raw capture instead of the scene: its server
                            information, descriptions and frames; the capture also
                            decides rate, version and clock
  --speed X                 replay at X times the recorded pace (default 1)
  --loop                    replay the capture again and again
  --duration SECONDS        stop after this long (default: run until Ctrl-C)
  --help                    show this text

Text requests answered (anything else gets VOR_UNRECOGNIZED_REQUEST):
  FrameRate                 the stream's frames per second, as text ("120")
  CurrentMode               "Live" for the scene, "Playback" for a replay

Ready, it prints one line naming the ports it serves; Ctrl-C stops it.
)";

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::chrono::seconds kClientTimeout{5};

struct Options {
    std::string address = kLoopback;
    uint16_t commandPort = 1510;
    uint16_t dataPort = 1511;
    std::string multicastGroup = "239.255.42.99";
    bool unicast = false;
    double rate = 120;
    VortanProtocol::Version version{4, 1};
    bool baseInfo = false;
    uint64_t clockFrequency = 10000000;
    std::string replay;
    double speed = 1;
    bool loop = false;
    double duration = 0;  // 0: until stopped
    bool help = false;
};

// A mistake in the command line, told in one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double ParseNumber(const std::string& option, const std::string& text, double lowest, double highest) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= lowest && value <= highest)) {
        char range[96];
        std::snprintf(range, sizeof(range), "%g to %g", lowest, highest);
        throw UsageError(option + " takes a number from " + range + ", not \"" + text + "\"");
    }
    return value;
}

uint64_t ParseWhole(const std::string& option, const std::string& text, uint64_t lowest, uint64_t highest) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value < lowest || value > highest) {
        throw UsageError(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not \"" + text + "\"");
    }
    return value;
}

VortanProtocol::Version ParseVersion(const std::string& text) {
    unsigned major = 0, minor = 0;
    char rest = 0;
    const bool read = text.find_first_not_of("0123456789.") == std::string::npos &&
                      std::sscanf(text.c_str(), "%3u.%3u%c", &major, &minor, &rest) == 2;
    const VortanProtocol::Version version{uint8_t(major), uint8_t(minor)};
    if (!read || major < 1 || major > 4 || minor > 255 || version.From(4, 2)) {
        throw UsageError("--version takes a protocol version from 1.0 to 4.1, not \"" + text + "\"");
    }
    return version;
}

in_addr ParseAddress(const std::string& option, const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw UsageError(option + ": \"" + text + "\" is not an IPv4 address");
    }
    return address;
}

// Options of the scene that a capture decides for itself, and options of a replay only.
const char* const kSceneOnly[] = {"--rate", "--version", "--base-info", "--clock-frequency"};
const char* const kReplayOnly[] = {"--speed", "--loop"};

Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> attached;  // the value of --option=value
        if (const size_t equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached = option.substr(equals + 1);
            option.resize(equals);
        }
        const auto value = [&]() -> std::string {
            if (attached) return *attached;
            if (i + 1 >= argc) throw UsageError(option + " needs a value");
            return argv[++i];
        };
        const auto flag = [&] {
            if (attached) throw UsageError(option + " takes no value");
            return true;
        };
        given.push_back(option);
        if (option == "--help" || option == "-h") {
            options.help = flag();
        } else if (option == "--address") {
            options.address = value();
            ParseAddress(option, options.address);
        } else if (option == "--command-port") {
            options.commandPort = uint16_t(ParseWhole(option, value(), 0, 65535));
        } else if (option == "--data-port") {
            options.dataPort = uint16_t(ParseWhole(option, value(), 0, 65535));
        } else if (option == "--multicast-group") {
            options.multicastGroup = value();
            if (!IN_MULTICAST(ntohl(ParseAddress(option, options.multicastGroup).s_addr))) {
                throw UsageError(option + ": \"" + options.multicastGroup +
                                 "\" is not a multicast group (224.0.0.0 to 239.255.255.255)");
            }
        } else if (option == "--unicast") {
            options.unicast = flag();
        } else if (option == "--rate") {
            options.rate = ParseNumber(option, value(), 0.01, 10000);
        } else if (option == "--version") {
            options.version = ParseVersion(value());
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
            options.duration = ParseNumber(option, value(), 0, 1e9);
        } else {
            throw UsageError("unknown option \"" + option + "\"");
        }
    }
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

void Say(const std::string& line) {
    std::printf("vortan-sim: %s\n", line.c_str());
    std::fflush(stdout);
}

void Complain(const std::string& line) { std::fprintf(stderr, "vortan-sim: %s\n", line.c_str()); }

// Where discovery broadcasts reach a server bound to `address`: on loopback the loopback
// broadcast address; for another interface the broadcast address a client's discovery sends
// to on it; none for the wildcard address, whose command socket hears broadcasts itself.
std::string BroadcastAddressFor(in_addr address) {
    if ((ntohl(address.s_addr) >> 24) == 127) return "127.255.255.255";
    if (address.s_addr == htonl(INADDR_ANY)) return "";
    for (const VortanServerDiscovery::InterfaceBroadcast& pair : VortanServerDiscovery().GetAllInterfaceBroadcasts()) {
        if (pair.first.sin_addr.s_addr != address.s_addr) continue;
        char dotted[INET_ADDRSTRLEN] = "";
        return inet_ntop(AF_INET, &pair.second.sin_addr, dotted, sizeof(dotted)) ? dotted : "";
    }
    return "";
}

std::string RateText(double framesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", framesPerSecond);
    return text;
}

// What a replay needs from a capture, gathered in one pass over it.
struct CaptureSummary {
    Bytes serverInfo;                   // payload of the first server information
    std::optional<Bytes> descriptions;  // payload of the first description list
    sServerDescription server{};
    uint64_t frames = 0;
    uint64_t firstFrameNanoseconds = 0;
    uint64_t spanNanoseconds = 0;     // from the first frame to the latest
    uint64_t firstTransmitTicks = 0;  // 0: the frames carry no server clock
    VortanCapture::ReadStatus end = VortanCapture::ReadStatus::End;
};

struct Packet {
    uint16_t message = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
};

// The packet a recorded datagram holds, when its length agrees with its header.
std::optional<Packet> ReadPacket(const Bytes& datagram) {
    VortanWire::WireReader cursor(datagram.data(), static_cast<int>(datagram.size()));
    Packet packet;
    uint16_t size = 0;
    if (!cursor.Read(packet.message) || !cursor.Read(size) || cursor.Left() != size) return std::nullopt;
    packet.payload = datagram.data() + VORTAN_PACKET_HEADER_SIZE;
    packet.size = size;
    return packet;
}

// A frame's time after the capture's first frame; one stamped before it (a clock step while
// recording) counts as simultaneous.
uint64_t OffsetOf(const VortanCapture::Record& frame, const CaptureSummary& summary) {
    return frame.arrivalNanoseconds > summary.firstFrameNanoseconds
               ? frame.arrivalNanoseconds - summary.firstFrameNanoseconds
               : 0;
}

bool IsStreamedFrame(const VortanCapture::Record& record) {
    return record.channel == VortanCapture::Channel::Data && record.datagram.size() >= VORTAN_PACKET_HEADER_SIZE &&
           VortanWire::LoadLE<uint16_t>(record.datagram.data()) == VOR_FRAMEOFDATA;
}

uint64_t TransmitTicks(const Packet& frame, VortanWire::ProtocolVersion version) {
    const auto decoded = std::make_unique<sFrameOfMocapData>();
    const bool read = VortanWire::DecodeFrame(frame.payload, static_cast<int>(frame.size), version, decoded.get()) != 1;
    const uint64_t ticks = read ? decoded->TransmitTimestamp : 0;
    VortanWire::ReleaseFrameArrays(decoded.get());
    return ticks;
}

CaptureSummary SummarizeCapture(const std::string& path, std::ifstream& file) {
    VortanCapture::Reader reader(file);
    if (!reader.Error().empty()) throw std::runtime_error(path + ": " + reader.Error());
    CaptureSummary summary;
    VortanCapture::Record record;
    Bytes firstFrameBytes;
    while ((summary.end = reader.Next(record)) == VortanCapture::ReadStatus::Record) {
        if (IsStreamedFrame(record)) {
            if (summary.frames++ == 0) {
                summary.firstFrameNanoseconds = record.arrivalNanoseconds;
                firstFrameBytes = record.datagram;
            }
            summary.spanNanoseconds = std::max(summary.spanNanoseconds, OffsetOf(record, summary));
            continue;
        }
        const auto packet =
            record.channel == VortanCapture::Channel::Command ? ReadPacket(record.datagram) : std::nullopt;
        if (!packet) continue;
        if (packet->message == VOR_SERVERINFO && summary.serverInfo.empty()) {
            summary.serverInfo.assign(packet->payload, packet->payload + packet->size);
        } else if (packet->message == VOR_MODELDEF && !summary.descriptions) {
            summary.descriptions.emplace(packet->payload, packet->payload + packet->size);
        }
    }

    const auto info = std::make_unique<sPacket>();
    info->iMessage = VOR_SERVERINFO;
    info->nDataBytes = static_cast<uint16_t>(summary.serverInfo.size());
    std::copy(summary.serverInfo.begin(), summary.serverInfo.end(), info->cPayload);
    if (summary.serverInfo.empty() || !VortanWire::ReadServerInfo(*info, summary.server) ||
        summary.server.ProtocolVersion[0] == 0) {
        throw std::runtime_error(path + " holds no usable server information");
    }
    if (summary.frames == 0) throw std::runtime_error(path + " holds no streamed frames");
    const VortanWire::ProtocolVersion version{summary.server.ProtocolVersion[0], summary.server.ProtocolVersion[1]};
    if (const auto frame = ReadPacket(firstFrameBytes)) summary.firstTransmitTicks = TransmitTicks(*frame, version);
    return summary;
}

// The replayed server's clock: the recorded one, going at the replay's speed, reading the
// first frame's transmit stamp whenever a pass over the capture begins.
class ReplayClock {
public:
    ReplayClock(uint64_t firstTicks, uint64_t frequency, double speed)
        : mFirstTicks(firstTicks), mTicksPerNanosecond(double(frequency) * speed / 1e9) {}

    void Restart(steady_clock::time_point start) {
        std::lock_guard<std::mutex> lock(mMutex);
        mStart = start;
    }

    uint64_t At(steady_clock::time_point time) const {
        std::lock_guard<std::mutex> lock(mMutex);
        const double elapsed = double(std::chrono::duration_cast<std::chrono::nanoseconds>(time - mStart).count());
        const double ticks = double(mFirstTicks) + elapsed * mTicksPerNanosecond;
        return ticks > 0 ? uint64_t(ticks) : 0;
    }

private:
    const uint64_t mFirstTicks;
    const double mTicksPerNanosecond;
    mutable std::mutex mMutex;
    steady_clock::time_point mStart = steady_clock::now();
};

struct Run {
    const Options& options;
    const StopSignals& signals;
    steady_clock::time_point stopAt;
    FakeServer& server;
};

// The mean time between the capture's frames; 0 for a single frame.
double FrameIntervalNanoseconds(const CaptureSummary& summary) {
    return summary.frames > 1 ? double(summary.spanNanoseconds) / double(summary.frames - 1) : 0;
}

// Sends the capture's frames at their recorded pace times `speed`, once or in a loop; the
// frames streamed.
uint64_t Replay(const Run& run, const CaptureSummary& summary, std::ifstream& file, ReplayClock* clock) {
    const auto replayed = [&](double recordedNanoseconds) {
        return std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double, std::nano>(recordedNanoseconds / run.options.speed));
    };
    // A pass lasts one frame interval past its last frame, so that a loop keeps the pace.
    const auto pass = replayed(double(summary.spanNanoseconds) + FrameIntervalNanoseconds(summary));
    uint64_t sent = 0;
    VortanCapture::Record record;
    for (auto start = steady_clock::now();; start += pass) {
        file.clear();
        file.seekg(0);
        VortanCapture::Reader reader(file);
        if (clock) clock->Restart(start);
        while (reader.Next(record) == VortanCapture::ReadStatus::Record) {
            if (!IsStreamedFrame(record)) continue;
            const auto due = start + replayed(double(OffsetOf(record, summary)));
            if (run.signals.Wait(std::min(due, run.stopAt)) || steady_clock::now() >= run.stopAt) return sent;
            if (run.server.SendRawStream(record.datagram)) ++sent;
        }
        if (!run.options.loop) return sent;
    }
}

std::string StreamText(const Options& options, const FakeServer& server) {
    if (options.unicast) return "unicast from port " + std::to_string(server.DataPort());
    const Endpoint group = server.MulticastDestination();
    return "multicast " + group.address + ":" + std::to_string(group.port);
}

int Serve(const Options& options) {
    const StopSignals signals;
    const in_addr bindAddress = ParseAddress("--address", options.address);
    in_addr group = ParseAddress("--multicast-group", options.multicastGroup);

    ServerConfig config;
    config.bindAddress = options.address;
    config.commandPort = options.commandPort;
    config.broadcastAddress = BroadcastAddressFor(bindAddress);
    config.info.appName = "vortan-sim";
    Vortan_GetVersion(config.info.appVersion.data());
    config.info.protocolVersion = {options.version.major, options.version.minor, 0, 0};
    config.info.extended = !options.baseInfo;
    config.info.clockFrequency = options.clockFrequency;
    config.info.dataPort = options.dataPort;
    config.info.multicast = !options.unicast;
    std::memcpy(config.info.multicastGroup.data(), &group, sizeof(group));
    config.clientTimeout = kClientTimeout;
    config.pollStreamedFrame = true;
    const bool unicast = options.unicast;
    config.clientEvent = [unicast](const Endpoint& client, bool connected) {
        const std::string name = client.address + ":" + std::to_string(client.port);
        if (connected) {
            Say((unicast ? "streaming to client " : "client connected: ") + name);
        } else if (unicast) {
            Say("client " + name + " dropped: no keep-alive for " + std::to_string(kClientTimeout.count()) + " s");
        }
    };

    std::ifstream capture;
    std::optional<CaptureSummary> summary;
    std::unique_ptr<ReplayClock> replayClock;
    double framesPerSecond = options.rate;
    if (!options.replay.empty()) {
        capture.open(options.replay, std::ios::binary);
        if (!capture) {
            Complain("cannot open " + options.replay + ": " + std::strerror(errno));
            return 1;
        }
        try {
            summary = SummarizeCapture(options.replay, capture);
        } catch (const std::runtime_error& error) {
            Complain(error.what());
            return 1;
        }
        if (options.loop && summary->spanNanoseconds == 0) {
            Complain("cannot loop " + options.replay + ": its frames span no time");
            return 1;
        }
        if (summary->end != VortanCapture::ReadStatus::End) {
            Complain(options.replay +
                     (summary->end == VortanCapture::ReadStatus::Truncated ? " ends inside a record"
                                                                           : " holds a damaged record") +
                     "; replaying what comes before it");
        }
        const sServerDescription& recorded = summary->server;
        config.recordedServerInfo = summary->serverInfo;
        config.recordedDescriptions = summary->descriptions;
        config.info.protocolVersion = {recorded.ProtocolVersion[0], recorded.ProtocolVersion[1], 0, 0};
        if (recorded.HostClockFrequency != 0) config.info.clockFrequency = recorded.HostClockFrequency;
        if (summary->firstTransmitTicks != 0) {
            replayClock =
                std::make_unique<ReplayClock>(summary->firstTransmitTicks, config.info.clockFrequency, options.speed);
            config.clock = [clock = replayClock.get()](steady_clock::time_point time) { return clock->At(time); };
        }
        const double interval = FrameIntervalNanoseconds(*summary);
        framesPerSecond = interval > 0 ? 1e9 / interval * options.speed : 0;
    }
    const bool replaying = summary.has_value();
    config.respond = [replaying, framesPerSecond](const std::string& text) -> std::optional<Bytes> {
        if (text == "FrameRate" && framesPerSecond > 0) return TextPayload(RateText(framesPerSecond));
        if (text == "CurrentMode") return TextPayload(replaying ? "Playback" : "Live");
        return std::nullopt;
    };

    const SimScene scene(options.rate, config.info.clockFrequency);
    if (!replaying) {
        config.descriptions = scene.Descriptions(options.version);
        scene.Fill(0, 0, config.polledFrame);
    }

    FakeServer server(config);
    if (!server.Start()) {
        Complain(server.Error());
        return 1;
    }
    const std::string serving = "serving protocol " + std::to_string(config.info.protocolVersion[0]) + "." +
                                std::to_string(config.info.protocolVersion[1]) + " on " + options.address + ":" +
                                std::to_string(server.CommandPort()) + ", " + StreamText(options, server);
    const auto stopAt = options.duration > 0
                            ? steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                                        std::chrono::duration<double>(options.duration))
                            : steady_clock::time_point::max();
    const Run run{options, signals, stopAt, server};

    uint64_t frames = 0;
    if (replaying) {
        Say(serving + ", replaying " + options.replay + " (" + std::to_string(summary->frames) + " frames) at " +
            RateText(options.speed) + "x the recorded pace");
        frames = Replay(run, *summary, capture, replayClock.get());
        server.Stop();
    } else {
        VortanProtocol::Frame first;
        scene.Fill(0, server.ClockTicks(), first);
        server.StartStreaming(options.rate, std::move(first), [&](VortanProtocol::Frame& frame, uint64_t index) {
            scene.Fill(index, server.ClockTicks(), frame);
        });
        Say(serving + " at " + RateText(options.rate) + " Hz");
        signals.Wait(stopAt);
        server.Stop();
        frames = server.FramesStreamed();
    }
    Say("stopped after " + std::to_string(frames) + " frames");
    return 0;
}

}  // namespace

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
    return Serve(options);
}
