// vortan: the command-line client of libVortan. Finds tracking servers, shows what they
// describe, streams and records their frames, and sends them text requests. It uses the
// library only through its public interface.
#include <Vortan.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Capture.h"
#include "StopSignals.h"

namespace {

using std::chrono::steady_clock;

// main turns these into the process's exit status: a UsageError gives kExitUsage, other standard
// exceptions from a command give kExitFailure, and the commands themselves return kExitSuccess.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A mistake in the command line, told in one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure at run time, told in one line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The attribute makes the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not take it on a function definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first vsnprintf has no buffer and only measures, the second writes
// into a string of exactly that size. A formatting error (negative size) gives an empty string.
std::string Format(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs its own copy, taken before
    // either runs.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    // The size passed is one more than the text's because vsnprintf also writes a terminating
    // zero. That zero lands on the terminator that std::string already keeps behind its
    // characters.
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// ---- Command line ----

enum Command : unsigned {
    // One bit per command, so that an option can name all the commands it goes with in a single
    // mask and be tested against one command with `&`.
    kDiscover = 1u << 0,
    kInfo = 1u << 1,
    kDescribe = 1u << 2,
    kStream = 1u << 3,
    kRequest = 1u << 4,
    kRecord = 1u << 5,
};
// The commands that open a client connection, which is all but discover. A new command that
// connects must be added here to get the address and port options.
constexpr unsigned kConnecting = kInfo | kDescribe | kStream | kRequest | kRecord;
constexpr unsigned kEveryCommand = kDiscover | kConnecting;

enum class RecordFormat { Csv, JsonLines };

// What the command line asked for, with the defaults as initial values. ParseCommandLine checks
// each value as it stores it, so the commands use these fields without checking their ranges
// again.
struct Options {
    Command command = kDiscover;
    // Filled only for commands whose entry names an operand. For request it is never empty,
    // because ParseCommandLine refuses that.
    std::string operand;  // the request's text, the record's file
    std::string address = "127.0.0.1";
    uint16_t commandPort = 1510;
    uint16_t dataPort = 1511;
    std::string multicastGroup;  // empty: the library's default group
    std::string localInterface;  // empty: the library picks the one routed to the server
    bool unicast = false;
    bool verbose = false;
    bool help = false;
    double seconds = 0;  // 0: until Ctrl-C
    double wait = 2;
    bool allFrames = false;
    double timeout = 0.5;
    int attempts = 3;
    // Left empty unless --format was given, so that ParseCommandLine can refuse an explicit
    // --format beside --raw. RecordFrames supplies CSV when it is empty.
    std::optional<RecordFormat> format;
    bool raw = false;
};

// Reads the whole text as a decimal number and throws a UsageError unless it lies between `lowest`
// and kLongest. With a lowest of 0.1, "2.5" gives 2.5, while "0.05", "2s" and "" are refused.
double ParseSeconds(const std::string& option, const std::string& text, double lowest) {
    char* end = nullptr;
    // strtod sets errno only on failure and never clears it, so an old value would make a good
    // number look out of range.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The upper limit also keeps later clock arithmetic in range: 1e7 seconds are 1e16
    // nanoseconds, well below the 9.2e18 that a signed 64-bit count holds.
    constexpr double kLongest = 1e7;  // about four months
    // The range test is written as a negated "inside" test so that "nan", which strtod accepts,
    // fails it. The empty text needs a test of its own because strtod then stops at once on the
    // terminator, just as after a complete number.
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= lowest && value <= kLongest)) {
        throw UsageError(Format("%s takes a number of seconds from %g to %.0f, not \"%s\"", option.c_str(), lowest,
                                kLongest, text.c_str()));
    }
    return value;
}

// The whole-number counterpart of ParseSeconds, with both limits inclusive. Base 10 is fixed, so
// "010" is 10 and "0x10" is refused at the x.
long ParseWhole(const std::string& option, const std::string& text, long lowest, long highest) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // A number too large for a long comes back clamped with errno set, so the errno test refuses
    // it even where a limit equals the clamped value.
    if (text.empty() || *end != '\0' || errno != 0 || value < lowest || value > highest) {
        throw UsageError(Format("%s takes a whole number from %ld to %ld, not \"%s\"", option.c_str(), lowest, highest,
                                text.c_str()));
    }
    return value;
}

// Accepts only a dotted IPv4 address, not a host name. The result is in network byte order, as
// inet_pton leaves it.
in_addr ParseAddress(const std::string& option, const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw UsageError(option + ": \"" + text + "\" is not an IPv4 address");
    }
    return address;
}

// One row of the option table. The same row drives the parsing, the check against the command and
// the help text, so an option is added in one place.
struct OptionEntry {
    const char* name;
    const char* value;  // what its value stands for; null for a flag
    unsigned commands;
    const char* help;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It throws
    // UsageError for a bad value and gets an empty one for a flag.
    void (*apply)(Options& options, const std::string& name, const std::string& value);
};

// The help lists the options in this order. A default named in a help text is only text: the value
// in force is the initial one in Options, and the two must be changed together.
const OptionEntry kOptions[] = {
    {"--address", "ADDRESS", kConnecting, "the server's IPv4 address (default 127.0.0.1)",
     [](Options& o, const std::string& n, const std::string& v) {
         // Called only for its check, which throws on a bad address. The text itself is kept,
         // because the connection parameters take the address as a string.
         ParseAddress(n, v);
         o.address = v;
     }},
    {"--command-port", "PORT", kEveryCommand, "the server's command port (default 1510)",
     [](Options& o, const std::string& n, const std::string& v) {
         // The limits of ParseWhole keep the value within 16 bits, so the cast loses nothing. Port
         // 0 is refused.
         o.commandPort = uint16_t(ParseWhole(n, v, 1, 65535));
     }},
    {"--data-port", "PORT", kConnecting, "the server's data port (default 1511)",
     [](Options& o, const std::string& n, const std::string& v) { o.dataPort = uint16_t(ParseWhole(n, v, 1, 65535)); }},
    {"--multicast-group", "GROUP", kConnecting, "the multicast group of the stream (default 239.255.42.99)",
     [](Options& o, const std::string& n, const std::string& v) {
         if (!IN_MULTICAST(ntohl(ParseAddress(n, v).s_addr))) {
             throw UsageError(n + ": \"" + v + "\" is not a multicast group (224.0.0.0 to 239.255.255.255)");
         }
         o.multicastGroup = v;
     }},
    {"--unicast", nullptr, kConnecting, "receive the stream by unicast (default: by multicast)",
     [](Options& o, const std::string&, const std::string&) { o.unicast = true; }},
    {"--local-interface", "ADDRESS", kEveryCommand,
     "the local IPv4 address to use (default: the one routed to the server; discover: every interface)",
     [](Options& o, const std::string& n, const std::string& v) {
         ParseAddress(n, v);
         o.localInterface = v;
     }},
    {"--wait", "SECONDS", kDiscover, "how long to listen for answers (default 2)",
     [](Options& o, const std::string& n, const std::string& v) { o.wait = ParseSeconds(n, v, 0.1); }},
    {"--seconds", "SECONDS", kStream | kRecord, "stop after this long (default: at Ctrl-C)",
     [](Options& o, const std::string& n, const std::string& v) { o.seconds = ParseSeconds(n, v, 0.1); }},
    {"--all-frames", nullptr, kStream, "print the rigid bodies of every frame as well",
     [](Options& o, const std::string&, const std::string&) { o.allFrames = true; }},
    {"--timeout", "SECONDS", kRequest, "how long each attempt waits for the answer (default 0.5)",
     [](Options& o, const std::string& n, const std::string& v) { o.timeout = ParseSeconds(n, v, 0.001); }},
    {"--attempts", "N", kRequest, "how many times the request is sent without an answer (default 3)",
     [](Options& o, const std::string& n, const std::string& v) { o.attempts = int(ParseWhole(n, v, 1, 1000)); }},
    {"--format", "csv|jsonl", kRecord, "CSV rows (the default) or JSON lines",
     [](Options& o, const std::string& n, const std::string& v) {
         if (v == "csv") {
             o.format = RecordFormat::Csv;
         } else if (v == "jsonl") {
             o.format = RecordFormat::JsonLines;
         } else {
             throw UsageError(n + " takes csv or jsonl, not \"" + v + "\"");
         }
     }},
    {"--raw", nullptr, kRecord, "capture every datagram as it arrived, for vortan-sim --replay",
     [](Options& o, const std::string&, const std::string&) { o.raw = true; }},
    {"--verbose", nullptr, kEveryCommand, "show the library's log lines on standard error",
     [](Options& o, const std::string&, const std::string&) { o.verbose = true; }},
    {"--help", nullptr, kEveryCommand, "show this text",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

// One row of the command table: FindCommand looks it up, the help prints its texts,
// ParseCommandLine reads whether it takes an operand, and main calls `run`.
struct CommandEntry {
    const char* name;
    Command command;
    const char* operand;  // what its one argument stands for; null when it takes none
    const char* summary;
    const char* details;
    int (*run)(const Options& options);
};

// Declared ahead because the table below stores their addresses while their definitions come
// later, after the helpers they need.
int Discover(const Options& options);
int Info(const Options& options);
int Describe(const Options& options);
int Stream(const Options& options);
int Request(const Options& options);
int Record(const Options& options);

// The help lists the commands in this order. The `details` texts describe output formats in full,
// so a change to what a command prints or writes must be made there as well.
const CommandEntry kCommands[] = {
    {"discover", kDiscover, nullptr, "list the servers on the local networks",
     R"(Broadcasts a discovery request on every running IPv4 interface (or on the one given
with --local-interface) to the command port and lists the servers that answer, one row
per server and interface: the server's address and command port, its application and
version, the protocol it speaks, where it streams (- when it does not say) and the local
interface it was heard through. Fails when no server answers.
)",
     Discover},
    {"info", kInfo, nullptr, "show the server's description of itself",
     R"(Connects and prints what the server tells about itself: its application and version,
its protocol version, its clock rate and where it streams. A server that streams in the
other mode is described all the same.
)",
     Info},
    {"describe", kDescribe, nullptr, "show the server's model descriptions as a tree",
     R"(Connects and prints every model description of the server: marker sets with their
markers, rigid bodies (children under their parents) with their markers, skeletons with
their bones as a tree, force plates and devices with their channels, cameras, assets.
Positions are x y z, orientations the quaternion qx qy qz qw.
)",
     Describe},
    {"stream", kStream, nullptr, "print frame rate, lost frames, latency and poses once a second",
     R"(Connects and prints, once a second, the frame rate, the frames lost since the start
(gaps in the frame numbers), the latency and the latest pose of every rigid body:

  120.0 Hz  lost 0  latency 1.23 ms
    [1] Drone     0.123    1.456   -0.789   0.0000  0.1234  0.0000  0.9924

The latency is the mean age, on arrival, of the frames' camera mid-exposure stamps (of
their transmit stamps when the server sends none), through the client's estimate of the
server's clock; n/a while there is none. A pose is the body's id and name, its position
x y z and its orientation qx qy qz qw. With --all-frames every frame is printed as well,
as "frame N" and the same pose lines. Stops at Ctrl-C or after --seconds; fails when no
frame arrived.
)",
     Stream},
    {"request", kRequest, "TEXT", "send a text request and print the answer",
     R"(Connects, sends TEXT as a text request and prints the answer: as text when it is
text, otherwise as hexadecimal bytes. Fails when the server does not know the request or
does not answer.
)",
     Request},
    {"record", kRecord, "FILE", "write the frames to FILE as CSV or JSON lines, or raw",
     R"(Connects and writes every frame to FILE ("-": standard output) until Ctrl-C or
--seconds, then says on standard error how many frames it wrote. Fails when no frame
arrived.

CSV, the default: a header line, then one row per rigid body and frame:

  frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked

frame is the server's frame number; timestamp the server's time stamp of the frame in
seconds; id and name the rigid body's (the name quoted, empty when the server describes
no such body); x y z its position; qx qy qz qw its orientation; error the tracking error
the server reports; tracked 1 when the server marked the pose valid, else 0.

JSON lines (--format jsonl): one object per frame, with the same values:

  {"frame":N,"timestamp":T,"rigid_bodies":[{"id":1,"name":"Drone","x":X,"y":Y,"z":Z,
   "qx":QX,"qy":QY,"qz":QZ,"qw":QW,"error":E,"tracked":true}]}

--raw: every datagram that the client accepted from the server, as it arrived, with its
arrival time and channel; vortan-sim --replay FILE plays such a capture back. The file,
every integer little-endian: a 12-byte header, the magic "VORTCAP" and a zero byte, then
the format version 1 as a uint32; then one record per datagram: a uint64 arrival time in
nanoseconds of a steady clock since the capture began, a uint8 channel (0 the command
channel: the server's answers; 1 the data channel: its frame stream), a uint16 size and
the datagram itself, packet header included. A capture cut short keeps every whole record.
)",
     Record},
};

// The name must match exactly; there are no abbreviations. The pointer leads into the static
// table, so it stays valid for the whole run and callers do not own it.
const CommandEntry* FindCommand(const std::string& name) {
    for (const CommandEntry& entry : kCommands) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// Looks up an option by its exact long name. "-h" is the one short form and yields the --help
// entry.
const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (name == entry.name || (name == "-h" && std::strcmp(entry.name, "--help") == 0)) return &entry;
    }
    return nullptr;
}

void PrintOptions(unsigned commands) {
    for (const OptionEntry& entry : kOptions) {
        // An option is listed when it shares at least one bit with the mask, so a mask of several
        // commands lists the options of all of them together.
        if (!(entry.commands & commands)) continue;
        const std::string left = std::string(entry.name) + (entry.value ? std::string(" ") + entry.value : "");
        std::printf("  %-26s %s\n", left.c_str(), entry.help);
    }
}

void PrintHelp() {
    std::fputs(R"(Usage: vortan COMMAND [OPTIONS]

The command-line client of libVortan: finds tracking servers, shows what they describe,
streams and records their frames, and sends them text requests.

Commands:
)",
               stdout);
    for (const CommandEntry& entry : kCommands) {
        // The name and what its value stands for are joined first, so that the padding to 26
        // columns covers both and the summaries line up.
        const std::string left = std::string(entry.name) + (entry.operand ? std::string(" ") + entry.operand : "");
        std::printf("  %-26s %s\n", left.c_str(), entry.summary);
    }
    std::printf("\nOptions of every command that connects:\n");
    // info stands in for all connecting commands here, because the options that go with it are
    // exactly those that go with each of them. An option meant for info alone would break this and
    // show up in the general list.
    PrintOptions(kInfo);
    std::fputs(R"(
'vortan COMMAND --help' lists the options of a command.

Exit status: 0 on success; 1 when the command failed, with one line on standard error
(a server that does not answer, for example); 2 for a mistake in the command line.
)",
               stdout);
}

void PrintCommandHelp(const CommandEntry& entry) {
    // The temporary string behind c_str() lives until the end of the full expression, so it is
    // still there while printf reads it. The details go through %s, so percent signs in them print
    // as they are.
    std::printf("Usage: vortan %s%s [OPTIONS]\n\n%s\nOptions:\n", entry.name,
                entry.operand ? (std::string(" ") + entry.operand).c_str() : "", entry.details);
    PrintOptions(entry.command);
}

// The options and the command. With --help, only the options are checked.
Options ParseCommandLine(int argc, char** argv, const CommandEntry*& command) {
    Options options;
    // Set as soon as the command's name is recognised, not at the end, so that main can name the
    // command in its hint even when a later argument throws.
    command = nullptr;
    std::vector<std::string> operands;
    // Options may stand before the command, when it is not yet known which ones go with it. They
    // are remembered here and checked after the loop.
    std::vector<const OptionEntry*> given;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // A lone "-" counts as an ordinary word, because record takes it as the name of standard
        // output. An empty argument is one too, and must be caught before its first character is
        // looked at.
        if (argument.empty() || argument[0] != '-' || argument == "-") {
            // The first ordinary word is the command and the later ones are operands: in `record
            // --raw out.cap`, "record" is looked up and "out.cap" is kept.
            if (!command) {
                command = FindCommand(argument);
                if (!command) throw UsageError("unknown command \"" + argument + "\"");
            } else {
                operands.push_back(argument);
            }
            continue;
        }
        std::optional<std::string> attached;  // the value of --option=value
        // Splits at the first equals sign only, so a value may contain more of them: "--a=b=c"
        // gives the name "--a" and the value "b=c".
        if (const size_t equals = argument.find('='); equals != std::string::npos) {
            attached = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const OptionEntry* entry = FindOption(argument);
        if (!entry) throw UsageError("unknown option \"" + argument + "\"");
        std::string value;
        if (entry->value) {
            if (attached) {
                value = *attached;
            } else if (i + 1 < argc) {
                // The next word is taken whatever it looks like. In `--address --unicast`,
                // "--unicast" becomes the address and ParseAddress refuses it.
                value = argv[++i];
            } else {
                throw UsageError(argument + " needs a value");
            }
        } else if (attached) {
            throw UsageError(argument + " takes no value");
        }
        // Applied at once, in the order given, so a repeated option keeps its last value. A bad
        // value is reported here, before a missing command or a misplaced option.
        entry->apply(options, entry->name, value);
        given.push_back(entry);
    }
    // Returns before the checks that need a complete command line, so `vortan record --help` works
    // without a FILE and `vortan --help` without a command.
    if (options.help) return options;
    if (!command) throw UsageError("no command given");
    options.command = command->command;
    for (const OptionEntry* entry : given) {
        if (!(entry->commands & command->command)) {
            throw UsageError(std::string(entry->name) + " does not go with " + command->name);
        }
    }
    if (command->operand) {
        // The first operand belongs to the command. Whatever remains after it, or any operand of a
        // command that takes none, is refused below.
        if (operands.empty()) throw UsageError(std::string(command->name) + " needs its " + command->operand);
        options.operand = operands.front();
        operands.erase(operands.begin());
    }
    if (!operands.empty()) throw UsageError("unexpected argument \"" + operands.front() + "\"");
    if (options.command == kRequest && options.operand.empty())
        throw UsageError("request needs a TEXT that is not empty");
    // A raw capture has a single format of its own, so naming one of the text formats beside it is
    // treated as a mistake rather than ignored.
    if (options.raw && options.format) throw UsageError("--format does not go with --raw");
    return options;
}

// ---- Output ----

// A server's text made safe for a terminal: anything but printable ASCII becomes '?'.
std::string Printable(const char* text) {
    std::string printable(text);
    for (char& c : printable) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return printable;
}

// An address or a version: four bytes, the first first.
std::string Dotted(const uint8_t bytes[4]) { return Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]); }

// Only the first two of the four version bytes are shown: 4, 1, 0, 0 prints as "4.1".
std::string ProtocolText(const uint8_t version[4]) { return Format("%u.%u", version[0], version[1]); }

// Where the server says it streams; empty when its information does not tell.
std::string StreamText(const sServerDescription& server) {
    // The mode, port and group are looked at only when this flag is set. Callers turn the empty
    // result into "-" or "not told".
    if (!server.HasConnectionInfo) return "";
    if (!server.ServerMulticast) return Format("unicast from port %u", server.ServerDataPort);
    return Format("multicast %s:%u", Dotted(server.ServerMulticastAddress).c_str(), server.ServerDataPort);
}

// Rows printed with every column as wide as its widest cell.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list of widths grows to the longest row seen, and a new
        // column starts at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Each cell but the last is padded to its column's width plus a gap of two: a cell of
            // 4 characters in a column of 9 gets 7 spaces. The last cell gets none, so lines do
            // not end in blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// ---- The library's log ----

// The library's log lines: on standard error with --verbose. Either way the first error
// line since Begin is kept, to explain a failure in the tool's own one line.
class LibraryLog {
public:
    // Must run before a command starts using the library, since Receive reads the verbose flag
    // without a lock. main calls it once, just before the command.
    static void Route(bool verbose) {
        Verbose() = verbose;
        VortanHelper::SetErrorMsgHandlerFunc(&LibraryLog::Receive);
    }

    // Forgets the error kept so far. Connect calls it before each attempt, so that the refusal of
    // a first attempt does not explain the failure of a second.
    static void Begin() {
        std::lock_guard<std::mutex> lock(Mutex());
        FirstError().clear();
    }

    // Returns a copy made under the lock, because the library may log from its own threads while
    // the caller is still using the text.
    static std::string FirstErrorSinceBegin() {
        std::lock_guard<std::mutex> lock(Mutex());
        return FirstError();
    }

private:
    // Called by the library for each log line, possibly on one of its threads. Trailing line ends
    // are dropped first, so that the text fits into a one-line message and prints without blank
    // lines.
    static void Receive(Verbosity level, const char* message) {
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (Verbose()) {
            // Indexed by the level itself, so the order must follow the Verbosity values. The
            // range test in the next line keeps other levels from reading outside the array; they
            // are printed as "log".
            static const char* const kLevels[] = {"", "debug", "info", "warning", "error"};
            const char* name = level >= Verbosity_Debug && level <= Verbosity_Error ? kLevels[level] : "log";
            std::fprintf(stderr, "libVortan %s: %s\n", name, text.c_str());
        }
        // Relies on Verbosity_Error being the highest level of interest: whatever is below it is
        // never kept as the reason for a failure.
        if (level < Verbosity_Error) return;
        std::lock_guard<std::mutex> lock(Mutex());
        if (FirstError().empty()) FirstError() = text;
    }

    // These accessors hold their data in function-local statics, which are created on first use.
    // That way the state exists whenever the first log line arrives, without depending on the
    // order in which globals are initialised.
    static bool& Verbose() {
        static bool verbose = false;  // set before any library thread runs
        return verbose;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::string& FirstError() {
        static std::string error;
        return error;
    }
};

// ---- Connecting ----

std::string ServerName(const Options& options) { return options.address + ":" + std::to_string(options.commandPort); }

// The mode is a separate argument, not read from the options, because Connect may try a second
// time with the mode the server uses.
sVortanClientConnectParams ConnectParams(const Options& options, bool unicast) {
    sVortanClientConnectParams params;
    params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    // The parameters only point into the strings of `options`, which must therefore outlive the
    // use of the result. A null interface or group leaves the choice to the library.
    params.hostAddress = options.address.c_str();
    params.localInterface = options.localInterface.empty() ? nullptr : options.localInterface.c_str();
    params.multicastGroup = options.multicastGroup.empty() ? nullptr : options.multicastGroup.c_str();
    return params;
}

// Connects as the options say. A command that does not stream takes a server of the other
// mode as it is; one that streams is told to pick the server's mode.
void Connect(VortanClient& client, const Options& options, bool streams) {
    const std::string server = ServerName(options);
    LibraryLog::Begin();
    // The first attempt uses the mode the user asked for. Only when that is refused, while the
    // server's description is available all the same, is the other mode considered.
    ErrorCode result = client.Connect(ConnectParams(options, options.unicast));
    sServerDescription description{};
    if (result == ErrorCode_InvalidOperation && client.GetServerDescription(&description) == ErrorCode_OK &&
        description.HasConnectionInfo) {
        // The server streams in the other mode.
        if (streams) {
            // A streaming command does not switch by itself: it names the option to change, so the
            // user decides how the frames travel.
            throw Failure(server + (description.ServerMulticast ? " streams by multicast; connect without --unicast"
                                                                : " streams by unicast; connect with --unicast"));
        }
        // The refusal of the first attempt may have logged an error, which must not be reported as
        // the reason if the second attempt fails.
        LibraryLog::Begin();
        // The second argument means unicast, hence the negation: a server that streams by
        // multicast is joined by multicast, whatever --unicast said.
        result = client.Connect(ConnectParams(options, !description.ServerMulticast));
    }
    if (result == ErrorCode_OK) return;
    const std::string error = LibraryLog::FirstErrorSinceBegin();
    // Only silence gets the friendly hint. A network failure that logged some other line falls
    // through to the message below, which shows that line. The comparison depends on the library's
    // exact wording.
    if (result == ErrorCode_Network && (error.empty() || error == "[Client] Timed out while connecting to server.")) {
        throw Failure("no answer from " + server + " (is a server running?)");
    }
    // rfind with position 0 tests only the start of the text. The prefix is 9 characters long, so
    // "[Client] Bad port" becomes "Bad port".
    const std::string reason = error.rfind("[Client] ", 0) == 0 ? error.substr(9) : error;
    // Without a logged line the numeric error code is all there is to show.
    throw Failure("cannot connect to " + server + ": " + (reason.empty() ? Format("error %d", int(result)) : reason));
}

struct DescriptionsDeleter {
    // The list was allocated by the library, so it goes back through the library's own function
    // instead of delete. unique_ptr does not call this for a null pointer.
    void operator()(sDataDescriptions* descriptions) const { VortanClient::FreeDescriptions(descriptions); }
};
using Descriptions = std::unique_ptr<sDataDescriptions, DescriptionsDeleter>;

// The server's descriptions of every type; a failure is thrown when they are `required`,
// and gives none otherwise.
Descriptions FetchDescriptions(VortanClient& client, const Options& options, bool required) {
    sDataDescriptions* list = nullptr;
    const ErrorCode result = client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS);
    // Ownership is taken before either check below, so a list that came with an error is released
    // when they throw.
    Descriptions descriptions(list);
    if (required && result != ErrorCode_OK) throw Failure("no descriptions from " + ServerName(options));
    // A success without a list is a case of its own; callers that pass `required` may dereference
    // the result without testing it.
    if (required && !descriptions) throw Failure("the descriptions from " + ServerName(options) + " cannot be read");
    return descriptions;
}

// Maps each rigid body's ID to its name. The names are copied, so the descriptions may be freed
// right after the call, as Stream and RecordFrames do. A null list gives an empty map, and for a
// repeated ID the first name stays.
std::map<int32_t, std::string> RigidBodyNames(const sDataDescriptions* descriptions) {
    std::map<int32_t, std::string> names;
    for (int i = 0; descriptions && i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type != Descriptor_RigidBody || !entry.Data) continue;
        const auto& body = *static_cast<const sRigidBodyDescription*>(entry.Data);
        names.emplace(body.ID, body.szName);
    }
    return names;
}

// ---- discover ----

int Discover(const Options& options) {
    VortanServerDiscovery discovery;
    std::vector<VortanServerDiscovery::InterfaceBroadcast> interfaces;
    // Empty when no interface was asked for. Otherwise it is the address in network byte order,
    // which the loop below compares directly with each interface's.
    const std::optional<in_addr> only =
        options.localInterface.empty()
            ? std::nullopt
            : std::optional<in_addr>(ParseAddress("--local-interface", options.localInterface));
    // Taken by value, because the port is changed before the pair is passed on.
    for (VortanServerDiscovery::InterfaceBroadcast pair : discovery.GetAllInterfaceBroadcasts()) {
        if (only && pair.first.sin_addr.s_addr != only->s_addr) continue;
        // The broadcast must reach the port where servers take commands; socket addresses hold it
        // in network byte order.
        pair.second.sin_port = htons(options.commandPort);
        interfaces.push_back(pair);
    }
    if (interfaces.empty()) {
        throw Failure(only ? "no running IPv4 interface has the address " + options.localInterface
                           : "no running IPv4 interface to search on");
    }
    if (!discovery.StartDiscovery(interfaces)) throw Failure("cannot search: no interface could be used");
    // The main thread only waits here; the discovery collects the answers meanwhile. It is ended
    // before the list is read, so the list no longer grows.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.wait));
    discovery.EndDiscovery();

    const std::vector<sVortanDiscoveredServer> servers = discovery.GetAllDiscoveredServers();
    if (servers.empty()) throw Failure(Format("no server answered within %g s", options.wait));
    std::vector<std::vector<std::string>> rows = {
        {"SERVER", "APPLICATION", "VERSION", "PROTOCOL", "STREAM", "INTERFACE"}};
    for (const sVortanDiscoveredServer& found : servers) {
        const sServerDescription& server = found.serverDescription;
        const std::string stream = StreamText(server);
        // Text that came over the network goes through Printable, so that control characters
        // cannot disturb the terminal or the columns.
        rows.push_back({Printable(found.serverAddress) + ":" + std::to_string(found.serverCommandPort),
                        Printable(server.HostAppName), Dotted(server.HostApplicationVersion),
                        ProtocolText(server.ProtocolVersion), stream.empty() ? "-" : stream,
                        Printable(found.localAddress)});
    }
    PrintTable(rows);
    return kExitSuccess;
}

// ---- info ----

int Info(const Options& options) {
    VortanClient client;
    // info does not stream, so a server in the other mode is accepted and Connect joins it in that
    // mode.
    Connect(client, options, false);
    sServerDescription server{};
    if (client.GetServerDescription(&server) != ErrorCode_OK) throw Failure("no description of " + ServerName(options));
    const std::string stream = StreamText(server);
    PrintTable({
        {"server", Dotted(server.HostAddress) + ":" + std::to_string(options.commandPort)},
        {"application", Printable(server.HostAppName) + " " + Dotted(server.HostApplicationVersion)},
        {"protocol", ProtocolText(server.ProtocolVersion)},
        {"clock", server.HostClockFrequency ? std::to_string(server.HostClockFrequency) + " Hz" : "not told"},
        {"stream", stream.empty() ? "not told" : stream},
    });
    return kExitSuccess;
}

// ---- describe ----

void Line(int depth, const std::string& text) { std::printf("%*s%s\n", 2 * depth, "", text.c_str()); }

// Formats the three coordinates with three decimals, for all positions and offsets in the describe
// output.
std::string Point(float x, float y, float z) { return Format("(%.3f, %.3f, %.3f)", x, y, z); }

void PrintMarkers(int depth, const sRigidBodyDescription& body) {
    for (int m = 0; m < body.nMarkers; ++m) {
        // Names are optional twice over: the whole array may be null, and so may a single entry. A
        // marker without one is printed with its label alone.
        const std::string name =
            body.szMarkerNames && body.szMarkerNames[m] ? " \"" + Printable(body.szMarkerNames[m]) + "\"" : "";
        const MarkerPosition& at = body.MarkerPositions[m];
        Line(depth, Format("marker %d", body.MarkerLabels[m]) + name + " " + Point(at[0], at[1], at[2]));
    }
}

// Bodies that name each other as parents, printed as trees in their order: each one under
// its parent, those whose parent is not among them (or that only reach each other) as roots.
void PrintBodyTrees(int depth, const char* kind, const std::vector<const sRigidBodyDescription*>& bodies) {
    // The bodies already printed. Besides avoiding repeats it ends the recursion when bodies are
    // each other's ancestors.
    std::set<const sRigidBodyDescription*> printed;
    // A lambda cannot call itself by name, so it receives itself as its first argument, `self`.
    const auto print = [&](const auto& self, const sRigidBodyDescription* body, int level) -> void {
        if (!printed.insert(body).second) return;
        Line(level, Format("%s \"%s\" [%d], offset ", kind, Printable(body->szName).c_str(), body->ID) +
                        Point(body->OffsetX, body->OffsetY, body->OffsetZ) +
                        (body->nMarkers ? Format(", %d markers", body->nMarkers) : ""));
        PrintMarkers(level + 1, *body);
        for (const sRigidBodyDescription* child : bodies) {
            // A body that names itself as its parent is skipped as its own child, and hasParent
            // ignores it in the same way, so it appears as a root. Each printed body searches the
            // full list, which keeps the children in their given order.
            if (child != body && child->ParentID == body->ID) self(self, child, level + 1);
        }
    };
    // True when another body in this list has the parent's ID. A parent ID that matches none of
    // them makes the body a root, so no special value for "no parent" is needed.
    const auto hasParent = [&](const sRigidBodyDescription* body) {
        return std::any_of(bodies.begin(), bodies.end(), [&](const sRigidBodyDescription* other) {
            return other != body && other->ID == body->ParentID;
        });
    };
    // Roots come first, each with its whole subtree, so a child listed before its parent is still
    // printed beneath it.
    for (const sRigidBodyDescription* body : bodies) {
        if (!hasParent(body)) print(print, body, depth);
    }
    // Picks up what no root leads to. If A names B and B names A, neither is a root: A is printed
    // here at the outer level with B under it, and the visit back to A returns at once. Bodies
    // already printed are passed over.
    for (const sRigidBodyDescription* body : bodies) print(print, body, depth);
}

// Turns an array into the list of pointers that PrintBodyTrees takes. The bodies are not copied,
// so the array must outlive the list; a count of zero or less gives an empty list.
std::vector<const sRigidBodyDescription*> BodiesOf(const sRigidBodyDescription* bodies, int count) {
    std::vector<const sRigidBodyDescription*> list;
    list.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int b = 0; b < count; ++b) list.push_back(&bodies[b]);
    return list;
}

// `names` points to rows of 256 characters each, so names[c] is the c-th row and needs no null
// test.
void PrintChannels(int depth, int count, const char (*names)[256]) {
    for (int c = 0; c < count; ++c) Line(depth, Printable(names[c]));
}

// False for a description of a type the tool does not know.
bool PrintDescription(const sDataDescription& entry) {
    // The type decides what `Data` points to, so each cast must match its case. The caller makes
    // sure that `Data` is not null. Rigid bodies are not handled here, because Describe prints
    // them together.
    switch (entry.type) {
        case Descriptor_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.Data);
            Line(0, Format("marker set \"%s\", %d markers", Printable(set.szName).c_str(), set.nMarkers));
            for (int m = 0; m < set.nMarkers; ++m) Line(1, Printable(set.szMarkerNames[m]));
            break;
        }
        case Descriptor_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
            Line(0, Format("skeleton \"%s\" [%d], %d bones", Printable(skeleton.szName).c_str(), skeleton.skeletonID,
                           skeleton.nRigidBodies));
            // The bones are printed at depth 1, under the skeleton's own line, and the children of
            // a bone one level deeper each time.
            PrintBodyTrees(1, "bone", BodiesOf(skeleton.RigidBodies, skeleton.nRigidBodies));
            break;
        }
        case Descriptor_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.Data);
            Line(0, Format("force plate [%d] \"%s\", %.3f x %.3f at ", plate.ID,
                           Printable(plate.szSerialNumber).c_str(), plate.Width, plate.Length) +
                        Point(plate.OriginX, plate.OriginY, plate.OriginZ) + Format(", %d channels", plate.nChannels));
            PrintChannels(1, plate.nChannels, plate.szChannelNames);
            break;
        }
        case Descriptor_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.Data);
            Line(0, Format("device \"%s\" [%d] \"%s\", %d channels", Printable(device.szName).c_str(), device.ID,
                           Printable(device.szSerialNumber).c_str(), device.nChannels));
            PrintChannels(1, device.nChannels, device.szChannelNames);
            break;
        }
        case Descriptor_Camera: {
            const auto& camera = *static_cast<const sCameraDescription*>(entry.Data);
            Line(0, "camera \"" + Printable(camera.szName) + "\" at " + Point(camera.x, camera.y, camera.z) +
                        Format(", orientation (%.4f, %.4f, %.4f, %.4f)", camera.qx, camera.qy, camera.qz, camera.qw));
            break;
        }
        case Descriptor_Asset: {
            const auto& asset = *static_cast<const sAssetDescription*>(entry.Data);
            Line(0, Format("asset \"%s\" [%d], type %d, %d bodies, %d markers", Printable(asset.szName).c_str(),
                           asset.AssetID, asset.AssetType, asset.nRigidBodies, asset.nMarkers));
            // An asset's bodies may be nested like a skeleton's bones, so they go through the same
            // tree printer. Its markers form a flat list after them.
            PrintBodyTrees(1, "body", BodiesOf(asset.RigidBodies, asset.nRigidBodies));
            for (int m = 0; m < asset.nMarkers; ++m) {
                const sMarkerDescription& marker = asset.Markers[m];
                Line(1, Format("marker \"%s\" [%d] ", Printable(marker.szName).c_str(), marker.ID) +
                            Point(marker.x, marker.y, marker.z));
            }
            break;
        }
        default:
            return false;
    }
    return true;
}

int Describe(const Options& options) {
    VortanClient client;
    Connect(client, options, false);
    const Descriptions descriptions = FetchDescriptions(client, options, true);
    // The rigid bodies form one forest, printed where the first of them stands.
    std::vector<const sRigidBodyDescription*> rigidBodies;
    // A first pass gathers the rigid bodies, because a parent may stand after its child or apart
    // from it; the tree can be built only when all are known.
    for (int i = 0; i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type == Descriptor_RigidBody && entry.Data) {
            rigidBodies.push_back(static_cast<const sRigidBodyDescription*>(entry.Data));
        }
    }
    bool rigidBodiesPrinted = false;
    for (int i = 0; i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type == Descriptor_RigidBody && entry.Data) {
            // The first rigid body met prints the entire forest, and the later ones print nothing,
            // having appeared in it already.
            if (!rigidBodiesPrinted) PrintBodyTrees(0, "rigid body", rigidBodies);
            rigidBodiesPrinted = true;
        } else if (!entry.Data || !PrintDescription(entry)) {
            // Reached for an entry without data as well as for an unknown type, so nothing the
            // server lists is dropped silently.
            Line(0, Format("description of type %d, not read", entry.type));
        }
    }
    return kExitSuccess;
}

// ---- request ----

int Request(const Options& options) {
    VortanClient client;
    Connect(client, options, false);
    void* response = nullptr;
    int length = 0;
    const int timeout = std::max(1, int(std::lround(options.timeout * 1000)));
    // The attempts and the timeout apply together: the request is sent up to `attempts` times, and
    // the timeout, in milliseconds, is for each of them.
    const ErrorCode result =
        client.SendMessageAndWait(options.operand.c_str(), options.attempts, timeout, &response, &length);
    // The server did answer here, but it does not recognise the request. That is told apart from
    // silence, which gives the last message below.
    if (result == ErrorCode_Other) {
        throw Failure(ServerName(options) + " does not know the request \"" + Printable(options.operand.c_str()) +
                      "\"");
    }
    if (result == ErrorCode_InvalidArgument) throw Failure("the request does not fit one packet");
    if (result != ErrorCode_OK) {
        throw Failure("no answer to \"" + Printable(options.operand.c_str()) + "\" from " + ServerName(options));
    }
    // Handled inside the library, a request has no answer to print.
    if (!response || length <= 0) return kExitSuccess;
    const auto* bytes = static_cast<const unsigned char*>(response);
    // Counts as text only if the last byte is a zero and all bytes before it are printable or
    // common white space; a zero in the middle makes it binary. A lone zero byte is an empty text
    // and prints an empty line. The length is at least 1 here, so length - 1 is a valid index.
    const bool text = bytes[length - 1] == '\0' && std::all_of(bytes, bytes + length - 1, [](unsigned char c) {
                          return (c >= 0x20 && c <= 0x7e) || c == '\n' || c == '\t' || c == '\r';
                      });
    if (text) {
        // The terminating zero was checked just above, which is what lets %s find the end of the
        // answer.
        std::printf("%s\n", reinterpret_cast<const char*>(bytes));
        return kExitSuccess;
    }
    // Sixteen bytes to a line, and a line end after the last byte: 18 bytes break after index 15
    // and again after index 17.
    for (int i = 0; i < length; ++i) std::printf("%02x%c", bytes[i], (i % 16 == 15 || i + 1 == length) ? '\n' : ' ');
    return kExitSuccess;
}

// ---- Frames ----

// What the tool keeps of each frame. The frame callback runs on a library thread and only
// copies under a short lock into buffers made beforehand; the main thread prints and writes.
class FrameCollector {
public:
    // One frame's number, time stamp and place in the shared list of bodies.
    struct Frame {
        int32_t number;
        double timestamp;
        // An index and not a pointer, because the list of bodies may move in memory as it grows,
        // and the buffers are swapped.
        size_t firstBody;  // in Frames::bodies
        int32_t bodies;
    };
    // Frames with their rigid bodies, in arrival order.
    struct Frames {
        std::vector<Frame> frames;
        std::vector<sRigidBodyData> bodies;
    };
    // Since the previous TakeTally.
    struct Tally {
        uint64_t frames = 0;
        // Counts the numbers missing between consecutive frames, not frames that arrived damaged.
        uint64_t lost = 0;
        double latencySum = 0;
        uint64_t latencies = 0;  // frames whose latency is known
    };

    // With `queueFrames` every frame is kept for TakeFrames; otherwise only the latest
    // frame's rigid bodies, for LatestBodies.
    explicit FrameCollector(bool queueFrames) : mQueueFrames(queueFrames) {
        // Only one of the two buffers is used during the collector's life, and it is made here,
        // before frames arrive.
        if (queueFrames) {
            Reserve(mQueue);
        } else {
            // Has its full size from the start, so Collect can copy into it without allocating.
            // mLatestCount tells how many entries belong to the latest frame.
            mLatest.resize(MAX_RIGID_BODIES);
        }
    }

    // Delivers the client's frames here until the client disconnects, which must come
    // before this collector goes.
    void Attach(VortanClient& client) {
        // Must be set before the callback is registered: a frame may arrive on the library's
        // thread at once, and Collect uses the client.
        mClient = &client;
        client.SetFrameReceivedCallback(&FrameCollector::Receive, this);
    }

    // Reads and resets the counts under one lock, so that a frame falls into exactly one tally.
    // The last frame number is not reset, so a gap between two calls still counts.
    Tally TakeTally() {
        std::lock_guard<std::mutex> lock(mMutex);
        const Tally tally = mTally;
        mTally = Tally{};
        return tally;
    }

    // Swaps the queued frames into `into`, whose buffers, emptied, take their place.
    void TakeFrames(Frames& into) {
        // Clearing a vector keeps its memory, so from the third call on the two buffers just
        // change places. Both this and the reserve happen before the lock is taken, so an
        // allocation does not hold up the frame callback.
        into.frames.clear();
        into.bodies.clear();
        Reserve(into);
        std::lock_guard<std::mutex> lock(mMutex);
        // A swap exchanges only the vectors' pointers, so the lock is held equally briefly however
        // many frames are queued.
        std::swap(into, mQueue);
    }

    // The rigid bodies of the latest frame, copied into `into`.
    void LatestBodies(std::vector<sRigidBodyData>& into) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the first mLatestCount entries are copied; the ones behind them are left over from
        // larger frames or were never filled.
        into.assign(mLatest.begin(), mLatest.begin() + mLatestCount);
    }

private:
    static void Reserve(Frames& frames) {
        // Several seconds of a busy stream: the callback allocates only past them.
        frames.frames.reserve(4096);
        frames.bodies.reserve(4 * MAX_RIGID_BODIES);
    }

    // The library takes a plain function and a context pointer. The context is the collector that
    // Attach passed in.
    static void Receive(sFrameOfMocapData* frame, void* context) {
        static_cast<FrameCollector*>(context)->Collect(*frame);
    }

    void Collect(const sFrameOfMocapData& frame) {
        // Prefers the time of the camera exposure and falls back to the time of sending; 0 means
        // that the stamp is missing.
        const uint64_t stamp =
            frame.CameraMidExposureTimestamp ? frame.CameraMidExposureTimestamp : frame.TransmitTimestamp;
        // The lowest double stands for "age unknown". It is worked out before the lock is taken,
        // to keep the locked part short.
        const double age = stamp ? mClient->SecondsSinceHostTimestamp(stamp) : std::numeric_limits<double>::lowest();
        std::lock_guard<std::mutex> lock(mMutex);
        ++mTally.frames;
        // After frame 10, frame 14 adds 14 - 10 - 1 = 3 lost frames. The sums are done in 64 bits
        // so that numbers near the 32-bit limits do not overflow. The first frame and a number
        // that does not rise add nothing.
        if (mHasLastNumber && int64_t(frame.iFrameNumber) > int64_t(mLastNumber) + 1) {
            mTally.lost += uint64_t(int64_t(frame.iFrameNumber) - int64_t(mLastNumber) - 1);
        }
        // Also taken over when the number went back, so counting goes on from the new sequence if
        // the server starts its numbering again.
        mLastNumber = frame.iFrameNumber;
        mHasLastNumber = true;
        // Frames of unknown age are left out of both the sum and the count, so they do not distort
        // the mean.
        if (age != std::numeric_limits<double>::lowest()) {
            mTally.latencySum += age;
            ++mTally.latencies;
        }
        if (!mQueueFrames) {
            std::copy_n(frame.RigidBodies, frame.nRigidBodies, mLatest.begin());
            mLatestCount = frame.nRigidBodies;
            return;
        }
        // The frame is added before its bodies, so the present size of the body list is the index
        // where they will start: with 12 bodies queued and 3 in this frame, firstBody is 12 and
        // the list grows to 15.
        mQueue.frames.push_back({frame.iFrameNumber, frame.fFrameTimestamp, mQueue.bodies.size(), frame.nRigidBodies});
        mQueue.bodies.insert(mQueue.bodies.end(), frame.RigidBodies, frame.RigidBodies + frame.nRigidBodies);
    }

    const bool mQueueFrames;
    const VortanClient* mClient = nullptr;
    // Guards the members below it, which the library's thread fills and the main thread empties.
    // The two above it are set before frames arrive.
    std::mutex mMutex;
    Tally mTally;
    bool mHasLastNumber = false;
    int32_t mLastNumber = 0;
    Frames mQueue;
    std::vector<sRigidBodyData> mLatest;
    int32_t mLatestCount = 0;
};

// Gives the largest time point when no duration was set, so that callers can compare against it
// without a special case; it is never reached.
steady_clock::time_point StopTime(const Options& options, steady_clock::time_point start) {
    if (options.seconds <= 0) return steady_clock::time_point::max();
    return start + std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(options.seconds));
}

// Waits until Ctrl-C or the stop time, calling `poll` every `period` and at the end, when
// it is told so.
template <typename Poll>
void RunUntilStopped(const Options& options, const StopSignals& signals, steady_clock::duration period, Poll poll) {
    const auto start = steady_clock::now();
    const auto stop = StopTime(options, start);
    // Each deadline is the previous one plus the period, not the present time plus the period, so
    // the time spent in `poll` does not add up to a drift. After a slow poll the missed deadlines
    // have passed and their polls follow without a pause.
    for (auto next = start + period;; next += period) {
        // Wakes at whichever comes first, the next poll or the stop time, so a run of 2.5 seconds
        // with a period of 1 second polls at 1, 2 and 2.5.
        const bool stopped = signals.Wait(std::min(next, stop));
        const bool done = stopped || steady_clock::now() >= stop;
        // The last call gets true and comes before the return, so the caller can deal with what
        // arrived since the previous poll.
        poll(done);
        if (done) return;
    }
}

// ---- stream ----

class PosePrinter {
public:
    explicit PosePrinter(std::map<int32_t, std::string> names) : mNames(std::move(names)) {
        // Works out the column width once, from the names as they are printed, so that the poses
        // line up from one second to the next.
        for (const auto& entry : mNames) mNameWidth = std::max(mNameWidth, Printable(entry.second.c_str()).size());
    }

    void Print(const sRigidBodyData* bodies, size_t count) const {
        for (size_t b = 0; b < count; ++b) {
            const sRigidBodyData& body = bodies[b];
            const auto name = mNames.find(body.ID);
            // A body that the server did not describe is still printed, with its ID and a blank
            // name.
            const std::string text = name == mNames.end() ? "" : Printable(name->second.c_str());
            // The * takes the column width from the argument list, where printf requires an int,
            // hence the cast from size_t.
            std::printf("  [%d] %-*s  %8.3f %8.3f %8.3f  %7.4f %7.4f %7.4f %7.4f\n", body.ID, int(mNameWidth),
                        text.c_str(), body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw);
        }
    }

private:
    std::map<int32_t, std::string> mNames;
    size_t mNameWidth = 0;
};

int Stream(const Options& options) {
    const StopSignals signals;  // before the library's threads
    // Declared before the client and therefore destroyed after it, also when an exception leaves
    // this function, so the callback's target outlives the connection.
    FrameCollector collector(options.allFrames);
    VortanClient client;
    Connect(client, options, true);
    // The descriptions are wanted only for the names. If they cannot be had, the stream is shown
    // with blank names instead of failing.
    const PosePrinter printer(RigidBodyNames(FetchDescriptions(client, options, false).get()));
    collector.Attach(client);

    // Drops what was counted between attaching and now, so that the first rate is measured over
    // the same span as its frames.
    collector.TakeTally();  // counting starts now
    uint64_t frames = 0, lost = 0;
    FrameCollector::Frames queued;
    std::vector<sRigidBodyData> latest;
    // Taken just before RunUntilStopped reads its own start time, so a poll one second after that
    // start finds nextSecond already reached.
    auto lastSecond = steady_clock::now();
    auto nextSecond = lastSecond + std::chrono::seconds(1);
    // Every frame is printed within a tenth of a second; the summary comes once a second.
    const auto period = options.allFrames ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    RunUntilStopped(options, signals, period, [&](bool done) {
        if (options.allFrames) {
            // Swaps the buffer just printed for the queue, so `queued` holds only the frames that
            // came since the previous poll.
            collector.TakeFrames(queued);
            for (const FrameCollector::Frame& frame : queued.frames) {
                std::printf("frame %d\n", frame.number);
                printer.Print(queued.bodies.data() + frame.firstBody, size_t(frame.bodies));
            }
        }
        const auto now = steady_clock::now();
        // With --all-frames most polls come before the second is over and skip the summary. At the
        // end a partial second is summed up only if it is longer than half a second: a stop 0.7 s
        // after the last summary prints one, a stop after 0.2 s does not.
        if (now >= nextSecond || (done && now > lastSecond + std::chrono::milliseconds(500))) {
            const FrameCollector::Tally tally = collector.TakeTally();
            frames += tally.frames;
            // The lost frames are a running total, while the rate and the latency below cover only
            // the span since the last summary.
            lost += tally.lost;
            // Divides by the time that really passed, not by one second: 126 frames in 1.05 s are
            // 120.0 Hz.
            const double seconds = std::chrono::duration<double>(now - lastSecond).count();
            // The sum is in seconds, so 0.15 s over 120 frames gives 1.25 ms. With no known
            // latency there is nothing to divide by.
            const std::string latency =
                tally.latencies ? Format("%.2f ms", 1000 * tally.latencySum / double(tally.latencies)) : "n/a";
            std::printf("%.1f Hz  lost %llu  latency %s\n", double(tally.frames) / seconds,
                        static_cast<unsigned long long>(lost), latency.c_str());
            if (!options.allFrames) {
                collector.LatestBodies(latest);
                printer.Print(latest.data(), latest.size());
            }
            lastSecond = now;
            // A second that a busy machine made the tool miss is not made up for.
            do {
                // Moves on in whole seconds past the present time: if a summary was due at 5 s and
                // comes at 7.3 s, the next one is due at 8 s.
                nextSecond += std::chrono::seconds(1);
            } while (nextSecond <= now);
        }
        // Output to a pipe or a file is buffered in large blocks, so without this a reader would
        // see the lines late and in bursts.
        std::fflush(stdout);
    });
    client.Disconnect();
    // Counts the frames that no summary covered, such as those of a run shorter than half a
    // second. It comes after the disconnect, when no more can arrive.
    frames += collector.TakeTally().frames;
    if (frames == 0) throw Failure("no frames from " + ServerName(options));
    return kExitSuccess;
}

// ---- record ----

// A number as JSON has it: non-finite values, which JSON cannot write, become null.
std::string JsonNumber(double value) { return std::isfinite(value) ? Format("%.9g", value) : "null"; }

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            // The compar
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            json += Format("\\u%04x", static_cast<unsigned char>(c));
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// The field is quoted in all cases, so commas and line breaks in a name do not split it, and a
// quote inside is doubled: a"b becomes "a""b".
std::string CsvString(const std::string& text) {
    std::string csv = "\"";
    for (const char c : text) csv += c == '"' ? std::string("\"\"") : std::string(1, c);
    return csv + "\"";
}

// Turns batches of collected frames into text on a stream. It is used on the main thread only and
// reports no write errors itself; Output::Finish finds them in the state of the stream.
class FrameWriter {
public:
    FrameWriter(std::ostream& out, RecordFormat format, std::map<int32_t, std::string> names)
        : mOut(out), mFormat(format), mNames(std::move(names)) {
        // Written on construction, so a CSV recording has its header even if no frame ever
        // arrives.
        if (mFormat == RecordFormat::Csv) mOut << "frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked\n";
    }

    void Write(const FrameCollector::Frames& frames) {
        for (const FrameCollector::Frame& frame : frames.frames) {
            // The bodies of all frames in a batch lie in one list; firstBody leads to the first of
            // this frame's, and frame.bodies says how many follow.
            const sRigidBodyData* bodies = frames.bodies.data() + frame.firstBody;
            if (mFormat == RecordFormat::Csv) {
                WriteCsv(frame, bodies);
            } else {
                WriteJson(frame, bodies);
            }
        }
    }

private:
    // The name as the server gave it, not passed through Printable: CsvString and JsonString do
    // the quoting that their formats need.
    std::string Name(int32_t id) const {
        const auto name = mNames.find(id);
        return name == mNames.end() ? "" : name->second;
    }

    // Writes one row per body, so a frame without rigid bodies leaves no row here, though it is
    // counted as a frame.
    void WriteCsv(const FrameCollector::Frame& frame, const sRigidBodyData* bodies) {
        for (int32_t b = 0; b < frame.bodies; ++b) {
            const sRigidBodyData& body = bodies[b];
            // Nine significant digits (%.9g) are enough to get the same 32-bit float back when the
            // file is read.
            mOut << Format("%d,%.6f,%d,", frame.number, frame.timestamp, body.ID) << CsvString(Name(body.ID))
                 << Format(",%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d\n", body.x, body.y, body.z, body.qx, body.qy,
                           body.qz, body.qw, body.TrackingError, body.TrackingFlags & 1);
        }
    }

    // Writes one object on one line even for a frame without rigid bodies, whose list is then
    // empty. That differs from CSV, where such a frame does not show.
    void WriteJson(const FrameCollector::Frame& frame, const sRigidBodyData* bodies) {
        mOut << "{\"frame\":" << frame.number << ",\"timestamp\":" << JsonNumber(frame.timestamp)
             << ",\"rigid_bodies\":[";
        for (int32_t b = 0; b < frame.bodies; ++b) {
            const sRigidBodyData& body = bodies[b];
            // The comma goes before each body but the first, so none is left over at the end of
            // the list, which JSON would not accept.
            mOut << (b ? ",{" : "{") << "\"id\":" << body.ID << ",\"name\":" << JsonString(Name(body.ID))
                 << ",\"x\":" << JsonNumber(body.x) << ",\"y\":" << JsonNumber(body.y)
                 << ",\"z\":" << JsonNumber(body.z) << ",\"qx\":" << JsonNumber(body.qx)
                 << ",\"qy\":" << JsonNumber(body.qy) << ",\"qz\":" << JsonNumber(body.qz)
                 << ",\"qw\":" << JsonNumber(body.qw) << ",\"error\":" << JsonNumber(body.TrackingError)
                 << ",\"tracked\":" << ((body.TrackingFlags & 1) ? "true" : "false") << "}";
        }
        mOut << "]}\n";
    }

    // Only a reference: the stream belongs to the Output, which must outlive the writer.
    std::ostream& mOut;
    const RecordFormat mFormat;
    const std::map<int32_t, std::string> mNames;
};

// The file given, or standard output for "-".
class Output {
public:
    // Opens and empties the file at once. Record creates this before connecting, so a path that
    // cannot be written is reported without waiting for a server, and an existing file is emptied
    // even if the connection then fails.
    explicit Output(const std::string& path) : mPath(path) {
        if (path == "-") return;
        // Binary mode keeps the bytes as they are, which the raw capture needs.
        mFile.open(path, std::ios::binary | std::ios::trunc);
        if (!mFile) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    }

    std::ostream& Stream() { return mPath == "-" ? std::cout : mFile; }
    const std::string& Name() const { return mPath == "-" ? kStandardOutput : mPath; }

    // Writes out what is buffered; a failure to write, now or before, is thrown.
    void Finish() {
        Stream().flush();
        // A stream that failed stays in its failed state, so this one test also finds a write that
        // failed long before, such as on a full disk.
        if (!Stream()) throw Failure("cannot write " + Name());
    }

private:
    // A lasting string, so that Name can return a reference in either case.
    static inline const std::string kStandardOutput = "standard output";
    std::string mPath;
    std::ofstream mFile;
};

// Records frames as text. The library's thread only queues them in the collector, and the loop
// here formats and writes them ten times a second, so a slow disk does not hold up reception.
int RecordFrames(const Options& options, Output& output) {
    const StopSignals signals;
    // Declared before the client, so it is still there when the client is destroyed, also on an
    // exception.
    FrameCollector collector(true);
    VortanClient client;
    Connect(client, options, true);
    FrameWriter writer(output.Stream(), options.format.value_or(RecordFormat::Csv),
                       RigidBodyNames(FetchDescriptions(client, options, false).get()));
    collector.Attach(client);

    FrameCollector::Frames queued;
    uint64_t frames = 0, lost = 0;
    // Moves what has been queued into the file and adds up the counts. It runs once more after the
    // disconnect, hence a function of its own.
    const auto drain = [&] {
        collector.TakeFrames(queued);
        writer.Write(queued);
        const FrameCollector::Tally tally = collector.TakeTally();
        frames += tally.frames;
        lost += tally.lost;
    };
    RunUntilStopped(options, signals, std::chrono::milliseconds(100), [&](bool) { drain(); });
    client.Disconnect();
    // Fetches the frames that arrived between the last poll and the disconnect. It must come after
    // the disconnect, when the queue can no longer grow, and before the output is finished.
    drain();
    output.Finish();
    if (frames == 0) throw Failure("no frames from " + ServerName(options));
    // Goes to standard error because standard output may be the recording itself.
    std::fprintf(stderr, "vortan: recorded %llu frames (%llu lost) to %s\n", static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(lost), output.Name().c_str());
    return kExitSuccess;
}

// Writes every datagram that the client accepts to a raw capture, on the listener threads,
// one whole record at a time.
class RawRecorder {
public:
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t frames = 0;  // streamed frames among them
    };

    // The capture's clock starts when the recorder is made, which is before the client connects,
    // so the handshake gets small times from the beginning.
    explicit RawRecorder(std::ostream& out) : mOut(out), mWriter(out), mStart(SteadyNanoseconds()) {}

    // Captures the client's datagrams until the client disconnects, which must come before
    // this recorder goes.
    void Attach(VortanClient& client) { client.SetRawPacketCallback(&RawRecorder::Receive, this); }

    // Writes out what is buffered, so that a recorder that is killed leaves most of its
    // capture behind.
    void Flush() {
        // The listener threads write to the same stream, so a flush needs the same lock as a
        // record.
        std::lock_guard<std::mutex> lock(mMutex);
        mOut.flush();
    }

    Counts Written() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts;
    }

private:
    // Must read the same clock as the arrival times that Receive gets, since one is subtracted
    // from the other.
    static uint64_t SteadyNanoseconds() {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
    }

    // Runs on the client's listener threads. Datagrams of either channel can come at the same
    // moment, so the lock covers the whole record and the counts.
    static void Receive(const sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds, void* context) {
        auto& self = *static_cast<RawRecorder*>(context);
        const bool data = channel == PacketChannel_Data;
        std::lock_guard<std::mutex> lock(self.mMutex);
        // Both times are unsigned, so an arrival before the start would wrap round to a huge
        // number; it is written as 0 instead. A start of 5000 and an arrival of 7500 give 2500.
        if (!self.mWriter.Write(arrivalNanoseconds > self.mStart ? arrivalNanoseconds - self.mStart : 0,
                                data ? VortanCapture::Channel::Data : VortanCapture::Channel::Command,
                                reinterpret_cast<const uint8_t*>(packet),
                                VORTAN_PACKET_HEADER_SIZE + size_t(packet->nDataBytes))) {
            // A record that was not written is not counted, so the totals match what the capture
            // holds.
            return;
        }
        ++self.mCounts.datagrams;
        // The data channel may carry other messages as well; only frame messages decide whether
        // the recording succeeded.
        if (data && packet->iMessage == VOR_FRAMEOFDATA) ++self.mCounts.frames;
    }

    // Guards the stream, the writer and the counts, which the listener threads and the main thread
    // share.
    std::mutex mMutex;
    std::ostream& mOut;
    VortanCapture::Writer mWriter;
    const uint64_t mStart;
    Counts mCounts;
};

// Captures datagrams as they arrive. The writing happens in the recorder's callback; the loop here
// only flushes once a second and waits for the end.
int RecordRaw(const Options& options, Output& output) {
    const StopSignals signals;
    // Like the collector in RecordFrames, it is declared before the client so that it outlives the
    // callbacks.
    RawRecorder recorder(output.Stream());
    VortanClient client;
    recorder.Attach(client);  // before connecting: the capture begins with the handshake
    Connect(client, options, true);
    // The capture holds the descriptions as well, for a replay to serve.
    FetchDescriptions(client, options, false);
    RunUntilStopped(options, signals, std::chrono::seconds(1), [&](bool) { recorder.Flush(); });
    // Stops the callbacks first, so that the final flush and the counts read after it cover the
    // complete capture.
    client.Disconnect();
    output.Finish();
    const RawRecorder::Counts written = recorder.Written();
    // The handshake alone is not a success. The file stays as it is, with whatever datagrams were
    // captured.
    if (written.frames == 0) throw Failure("no frames from " + ServerName(options));
    std::fprintf(stderr, "vortan: captured %llu datagrams (%llu frames) to %s\n",
                 static_cast<unsigned long long>(written.datagrams), static_cast<unsigned long long>(written.frames),
                 output.Name().c_str());
    return kExitSuccess;
}

int Record(const Options& options) {
    // Lives in this function so that the stream outlasts the recorder and the client of either
    // kind of recording.
    Output output(options.operand);
    return options.raw ? RecordRaw(options, output) : RecordFrames(options, output);
}

}  // namespace

// Parses, then runs the chosen command, and is the one place where exceptions become messages and
// an exit status.
int main(int argc, char** argv) {
    const CommandEntry* command = nullptr;
    Options options;
    try {
        options = ParseCommandLine(argc, argv, command);
    } catch (const UsageError& error) {
        // If the command was recognised before the mistake, the hint points to its own help, as in
        // 'vortan record --help', otherwise to the general one.
        std::fprintf(stderr, "vortan: %s\nTry 'vortan%s%s --help'.\n", error.what(), command ? " " : "",
                     command ? command->name : "");
        return kExitUsage;
    }
    // Help goes to standard output and counts as success. It comes before the log is set up, since
    // the library is not used for it.
    if (options.help) {
        if (command) {
            PrintCommandHelp(*command);
        } else {
            PrintHelp();
        }
        return kExitSuccess;
    }
    LibraryLog::Route(options.verbose);
    try {
        return command->run(options);
    } catch (const Failure& failure) {
        // Writes out the buffered output first, so that the error line follows it when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "vortan: %s\n", failure.what());
        return kExitFailure;
    } catch (const std::exception& error) {
        // Also reports failures that the tool does not raise itself, such as running out of
        // memory, in one line instead of ending in an abort.
        std::fflush(stdout);
        std::fprintf(stderr, "vortan: %s\n", error.what());
        return kExitFailure;
    }
}
