// vortan: the command-line client of libVortan. Finds tracking servers, shows what they
// describe, streams and records their frames, and sends them text requests. It uses the
// library only through its public interface.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "LibraryLog.h"
#include "ToolVersion.h"

namespace {

// The subcommands, in the order the help lists them.
const CommandTable kCommands = {
    &kDiscoverCommand, &kInfoCommand,   &kDescribeCommand, &kStreamCommand,
    &kRequestCommand,  &kRecordCommand, &kBridgeCommand,   &kViewCommand,
};

int Usage(const UsageError& error, const CommandEntry* command) {
    std::fprintf(stderr, "vortan: %s\nTry 'vortan%s%s --help'.\n", error.what(), command ? " " : "",
                 command ? command->name : "");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A command that reads its own command line gets all of it after its name.
    for (const CommandEntry* entry : kCommands) {
        if (argc >= 2 && entry->runArguments && std::strcmp(argv[1], entry->name) == 0) {
            return entry->runArguments(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    const CommandEntry* command = nullptr;
    Options options;
    try {
        options = ParseCommandLine(argc, argv, kCommands, command);
    } catch (const UsageError& error) {
        return Usage(error, command);
    }
    // Only reached with options before its name: `vortan --help bridge`, for instance.
    if (command && command->runArguments) {
        if (options.help) return command->runArguments({"--help"});
        return Usage(UsageError(std::string(command->name) + " takes its options after its name"), command);
    }
    if (options.help) {
        if (command) {
            PrintCommandHelp(*command);
        } else {
            PrintHelp(kCommands);
        }
        return kExitSuccess;
    }
    if (options.version) {
        std::printf("%s\n", VersionLine("vortan").c_str());
        return kExitSuccess;
    }
    std::optional<Verbosity> shownFrom;
    if (options.verbose) shownFrom = Verbosity_Info;
    if (options.debug) shownFrom = Verbosity_Debug;
    LibraryLog::Route(shownFrom);
    try {
        return command->run(options);
    } catch (const UsageError& error) {
        return Usage(error, command);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "vortan: %s\n", error.what());
        return kExitFailure;
    }
}
