#include "CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Output.h"

namespace {

double ParseSeconds(const std::string& option, const std::string& text, double lowest) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    constexpr double kLongest = 1e7;  // about four months
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= lowest && value <= kLongest)) {
        throw UsageError(Format("%s takes a number of seconds from %g to %.0f, not \"%s\"", option.c_str(), lowest,
                                kLongest, text.c_str()));
    }
    return value;
}

long ParseWhole(const std::string& option, const std::string& text, long lowest, long highest) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < lowest || value > highest) {
        throw UsageError(Format("%s takes a whole number from %ld to %ld, not \"%s\"", option.c_str(), lowest, highest,
                                text.c_str()));
    }
    return value;
}

// Which subcommands an option goes with.
enum class Scope {
    Every,       // every subcommand
    Connecting,  // every subcommand that connects to a server
    Own,         // the subcommands that list it as their own
};

struct OptionEntry {
    const char* name;
    const char* value;  // what its value stands for; null for a flag
    Scope scope;
    const char* help;
    void (*apply)(Options& options, const std::string& name, const std::string& value);
};

const OptionEntry kOptions[] = {
    {"--address", "ADDRESS", Scope::Connecting, "the server's IPv4 address (default 127.0.0.1)",
     [](Options& o, const std::string& n, const std::string& v) {
         ParseAddress(n, v);
         o.address = v;
     }},
    {"--command-port", "PORT", Scope::Every, "the server's command port (default 1510)",
     [](Options& o, const std::string& n, const std::string& v) {
         o.commandPort = uint16_t(ParseWhole(n, v, 1, 65535));
     }},
    {"--data-port", "PORT", Scope::Connecting, "the server's data port (default 1511)",
     [](Options& o, const std::string& n, const std::string& v) { o.dataPort = uint16_t(ParseWhole(n, v, 1, 65535)); }},
    {"--multicast-group", "GROUP", Scope::Connecting, "the multicast group of the stream (default 239.255.42.99)",
     [](Options& o, const std::string& n, const std::string& v) {
         if (!IN_MULTICAST(ntohl(ParseAddress(n, v).s_addr))) {
             throw UsageError(n + ": \"" + v + "\" is not a multicast group (224.0.0.0 to 239.255.255.255)");
         }
         o.multicastGroup = v;
     }},
    {"--unicast", nullptr, Scope::Connecting, "receive the stream by unicast (default: by multicast)",
     [](Options& o, const std::string&, const std::string&) { o.unicast = true; }},
    {"--local-interface", "ADDRESS", Scope::Every,
     "the local IPv4 address to use (default: the one routed to the server; discover: every interface)",
     [](Options& o, const std::string& n, const std::string& v) {
         ParseAddress(n, v);
         o.localInterface = v;
     }},
    {"--wait", "SECONDS", Scope::Own, "how long to listen for answers (default 2)",
     [](Options& o, const std::string& n, const std::string& v) { o.wait = ParseSeconds(n, v, 0.1); }},
    {"--seconds", "SECONDS", Scope::Own, "stop after this long (default: at Ctrl-C)",
     [](Options& o, const std::string& n, const std::string& v) { o.seconds = ParseSeconds(n, v, 0.1); }},
    {"--all-frames", nullptr, Scope::Own, "print the rigid bodies of every frame as well",
     [](Options& o, const std::string&, const std::string&) { o.allFrames = true; }},
    {"--timeout", "SECONDS", Scope::Own, "how long each attempt waits for the answer (default 0.5)",
     [](Options& o, const std::string& n, const std::string& v) { o.timeout = ParseSeconds(n, v, 0.001); }},
    {"--attempts", "N", Scope::Own, "how many times the request is sent without an answer (default 3)",
     [](Options& o, const std::string& n, const std::string& v) { o.attempts = int(ParseWhole(n, v, 1, 1000)); }},
    {"--format", "csv|jsonl", Scope::Own, "CSV rows (the default) or JSON lines",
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
    {"--verbose", nullptr, Scope::Every, "show the library's log lines on standard error",
     [](Options& o, const std::string&, const std::string&) { o.verbose = true; }},
    {"--help", nullptr, Scope::Every, "show this text",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

bool GoesWith(const OptionEntry& option, const CommandEntry& command) {
    switch (option.scope) {
        case Scope::Every:
            return true;
        case Scope::Connecting:
            return command.connects;
        case Scope::Own:
            break;
    }
    return std::find(command.ownOptions.begin(), command.ownOptions.end(), option.name) != command.ownOptions.end();
}

const CommandEntry* FindCommand(const CommandTable& commands, const std::string& name) {
    for (const CommandEntry* entry : commands) {
        if (name == entry->name) return entry;
    }
    return nullptr;
}

const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (name == entry.name || (name == "-h" && std::strcmp(entry.name, "--help") == 0)) return &entry;
    }
    return nullptr;
}

template <typename Applies>
void PrintOptions(Applies applies) {
    for (const OptionEntry& entry : kOptions) {
        if (!applies(entry)) continue;
        const std::string left = std::string(entry.name) + (entry.value ? std::string(" ") + entry.value : "");
        std::printf("  %-26s %s\n", left.c_str(), entry.help);
    }
}

}  // namespace

in_addr ParseAddress(const std::string& option, const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw UsageError(option + ": \"" + text + "\" is not an IPv4 address");
    }
    return address;
}

void PrintHelp(const CommandTable& commands) {
    std::fputs(R"(Usage: vortan COMMAND [OPTIONS]

The command-line client of libVortan: finds tracking servers, shows what they describe,
streams and records their frames, and sends them text requests.

Commands:
)",
               stdout);
    for (const CommandEntry* entry : commands) {
        const std::string left = std::string(entry->name) + (entry->operand ? std::string(" ") + entry->operand : "");
        std::printf("  %-26s %s\n", left.c_str(), entry->summary);
    }
    std::printf("\nOptions of every command that connects:\n");
    PrintOptions([](const OptionEntry& entry) { return entry.scope != Scope::Own; });
    std::fputs(R"(
'vortan COMMAND --help' lists the options of a command.

Exit status: 0 on success; 1 when the command failed, with one line on standard error
(a server that does not answer, for example); 2 for a mistake in the command line.
)",
               stdout);
}

void PrintCommandHelp(const CommandEntry& command) {
    std::printf("Usage: vortan %s%s [OPTIONS]\n\n%s\nOptions:\n", command.name,
                command.operand ? (std::string(" ") + command.operand).c_str() : "", command.details);
    PrintOptions([&](const OptionEntry& entry) { return GoesWith(entry, command); });
}

Options ParseCommandLine(int argc, char** argv, const CommandTable& commands, const CommandEntry*& command) {
    Options options;
    command = nullptr;
    std::vector<std::string> operands;
    std::vector<const OptionEntry*> given;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.empty() || argument[0] != '-' || argument == "-") {
            if (!command) {
                command = FindCommand(commands, argument);
                if (!command) throw UsageError("unknown command \"" + argument + "\"");
            } else {
                operands.push_back(argument);
            }
            continue;
        }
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
                value = argv[++i];
            } else {
                throw UsageError(argument + " needs a value");
            }
        } else if (attached) {
            throw UsageError(argument + " takes no value");
        }
        entry->apply(options, entry->name, value);
        given.push_back(entry);
    }
    if (options.help) return options;
    if (!command) throw UsageError("no command given");
    for (const OptionEntry* entry : given) {
        if (!GoesWith(*entry, *command)) {
            throw UsageError(std::string(entry->name) + " does not go with " + command->name);
        }
    }
    if (command->operand) {
        if (operands.empty()) throw UsageError(std::string(command->name) + " needs its " + command->operand);
        options.operand = operands.front();
        operands.erase(operands.begin());
    }
    if (!operands.empty()) throw UsageError("unexpected argument \"" + operands.front() + "\"");
    return options;
}
