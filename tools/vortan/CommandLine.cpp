/*
 * Turns the command line into an Options value and prints the help texts, both driven by one table
 * of options. ParseCommandLine looks each option up in that table and lets the entry's own
 * function convert and store the value; a mistake ends parsing with a UsageError. GoesWith decides
 * whether an option belongs to a command, and because both the parser and PrintCommandHelp ask it,
 * the help lists the options the parser accepts. The command may come after its options, so that
 * check waits until all arguments have been read.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "HostAddress.h"
#include "Output.h"
#include "PlainNumber.h"

namespace {

constexpr size_t kColumns = 80;
constexpr int kOptionColumn = 26;  // the width of the option and its value in the lists

// The range test is negated as a whole so that a NaN, which compares false with both bounds, would
// be refused too.
double ParseSeconds(const std::string& option, const std::string& text, double lowest) {
    constexpr double kLongest = 1e7;  // about four months
    const std::optional<double> value = PlainDecimal(text);
    if (!value || !(*value >= lowest && *value <= kLongest)) {
        throw UsageError(Format("%s takes a number of seconds from %g to %.0f, not \"%s\"", option.c_str(), lowest,
                                kLongest, text.c_str()));
    }
    return *value;
}

// Both bounds must be non-negative, since they are compared as uint64_t and a negative one would
// become huge. The range check is also what makes the callers' narrowing casts lossless: ports
// stay within 65535 before they become uint16_t.
long ParseWhole(const std::string& option, const std::string& text, long lowest, long highest) {
    const std::optional<uint64_t> value = PlainWhole(text);
    if (!value || *value < uint64_t(lowest) || *value > uint64_t(highest)) {
        throw UsageError(Format("%s takes a whole number from %ld to %ld, not \"%s\"", option.c_str(), lowest, highest,
                                text.c_str()));
    }
    return long(*value);
}

std::string Dotted(const std::string& option, const std::string& text) {
    return DottedAddress(HostAddress(option, text));
}

// Which subcommands an option goes with.
enum class Scope {
    Every,       // every subcommand
    Connecting,  // every subcommand that connects to a server
    Own,         // the subcommands that list it as their own
};

// The function in apply gets the option's name for its error messages and an empty value for a
// flag. It is a plain function pointer, so the lambdas in the table cannot capture anything.
struct OptionEntry {
    const char* name;
    const char* value;  // what its value stands for; null for a flag
    Scope scope;
    const char* help;
    void (*apply)(Options& options, const std::string& name, const std::string& value);
};

// Both help texts list the options in the order of this table.
const OptionEntry kOptions[] = {
    {"--address", "ADDRESS", Scope::Connecting, "the server's IPv4 address or host name (default 127.0.0.1)",
     [](Options& o, const std::string& n, const std::string& v) {
         // The converted address and the text as typed are both kept, in address and server.
         o.address = Dotted(n, v);
         o.server = v;
     }},
    {"--command-port", "PORT", Scope::Connecting, "the server's command port (default 1510)",
     [](Options& o, const std::string& n, const std::string& v) {
         o.commandPort = uint16_t(ParseWhole(n, v, 1, 65535));
     }},
    {"--data-port", "PORT", Scope::Connecting, "the server's data port (default 1511)",
     [](Options& o, const std::string& n, const std::string& v) { o.dataPort = uint16_t(ParseWhole(n, v, 1, 65535)); }},
    {"--multicast-group", "GROUP", Scope::Connecting, "the multicast group of the stream (default 239.255.42.99)",
     [](Options& o, const std::string& n, const std::string& v) {
         o.multicastGroup = DottedAddress(MulticastGroupAddress(n, v));
     }},
    {"--unicast", nullptr, Scope::Connecting,
     "connect by unicast (default: by multicast; stream, record and view take the mode the server announces)",
     [](Options& o, const std::string&, const std::string&) { o.unicast = true; }},
    {"--local-interface", "ADDRESS", Scope::Connecting,
     "the local IPv4 address or host name to use (default: the one routed to the server)",
     [](Options& o, const std::string& n, const std::string& v) { o.localInterface = Dotted(n, v); }},
    {"--wait", "SECONDS", Scope::Own, "how long to listen for answers (default 2)",
     [](Options& o, const std::string& n, const std::string& v) { o.wait = ParseSeconds(n, v, 0.1); }},
    {"--seconds", "SECONDS", Scope::Own, "stop after this long (default: at Ctrl-C)",
     [](Options& o, const std::string& n, const std::string& v) { o.seconds = ParseSeconds(n, v, 0.1); }},
    {"--all-frames", nullptr, Scope::Own, "print the rigid bodies of every frame as well",
     [](Options& o, const std::string&, const std::string&) { o.allFrames = true; }},
    {"--stats", nullptr, Scope::Own, "print the client's counters and clock estimate once a second as well",
     [](Options& o, const std::string&, const std::string&) { o.stats = true; }},
    {"--timeout", "SECONDS", Scope::Own, "how long each attempt waits for the answer (default 0.5)",
     [](Options& o, const std::string& n, const std::string& v) { o.timeout = ParseSeconds(n, v, 0.001); }},
    {"--attempts", "N", Scope::Own, "how many times the request is sent without an answer (default 3)",
     [](Options& o, const std::string& n, const std::string& v) { o.attempts = int(ParseWhole(n, v, 1, 1000)); }},
    {"--format", "csv|jsonl", Scope::Own, "a CSV file per kind of data (the default), or JSON lines",
     [](Options& o, const std::string& n, const std::string& v) {
         if (v == "csv") {
             o.format = RecordFormat::Csv;
         } else if (v == "jsonl") {
             o.format = RecordFormat::JsonLines;
         } else {
             throw UsageError(n + " takes csv or jsonl, not \"" + v + "\"");
         }
     }},
    {"--raw", nullptr, Scope::Own, "capture every datagram as it arrived, for vortan-sim --replay",
     [](Options& o, const std::string&, const std::string&) { o.raw = true; }},
    {"--quiet", nullptr, Scope::Own, "no status line once a second",
     [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
    {"--listen", "ADDRESS:PORT", Scope::Own,
     "where the page is served (default 127.0.0.1:8511; 0.0.0.0 serves every interface, port 0 lets the system pick)",
     [](Options& o, const std::string& n, const std::string& v) {
         const size_t colon = v.rfind(':');
         if (colon == std::string::npos) throw UsageError(n + " takes ADDRESS:PORT, not \"" + v + "\"");
         o.listenAddress = Dotted(n, v.substr(0, colon));
         o.listenPort = uint16_t(ParseWhole(n, v.substr(colon + 1), 0, 65535));
     }},
    {"--max-rate", "HZ", Scope::Own, "frames per second sent to each browser at most (default 60)",
     [](Options& o, const std::string& n, const std::string& v) {
         const std::optional<double> rate = PlainDecimal(v);
         if (!rate || !(*rate >= 1 && *rate <= 1000)) {
             throw UsageError(n + " takes frames per second from 1 to 1000, not \"" + v + "\"");
         }
         o.maxRate = *rate;
     }},
    {"--verbose", nullptr, Scope::Every, "show the library's log lines from Info up on standard error",
     [](Options& o, const std::string&, const std::string&) { o.verbose = true; }},
    {"--debug", nullptr, Scope::Every, "show the library's Debug log lines as well",
     [](Options& o, const std::string&, const std::string&) { o.debug = true; }},
    {"--version", nullptr, Scope::Every, "show the versions of vortan and of libVortan",
     [](Options& o, const std::string&, const std::string&) { o.version = true; }},
    {"--help", nullptr, Scope::Every, "show this text",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

// Serves both as the membership test in GoesWith and as the source of a command's own help text.
// The loop must go by reference, as the result points into the command's list; null means the
// option is not listed.
const OwnOption* OwnOptionOf(const CommandEntry& command, const char* name) {
    for (const OwnOption& own : command.ownOptions) {
        if (std::strcmp(own.name, name) == 0) return &own;
    }
    return nullptr;
}

// An option for connecting commands is not refused outright when the command does not connect: it
// falls through to the command's own list, which can still name it.
bool GoesWith(const OptionEntry& option, const CommandEntry& command) {
    switch (option.scope) {
        case Scope::Every:
            return true;
        case Scope::Connecting:
            if (command.connects) return true;
            break;
        case Scope::Own:
            break;
    }
    return OwnOptionOf(command, option.name) != nullptr;
}

const CommandEntry* FindCommand(const CommandTable& commands, const std::string& name) {
    for (const CommandEntry* entry : commands) {
        if (name == entry->name) return entry;
    }
    return nullptr;
}

// The short form -h finds the --help entry, so from there on it is handled under the long name.
const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (name == entry.name || (name == "-h" && std::strcmp(entry.name, "--help") == 0)) return &entry;
    }
    return nullptr;
}

// "  left  text", the text wrapped at 80 columns under its first line.
void PrintEntry(const std::string& left, const char* text) {
    // Two leading spaces, the 26 columns of the option and one space after it: the text starts
    // after 29 columns.
    const size_t indent = kOptionColumn + 3;
    std::string line = Format("  %-*s ", kOptionColumn, left.c_str());
    // The format pads but never cuts, so a left side of 26 characters gives exactly 29 and keeps
    // its text beside it, while one of 27 gives 30 and stands on a line alone.
    if (line.size() > indent) {  // a longer left side gets its text on the lines below
        std::printf("%s\n", line.c_str());
        line = std::string(indent, ' ');
    }
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
        // The extra 1 is the space before the word, and a line of exactly 80 columns is still
        // allowed. The first word on a line is placed without the test, so a word wider than the
        // 51 columns left overruns instead of leaving an empty line before it.
        if (!first && line.size() + 1 + word.size() > kColumns) {
            std::printf("%s\n", line.c_str());
            line = std::string(indent, ' ');
            first = true;
        }
        line += (first ? "" : " ") + word;
        first = false;
    }
    std::printf("%s\n", line.c_str());
}

// The callable returns the text to show for an entry, or null to leave the entry out.
template <typename Help>
void PrintOptions(Help helpOf) {
    for (const OptionEntry& entry : kOptions) {
        const char* help = helpOf(entry);
        if (!help) continue;
        PrintEntry(std::string(entry.name) + (entry.value ? std::string(" ") + entry.value : ""), help);
    }
}

}  // namespace

void PrintHelp(const CommandTable& commands) {
    std::fputs(R"(Usage: vortan COMMAND [OPTIONS]

The command-line client of libVortan: finds tracking servers, shows what they
describe, streams and records their frames, and sends them text requests.

Commands:
)",
               stdout);
    for (const CommandEntry* entry : commands) {
        PrintEntry(std::string(entry->name) + (entry->operand ? std::string(" ") + entry->operand : ""),
                   entry->summary);
    }
    std::printf("\nOptions of every command that connects:\n");
    PrintOptions([](const OptionEntry& entry) { return entry.scope != Scope::Own ? entry.help : nullptr; });
    std::fputs(R"(
'vortan COMMAND --help' lists the options of a command.

Exit status: 0 on success; 1 when the command failed, with one line on standard
error (a server that does not answer, for example); 2 for a mistake in the
command line.
)",
               stdout);
}

void PrintCommandHelp(const CommandEntry& command) {
    // The joined operand string is a temporary that lives until the printf call ends; its c_str()
    // must not be stored in a variable beforehand.
    std::printf("Usage: vortan %s%s [OPTIONS]\n\n%s\nOptions:\n", command.name,
                command.operand ? (std::string(" ") + command.operand).c_str() : "", command.details);
    // The return type is spelled out because the returns of nullptr and const char* would not
    // deduce to one type.
    PrintOptions([&](const OptionEntry& entry) -> const char* {
        if (!GoesWith(entry, command)) return nullptr;
        // A command that lists an option as its own can replace the table's text with one that
        // fits it better; a null help there keeps the general text.
        const OwnOption* own = OwnOptionOf(command, entry.name);
        return own && own->help ? own->help : entry.help;
    });
}

// The command comes back through the last parameter. It can still be null on a normal return, when
// help or the version was asked for without naming a command, so the caller must check it.
Options ParseCommandLine(int argc, char** argv, const CommandTable& commands, const CommandEntry*& command) {
    Options options;
    command = nullptr;
    std::vector<std::string> operands;
    std::vector<const OptionEntry*> given;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // An empty argument and a lone "-" count as operands, not options. The first such argument
        // names the command and later ones are collected.
        if (argument.empty() || argument[0] != '-' || argument == "-") {
            if (!command) {
                command = FindCommand(commands, argument);
                if (!command) throw UsageError("unknown command \"" + argument + "\"");
            } else {
                operands.push_back(argument);
            }
            continue;
        }
        // Being optional, it tells --option= with an empty value from --option without one. The
        // split is at the first equals sign, so the value may contain more of them.
        std::optional<std::string> attached;  // the value of --option=value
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
                // The next argument is taken as the value even if it starts with a dash, and
                // advancing i keeps the loop from reading it again.
                value = argv[++i];
            } else {
                throw UsageError(argument + " needs a value");
            }
        } else if (attached) {
            throw UsageError(argument + " takes no value");
        }
        // Values are stored in the order given, so for a repeated option the last one wins. A bad
        // value throws here, even if --help follows it.
        entry->apply(options, entry->name, value);
        given.push_back(entry);
    }
    // This must come before the checks below, so that "vortan --help" works without a command and
    // a command's help can be shown without its operand.
    if (options.help || options.version) return options;
    if (!command) throw UsageError("no command given");
    // Only now is the command certain to be known, as options may stand before it.
    for (const OptionEntry* entry : given) {
        if (!GoesWith(*entry, *command)) {
            throw UsageError(std::string(entry->name) + " does not go with " + command->name);
        }
    }
    // The operand is removed from the list once taken, so whatever remains is unexpected, whether
    // or not the command takes an operand.
    if (command->operand) {
        if (operands.empty()) throw UsageError(std::string(command->name) + " needs its " + command->operand);
        options.operand = operands.front();
        operands.erase(operands.begin());
    }
    if (!operands.empty()) throw UsageError("unexpected argument \"" + operands.front() + "\"");
    return options;
}
