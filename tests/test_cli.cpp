// The vortan command-line client, run as a child process against vortan-sim on ports of its
// own; and the client's raw-packet callback, which `vortan record --raw` rests on, against
// the fake server. This binary first moves into a network namespace of its own when the
// system allows it; discovery is tested only there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Capture.h"
#include "FakeServer.h"
#include "LogCapture.h"
#include "LoopbackSocket.h"
#include "PrivateNetwork.h"
#include "ProtocolWriter.h"
#include "ServerPackets.h"
#include "SimScene.h"
#include "ToolProcess.h"
#include "VortanCAPI.h"
#include "VortanClient.h"
#include "wire/FrameDecoder.h"

namespace {

using namespace Loopback;
using VortanServer::SimScene;

bool gPrivateNetwork = false;

// Long enough for any run of the tool here; only a broken tool makes a test wait it out.
constexpr milliseconds kRun{15000};
constexpr const char* kGroup = "239.255.63.1";
constexpr double kRate = 200;  // the simulator's, in every test that streams
constexpr uint64_t kClock = 10000000;
const VortanProtocol::Version kVersion{4, 1};

// Everything one run of vortan printed, and how it ended.
struct Result {
    std::vector<std::string> out, err;
    std::optional<int> exitCode;
};

class VortanProcess : public ToolProcess {
public:
    explicit VortanProcess(const std::vector<std::string>& arguments) : ToolProcess(VORTAN_CLI_PATH, arguments) {}

    // Reads both outputs to their end and waits for the exit, all within `within`.
    Result Finish(milliseconds within = kRun) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        const auto left = [&] {
            return std::max(milliseconds(0),
                            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
        };
        Result result;
        while (auto line = Line(left())) result.out.push_back(*line);
        while (auto line = ErrorLine(left())) result.err.push_back(*line);
        result.exitCode = ExitCode(left());
        return result;
    }
};

Result Vortan(const std::vector<std::string>& arguments) { return VortanProcess(arguments).Finish(); }

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The arguments that point vortan at `sim`, in the sim's mode, after `arguments`.
std::vector<std::string> Against(const RunningSim& sim, bool unicast, std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--command-port", std::to_string(sim.Command().port), "--data-port",
                                       std::to_string(sim.DataPort())});
    if (unicast) {
        arguments.push_back("--unicast");
    } else {
        arguments.insert(arguments.end(), {"--multicast-group", kGroup});
    }
    return arguments;
}

std::vector<std::string> SimArguments(bool unicast) {
    std::vector<std::string> arguments{"--rate", "200"};
    if (unicast) {
        arguments.push_back("--unicast");
    } else {
        arguments.insert(arguments.end(), {"--multicast-group", kGroup});
    }
    return arguments;
}

const struct Mode {
    const char* name;
    bool unicast;
} kModes[] = {{"multicast", false}, {"unicast", true}};

std::string TempPath(const std::string& name) {
    return testing::TempDir() + "vortan-" + name + "-" + std::to_string(getpid());
}

// ---- The command line ----

TEST(VortanCli, MistakesInTheCommandLineExitWithTwo) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
        std::string hint;
    } cases[] = {
        {"no command", {}, "vortan: no command given", "Try 'vortan --help'."},
        {"unknown command", {"listen"}, "vortan: unknown command \"listen\"", "Try 'vortan --help'."},
        {"unknown option", {"info", "--fast"}, "vortan: unknown option \"--fast\"", "Try 'vortan info --help'."},
        {"option of another command",
         {"info", "--seconds", "2"},
         "vortan: --seconds does not go with info",
         "Try 'vortan info --help'."},
        {"option before its command",
         {"--raw", "stream"},
         "vortan: --raw does not go with stream",
         "Try 'vortan stream --help'."},
        {"missing value", {"stream", "--seconds"}, "vortan: --seconds needs a value", "Try 'vortan stream --help'."},
        {"value of a flag",
         {"stream", "--unicast=yes"},
         "vortan: --unicast takes no value",
         "Try 'vortan stream --help'."},
        {"port out of range",
         {"info", "--command-port", "65536"},
         "vortan: --command-port takes a whole number from 1 to 65535, not \"65536\"",
         "Try 'vortan info --help'."},
        {"port zero",
         {"info", "--data-port=0"},
         "vortan: --data-port takes a whole number from 1 to 65535, not \"0\"",
         "Try 'vortan info --help'."},
        {"name for an address",
         {"info", "--address", "localhost"},
         "vortan: --address: \"localhost\" is not an IPv4 address",
         "Try 'vortan info --help'."},
        {"unicast group",
         {"stream", "--multicast-group", "127.0.0.1"},
         "vortan: --multicast-group: \"127.0.0.1\" is not a multicast group (224.0.0.0 to 239.255.255.255)",
         "Try 'vortan stream --help'."},
        {"no seconds",
         {"record", "f", "--seconds", "0"},
         "vortan: --seconds takes a number of seconds from 0.1 to 10000000, not \"0\"",
         "Try 'vortan record --help'."},
        {"request without text", {"request"}, "vortan: request needs its TEXT", "Try 'vortan request --help'."},
        {"empty request",
         {"request", ""},
         "vortan: request needs a TEXT that is not empty",
         "Try 'vortan request --help'."},
        {"record without file",
         {"record", "--seconds", "1"},
         "vortan: record needs its FILE",
         "Try 'vortan record --help'."},
        {"second operand", {"record", "a", "b"}, "vortan: unexpected argument \"b\"", "Try 'vortan record --help'."},
        {"unknown format",
         {"record", "a", "--format", "xml"},
         "vortan: --format takes csv or jsonl, not \"xml\"",
         "Try 'vortan record --help'."},
        {"format of a raw capture",
         {"record", "a", "--raw", "--format", "csv"},
         "vortan: --format does not go with --raw",
         "Try 'vortan record --help'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Vortan(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, (std::vector<std::string>{c.error, c.hint}));
        EXPECT_TRUE(result.out.empty()) << Joined(result.out);
    }
}

TEST(VortanCli, HelpListsWhatEachCommandTakes) {
    const struct {
        std::vector<std::string> arguments;
        std::string usage;
        std::vector<std::string> listed, notListed;
    } cases[] = {
        {{"--help"},
         "Usage: vortan COMMAND [OPTIONS]",
         {"  discover ", "  info ", "  describe ", "  stream ", "  request TEXT ", "  record FILE ",
          "--address ADDRESS", "--unicast", "--verbose"},
         {"--seconds", "--raw"}},
        {{"discover", "--help"},
         "Usage: vortan discover [OPTIONS]",
         {"--wait SECONDS", "--command-port PORT"},
         {"--address"}},
        {{"info", "-h"},
         "Usage: vortan info [OPTIONS]",
         {"--address ADDRESS", "--local-interface ADDRESS"},
         {"--seconds"}},
        {{"--help", "stream"},
         "Usage: vortan stream [OPTIONS]",
         {"--seconds SECONDS", "--all-frames", "--multicast-group GROUP", "  120.0 Hz  lost 0  latency 1.23 ms"},
         {"--raw", "--timeout"}},
        {{"request", "--help"},
         "Usage: vortan request TEXT [OPTIONS]",
         {"--timeout SECONDS", "--attempts N"},
         {"--wait"}},
        {{"record", "--help"},
         "Usage: vortan record FILE [OPTIONS]",
         {"--format csv|jsonl", "--raw", "--seconds SECONDS",
          "  frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked", "magic \"VORTCAP\""},
         {"--all-frames"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const Result result = Vortan(c.arguments);
        EXPECT_EQ(result.exitCode, 0);
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.front(), c.usage);
        const std::string text = Joined(result.out);
        for (const std::string& listed : c.listed) EXPECT_NE(text.find(listed), std::string::npos) << listed;
        for (const std::string& absent : c.notListed) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
        EXPECT_TRUE(result.err.empty()) << Joined(result.err);
    }
}

// ---- Failures at run time ----

// A server that does not answer costs one line, whatever the command; the library's own
// lines come only with --verbose.
TEST(VortanCli, ASilentServerIsOneClearLine) {
    PlainSocket silent;  // holds a port and never answers
    const std::string port = std::to_string(silent.Local().port);
    const std::string line = "vortan: no answer from 127.0.0.1:" + port + " (is a server running?)";
    const std::string capture = TempPath("silent.csv");
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"describe"}, {"stream", "--seconds", "1"}, {"request", "FrameRate"}, {"record", capture},
    };
    // All at once: each waits out the library's connect attempts.
    std::vector<std::unique_ptr<VortanProcess>> quiet, verbose;
    for (const auto& command : commands) {
        auto arguments = command;
        arguments.insert(arguments.end(), {"--command-port", port});
        quiet.push_back(std::make_unique<VortanProcess>(arguments));
        arguments.push_back("--verbose");
        verbose.push_back(std::make_unique<VortanProcess>(arguments));
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].front());
        const Result plain = quiet[i]->Finish();
        EXPECT_EQ(plain.exitCode, 1);
        EXPECT_EQ(plain.err, std::vector<std::string>{line});
        EXPECT_TRUE(plain.out.empty()) << Joined(plain.out);

        const Result logged = verbose[i]->Finish();
        EXPECT_EQ(logged.exitCode, 1);
        ASSERT_FALSE(logged.err.empty());
        EXPECT_EQ(logged.err.back(), line);
        EXPECT_NE(std::find(logged.err.begin(), logged.err.end(),
                            "libVortan error: [Client] Timed out while connecting to server."),
                  logged.err.end())
            << Joined(logged.err);
    }
    std::remove(capture.c_str());
}

TEST(VortanCli, AStreamingCommandNamesTheServersMode) {
    const struct {
        const char* name;
        bool serverUnicast;
        std::string line;
    } cases[] = {
        {"unicast server", true, " streams by unicast; connect with --unicast"},
        {"multicast server", false, " streams by multicast; connect without --unicast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(SimArguments(c.serverUnicast));
        const Result result = Vortan(Against(sim, !c.serverUnicast, {"stream", "--seconds", "1"}));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
                  std::vector<std::string>{"vortan: 127.0.0.1:" + std::to_string(sim.Command().port) + c.line});
        EXPECT_TRUE(result.out.empty()) << Joined(result.out);
        sim.StopCleanly();
    }
}

// ---- info, describe, request ----

TEST(VortanCli, InfoShowsTheServersDescription) {
    const struct {
        const char* name;
        std::vector<std::string> simArguments;
        bool clientUnicast;
        std::string protocol, clock, stream;  // stream: %u stands for the data port
    } cases[] = {
        {"multicast", SimArguments(false), false, "4.1", "10000000 Hz", std::string("multicast ") + kGroup + ":%u"},
        {"unicast, asked for in multicast", SimArguments(true), false, "4.1", "10000000 Hz", "unicast from port %u"},
        {"base information",
         {"--version", "2.5", "--base-info", "--clock-frequency", "1000"},
         true,
         "2.5",
         "not told",
         "not told"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(c.simArguments);
        const Result result = Vortan(Against(sim, c.clientUnicast, {"info"}));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        char stream[128];
        std::snprintf(stream, sizeof(stream), c.stream.c_str(), unsigned(sim.DataPort()));
        EXPECT_EQ(result.out, (std::vector<std::string>{
                                  "server       127.0.0.1:" + std::to_string(sim.Command().port),
                                  "application  vortan-sim 4.1.0.0",
                                  "protocol     " + c.protocol,
                                  "clock        " + c.clock,
                                  "stream       " + std::string(stream),
                              }));
        EXPECT_TRUE(result.err.empty()) << Joined(result.err);
        sim.StopCleanly();
    }
}

// Where each of `lines` starts with `prefix`; fails when none does.
size_t FindLine(const std::vector<std::string>& lines, const std::string& prefix) {
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    EXPECT_NE(found, lines.end()) << "no line starts with '" << prefix << "'";
    return size_t(found - lines.begin());
}

// The lines after line `at` are `names`, indented by two.
void ExpectListed(const std::vector<std::string>& lines, size_t at, const std::vector<std::string>& names) {
    ASSERT_LE(at + names.size(), lines.size() - 1);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[at + 1 + i], "  " + names[i]);
}

TEST(VortanCli, DescribePrintsTheScenesModelsAsATree) {
    RunningSim sim(SimArguments(false));
    const Result result = Vortan(Against(sim, false, {"describe"}));
    EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
    const std::vector<std::string>& lines = result.out;
    int checked = 0;
    for (const VortanProtocol::Description& description : SimScene(kRate, kClock).Descriptions(kVersion)) {
        if (const auto* set = std::get_if<VortanProtocol::MarkerSetDescription>(&description)) {
            const size_t at = FindLine(
                lines, "marker set \"" + set->name + "\", " + std::to_string(set->markerNames.size()) + " markers");
            ExpectListed(lines, at, set->markerNames);
        } else if (const auto* body = std::get_if<VortanProtocol::RigidBodyDescription>(&description)) {
            const size_t at = FindLine(lines, "rigid body \"" + body->name + "\" [" + std::to_string(body->id) + "]");
            for (size_t m = 0; m < body->markerNames.size(); ++m) {
                EXPECT_EQ(
                    lines[at + 1 + m].rfind(
                        "  marker " + std::to_string(body->markerLabels[m]) + " \"" + body->markerNames[m] + "\" (", 0),
                    0u)
                    << lines[at + 1 + m];
            }
        } else if (const auto* skeleton = std::get_if<VortanProtocol::SkeletonDescription>(&description)) {
            FindLine(lines, "skeleton \"" + skeleton->name + "\" [" + std::to_string(skeleton->id) + "], " +
                                std::to_string(skeleton->bones.size()) + " bones");
            // Each bone one level deeper than its parent, and after it.
            std::map<int32_t, std::pair<size_t, size_t>> placed;  // id: line, indent
            for (const auto& bone : skeleton->bones) {
                const std::string head = "bone \"" + bone.name + "\" [" + std::to_string(bone.id) + "]";
                const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
                    return text.find(head) != std::string::npos;
                });
                ASSERT_NE(line, lines.end()) << head;
                const size_t indent = line->find_first_not_of(' ');
                placed[bone.id] = {size_t(line - lines.begin()), indent};
                const auto parent = placed.find(bone.parentId);
                if (parent == placed.end()) {
                    EXPECT_EQ(indent, 2u) << head;
                } else {
                    EXPECT_EQ(indent, parent->second.second + 2) << head;
                    EXPECT_GT(placed[bone.id].first, parent->second.first) << head;
                }
            }
        } else if (const auto* plate = std::get_if<VortanProtocol::ForcePlateDescription>(&description)) {
            const size_t at =
                FindLine(lines, "force plate [" + std::to_string(plate->id) + "] \"" + plate->serialNumber + "\"");
            ExpectListed(lines, at, plate->channelNames);
        } else if (const auto* device = std::get_if<VortanProtocol::DeviceDescription>(&description)) {
            const size_t at = FindLine(lines, "device \"" + device->name + "\" [" + std::to_string(device->id) +
                                                  "] \"" + device->serialNumber + "\", " +
                                                  std::to_string(device->channelNames.size()) + " channels");
            ExpectListed(lines, at, device->channelNames);
        } else {
            continue;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 10);
    sim.StopCleanly();
}

TEST(VortanCli, RequestPrintsTheAnswer) {
    RunningSim sim(SimArguments(false));
    const std::string server = "127.0.0.1:" + std::to_string(sim.Command().port);
    const struct {
        const char* text;
        int exitCode;
        std::vector<std::string> out, err;
    } cases[] = {
        {"FrameRate", 0, {"200"}, {}},
        {"CurrentMode", 0, {"Live"}, {}},
        {"StartRecording", 1, {}, {"vortan: " + server + " does not know the request \"StartRecording\""}},
        // Handled by the library itself: nothing to print.
        {"SetPredictionParameter smoothing 0.3", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Result result = Vortan(Against(sim, false, {"request", c.text, "--timeout", "1", "--attempts", "2"}));
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    sim.StopCleanly();
}

// ---- stream ----

struct Summary {
    double rate = 0;
    unsigned long long lost = 0;
    bool latencyKnown = false;
};

std::optional<Summary> ReadSummary(const std::string& line) {
    Summary summary;
    double latency = 0;
    char unit[8] = "";
    if (std::sscanf(line.c_str(), "%lf Hz  lost %llu  latency %lf %7s", &summary.rate, &summary.lost, &latency, unit) ==
            4 &&
        std::string(unit) == "ms") {
        summary.latencyKnown = true;
        return summary;
    }
    if (std::sscanf(line.c_str(), "%lf Hz  lost %llu  latency n/%*[a]", &summary.rate, &summary.lost) == 2)
        return summary;
    return std::nullopt;
}

// One pose line: "  [id] name  x y z  qx qy qz qw".
struct PoseLine {
    int id = 0;
    std::string name;
    float values[7] = {};
};

std::optional<PoseLine> ReadPose(const std::string& line) {
    PoseLine pose;
    char name[64] = "";
    if (std::sscanf(line.c_str(), "  [%d] %63s %f %f %f %f %f %f %f", &pose.id, name, &pose.values[0], &pose.values[1],
                    &pose.values[2], &pose.values[3], &pose.values[4], &pose.values[5], &pose.values[6]) != 9) {
        return std::nullopt;
    }
    pose.name = name;
    return pose;
}

// The scene's three bodies, in order, with unit quaternions.
void ExpectSceneBodies(const std::vector<std::string>& lines, size_t from) {
    const std::pair<int, const char*> bodies[] = {{1, "Drone"}, {2, "Cart"}, {3, "Wand"}};
    ASSERT_LE(from + 3, lines.size());
    for (size_t b = 0; b < 3; ++b) {
        const auto pose = ReadPose(lines[from + b]);
        ASSERT_TRUE(pose) << lines[from + b];
        EXPECT_EQ(pose->id, bodies[b].first);
        EXPECT_EQ(pose->name, bodies[b].second);
        const float* q = pose->values + 3;
        EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1, 1e-3);
    }
}

TEST(VortanCli, StreamsForTwoSecondsInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        RunningSim sim(SimArguments(mode.unicast));
        const Result result = Vortan(Against(sim, mode.unicast, {"stream", "--seconds", "2"}));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        EXPECT_TRUE(result.err.empty()) << Joined(result.err);
        // Once a second: the summary, then the three bodies.
        ASSERT_EQ(result.out.size(), 8u) << Joined(result.out);
        for (size_t second = 0; second < 2; ++second) {
            const auto summary = ReadSummary(result.out[4 * second]);
            ASSERT_TRUE(summary) << result.out[4 * second];
            EXPECT_NEAR(summary->rate, kRate, kRate / 10);
            EXPECT_EQ(summary->lost, 0u);
            EXPECT_TRUE(summary->latencyKnown);
            ExpectSceneBodies(result.out, 4 * second + 1);
        }
        sim.StopCleanly();
    }
}

TEST(VortanCli, StreamWithAllFramesPrintsEveryFrame) {
    RunningSim sim(SimArguments(false));
    const Result result = Vortan(Against(sim, false, {"stream", "--seconds", "1", "--all-frames"}));
    EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
    std::vector<int> numbers;
    int summaries = 0;
    for (size_t i = 0; i < result.out.size(); ++i) {
        int number = 0;
        if (std::sscanf(result.out[i].c_str(), "frame %d", &number) == 1) {
            numbers.push_back(number);
            ExpectSceneBodies(result.out, i + 1);
            i += 3;
        } else {
            const auto summary = ReadSummary(result.out[i]);
            ASSERT_TRUE(summary) << result.out[i];
            EXPECT_EQ(summary->lost, 0u);
            ++summaries;
        }
    }
    EXPECT_EQ(summaries, 1);
    ASSERT_GE(numbers.size(), size_t(kRate / 2));
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    sim.StopCleanly();
}

// ---- record ----

// One rigid body in one frame, as a recording holds it.
struct Row {
    int frame = 0;
    double timestamp = 0;
    int id = 0;
    std::string name;
    float pose[7] = {};  // x y z qx qy qz qw
    float error = 0;
    bool tracked = false;
};

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<Row> ReadCsv(const std::vector<std::string>& lines) {
    std::vector<Row> rows;
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return rows;
    EXPECT_EQ(lines.front(), "frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked");
    for (size_t i = 1; i < lines.size(); ++i) {
        Row row;
        char name[64] = "";
        int tracked = 0;
        const int read = std::sscanf(lines[i].c_str(), "%d,%lf,%d,\"%63[^\"]\",%f,%f,%f,%f,%f,%f,%f,%f,%d", &row.frame,
                                     &row.timestamp, &row.id, name, &row.pose[0], &row.pose[1], &row.pose[2],
                                     &row.pose[3], &row.pose[4], &row.pose[5], &row.pose[6], &row.error, &tracked);
        EXPECT_EQ(read, 13) << lines[i];
        row.name = name;
        row.tracked = tracked == 1;
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> ReadJsonLines(const std::vector<std::string>& lines) {
    std::vector<Row> rows;
    for (const std::string& line : lines) {
        int frame = 0, consumed = 0;
        double timestamp = 0;
        if (std::sscanf(line.c_str(), "{\"frame\":%d,\"timestamp\":%lf,\"rigid_bodies\":[%n", &frame, &timestamp,
                        &consumed) != 2) {
            ADD_FAILURE() << line;
            return rows;
        }
        size_t at = size_t(consumed);
        while (line.compare(at, 3, "]}") != 0) {
            Row row;
            row.frame = frame;
            row.timestamp = timestamp;
            char name[64] = "", tracked[8] = "";
            int length = 0;
            if (std::sscanf(line.c_str() + at,
                            "{\"id\":%d,\"name\":\"%63[^\"]\",\"x\":%f,\"y\":%f,\"z\":%f,\"qx\":%f,\"qy\":%f,"
                            "\"qz\":%f,\"qw\":%f,\"error\":%f,\"tracked\":%7[a-z]}%n",
                            &row.id, name, &row.pose[0], &row.pose[1], &row.pose[2], &row.pose[3], &row.pose[4],
                            &row.pose[5], &row.pose[6], &row.error, tracked, &length) != 11) {
                ADD_FAILURE() << line.substr(at);
                return rows;
            }
            row.name = name;
            row.tracked = std::string(tracked) == "true";
            rows.push_back(row);
            at += size_t(length);
            if (line[at] == ',') ++at;
        }
    }
    return rows;
}

// Rows of whole frames in order, each exactly the scene's frame of its number, with no gap;
// the frames read.
size_t ExpectSceneFrames(const std::vector<Row>& rows) {
    const SimScene scene(kRate, kClock);
    std::map<int32_t, std::string> names;
    for (const auto& description : scene.Descriptions(kVersion)) {
        if (const auto* body = std::get_if<VortanProtocol::RigidBodyDescription>(&description))
            names[body->id] = body->name;
    }
    VortanProtocol::Frame frame;
    size_t frames = 0;
    for (size_t r = 0; r < rows.size(); r += frame.rigidBodies.size(), ++frames) {
        scene.Fill(uint64_t(rows[r].frame), 0, frame);
        if (frames > 0) {
            EXPECT_EQ(rows[r].frame, rows[r - 1].frame + 1);
        }
        if (r + frame.rigidBodies.size() > rows.size()) {
            ADD_FAILURE() << "frame " << rows[r].frame << " is cut short";
            break;
        }
        for (size_t b = 0; b < frame.rigidBodies.size(); ++b) {
            const Row& row = rows[r + b];
            const VortanProtocol::RigidBody& body = frame.rigidBodies[b];
            SCOPED_TRACE("frame " + std::to_string(row.frame) + ", body " + std::to_string(body.id));
            EXPECT_EQ(row.frame, frame.frameNumber);
            EXPECT_NEAR(row.timestamp, frame.timestamp, 1e-6);
            EXPECT_EQ(row.id, body.id);
            EXPECT_EQ(row.name, names[body.id]);
            const float expected[7] = {body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw};
            for (int v = 0; v < 7; ++v) EXPECT_EQ(row.pose[v], expected[v]) << v;
            EXPECT_EQ(row.error, body.error);
            EXPECT_EQ(row.tracked, (body.flags & 1) != 0);
        }
    }
    return frames;
}

TEST(VortanCli, RecordWritesTheScenesFrames) {
    const struct {
        const char* name;
        bool unicast;
        std::vector<std::string> format;
        std::vector<Row> (*read)(const std::vector<std::string>&);
    } cases[] = {
        {"CSV, multicast", false, {}, ReadCsv},
        {"CSV, unicast", true, {"--format", "csv"}, ReadCsv},
        {"JSON lines", false, {"--format", "jsonl"}, ReadJsonLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(SimArguments(c.unicast));
        const std::string path = TempPath("record");
        std::vector<std::string> arguments{"record", path, "--seconds", "1"};
        arguments.insert(arguments.end(), c.format.begin(), c.format.end());
        const Result result = Vortan(Against(sim, c.unicast, arguments));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        EXPECT_TRUE(result.out.empty()) << Joined(result.out);
        const size_t frames = ExpectSceneFrames(c.read(FileLines(path)));
        EXPECT_GE(frames, size_t(kRate / 2));
        EXPECT_EQ(result.err, std::vector<std::string>{"vortan: recorded " + std::to_string(frames) +
                                                       " frames (0 lost) to " + path});
        std::remove(path.c_str());
        sim.StopCleanly();
    }
}

// The frame numbers of the streamed frames in a raw capture; every record is checked
// against the format on the way.
std::set<int32_t> CapturedFrames(const std::string& path, size_t& datagrams) {
    std::ifstream file(path, std::ios::binary);
    VortanCapture::Reader reader(file);
    EXPECT_EQ(reader.Error(), "");
    std::set<int32_t> numbers;
    std::map<VortanCapture::Channel, uint64_t> lastArrival;
    std::vector<uint16_t> commandMessages;
    VortanCapture::Record record;
    datagrams = 0;
    VortanCapture::ReadStatus status;
    while ((status = reader.Next(record)) == VortanCapture::ReadStatus::Record) {
        ++datagrams;
        EXPECT_GE(record.arrivalNanoseconds, lastArrival[record.channel]);
        lastArrival[record.channel] = record.arrivalNanoseconds;
        // Whole packets, as the client accepted them.
        EXPECT_GE(record.datagram.size(), size_t(VORTAN_PACKET_HEADER_SIZE));
        const uint16_t message = VortanWire::LoadLE<uint16_t>(record.datagram.data());
        const uint16_t size = VortanWire::LoadLE<uint16_t>(record.datagram.data() + 2);
        EXPECT_EQ(record.datagram.size(), size_t(VORTAN_PACKET_HEADER_SIZE) + size);
        if (record.channel == VortanCapture::Channel::Command) {
            commandMessages.push_back(message);
            continue;
        }
        EXPECT_EQ(message, VOR_FRAMEOFDATA);
        sFrameOfMocapData* frame = new sFrameOfMocapData();
        EXPECT_EQ(VortanWire::DecodeFrame(record.datagram.data() + VORTAN_PACKET_HEADER_SIZE, size, kVersion, frame),
                  size);
        numbers.insert(frame->iFrameNumber);
        VortanWire::ReleaseFrameArrays(frame);
        delete frame;
    }
    EXPECT_EQ(status, VortanCapture::ReadStatus::End);
    // The handshake's answer first, then the descriptions that a replay serves.
    EXPECT_GE(commandMessages.size(), 2u);
    EXPECT_EQ(commandMessages.front(), VOR_SERVERINFO);
    EXPECT_NE(std::find(commandMessages.begin(), commandMessages.end(), VOR_MODELDEF), commandMessages.end());
    return numbers;
}

TEST(VortanCli, ARawCaptureReplaysAsTheSameFrames) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const std::string capture = TempPath(std::string("capture-") + mode.name + ".vcap");
        {
            RunningSim sim(SimArguments(mode.unicast));
            const Result result = Vortan(Against(sim, mode.unicast, {"record", capture, "--raw", "--seconds", "1"}));
            EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
            sim.StopCleanly();
            size_t datagrams = 0;
            const std::set<int32_t> recorded = CapturedFrames(capture, datagrams);
            EXPECT_GE(recorded.size(), size_t(kRate / 2));
            EXPECT_EQ(result.err,
                      std::vector<std::string>{"vortan: captured " + std::to_string(datagrams) + " datagrams (" +
                                               std::to_string(recorded.size()) + " frames) to " + capture});
        }
        size_t datagrams = 0;
        const std::set<int32_t> recorded = CapturedFrames(capture, datagrams);
        ASSERT_FALSE(recorded.empty());

        std::vector<std::string> replay{"--replay", capture, "--loop"};
        if (mode.unicast) {
            replay.push_back("--unicast");
        } else {
            replay.insert(replay.end(), {"--multicast-group", kGroup});
        }
        RunningSim sim(replay);
        const std::string path = TempPath("replayed.csv");
        const Result result = Vortan(Against(sim, mode.unicast, {"record", path, "--seconds", "0.5"}));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        const std::vector<Row> rows = ReadCsv(FileLines(path));
        ASSERT_FALSE(rows.empty());
        for (const Row& row : rows) EXPECT_EQ(recorded.count(row.frame), 1u) << row.frame;
        // A pass of the loop is the recorded run once more: cut where the replay starts over.
        const auto restart =
            std::adjacent_find(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return b.frame < a.frame; });
        ExpectSceneFrames({rows.begin(), restart == rows.end() ? restart : restart + 1});
        if (restart != rows.end()) ExpectSceneFrames({restart + 1, rows.end()});
        std::remove(path.c_str());
        std::remove(capture.c_str());
        sim.StopCleanly();
    }
}

// ---- discover ----

TEST(VortanCli, DiscoverListsTheServerOnItsInterface) {
    if (!gPrivateNetwork || !OnlyLoopbackIsUp()) {
        GTEST_SKIP() << "discovery runs only in a private network namespace with loopback alone; "
                        "unshare(CLONE_NEWNET) was not permitted here";
    }
    RunningSim sim(SimArguments(false));
    const std::string port = std::to_string(sim.Command().port);
    const Result found = Vortan({"discover", "--command-port", port, "--wait", "1"});
    EXPECT_EQ(found.exitCode, 0) << Joined(found.err);
    ASSERT_EQ(found.out.size(), 2u) << Joined(found.out);
    const auto columns = [](const std::string& line) {
        std::vector<std::string> words;
        char word[64];
        int length = 0;
        for (const char* at = line.c_str(); std::sscanf(at, "%63s%n", word, &length) == 1; at += length) {
            words.push_back(word);
        }
        return words;
    };
    EXPECT_EQ(columns(found.out[0]),
              (std::vector<std::string>{"SERVER", "APPLICATION", "VERSION", "PROTOCOL", "STREAM", "INTERFACE"}));
    EXPECT_EQ(columns(found.out[1]),
              (std::vector<std::string>{"127.0.0.1:" + port, "vortan-sim", "4.1.0.0", "4.1", "multicast",
                                        std::string(kGroup) + ":" + std::to_string(sim.DataPort()), "127.0.0.1"}));
    sim.StopCleanly();

    const Result none = Vortan({"discover", "--command-port", port, "--wait", "0.5"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, std::vector<std::string>{"vortan: no server answered within 0.5 s"});
    EXPECT_TRUE(none.out.empty()) << Joined(none.out);
}

// ---- The raw-packet callback ----

struct Seen {
    uint16_t message;
    PacketChannel channel;
    size_t size;
    uint64_t arrival;
};

class RawPackets {
public:
    static void Callback(const sPacket* packet, PacketChannel channel, uint64_t arrival, void* context) {
        auto& self = *static_cast<RawPackets*>(context);
        {
            std::lock_guard<std::mutex> lock(self.mMutex);
            self.mSeen.push_back(
                {packet->iMessage, channel, VORTAN_PACKET_HEADER_SIZE + size_t(packet->nDataBytes), arrival});
        }
        self.mChanged.notify_all();
    }

    // True once `count` datagrams of `message` came on `channel`.
    bool WaitFor(uint16_t message, PacketChannel channel, size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kArrival, [&] {
            return size_t(std::count_if(mSeen.begin(), mSeen.end(), [&](const Seen& seen) {
                       return seen.message == message && seen.channel == channel;
                   })) >= count;
        });
    }

    std::vector<Seen> All() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
};

uint64_t SteadyNow() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Every datagram accepted from the server, each on its channel, the frame stream and the
// answers alike; nothing from another host and nothing the length rule drops. Set on a
// multicast client, the callback survives the switch to unicast.
TEST(RawPacketCallback, SeesEveryDatagramTheClientAccepts) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        VortanServer::ServerConfig config;
        config.info.multicast = !mode.unicast;
        config.info.multicastGroup = {239, 255, 63, 2};
        config.responses["Ping"] = VortanServer::TextPayload("Pong");
        VortanServer::FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();

        const uint64_t before = SteadyNow();
        RawPackets seen;
        VortanClient client;
        EXPECT_EQ(client.SetRawPacketCallback(&RawPackets::Callback, &seen), ErrorCode_OK);
        sVortanClientConnectParams params;
        params.connectionType = mode.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
        params.commandPort = server.CommandPort();
        params.dataPort = server.DataPort();
        params.hostAddress = "127.0.0.1";
        params.localInterface = "127.0.0.1";
        params.multicastGroup = "239.255.63.2";
        ASSERT_EQ(client.Connect(params), ErrorCode_OK);

        // From another host, and from the server with a wrong length: neither is accepted.
        const Endpoint stream = mode.unicast ? *server.Client() : server.MulticastDestination();
        const Bytes frame = VortanServer::Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame({}, kVersion));
        EXPECT_TRUE(VortanServer::SendFrom({"127.0.0.2", 0}, stream, frame));
        Bytes wrongLength = frame;
        wrongLength.push_back(0);
        EXPECT_TRUE(server.SendRawStream(wrongLength));
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(server.SendFrame({}));
        void* response = nullptr;
        int length = 0;
        EXPECT_EQ(client.SendMessageAndWait("Ping", &response, &length), ErrorCode_OK);
        ASSERT_TRUE(seen.WaitFor(VOR_FRAMEOFDATA, PacketChannel_Data, 3));

        // Taken after the copy: an echo answer may still arrive while the test reads.
        const std::vector<Seen> all = seen.All();
        const uint64_t after = SteadyNow();
        std::map<PacketChannel, uint64_t> last;
        for (const Seen& datagram : all) {
            EXPECT_NE(datagram.size, wrongLength.size());
            EXPECT_GE(datagram.arrival, std::max(before, last[datagram.channel]));
            EXPECT_LE(datagram.arrival, after);
            last[datagram.channel] = datagram.arrival;
            // The stream is all that comes on the data channel.
            EXPECT_EQ(datagram.channel == PacketChannel_Data, datagram.message == VOR_FRAMEOFDATA) << datagram.message;
        }
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front().message, VOR_SERVERINFO);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Seen& s) { return s.message == VOR_FRAMEOFDATA; }), 3);
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Seen& s) { return s.message == VOR_RESPONSE; }), 1);

        // A null callback stops it: the answer to this request is not seen.
        EXPECT_EQ(client.SetRawPacketCallback(nullptr, nullptr), ErrorCode_OK);
        EXPECT_EQ(client.SendMessageAndWait("Ping", &response, &length), ErrorCode_OK);
        EXPECT_EQ(seen.All().size(), all.size());
        server.Stop();
    }
}

TEST(RawPacketCallback, TheCFunctionChecksItsHandle) {
    LogCapture log;
    EXPECT_EQ(Vortan_Client_SetRawPacketCallback(nullptr, &RawPackets::Callback, nullptr), ErrorCode_InvalidArgument);
    EXPECT_TRUE(log.Has("Vortan_Client_SetRawPacketCallback: Invalid client handle.", Verbosity_Error));

    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    RawPackets seen;
    EXPECT_EQ(Vortan_Client_SetRawPacketCallback(client, &RawPackets::Callback, &seen), ErrorCode_OK);
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

}  // namespace

int main(int argc, char** argv) {
    gPrivateNetwork = EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
