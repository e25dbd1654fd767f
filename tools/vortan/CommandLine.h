// The command line of vortan: its options, the table of subcommands it is given, and the
// help texts made from both.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

enum class RecordFormat { Csv, JsonLines };

// Every option of every subcommand; each subcommand reads those it takes.
struct Options {
    std::string operand;  // the subcommand's one argument: the request's text, the record's file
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
    std::optional<RecordFormat> format;
    bool raw = false;
};

// One subcommand: its name, its help, the options it takes and what runs it.
struct CommandEntry {
    const char* name;
    const char* operand;  // what its one argument stands for; null when it takes none
    const char* summary;
    const char* details;
    // Whether it takes the options of every command that connects to a server.
    bool connects;
    // Its options beyond those of every command and of every command that connects.
    std::vector<std::string> ownOptions;
    // May throw UsageError for options that do not go together, Failure when it fails.
    int (*run)(const Options& options);
};

using CommandTable = std::vector<const CommandEntry*>;

// The options and the subcommand, which is null only with --help. With --help, only the
// options are checked.
Options ParseCommandLine(int argc, char** argv, const CommandTable& commands, const CommandEntry*& command);

void PrintHelp(const CommandTable& commands);
void PrintCommandHelp(const CommandEntry& command);

// The IPv4 address that `text`, the value of `option`, gives.
in_addr ParseAddress(const std::string& option, const std::string& text);
