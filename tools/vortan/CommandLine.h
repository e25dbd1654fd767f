// The command line of vortan: its options, the table of subcommands it is given, and the
// help texts made from both.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UsageError.h"
#include "VortanTypes.h"

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A failure at run time, told in one line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class RecordFormat { Csv, JsonLines };

// Every option of every subcommand; each subcommand reads those it takes. Addresses are
// resolved and dotted.
struct Options {
    std::string operand;                // the subcommand's one argument: the request's text, the record's file
    std::string server = "127.0.0.1";   // the server as given, to name it in messages
    std::string address = "127.0.0.1";  // the server's address
    uint16_t commandPort = VORTAN_DEFAULT_COMMAND_PORT;
    uint16_t dataPort = VORTAN_DEFAULT_DATA_PORT;
    std::string multicastGroup = VORTAN_DEFAULT_MULTICAST_GROUP;
    std::string localInterface;  // empty: the library picks the one routed to the server
    bool unicast = false;
    bool verbose = false;
    bool debug = false;
    bool help = false;
    bool version = false;
    double seconds = 0;  // 0: until Ctrl-C
    double wait = 2;
    bool allFrames = false;
    bool stats = false;
    double timeout = 0.5;
    int attempts = 3;
    std::optional<RecordFormat> format;
    bool raw = false;
    bool quiet = false;
    std::string listenAddress = "127.0.0.1";  // where view serves its page
    uint16_t listenPort = 8511;
    double maxRate = 60;  // frames per second view sends each browser at most
};

// An option that a subcommand takes beyond those of every command and of every command
// that connects; `help`, when set, says what it does for this subcommand.
struct OwnOption {
    const char* name;
    const char* help = nullptr;
};

// One subcommand: its name, its help, the options it takes and what runs it.
struct CommandEntry {
    const char* name;
    const char* operand;  // what its one argument stands for; null when it takes none
    const char* summary;
    const char* details;  // paragraphs of at most 80 columns
    // Whether it takes the options of every command that connects to a server.
    bool connects;
    std::vector<OwnOption> ownOptions;
    // May throw UsageError for options that do not go together, Failure when it fails.
    int (*run)(const Options& options);
    // Set instead of `run` for a command that reads its own command line (the arguments after
    // its name), help and errors included, and gives the exit status itself.
    int (*runArguments)(const std::vector<std::string>& arguments) = nullptr;
};

using CommandTable = std::vector<const CommandEntry*>;

// The options and the subcommand, which is null only with --help or --version; with either,
// only the options are checked.
Options ParseCommandLine(int argc, char** argv, const CommandTable& commands, const CommandEntry*& command);

void PrintHelp(const CommandTable& commands);
void PrintCommandHelp(const CommandEntry& command);
