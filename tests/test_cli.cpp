// The vortan command-line client, run as a child process against vortan-sim on ports of its
// own; and the client's raw-packet callback, which `vortan record --raw` rests on, against
// the fake server. This binary first moves into a network namespace of its own when the
// system allows it; discovery is tested only there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Capture.h"
#include "FakeServer.h"
#include "LogCapture.h"
#include "LoopbackSocket.h"
#include "OwnedRecords.h"
#include "PrivateNetwork.h"
#include "ProtocolWriter.h"
#include "ServerPackets.h"
#include "SimScene.h"
#include "ToolProcess.h"
#include "VortanCAPI.h"
#include "VortanClient.h"
#include "wire/FrameDecoder.h"
#include <nlohmann/json.hpp>

namespace {

using namespace Loopback;
using VortanServer::SimScene;

// Written once in main, before gtest runs, and only read afterwards. The discovery test skips
// itself while this is false.
bool gPrivateNetwork = false;

// Long enough for any run of the tool here; only a broken tool makes a test wait it out.
constexpr milliseconds kRun{15000};
// Both sides get this group: SimArguments hands it to the simulator and Against to the client. The
// texts expected of "info", "discover" and the "following ..." line are built from it too.
constexpr const char* kGroup = "239.255.63.1";
// SimArguments spells the same number as the text "200", and the FrameRate requests expect "200"
// back, so the three must change together. SimScene is built with it as well, to work out what the
// simulator should have sent.
constexpr double kRate = 200;  // the simulator's, in every test that streams
// The value that "info" must print as "10000000 Hz" for a simulator started without
// --clock-frequency, and the one SimScene is built with when expected frames are computed.
constexpr uint64_t kClock = 10000000;
// Used wherever a test itself writes, decodes or describes protocol data. It must agree with what
// the simulator speaks when no --protocol is given, since CapturedFrames decodes recorded
// datagrams with it.
const VortanProtocol::Version kVersion{4, 1};

// Everything one run of vortan printed, and how it ended.
struct Result {
    // One element per printed line, without the line break; Joined puts the breaks back.
    std::vector<std::string> out, err;
    // An empty value equals no number, so a run with no exit code fails an EXPECT_EQ against 0, 1
    // or 2 instead of passing for one of them.
    std::optional<int> exitCode;
};

// Keeps construction apart from waiting, so that a test can hold several runs at the same time and
// collect each with Finish later. Vortan below does both in one go, for tests that need a single
// run.
class VortanProcess : public ToolProcess {
public:
    // VORTAN_CLI_PATH has to come from the build as a macro; it names the binary under test.
    explicit VortanProcess(const std::vector<std::string>& arguments) : ToolProcess(VORTAN_CLI_PATH, arguments) {}

    // Reads both outputs to their end and waits for the exit, all within `within`.
    Result Finish(milliseconds within = kRun) {
        // One deadline covers all three phases. With 15 seconds in total, a run whose standard
        // output takes 4 seconds to end leaves about 11 for standard error and the exit code
        // together.
        const auto deadline = std::chrono::steady_clock::now() + within;
        const auto left = [&] {
            // Past the deadline the difference is negative; the clamp turns it into a zero wait,
            // so later calls still take what is ready but do not block.
            return std::max(milliseconds(0),
                            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
        };
        // Each loop stops at the first empty optional. Standard output is read to its end before
        // standard error is looked at, and the lines keep the order in which they were printed
        // within each stream.
        Result result;
        while (auto line = Line(left())) result.out.push_back(*line);
        while (auto line = ErrorLine(left())) result.err.push_back(*line);
        // Asked for last, with whatever time the two outputs have left over.
        result.exitCode = ExitCode(left());
        return result;
    }
};

// Blocks until the run has ended or kRun has passed. Tests that must act while the tool is running
// call it from another thread or hold a VortanProcess themselves.
Result Vortan(const std::vector<std::string>& arguments) { return VortanProcess(arguments).Finish(); }

// Serves failure messages, and searches for text that may cross a line break, such as the "magic"
// and "VORTCAP" pair in the help of record.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The arguments that point vortan at `sim`, in the sim's mode, after `arguments`.
std::vector<std::string> Against(const RunningSim& sim, bool unicast, std::vector<std::string> arguments) {
    // Appended at the end, so the command stays the first argument and its operand the second. The
    // ports come from the running simulator, because each one has its own.
    arguments.insert(arguments.end(), {"--command-port", std::to_string(sim.Command().port), "--data-port",
                                       std::to_string(sim.DataPort())});
    // The client's mode is passed separately from the simulator's own, which lets the info test
    // ask a unicast server in multicast.
    if (unicast) {
        arguments.push_back("--unicast");
    } else {
        // Naming the group the simulator really uses matters: when the stream differs from what
        // was asked for, a streaming command prints a "following ..." line, and the tests that
        // expect an empty standard error would fail.
        arguments.insert(arguments.end(), {"--multicast-group", kGroup});
    }
    // The list was taken by value, so the caller's own copy is unchanged.
    return arguments;
}

// The simulator's half of a matching pair: Against gives the client the same mode and group. The
// rate is written as text here and must stay equal to kRate.
std::vector<std::string> SimArguments(bool unicast) {
    std::vector<std::string> arguments{"--rate", "200"};
    if (unicast) {
        arguments.push_back("--unicast");
    } else {
        arguments.insert(arguments.end(), {"--multicast-group", kGroup});
    }
    return arguments;
}

// For tests whose expectations hold whichever way the frames travel; the name goes into the trace,
// to tell the two passes apart when one fails.
const struct Mode {
    const char* name;
    bool unicast;
} kModes[] = {{"multicast", false}, {"unicast", true}};

// The process ID keeps apart two copies of this binary running at once. It comes last, so "record"
// gives a name such as "vortan-record-1234"; callers that need a real extension add it after the
// call, as CsvFile relies on the path ending in ".csv".
std::string TempPath(const std::string& name) {
    return testing::TempDir() + "vortan-" + name + "-" + std::to_string(getpid());
}

// ---- The command line ----

TEST(VortanCli, MistakesInTheCommandLineExitWithTwo) {
    // Each case gives the two exact lines expected on standard error. The hint names the help of
    // the command once the command is known, and the general help when it is missing or unknown.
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
        {"address in another form",
         {"info", "--address", "127.1"},
         "vortan: --address: \"127.1\" is not an IPv4 address",
         "Try 'vortan info --help'."},
        {"hexadecimal number",
         {"stream", "--seconds", "0x10"},
         "vortan: --seconds takes a number of seconds from 0.1 to 10000000, not \"0x10\"",
         "Try 'vortan stream --help'."},
        {"number after a space",
         {"request", "FrameRate", "--attempts", " 5"},
         "vortan: --attempts takes a whole number from 1 to 1000, not \" 5\"",
         "Try 'vortan request --help'."},
        {"number with an exponent",
         {"discover", "--wait", "1e1"},
         "vortan: --wait takes a number of seconds from 0.1 to 10000000, not \"1e1\"",
         "Try 'vortan discover --help'."},
        {"signed port",
         {"info", "--command-port", "+1510"},
         "vortan: --command-port takes a whole number from 1 to 65535, not \"+1510\"",
         "Try 'vortan info --help'."},
        {"CSV to standard output",
         {"record", "-"},
         "vortan: CSV goes to a file per kind of data: give a FILE, or --format jsonl for standard output",
         "Try 'vortan record --help'."},
        {"status line of a command that has none",
         {"stream", "--quiet"},
         "vortan: --quiet does not go with stream",
         "Try 'vortan stream --help'."},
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
    // No simulator runs here: a mistake must be reported from the arguments alone, before a server
    // matters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Vortan(c.arguments);
        // Exit code 2 is kept for a wrong command line. A failure at run time, such as a silent
        // server or a full disk, is expected as 1 in the tests below.
        EXPECT_EQ(result.exitCode, 2);
        // Comparing the whole vector also rejects extra lines, so the error and its hint must be
        // all that is printed there.
        EXPECT_EQ(result.err, (std::vector<std::string>{c.error, c.hint}));
        EXPECT_TRUE(result.out.empty()) << Joined(result.out);
    }
}

TEST(VortanCli, HelpListsWhatEachCommandTakes) {
    // What `listed` names must occur somewhere in the help and what `notListed` names nowhere,
    // which shows that each command's help is limited to its own options.
    const struct {
        std::vector<std::string> arguments;
        std::string usage;
        std::vector<std::string> listed, notListed;
    } cases[] = {
        {{"--help"},
         "Usage: vortan COMMAND [OPTIONS]",
         {"  discover ", "  info ", "  describe ", "  stream ", "  request TEXT ", "  record FILE ",
          "--address ADDRESS", "--unicast", "--verbose", "--debug", "--version"},
         {"--seconds", "--raw", "--quiet"}},
        {{"discover", "--help"},
         "Usage: vortan discover [OPTIONS]",
         {"--wait SECONDS", "--command-port PORT", "(default: every running IPv4"},
         {"--address", "routed"}},
        {{"info", "-h"},
         "Usage: vortan info [OPTIONS]",
         {"--address ADDRESS", "--local-interface ADDRESS", "(default: the one routed to the server)"},
         {"--seconds", "discover"}},
        {{"--help", "stream"},
         "Usage: vortan stream [OPTIONS]",
         {"--seconds SECONDS", "--all-frames", "--multicast-group GROUP", "  120.0 Hz  lost 0  latency 1.23 ms"},
         {"--raw", "--timeout", "--quiet"}},
        {{"request", "--help"},
         "Usage: vortan request TEXT [OPTIONS]",
         {"--timeout SECONDS", "--attempts N"},
         {"--wait"}},
        {{"record", "--help"},
         "Usage: vortan record FILE [OPTIONS]",
         {"--format csv|jsonl", "--raw", "--seconds SECONDS", "--quiet",
          "  frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked", "*.labeled_markers.csv", "*.analog.csv",
          "\"force_plates\"", "magic\n\"VORTCAP\""},
         {"--all-frames"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const Result result = Vortan(c.arguments);
        EXPECT_EQ(result.exitCode, 0);
        ASSERT_FALSE(result.out.empty());
        // The usage text must be the very first line; everything else may stand anywhere.
        EXPECT_EQ(result.out.front(), c.usage);
        // Searched as one text because one listed item runs over a line break.
        const std::string text = Joined(result.out);
        for (const std::string& listed : c.listed) EXPECT_NE(text.find(listed), std::string::npos) << listed;
        // A plain substring search, so a mention in running prose counts too: "discover" may not
        // appear in the help of info even in passing.
        for (const std::string& absent : c.notListed) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
        // Holds the help to a terminal 80 columns wide. The size is in bytes, which equals columns
        // as long as the text is plain ASCII.
        for (const std::string& line : result.out) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_TRUE(result.err.empty()) << Joined(result.err);
    }
}

TEST(VortanCli, VersionNamesTheToolsAndTheLibrarysVersions) {
    // The pattern comes from the shared test helpers. It is used with regex_match, which must
    // cover the whole line, so text before or after the versions fails.
    const std::regex line = VersionLine("vortan");
    // The first element spells out its type because a range-for cannot deduce one from nested
    // braces alone; the second is then converted to the same type.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"}, {"stream", "--version"}}) {
        SCOPED_TRACE(arguments.front());
        const Result result = Vortan(arguments);
        EXPECT_EQ(result.exitCode, 0);
        ASSERT_EQ(result.out.size(), 1u) << Joined(result.out);
        EXPECT_TRUE(std::regex_match(result.out.front(), line)) << result.out.front();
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
    // The commands that talk to one given server. Discover is left out, since it has its own
    // wording for the case that nobody answers.
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"describe"}, {"stream", "--seconds", "1"}, {"request", "FrameRate"}, {"record", capture},
    };
    // All at once: each waits out the library's connect attempts.
    std::vector<std::unique_ptr<VortanProcess>> quiet, verbose;
    // Five commands, each run plain and with --verbose, make ten processes side by side, so the
    // test takes about as long as the slowest of them and not the sum.
    for (const auto& command : commands) {
        auto arguments = command;
        arguments.insert(arguments.end(), {"--command-port", port});
        quiet.push_back(std::make_unique<VortanProcess>(arguments));
        // The plain run was constructed from the list before this, so the flag reaches only the
        // second run.
        arguments.push_back("--verbose");
        verbose.push_back(std::make_unique<VortanProcess>(arguments));
    }
    // Each Finish starts its own deadline when it is called, so a run collected late is not
    // charged for the time spent on the earlier ones.
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].front());
        const Result plain = quiet[i]->Finish();
        EXPECT_EQ(plain.exitCode, 1);
        // Without --verbose the library's own timeout message must stay hidden, which the exact
        // one-element comparison shows.
        EXPECT_EQ(plain.err, std::vector<std::string>{line});
        EXPECT_TRUE(plain.out.empty()) << Joined(plain.out);

        const Result logged = verbose[i]->Finish();
        EXPECT_EQ(logged.exitCode, 1);
        ASSERT_FALSE(logged.err.empty());
        // With --verbose the library's lines come first and the tool's line closes the output. The
        // search after this looks for the library's timeout as a whole line, wherever it stands.
        EXPECT_EQ(logged.err.back(), line);
        EXPECT_NE(std::find(logged.err.begin(), logged.err.end(),
                            "libVortan error: [Client] Timed out while connecting to server."),
                  logged.err.end())
            << Joined(logged.err);
    }
    // Clears the record's path whether or not the failed run got as far as creating it; removing a
    // file that does not exist does no harm.
    std::remove(capture.c_str());
}

// The numbers of one status line of "stream", for example "120.0 Hz  lost 0  latency 1.23 ms".
struct Summary {
    double rate = 0;
    unsigned long long lost = 0;
    // Stays false for a line that says "latency n/a"; the latency's value itself is not kept, as
    // it depends on the machine.
    bool latencyKnown = false;
};

std::optional<Summary> ReadSummary(const std::string& line) {
    Summary summary;
    double latency = 0;
    char unit[8] = "";
    // The width in %7s leaves the eighth byte of `unit` for the terminating zero.
    if (std::sscanf(line.c_str(), "%lf Hz  lost %llu  latency %lf %7s", &summary.rate, &summary.lost, &latency, unit) ==
            4 &&
        std::string(unit) == "ms") {
        summary.latencyKnown = true;
        return summary;
    }
    // Only the rate and the lost count are converted here; %*[a] stores nothing and is not
    // counted, so 2 is the full result for "latency n/a".
    if (std::sscanf(line.c_str(), "%lf Hz  lost %llu  latency n/%*[a]", &summary.rate, &summary.lost) == 2)
        return summary;
    // Callers assert on the result and show the line, so a line of another kind turns into a
    // readable failure.
    return std::nullopt;
}

// A command that streams receives the stream as the server announces it, by name or address,
// and says so when that differs from what it was given.
TEST(VortanCli, AStreamingCommandFollowsTheServer) {
    const struct {
        const char* name;
        bool serverUnicast;
        std::vector<std::string> client;  // beyond the command port
        std::string line;                 // %s: the server as given; %u: the sim's data port; empty: none
    } cases[] = {
        {"unicast server, by name", true, {"--address", "localhost"}, "following %s, which streams by unicast"},
        {"multicast server, asked for unicast",
         false,
         {"--unicast"},
         std::string("following %s, which streams by multicast to ") + kGroup + ":%u"},
        {"multicast server, asked for the default group and port",
         false,
         {},
         std::string("following %s, which streams by multicast to ") + kGroup + ":%u"},
        {"multicast server, asked for another group",
         false,
         {"--multicast-group", "239.255.63.9", "--data-port", "9", "--local-interface", "localhost"},
         std::string("following %s, which streams by multicast to ") + kGroup + ":%u"},
        {"as given", false, {"--multicast-group", kGroup, "--data-port", "%u"}, ""},
    };
    // A new simulator for each case, because the cases differ in how the server streams.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(SimArguments(c.serverUnicast));
        const std::string dataPort = std::to_string(sim.DataPort());
        // A summary appears once a second, so 1.1 seconds let the first one come out before the
        // run ends.
        std::vector<std::string> arguments{"stream", "--seconds", "1.1", "--command-port",
                                           std::to_string(sim.Command().port)};
        // The data port is known only once the simulator runs, so "%u" in the table stands in for
        // it until now.
        for (const std::string& argument : c.client) arguments.push_back(argument == "%u" ? dataPort : argument);
        const Result result = Vortan(arguments);
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        const std::string server = (c.client.size() > 1 && c.client[0] == "--address" ? c.client[1] : "127.0.0.1") +
                                   ":" + std::to_string(sim.Command().port);
        char line[256];
        // The table's text serves as the format. A text without %u leaves the port argument
        // unused, which printf formatting permits, and an empty text gives an empty line.
        std::snprintf(line, sizeof(line), c.line.c_str(), server.c_str(), unsigned(sim.DataPort()));
        // When the arguments already match the server, not a single line may appear on standard
        // error.
        EXPECT_EQ(result.err, c.line.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"vortan: " + std::string(line)});
        ASSERT_FALSE(result.out.empty());
        const auto summary = ReadSummary(result.out.front());
        ASSERT_TRUE(summary) << result.out.front();
        // Ten percent either way, so from 180 to 220 frames a second for a rate of 200.
        EXPECT_NEAR(summary->rate, kRate, kRate / 10);
        sim.StopCleanly();
    }
}

// --verbose shows the library's lines from Info up, --debug its Debug lines too; the texts
// are the library's own.
TEST(VortanCli, TheLibrarysLogLinesByLevel) {
    // One simulator answers all four runs, as a request changes nothing on the server that the
    // next run would notice.
    RunningSim sim(SimArguments(false));
    const struct {
        const char* name;
        std::vector<std::string> flags;
        bool info, debug;
    } cases[] = {
        {"neither", {}, false, false},
        {"verbose", {"--verbose"}, true, false},
        {"debug", {"--debug"}, true, true},
        {"both", {"--verbose", "--debug"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags go between the request and the connection options; the lambda builds that list
        // anew for each case.
        const Result result = Vortan(Against(sim, false, [&] {
            std::vector<std::string> arguments{"request", "FrameRate"};
            arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
            return arguments;
        }()));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        // Logging goes to standard error, so the answer on standard output is the same at each
        // level.
        EXPECT_EQ(result.out, std::vector<std::string>{"200"});
        // Matches a whole line, not a part of one, so the level prefix and the text must both be
        // exact.
        const auto has = [&](const std::string& line) {
            return std::find(result.err.begin(), result.err.end(), line) != result.err.end();
        };
        EXPECT_EQ(has("libVortan info: [Client] Connected."), c.info) << Joined(result.err);
        EXPECT_EQ(has("libVortan debug: [Client] Requesting: FrameRate"), c.debug) << Joined(result.err);
        // The tool has nothing of its own to say in a successful run: whatever stands on standard
        // error must carry the library's prefix.
        for (const std::string& line : result.err) EXPECT_EQ(line.rfind("libVortan ", 0), 0u) << line;
    }
    sim.StopCleanly();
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
         {"--protocol", "2.5", "--base-info", "--clock-frequency", "1000"},
         true,
         "2.5",
         "unknown (the server sent base information)",
         "unknown (the server sent base information)"},
    };
    // In the last case the simulator is given a clock frequency, yet "info" must call the clock
    // unknown, because base information does not bring it to the client.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSim sim(c.simArguments);
        Result result = Vortan(Against(sim, c.clientUnicast, {"info"}));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        char stream[128];
        std::snprintf(stream, sizeof(stream), c.stream.c_str(), unsigned(sim.DataPort()));
        ASSERT_EQ(result.out.size(), 6u) << Joined(result.out);
        // The estimate needs echo answers, which servers before protocol 3 do not give.
        const std::string estimate = c.protocol < "3" ? "no estimate (" : "server clock ";
        // The protocol was compared as text, which is right for the single-digit major versions in
        // the table: "2.5" sorts before "3" and "4.1" after it. Only the start of the line is
        // checked, since the estimate differs from run to run.
        EXPECT_EQ(result.out[4].rfind("clock estimate  " + estimate, 0), 0u) << result.out[4];
        // With the variable line gone, the other five can be compared exactly and in order.
        result.out.erase(result.out.begin() + 4);
        EXPECT_EQ(result.out, (std::vector<std::string>{
                                  "server          127.0.0.1:" + std::to_string(sim.Command().port),
                                  "application     vortan-sim 4.1.0.0",
                                  "protocol        " + c.protocol,
                                  "clock           " + c.clock,
                                  "stream          " + std::string(stream),
                              }));
        EXPECT_TRUE(result.err.empty()) << Joined(result.err);
        sim.StopCleanly();
    }
}

// Where each of `lines` starts with `prefix`; fails when none does.
size_t FindLine(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, so this is a test for a
    // prefix, not a search through the text.
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    // Does not stop the caller. A miss returns lines.size(), and ExpectListed then fails on its
    // bound before it reads any line.
    EXPECT_NE(found, lines.end()) << "no line starts with '" << prefix << "'";
    return size_t(found - lines.begin());
}

// The lines after line `at` are `names`, indented by two.
void ExpectListed(const std::vector<std::string>& lines, size_t at, const std::vector<std::string>& names) {
    ASSERT_LE(at + names.size(), lines.size() - 1);
    // Names must follow the heading directly and in the order of the description, with nothing
    // between them.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[at + 1 + i], "  " + names[i]);
}

TEST(VortanCli, DescribePrintsTheScenesModelsAsATree) {
    RunningSim sim(SimArguments(false));
    const Result result = Vortan(Against(sim, false, {"describe"}));
    EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
    const std::vector<std::string>& lines = result.out;
    int checked = 0;
    // The expected tree comes from the same scene the simulator serves, built here with the same
    // rate, clock and protocol version. Each description is matched by its kind through the
    // variant.
    for (const VortanProtocol::Description& description : SimScene(kRate, kClock).Descriptions(kVersion)) {
        if (const auto* set = std::get_if<VortanProtocol::MarkerSetDescription>(&description)) {
            // Only the start of a line has to match, so the text here ends where the fixed part of
            // the heading ends.
            const size_t at = FindLine(
                lines, "marker set \"" + set->name + "\", " + std::to_string(set->markerNames.size()) + " markers");
            ExpectListed(lines, at, set->markerNames);
        } else if (const auto* body = std::get_if<VortanProtocol::RigidBodyDescription>(&description)) {
            const size_t at = FindLine(lines, "rigid body \"" + body->name + "\" [" + std::to_string(body->id) + "]");
            // Each marker line is checked up to the opening parenthesis: its label, its name and
            // its place below the body, but not the numbers that follow.
            for (size_t m = 0; m < body->markerNames.size(); ++m) {
                EXPECT_EQ(
                    lines[at + 1 + m].rfind(
                        "  marker " + std::to_string(body->markerLabels[m]) + " \"" + body->markerNames[m] + "\" (", 0),
                    0u)
                    << lines[at + 1 + m];
            }
        } else if (const auto* skeleton = std::get_if<VortanProtocol::SkeletonDescription>(&description)) {
            // The returned position is not needed; the call is made for its check that such a
            // heading exists.
            FindLine(lines, "skeleton \"" + skeleton->name + "\" [" + std::to_string(skeleton->id) + "], " +
                                std::to_string(skeleton->bones.size()) + " bones");
            // Each bone one level deeper than its parent, and after it.
            std::map<int32_t, std::pair<size_t, size_t>> placed;  // id: line, indent
            // The bones must come with each parent ahead of its children. A child met before its
            // parent would be taken for a root below and expected at indent 2.
            for (const auto& bone : skeleton->bones) {
                const std::string head = "bone \"" + bone.name + "\" [" + std::to_string(bone.id) + "]";
                // Found by content and not by prefix, because the indent in front of the bone is
                // what the test is about to measure.
                const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
                    return text.find(head) != std::string::npos;
                });
                ASSERT_NE(line, lines.end()) << head;
                const size_t indent = line->find_first_not_of(' ');
                // Remembers where this bone was printed, so that its children can be compared with
                // it later in the loop.
                placed[bone.id] = {size_t(line - lines.begin()), indent};
                const auto parent = placed.find(bone.parentId);
                // A parent ID that belongs to no bone placed so far marks a root, which sits one
                // step below the skeleton's own line.
                if (parent == placed.end()) {
                    EXPECT_EQ(indent, 2u) << head;
                } else {
                    // Two spaces for each level: a root at 2, its child at 4 and that bone's child
                    // at 6. The line number must also be greater than the parent's, so a child
                    // cannot be printed above it.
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
            // Kinds that are not compared here are not counted either, so `checked` tells how many
            // descriptions were really verified.
            continue;
        }
        ++checked;
    }
    // Guards against a loop that passes because it compared nothing. It has to be adjusted when
    // the scene gains or loses a model of one of the kinds above.
    EXPECT_EQ(checked, 10);
    sim.StopCleanly();
}

TEST(VortanCli, RequestPrintsTheAnswer) {
    RunningSim sim(SimArguments(false));
    const std::string server = "127.0.0.1:" + std::to_string(sim.Command().port);
    // A request that the server does not know is a failure at run time: exit code 1, the reason on
    // standard error and nothing on standard output.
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

// One pose line: "  [id] name  x y z  qx qy qz qw".
struct PoseLine {
    int id = 0;
    std::string name;
    // Position in the first three, then the quaternion, in the order in which the line prints
    // them.
    float values[7] = {};
};

std::optional<PoseLine> ReadPose(const std::string& line) {
    PoseLine pose;
    char name[64] = "";
    // Nine conversions make a full line: the ID, the name and seven numbers. %63s ends at a blank,
    // so this reads single-word names like those of the scene, and leaves one of the 64 bytes for
    // the terminating zero.
    if (std::sscanf(line.c_str(), "  [%d] %63s %f %f %f %f %f %f %f", &pose.id, name, &pose.values[0], &pose.values[1],
                    &pose.values[2], &pose.values[3], &pose.values[4], &pose.values[5], &pose.values[6]) != 9) {
        return std::nullopt;
    }
    pose.name = name;
    return pose;
}

// The scene's three bodies, in order, with unit quaternions.
void ExpectSceneBodies(const std::vector<std::string>& lines, size_t from) {
    // The scene's bodies as a user sees them, written out here and not taken from SimScene, so
    // this also checks their IDs and names.
    const std::pair<int, const char*> bodies[] = {{1, "Drone"}, {2, "Cart"}, {3, "Wand"}};
    // Guards the three reads that follow, should the output end in the middle of a group.
    ASSERT_LE(from + 3, lines.size());
    for (size_t b = 0; b < 3; ++b) {
        const auto pose = ReadPose(lines[from + b]);
        ASSERT_TRUE(pose) << lines[from + b];
        EXPECT_EQ(pose->id, bodies[b].first);
        EXPECT_EQ(pose->name, bodies[b].second);
        // The quaternion starts after the three position values. Its length must be 1 within a
        // thousandth, which fails if columns were shifted or a component left out.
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
        // Four lines belong to each second: the summaries stand at 0 and 4, the bodies at 1 to 3
        // and 5 to 7, which gives the 8 lines asserted above.
        for (size_t second = 0; second < 2; ++second) {
            const auto summary = ReadSummary(result.out[4 * second]);
            ASSERT_TRUE(summary) << result.out[4 * second];
            EXPECT_NEAR(summary->rate, kRate, kRate / 10);
            EXPECT_EQ(summary->lost, 0u);
            // On loopback with a server that gives its clock, an estimate must exist by the first
            // summary, so "n/a" is not accepted here.
            EXPECT_TRUE(summary->latencyKnown);
            ExpectSceneBodies(result.out, 4 * second + 1);
        }
        sim.StopCleanly();
    }
}

// The simulator stops mid-stream: the stale poses are not repeated, the lines say how long no
// frame came and then that the server seems lost, and the tool fails.
TEST(VortanCli, StreamTellsWhenTheServerIsLost) {
    RunningSim sim(SimArguments(false));
    // launch::async makes the tool run at once on a thread of its own. A deferred call would not
    // start before get(), and by then the simulator would be gone.
    auto streaming = std::async(std::launch::async, [&] {
        return Vortan(Against(sim, false, {"stream", "--seconds", "5", "--stats"}));
    });
    // Time for the tool to connect and stream before the server goes. Of its 5 seconds roughly 3.7
    // are left after this, enough to reach the line that takes the server for lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    sim.StopCleanly();
    const Result result = streaming.get();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(Joined(result.err).find("lost the stream of"), std::string::npos) << Joined(result.err);
    bool stalled = false, lost = false, stats = false;
    for (const std::string& line : result.out) {
        double seconds = 0;
        // Other lines, such as summaries and poses, do not begin with this text and convert
        // nothing, so they pass by.
        if (std::sscanf(line.c_str(), "no frames for %lf s", &seconds) == 1) {
            // A stall may not be announced before about one second without frames, and the
            // "(server lost?)" remark not before about three; the limits sit a tenth of a second
            // lower.
            EXPECT_GE(seconds, 0.9) << line;
            stalled = true;
            if (line.find("(server lost?)") != std::string::npos) {
                EXPECT_GE(seconds, 2.9) << line;
                lost = true;
            }
        }
        // Once found the flag stays set. The statistics must be printed although the run ends in
        // failure.
        stats = stats || line.rfind("  frames: decoded ", 0) == 0;
    }
    EXPECT_TRUE(stalled) << Joined(result.out);
    EXPECT_TRUE(lost) << Joined(result.out);
    EXPECT_TRUE(stats) << Joined(result.out);
}

TEST(VortanCli, StreamWithAllFramesPrintsEveryFrame) {
    RunningSim sim(SimArguments(false));
    const Result result = Vortan(Against(sim, false, {"stream", "--seconds", "1", "--all-frames"}));
    EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
    std::vector<int> numbers;
    int summaries = 0;
    // An index and not a range-for, because a frame heading uses up the lines after it.
    for (size_t i = 0; i < result.out.size(); ++i) {
        int number = 0;
        if (std::sscanf(result.out[i].c_str(), "frame %d", &number) == 1) {
            numbers.push_back(number);
            ExpectSceneBodies(result.out, i + 1);
            i += 3;
        } else {
            const auto summary = ReadSummary(result.out[i]);
            // Whatever is not a frame heading has to be a summary, so an unexpected line of any
            // kind stops the test.
            ASSERT_TRUE(summary) << result.out[i];
            EXPECT_EQ(summary->lost, 0u);
            ++summaries;
        }
    }
    EXPECT_EQ(summaries, 1);
    // At least half of the nominal frames, 100 of 200, which leaves room for the start and end of
    // the run and still proves a steady stream.
    ASSERT_GE(numbers.size(), size_t(kRate / 2));
    // Numbers that rise by exactly one show that no frame was skipped, repeated or printed out of
    // order.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    sim.StopCleanly();
}

// ---- record ----

// One rigid body in one frame, as a recording holds it.
// ---- record ----

// What a record holds of a frame, as read back from its files, or what the server sent.
struct Body {
    int32_t id = 0;
    std::string name;    // of top-level rigid bodies only
    float pose[7] = {};  // x y z qx qy qz qw
    float error = 0;
    bool tracked = false;
};
struct Marker {
    int32_t id = 0;
    float x = 0, y = 0, z = 0, size = 0;
    int16_t flags = 0;
    float residual = 0;
};
struct Group {  // a skeleton, or an asset
    int32_t id = 0;
    // For a skeleton these are its bones; its `markers` stay empty.
    std::vector<Body> bodies;
    std::vector<Marker> markers;
};
struct Analog {  // a force plate, or a device
    int32_t id = 0;
    // The outer index is the channel, the inner one the sample. Channels of one plate may hold
    // different numbers of samples.
    std::vector<std::vector<float>> channels;
};
// The common form in which both sides meet: ReadCsv and ReadJsonLines fill it from files, Sent
// from protocol data, and ExpectSame compares the two without knowing the format.
struct RecordedFrame {
    int32_t number = 0;
    double timestamp = 0;
    std::vector<Body> rigidBodies;
    std::vector<Marker> labeledMarkers;
    std::vector<std::array<float, 3>> unlabeledMarkers;
    std::vector<Group> skeletons, assets;
    std::vector<Analog> forcePlates, devices;
};

// Equal values; a NaN read back equals a NaN sent.
bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// Floats compare by value, so a sent -0 equals the 0 that a record holds in its place. That the
// text has no "-0" is checked separately, in Number and in the test of the shortest form.
bool Same(const Body& a, const Body& b) {
    return a.id == b.id && a.name == b.name &&
           std::equal(a.pose, a.pose + 7, b.pose, [](float x, float y) { return Same(x, y); }) &&
           Same(a.error, b.error) && a.tracked == b.tracked;
}
bool Same(const Marker& a, const Marker& b) {
    return a.id == b.id && Same(a.x, b.x) && Same(a.y, b.y) && Same(a.z, b.z) && Same(a.size, b.size) &&
           a.flags == b.flags && Same(a.residual, b.residual);
}
bool Same(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return Same(a[0], b[0]) && Same(a[1], b[1]) && Same(a[2], b[2]);
}
// A call inside a template sees the overloads declared ahead of it, and others only through the
// namespaces of its arguments. Declaring these first lets the template below handle vectors of
// groups, analog data and nested vectors.
bool Same(const std::vector<float>& a, const std::vector<float>& b);
bool Same(const Group& a, const Group& b);
bool Same(const Analog& a, const Analog& b);
template <typename T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
    // The sizes must be compared first, because std::equal with three iterators reads as many
    // elements from `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const T& x, const T& y) { return Same(x, y); });
}
// The explicit <float> selects the template. A plain Same(a, b) would choose this overload again
// and never return.
bool Same(const std::vector<float>& a, const std::vector<float>& b) { return Same<float>(a, b); }
bool Same(const Group& a, const Group& b) {
    return a.id == b.id && Same(a.bodies, b.bodies) && Same(a.markers, b.markers);
}
bool Same(const Analog& a, const Analog& b) { return a.id == b.id && Same(a.channels, b.channels); }

void ExpectSame(const RecordedFrame& read, const RecordedFrame& sent) {
    SCOPED_TRACE("frame " + std::to_string(sent.number));
    EXPECT_EQ(read.number, sent.number);
    // Exact equality of doubles: the record must hold enough digits for the timestamp to read back
    // as the same number.
    EXPECT_EQ(read.timestamp, sent.timestamp);
    // One expectation for each kind, so a failure names the kind that differs while the rest are
    // still compared.
    EXPECT_TRUE(Same(read.rigidBodies, sent.rigidBodies)) << "rigid bodies";
    EXPECT_TRUE(Same(read.labeledMarkers, sent.labeledMarkers)) << "labeled markers";
    EXPECT_TRUE(Same(read.unlabeledMarkers, sent.unlabeledMarkers)) << "unlabeled markers";
    EXPECT_TRUE(Same(read.skeletons, sent.skeletons)) << "skeletons";
    EXPECT_TRUE(Same(read.assets, sent.assets)) << "assets";
    EXPECT_TRUE(Same(read.forcePlates, sent.forcePlates)) << "force plates";
    EXPECT_TRUE(Same(read.devices, sent.devices)) << "devices";
}

// Bit 0 of the flags is what a record shows as tracked. The name stays empty for bones and for
// bodies of assets, as records do not name those.
Body Sent(const VortanProtocol::RigidBody& body, std::string name = "") {
    return {body.id,
            std::move(name),
            {body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw},
            body.error,
            (body.flags & 1) != 0};
}
Marker Sent(const VortanProtocol::Marker& marker) {
    return {marker.id, marker.x, marker.y, marker.z, marker.size, marker.flags, marker.residual};
}
Analog Sent(const VortanProtocol::Analog& analog) { return {analog.id, analog.channels}; }

// What a server of protocol 4.1 sent in `frame`, its rigid bodies named by `names`.
RecordedFrame Sent(const VortanProtocol::Frame& frame, const std::map<int32_t, std::string>& names) {
    RecordedFrame sent;
    sent.number = frame.frameNumber;
    sent.timestamp = frame.timestamp;
    for (const auto& body : frame.rigidBodies) {
        // A body without a description gets an empty name, which is then what the record must
        // hold.
        const auto name = names.find(body.id);
        sent.rigidBodies.push_back(Sent(body, name == names.end() ? "" : name->second));
    }
    for (const auto& marker : frame.labeledMarkers) sent.labeledMarkers.push_back(Sent(marker));
    // What the protocol data calls other markers is recorded as unlabeled markers, with a position
    // and nothing else.
    for (const auto& at : frame.otherMarkers) sent.unlabeledMarkers.push_back({at.x, at.y, at.z});
    for (const auto& skeleton : frame.skeletons) {
        // The reference is good until the next emplace_back on the same vector, so the group is
        // filled completely before the loop goes on.
        Group& group = sent.skeletons.emplace_back(Group{skeleton.id, {}, {}});
        for (const auto& bone : skeleton.bones) group.bodies.push_back(Sent(bone));
    }
    for (const auto& asset : frame.assets) {
        Group& group = sent.assets.emplace_back(Group{asset.id, {}, {}});
        for (const auto& body : asset.bodies) group.bodies.push_back(Sent(body));
        for (const auto& marker : asset.markers) group.markers.push_back(Sent(marker));
    }
    for (const auto& plate : frame.forcePlates) sent.forcePlates.push_back(Sent(plate));
    for (const auto& device : frame.devices) sent.devices.push_back(Sent(device));
    return sent;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    // A file that cannot be opened gives no lines at all, just like an empty one; the readers
    // check for that before they take the header.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The cells of a CSV row; a quoted cell may hold commas and doubled quotes.
std::vector<std::string> Cells(const std::string& row) {
    // Starts with one cell, so a row has one cell more than it has separating commas, and a comma
    // at the end yields an empty last cell.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        // Must be tested before the single quote, or the first of the pair would end the quoted
        // part. The cell "Probe, ""seven""" with its outer quotes reads as Probe, "seven" and its
        // comma does not split it.
        if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            // The quote itself only switches the state and is not part of the cell.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// A number cell as written: it reads back whole, and is never -0.
float Number(const std::string& cell) {
    EXPECT_NE(cell, "-0");
    // strtof sets this to where it stopped; anything but the end of the cell means trailing text.
    // It also accepts "nan", the form in which CSV records hold a missing number.
    char* end = nullptr;
    const float value = std::strtof(cell.c_str(), &end);
    EXPECT_TRUE(!cell.empty() && *end == '\0') << "\"" << cell << "\"";
    return value;
}
// For IDs, frame numbers and indexes. A cell that does not begin with a number makes std::stol
// throw, which fails the test.
int32_t Whole(const std::string& cell) { return int32_t(std::stol(cell)); }

// Reads ten cells from `at` on: the ID, seven pose values, the error and the tracked mark. In the
// 12 columns of the bones file `at` is 2, so the last cell read is number 11.
Body BodyOf(const std::vector<std::string>& cells, size_t at) {
    Body body;
    body.id = Whole(cells[at]);
    for (int v = 0; v < 7; ++v) body.pose[v] = Number(cells[at + 1 + v]);
    body.error = Number(cells[at + 8]);
    // Any text but "1" reads as not tracked.
    body.tracked = cells[at + 9] == "1";
    return body;
}
// Reads seven cells from `at` on. That fits 8 columns with the ID at 1, for labeled markers, and 9
// columns with the ID at 2, for markers of assets.
Marker MarkerOf(const std::vector<std::string>& cells, size_t at) {
    return {Whole(cells[at]),      Number(cells[at + 1]),         Number(cells[at + 2]), Number(cells[at + 3]),
            Number(cells[at + 4]), int16_t(Whole(cells[at + 5])), Number(cells[at + 6])};
}

// The group of `id` in `groups`, added at the end when it is not there.
template <typename T>
T& Member(std::vector<T>& groups, int32_t id) {
    // Groups keep the order in which their IDs first appear, and Same compares vectors by
    // position, so the rows of a file must introduce groups in the order they were sent.
    for (T& group : groups) {
        if (group.id == id) return group;
    }
    groups.push_back(T{});
    // The reference returned after this is valid only until another group is added, so callers use
    // it at once.
    groups.back().id = id;
    return groups.back();
}

std::string CsvFile(const std::string& path, const char* kind) {
    // Cuts off the four characters of ".csv": "run.csv" with the kind "bones" becomes
    // "run.bones.csv".
    return path.substr(0, path.size() - 4) + "." + kind + ".csv";  // path ends in .csv
}

// The frames of a CSV record whose rigid-body file is `path`, in their order.
std::vector<RecordedFrame> ReadCsv(const std::string& path) {
    // Frames are created from the rigid-body file, which carries the timestamps. Rows of the other
    // files are then attached by frame number, so a frame must have at least one rigid body to be
    // found here.
    std::vector<RecordedFrame> frames;
    const std::vector<std::string> bodies = FileLines(path);
    EXPECT_FALSE(bodies.empty()) << path;
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the early return protects front() below.
    if (bodies.empty()) return frames;
    EXPECT_EQ(bodies.front(), "frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked");
    for (size_t i = 1; i < bodies.size(); ++i) {
        const std::vector<std::string> cells = Cells(bodies[i]);
        EXPECT_EQ(cells.size(), 13u) << bodies[i];
        if (cells.size() != 13) return frames;
        const int32_t number = Whole(cells[0]);
        // Compared with the latest frame only: rows of one frame stand together, and a number that
        // comes back later, as in a looped replay, starts a frame of its own.
        if (frames.empty() || frames.back().number != number) {
            frames.push_back({});
            frames.back().number = number;
            frames.back().timestamp = std::strtod(cells[1].c_str(), nullptr);
        }
        Body body;
        body.id = Whole(cells[2]);
        body.name = cells[3];
        for (int v = 0; v < 7; ++v) body.pose[v] = Number(cells[4 + v]);
        body.error = Number(cells[11]);
        body.tracked = cells[12] == "1";
        frames.back().rigidBodies.push_back(body);
    }
    // Each other file's rows follow the frames in their order, a frame without such data
    // giving none.
    const auto read = [&](const char* kind, const char* header, size_t columns,
                          const std::function<void(RecordedFrame&, const std::vector<std::string>&)>& add) {
        // The lambda returns nothing, so ASSERT is allowed in it. A failure ends the reading of
        // this one file, and the remaining files are still read.
        const std::vector<std::string> lines = FileLines(CsvFile(path, kind));
        ASSERT_FALSE(lines.empty()) << kind;
        EXPECT_EQ(lines.front(), header);
        // This position only moves forward. With frames 10, 11 and 12, rows of 10, 10 and 12 put
        // it at 0, 0 and 2; a row of 11 after that would run to the end and fail as a row of no
        // frame.
        size_t at = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> cells = Cells(lines[i]);
            ASSERT_EQ(cells.size(), columns) << lines[i];
            while (at < frames.size() && frames[at].number != Whole(cells[0])) ++at;
            ASSERT_LT(at, frames.size()) << kind << " row of no frame: " << lines[i];
            add(frames[at], cells);
        }
    };
    read("labeled_markers", "frame,id,x,y,z,size,flags,residual", 8,
         [](RecordedFrame& f, const auto& cells) { f.labeledMarkers.push_back(MarkerOf(cells, 1)); });
    read("unlabeled_markers", "frame,x,y,z", 4, [](RecordedFrame& f, const auto& cells) {
        f.unlabeledMarkers.push_back({Number(cells[1]), Number(cells[2]), Number(cells[3])});
    });
    read("bones", "frame,skeleton,id,x,y,z,qx,qy,qz,qw,error,tracked", 12, [](RecordedFrame& f, const auto& cells) {
        // Cell 1 selects the skeleton, creating it on its first row, and the bone starts at cell
        // 2.
        Member(f.skeletons, Whole(cells[1])).bodies.push_back(BodyOf(cells, 2));
    });
    read("asset_bodies", "frame,asset,id,x,y,z,qx,qy,qz,qw,error,tracked", 12, [](RecordedFrame& f, const auto& cells) {
        Member(f.assets, Whole(cells[1])).bodies.push_back(BodyOf(cells, 2));
    });
    read("asset_markers", "frame,asset,id,x,y,z,size,flags,residual", 9, [](RecordedFrame& f, const auto& cells) {
        // Finds the asset that the rows of asset_bodies have already made, so bodies and markers
        // of one ID end up in one group.
        Member(f.assets, Whole(cells[1])).markers.push_back(MarkerOf(cells, 2));
    });
    const auto analog = [](std::vector<Analog>& analogs, const std::vector<std::string>& cells) {
        auto& channels = Member(analogs, Whole(cells[1])).channels;
        // The row holds its channel and sample as indexes from 0, and the value in cell 4.
        const size_t channel = size_t(Whole(cells[2])), sample = size_t(Whole(cells[3]));
        // Grows the list just far enough for this channel; a channel passed over on the way is
        // left without samples and would then differ from what was sent.
        if (channels.size() <= channel) channels.resize(channel + 1);
        // The sample's index must equal the number of samples already read for the channel, so
        // they have to run 0, 1, 2 without a gap or a repeat.
        EXPECT_EQ(channels[channel].size(), sample);
        channels[channel].push_back(Number(cells[4]));
    };
    read("force_plates", "frame,plate,channel,sample,value", 5,
         [&](RecordedFrame& f, const auto& cells) { analog(f.forcePlates, cells); });
    read("analog", "frame,device,channel,sample,value", 5,
         [&](RecordedFrame& f, const auto& cells) { analog(f.devices, cells); });
    return frames;
}

// JSON numbers: null stands for what is not finite.
float JsonFloat(const nlohmann::json& value) {
    // JSON has no way to write NaN or infinity as a number. Null becomes NaN here, which Same
    // treats as equal to a NaN that was sent.
    return value.is_null() ? std::numeric_limits<float>::quiet_NaN() : float(value.get<double>());
}
Body JsonBody(const nlohmann::json& object) {
    Body body;
    body.id = object.at("id").get<int32_t>();
    // Only top-level rigid bodies have this key; for bones and bodies of assets the name stays
    // empty, as it does in Sent.
    if (object.contains("name")) body.name = object.at("name").get<std::string>();
    // In the order of Body::pose, so that the index of a key is the index of its value.
    const char* const keys[7] = {"x", "y", "z", "qx", "qy", "qz", "qw"};
    for (int v = 0; v < 7; ++v) body.pose[v] = JsonFloat(object.at(keys[v]));
    body.error = JsonFloat(object.at("error"));
    body.tracked = object.at("tracked").get<bool>();
    return body;
}
Marker JsonMarker(const nlohmann::json& object) {
    return {object.at("id").get<int32_t>(),  JsonFloat(object.at("x")),    JsonFloat(object.at("y")),
            JsonFloat(object.at("z")),       JsonFloat(object.at("size")), object.at("flags").get<int16_t>(),
            JsonFloat(object.at("residual"))};
}
// `bodies` is the key of the list: "bones" in a skeleton, "bodies" in an asset.
Group JsonGroup(const nlohmann::json& object, const char* bodies) {
    Group group;
    group.id = object.at("id").get<int32_t>();
    for (const auto& body : object.at(bodies)) group.bodies.push_back(JsonBody(body));
    // The key is optional so that the same reader takes skeletons, whose expected form has no
    // markers.
    if (object.contains("markers")) {
        for (const auto& marker : object.at("markers")) group.markers.push_back(JsonMarker(marker));
    }
    return group;
}
Analog JsonAnalog(const nlohmann::json& object) {
    Analog analog;
    analog.id = object.at("id").get<int32_t>();
    for (const auto& channel : object.at("channels")) {
        analog.channels.emplace_back();
        for (const auto& value : channel) analog.channels.back().push_back(JsonFloat(value));
    }
    return analog;
}

std::vector<RecordedFrame> ReadJsonLines(const std::string& path) {
    std::vector<RecordedFrame> frames;
    for (const std::string& line : FileLines(path)) {
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which the test can then report along with the line.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << line;
            return frames;
        }
        RecordedFrame& frame = frames.emplace_back();
        frame.number = object.at("frame").get<int32_t>();
        frame.timestamp = object.at("timestamp").get<double>();
        // at() throws when a key is absent, so each line must carry all the lists, also those that
        // are empty for its frame.
        for (const auto& body : object.at("rigid_bodies")) frame.rigidBodies.push_back(JsonBody(body));
        for (const auto& marker : object.at("labeled_markers")) frame.labeledMarkers.push_back(JsonMarker(marker));
        for (const auto& at : object.at("unlabeled_markers")) {
            // An unlabeled marker is an array of three numbers and not an object with keys.
            frame.unlabeledMarkers.push_back({JsonFloat(at.at(0)), JsonFloat(at.at(1)), JsonFloat(at.at(2))});
        }
        for (const auto& skeleton : object.at("skeletons")) frame.skeletons.push_back(JsonGroup(skeleton, "bones"));
        for (const auto& asset : object.at("assets")) frame.assets.push_back(JsonGroup(asset, "bodies"));
        for (const auto& plate : object.at("force_plates")) frame.forcePlates.push_back(JsonAnalog(plate));
        for (const auto& device : object.at("devices")) frame.devices.push_back(JsonAnalog(device));
    }
    return frames;
}

enum class Format { Csv, JsonLines };

std::vector<RecordedFrame> ReadRecord(Format format, const std::string& path) {
    return format == Format::Csv ? ReadCsv(path) : ReadJsonLines(path);
}

// Removes a record's files.
void RemoveRecord(Format format, const std::string& path) {
    // JSON lines make one file. CSV makes eight: this one and the seven kinds below, which have to
    // match the kinds that ReadCsv opens.
    std::remove(path.c_str());
    if (format == Format::JsonLines) return;
    for (const char* kind :
         {"labeled_markers", "unlabeled_markers", "bones", "asset_bodies", "asset_markers", "force_plates", "analog"}) {
        std::remove(CsvFile(path, kind).c_str());
    }
}

// The scene's frames, in order with no gap, each as the scene makes it; the frames read.
size_t ExpectSceneFrames(const std::vector<RecordedFrame>& frames) {
    // Made in the test process from the same rate and clock as the simulator's, so any frame can
    // be worked out again from its number, without a second channel to the server.
    const SimScene scene(kRate, kClock);
    std::map<int32_t, std::string> names;
    // Maps IDs to the names that the record must show, taken from the scene's own descriptions.
    for (const auto& description : scene.Descriptions(kVersion)) {
        if (const auto* body = std::get_if<VortanProtocol::RigidBodyDescription>(&description))
            names[body->id] = body->name;
    }
    VortanProtocol::Frame frame;
    for (size_t f = 0; f < frames.size(); ++f) {
        if (f > 0) {
            // A gap means a frame was lost on its way to the file, even if each frame that is
            // there is right.
            EXPECT_EQ(frames[f].number, frames[f - 1].number + 1);
        }
        scene.Fill(uint64_t(frames[f].number), 0, frame);
        ExpectSame(frames[f], Sent(frame, names));
    }
    // An empty list passes the loop above without a check, so callers compare this count with a
    // minimum or assert that there are frames.
    return frames.size();
}

// The CSV case passes no --format, which shows at the same time that CSV is the default.
const struct RecordFormatCase {
    const char* name;
    Format format;
    std::vector<std::string> option;
    const char* extension;
} kRecordFormats[] = {
    {"CSV", Format::Csv, {}, ".csv"},
    {"JSON lines", Format::JsonLines, {"--format", "jsonl"}, ".jsonl"},
};

std::string Destination(Format format, const std::string& path) {
    // The wording of the tool's closing line: "run.csv and run.*.csv" for CSV, since that is a
    // family of files, and the bare path otherwise.
    return format == Format::Csv ? path + " and " + path.substr(0, path.size() - 4) + ".*.csv" : path;
}

TEST(VortanCli, RecordWritesEveryKindOfTheScenesFrames) {
    for (const RecordFormatCase& format : kRecordFormats) {
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(format.name) + ", " + mode.name);
            RunningSim sim(SimArguments(mode.unicast));
            const std::string path = TempPath("record") + format.extension;
            // With --quiet the closing line is the only one left on standard error, so the test
            // can compare it exactly.
            std::vector<std::string> arguments{"record", path, "--seconds", "1", "--quiet"};
            arguments.insert(arguments.end(), format.option.begin(), format.option.end());
            const Result result = Vortan(Against(sim, mode.unicast, arguments));
            EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
            EXPECT_TRUE(result.out.empty()) << Joined(result.out);
            const size_t frames = ExpectSceneFrames(ReadRecord(format.format, path));
            EXPECT_GE(frames, size_t(kRate / 2));
            // The number the tool reports must equal the number of frames read back from the file,
            // so none may be left unwritten when it exits.
            EXPECT_EQ(result.err, std::vector<std::string>{"vortan: recorded " + std::to_string(frames) +
                                                           " frames (0 lost) to " + Destination(format.format, path)});
            RemoveRecord(format.format, path);
            sim.StopCleanly();
        }
    }
}

// A frame with every kind of data, and numbers whose shortest form is easily missed.
VortanProtocol::Frame EveryKind() {
    VortanProtocol::Frame frame;
    VortanProtocol::RigidBody body;
    // The same ID as the description named "Probe, "seven"" in the test below, which is how the
    // recorded body gets its name.
    body.id = 7;
    // Its shortest text is "2e-04", one character less than "0.0002".
    body.x = 0.0002f;
    // Must come out as "0" without a sign.
    body.y = -0.0f;
    body.z = 0.1f;
    body.qw = 1;
    body.error = 1e-7f;
    frame.rigidBodies = {body};
    VortanProtocol::Marker marker;
    // 7 * 65536 + 1 = 458753, the number that the expected text below contains.
    marker.id = (7 << 16) | 1;
    marker.x = 1.5f;
    marker.y = -2.75f;
    // The largest finite float, so a wrong last digit could round it to infinity.
    marker.z = 3.4028235e38f;
    marker.size = 0.014f;
    marker.flags = 2;
    // Written as "nan" in CSV and as null in JSON.
    marker.residual = std::numeric_limits<float>::quiet_NaN();
    frame.labeledMarkers = {marker};
    // 16777216 is 2 to the power of 24, up to which a float holds each whole number exactly.
    frame.otherMarkers = {{0.5f, -0.0001f, 100}, {16777216, 0, -1}};
    VortanProtocol::RigidBody bone = body;
    bone.id = (4 << 16) | 1;
    // Clears the tracked bit, while the rigid body above is expected as tracked; so both values of
    // that column occur in the record.
    bone.flags = 0;
    frame.skeletons = {{4, {bone}}};
    VortanProtocol::Marker assetMarker = marker;
    assetMarker.id = 3;
    assetMarker.residual = 0.25f;
    frame.assets = {{9, {bone}, {assetMarker}}};
    // Two channels of unequal length, three samples and one, so a writer that took the first
    // channel's length for all would be caught.
    frame.forcePlates = {{1, {{1, 2, 3}, {-0.5f}}}};
    frame.devices = {{3, {{0.125f, 0.375f}}}};
    frame.timestamp = 12.25;
    return frame;
}

TEST(VortanCli, RecordWritesEveryKindOfDataInTheShortestForm) {
    // The fake server is used in place of the simulator because the content of the frames must be
    // chosen here, down to the single number.
    VortanServer::ServerConfig config;
    config.info.multicastGroup = {239, 255, 63, 4};
    VortanProtocol::RigidBodyDescription probe;
    // A comma and quotes in one name: CSV has to enclose the cell and double the quotes, and JSON
    // has to escape them.
    probe.name = "Probe, \"seven\"";
    probe.id = 7;
    config.descriptions = {probe};
    VortanServer::FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    ASSERT_TRUE(server.StartStreaming(100, EveryKind()));
    const std::map<int32_t, std::string> names{{7, probe.name}};
    for (const RecordFormatCase& format : kRecordFormats) {
        SCOPED_TRACE(format.name);
        const std::string path = TempPath("every-kind") + format.extension;
        std::vector<std::string> arguments{"record",
                                           path,
                                           "--seconds",
                                           "0.5",
                                           "--quiet",
                                           "--command-port",
                                           std::to_string(server.CommandPort()),
                                           "--data-port",
                                           std::to_string(server.DataPort()),
                                           "--multicast-group",
                                           "239.255.63.4"};
        arguments.insert(arguments.end(), format.option.begin(), format.option.end());
        const Result result = Vortan(arguments);
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        const std::vector<RecordedFrame> frames = ReadRecord(format.format, path);
        EXPECT_GE(frames.size(), 10u);
        // The frames differ only in their number, so the expected frame is made once and given the
        // number of each frame read.
        VortanProtocol::Frame sent = EveryKind();
        for (const RecordedFrame& frame : frames) {
            sent.frameNumber = frame.number;
            ExpectSame(frame, Sent(sent, names));
        }
        // The numbers as written: the shortest that reads back, no -0.
        const std::vector<std::string> lines =
            FileLines(format.format == Format::Csv ? CsvFile(path, "labeled_markers") : path);
        ASSERT_GE(lines.size(), 2u);
        const std::string expected = format.format == Format::Csv
                                         ? ",458753,1.5,-2.75,3.4028235e+38,0.014,2,nan"
                                         : "\"labeled_markers\":[{\"id\":458753,\"x\":1.5,\"y\":-2.75,"
                                           "\"z\":3.4028235e+38,\"size\":0.014,\"flags\":2,\"residual\":null}]";
        // The expected CSV text begins with a comma, right after the frame number, which is left
        // out because it depends on when the recording began.
        EXPECT_NE(lines[1].find(expected), std::string::npos) << lines[1];
        // In CSV the body stands in the main file, apart from the markers; in JSON lines both are
        // on the same line.
        const std::string body = format.format == Format::Csv ? FileLines(path).at(1) : lines[1];
        const std::string pose = format.format == Format::Csv
                                     ? ",7,\"Probe, \"\"seven\"\"\",2e-04,0,0.1,0,0,0,1,1e-07,1"
                                     : "\"x\":2e-04,\"y\":0,\"z\":0.1,\"qx\":0,\"qy\":0,\"qz\":0,\"qw\":1,"
                                       "\"error\":1e-07";
        EXPECT_NE(body.find(pose), std::string::npos) << body;
        RemoveRecord(format.format, path);
    }
    server.Stop();
}

// Once a second a status line on standard error, unless --quiet.
TEST(VortanCli, RecordTellsItsProgressOnceASecond) {
    RunningSim sim(SimArguments(false));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "told");
        const std::string path = TempPath("progress.jsonl");
        // Status lines come once a second, so a run of 2.5 seconds gives two of them, well away
        // from the moment of a third.
        std::vector<std::string> arguments{"record", path, "--format", "jsonl", "--seconds", "2.5"};
        if (quiet) arguments.push_back("--quiet");
        const Result result = Vortan(Against(sim, false, arguments));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.back().rfind("vortan: recorded ", 0), 0u) << result.err.back();
        // Everything ahead of the closing "recorded" line is taken as status, so a stray message
        // would break the count or the scan below.
        const std::vector<std::string> status(result.err.begin(), result.err.end() - 1);
        EXPECT_EQ(status.size(), quiet ? 0u : 2u) << Joined(result.err);
        unsigned long long lastFrames = 0, lastBytes = 0;
        for (const std::string& line : status) {
            unsigned long long frames = 0, lost = 1, bytes = 0;
            ASSERT_EQ(
                std::sscanf(line.c_str(), "vortan: %llu frames, %llu lost, %llu bytes written", &frames, &lost, &bytes),
                3)
                << line;
            // The counts are running totals. The difference to the line before is one second's
            // worth, from 160 to 240 frames at a rate of 200.
            EXPECT_NEAR(double(frames - lastFrames), kRate, kRate / 5) << line;
            EXPECT_EQ(lost, 0u);
            EXPECT_GT(bytes, lastBytes);
            lastFrames = frames;
            lastBytes = bytes;
        }
        // Opened at its end, so tellg gives the size. The finished file must hold at least the
        // bytes that the last status line claimed.
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        EXPECT_GE(static_cast<unsigned long long>(file.tellg()), lastBytes);
        std::remove(path.c_str());
    }
    sim.StopCleanly();
}

// A file that cannot take what is written is one line with the reason.
TEST(VortanCli, RecordTellsWhyItCannotWrite) {
    RunningSim sim(SimArguments(false));
    for (const std::vector<std::string>& format :
         {std::vector<std::string>{"--format", "jsonl"}, std::vector<std::string>{"--raw"}}) {
        SCOPED_TRACE(format.front());
        // On Linux, writing to /dev/full fails with "No space left on device", which makes a full
        // disk without filling one.
        std::vector<std::string> arguments{"record", "/dev/full", "--seconds", "5", "--quiet"};
        arguments.insert(arguments.end(), format.begin(), format.end());
        const Result result = Vortan(Against(sim, false, arguments));
        EXPECT_EQ(result.exitCode, 1);
        // One line, with the path and the system's own reason, and exit code 1 in place of a
        // closing "recorded" line.
        EXPECT_EQ(result.err, std::vector<std::string>{"vortan: cannot write /dev/full: No space left on device"});
    }
    sim.StopCleanly();
}

// The frame numbers of the streamed frames in a raw capture; every record is checked
// against the format on the way.
std::set<int32_t> CapturedFrames(const std::string& path, size_t& datagrams) {
    std::ifstream file(path, std::ios::binary);
    VortanCapture::Reader reader(file);
    // Checked before the first record is read; an empty text means that the reader accepted the
    // start of the file.
    EXPECT_EQ(reader.Error(), "");
    std::set<int32_t> numbers;
    // Arrival times must not go back within a channel. Between the two channels no order is
    // required, so each has its own last value, which begins at 0.
    std::map<VortanCapture::Channel, uint64_t> lastArrival;
    std::vector<uint16_t> commandMessages;
    VortanCapture::Record record;
    // Handed back to the caller: counts the records of both channels, while the returned set
    // covers the streamed frames alone.
    datagrams = 0;
    VortanCapture::ReadStatus status;
    while ((status = reader.Next(record)) == VortanCapture::ReadStatus::Record) {
        ++datagrams;
        EXPECT_GE(record.arrivalNanoseconds, lastArrival[record.channel]);
        lastArrival[record.channel] = record.arrivalNanoseconds;
        // Whole packets, as the client accepted them.
        EXPECT_GE(record.datagram.size(), size_t(VORTAN_PACKET_HEADER_SIZE));
        // The packet header begins with two little-endian 16-bit numbers, the message at offset 0
        // and the size of the payload at offset 2.
        const uint16_t message = VortanWire::LoadLE<uint16_t>(record.datagram.data());
        const uint16_t size = VortanWire::LoadLE<uint16_t>(record.datagram.data() + 2);
        // The record must hold header and payload exactly, with nothing cut off or added.
        EXPECT_EQ(record.datagram.size(), size_t(VORTAN_PACKET_HEADER_SIZE) + size);
        if (record.channel == VortanCapture::Channel::Command) {
            // Answers are only noted by their kind; the checks after the loop look at which came
            // first and whether the descriptions are among them.
            commandMessages.push_back(message);
            continue;
        }
        EXPECT_EQ(message, VOR_FRAMEOFDATA);
        // On the heap, as this structure is far too large for the stack. Decoding starts after the
        // header and must use up exactly `size` bytes.
        const TestKit::OwnedFrame frame = TestKit::NewFrame();
        EXPECT_EQ(
            VortanWire::DecodeFrame(record.datagram.data() + VORTAN_PACKET_HEADER_SIZE, size, kVersion, frame.get()),
            size);
        // A set, so a frame captured twice would count once and no longer match the number of
        // frames that the tool reports.
        numbers.insert(frame->iFrameNumber);
    }
    // The loop also ends on damaged or cut-off data; only a clean end of the file is accepted.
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
            // In a block of its own, so the first simulator is gone before the second one replays
            // the capture.
            RunningSim sim(SimArguments(mode.unicast));
            const Result result =
                Vortan(Against(sim, mode.unicast, {"record", capture, "--raw", "--seconds", "1", "--quiet"}));
            EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
            sim.StopCleanly();
            size_t datagrams = 0;
            // Both counts go into the expected closing line: the datagrams of both channels, and
            // the frames among them.
            const std::set<int32_t> recorded = CapturedFrames(capture, datagrams);
            EXPECT_GE(recorded.size(), size_t(kRate / 2));
            EXPECT_EQ(result.err,
                      std::vector<std::string>{"vortan: captured " + std::to_string(datagrams) + " datagrams (" +
                                               std::to_string(recorded.size()) + " frames) to " + capture});
        }
        size_t datagrams = 0;
        const std::set<int32_t> recorded = CapturedFrames(capture, datagrams);
        ASSERT_FALSE(recorded.empty());

        // The capture covers about a second. Looping keeps frames coming however long the next run
        // takes to connect.
        std::vector<std::string> replay{"--replay", capture, "--loop"};
        if (mode.unicast) {
            replay.push_back("--unicast");
        } else {
            replay.insert(replay.end(), {"--multicast-group", kGroup});
        }
        RunningSim sim(replay);
        const std::string path = TempPath("replayed") + ".csv";
        const Result result = Vortan(Against(sim, mode.unicast, {"record", path, "--seconds", "0.5", "--quiet"}));
        EXPECT_EQ(result.exitCode, 0) << Joined(result.err);
        const std::vector<RecordedFrame> frames = ReadCsv(path);
        ASSERT_FALSE(frames.empty());
        // A replay may not invent frames: each number recorded from it must be in the capture.
        for (const RecordedFrame& frame : frames) EXPECT_EQ(recorded.count(frame.number), 1u) << frame.number;
        // A pass of the loop is the recorded run once more: cut where the replay starts over.
        const auto restart = std::adjacent_find(frames.begin(), frames.end(),
                                                [](const auto& a, const auto& b) { return b.number < a.number; });
        // adjacent_find gives the last frame before the numbers fall. For 150, 151, 100, 101 that
        // is 151, and one past it ends the first part. When nothing falls, the whole list is one
        // part.
        ExpectSceneFrames({frames.begin(), restart == frames.end() ? restart : restart + 1});
        // The part after the restart must again run without gaps. One cut is enough, since half a
        // second is recorded from a capture about twice as long.
        if (restart != frames.end()) ExpectSceneFrames({restart + 1, frames.end()});
        RemoveRecord(Format::Csv, path);
        std::remove(capture.c_str());
        sim.StopCleanly();
    }
}

// ---- discover ----

TEST(VortanCli, DiscoverListsTheServerOnItsInterface) {
    // Both conditions must hold, so the search for servers never goes out on the machine's real
    // network and cannot find somebody else's server.
    if (!gPrivateNetwork || !OnlyLoopbackIsUp()) {
        GTEST_SKIP() << "discovery runs only in a private network namespace with loopback alone; "
                        "unshare(CLONE_NEWNET) was not permitted here";
    }
    RunningSim sim(SimArguments(false));
    const std::string port = std::to_string(sim.Command().port);
    const Result found = Vortan({"discover", "--command-port", port, "--wait", "1"});
    EXPECT_EQ(found.exitCode, 0) << Joined(found.err);
    // The heading and one row: a server must be listed once, however many answers it gave.
    ASSERT_EQ(found.out.size(), 2u) << Joined(found.out);
    const auto columns = [](const std::string& line) {
        std::vector<std::string> words;
        char word[64];
        int length = 0;
        // %n stores how many characters the scan has used, without adding to the returned count,
        // so `at` moves past one word in each round. At the end of the line sscanf no longer
        // returns 1 and the loop stops.
        for (const char* at = line.c_str(); std::sscanf(at, "%63s%n", word, &length) == 1; at += length) {
            words.push_back(word);
        }
        return words;
    };
    EXPECT_EQ(columns(found.out[0]),
              (std::vector<std::string>{"SERVER", "APPLICATION", "VERSION", "PROTOCOL", "STREAM", "INTERFACE"}));
    // Seven words under six headings, because the STREAM column holds two: the mode, and the group
    // with its port.
    EXPECT_EQ(columns(found.out[1]),
              (std::vector<std::string>{"127.0.0.1:" + port, "vortan-sim", "4.1.0.0", "4.1", "multicast",
                                        std::string(kGroup) + ":" + std::to_string(sim.DataPort()), "127.0.0.1"}));
    sim.StopCleanly();

    // The same port as before, now that the simulator is gone: finding nobody is a failure with a
    // message of its own and no empty table.
    const Result none = Vortan({"discover", "--command-port", port, "--wait", "0.5"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, std::vector<std::string>{"vortan: no server answered within 0.5 s"});
    EXPECT_TRUE(none.out.empty()) << Joined(none.out);
}

// ---- The raw-packet callback ----

struct Seen {
    uint16_t message;
    PacketChannel channel;
    // Header and payload together, which makes it comparable with the length of a datagram as it
    // was sent.
    size_t size;
    // Nanoseconds on the steady clock, the same scale as SteadyNow.
    uint64_t arrival;
};

// Collects what the raw-packet callback reports. The library calls Callback from its own threads
// while the test reads, so the list is touched only under the mutex. The object's address is the
// callback's context, so it has to live as long as the callback is set.
class RawPackets {
public:
    static void Callback(const sPacket* packet, PacketChannel channel, uint64_t arrival, void* context) {
        auto& self = *static_cast<RawPackets*>(context);
        {
            std::lock_guard<std::mutex> lock(self.mMutex);
            // Copies the few values that the checks need and keeps no pointer to the packet.
            self.mSeen.push_back(
                {packet->iMessage, channel, VORTAN_PACKET_HEADER_SIZE + size_t(packet->nDataBytes), arrival});
        }
        // Called after the lock is released, so a woken waiter does not run straight into a mutex
        // that is still held.
        self.mChanged.notify_all();
    }

    // True once `count` datagrams of `message` came on `channel`.
    bool WaitFor(uint16_t message, PacketChannel channel, size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is tested on entry too, so datagrams that came before the call count.
        // False means that kArrival passed first.
        return mChanged.wait_for(lock, kArrival, [&] {
            return size_t(std::count_if(mSeen.begin(), mSeen.end(), [&](const Seen& seen) {
                       return seen.message == message && seen.channel == channel;
                   })) >= count;
        });
    }

    std::vector<Seen> All() {
        // Returns a copy, so the caller can walk through it without the lock while more datagrams
        // arrive.
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
};

// Brackets the arrival times that the library reports, which works only because both sides read
// the steady clock.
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

        // Taken before the client exists, so no arrival time may be earlier.
        const uint64_t before = SteadyNow();
        // Declared before the client and therefore destroyed after it, so the callback's context
        // outlives the client.
        RawPackets seen;
        VortanClient client;
        // Set before Connect, because the answer to the handshake must already be seen; the check
        // below expects it as the very first datagram.
        EXPECT_EQ(client.SetRawPacketCallback(&RawPackets::Callback, &seen), ErrorCode_OK);
        sVortanClientConnectParams params;
        // The client was created before it knew its mode, and takes it from here. The callback set
        // above has to keep working in either case.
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
        // One byte more than the header announces. That also gives this datagram a length of its
        // own, by which the loop below would recognise it.
        wrongLength.push_back(0);
        EXPECT_TRUE(server.SendRawStream(wrongLength));
        // Sent after the two datagrams that must be refused.
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(server.SendFrame({}));
        void* response = nullptr;
        int length = 0;
        // Brings one answer over the command channel, so both channels are covered in one run.
        EXPECT_EQ(client.SendMessageAndWait("Ping", &response, &length), ErrorCode_OK);
        ASSERT_TRUE(seen.WaitFor(VOR_FRAMEOFDATA, PacketChannel_Data, 3));

        // Taken after the copy: an echo answer may still arrive while the test reads.
        const std::vector<Seen> all = seen.All();
        const uint64_t after = SteadyNow();
        std::map<PacketChannel, uint64_t> last;
        for (const Seen& datagram : all) {
            // Had the client passed on the datagram with the extra byte, it would show here by its
            // length.
            EXPECT_NE(datagram.size, wrongLength.size());
            // Not before the test began, and not before the previous datagram on the same channel.
            // A channel's first lookup gives 0, so `before` decides.
            EXPECT_GE(datagram.arrival, std::max(before, last[datagram.channel]));
            EXPECT_LE(datagram.arrival, after);
            last[datagram.channel] = datagram.arrival;
            // The stream is all that comes on the data channel.
            EXPECT_EQ(datagram.channel == PacketChannel_Data, datagram.message == VOR_FRAMEOFDATA) << datagram.message;
        }
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front().message, VOR_SERVERINFO);
        // Exactly the three good frames; the one from the other address has the same message and
        // would make it four.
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
    // Must exist before the call, in order to catch the message that the call logs.
    LogCapture log;
    EXPECT_EQ(Vortan_Client_SetRawPacketCallback(nullptr, &RawPackets::Callback, nullptr), ErrorCode_InvalidArgument);
    EXPECT_TRUE(log.Has("Vortan_Client_SetRawPacketCallback: Invalid client handle.", Verbosity_Error));

    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    RawPackets seen;
    // Accepted on a client that has never been connected, so a C caller can set the callback ahead
    // of the handshake.
    EXPECT_EQ(Vortan_Client_SetRawPacketCallback(client, &RawPackets::Callback, &seen), ErrorCode_OK);
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because a network namespace applies to the calling thread and to the threads and
    // processes it starts later. Sockets, simulators and runs of the tool made by the tests are
    // then all inside it.
    gPrivateNetwork = EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
