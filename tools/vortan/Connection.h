// Connecting to the server the options name, and what every connecting subcommand asks of it.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CommandLine.h"

// The server as the tool names it in its lines: as given, with its command port.
std::string ServerName(const Options& options);

// Whether the subcommand receives the stream, or only asks the server.
enum class Receives { Stream, Answers };

// Connects as the options say; a failure is thrown as one line. A server that streams in
// the other mode is connected to in its own. A subcommand that receives the `Stream` also
// takes the multicast group and data port the server announces, and says in one line on
// standard error when that differs from the options.
void Connect(VortanClient& client, const Options& options, Receives receives);

struct DescriptionsDeleter {
    void operator()(sDataDescriptions* descriptions) const { VortanClient::FreeDescriptions(descriptions); }
};
using Descriptions = std::unique_ptr<sDataDescriptions, DescriptionsDeleter>;

// The server's descriptions of every type; a failure is thrown when they are `required`,
// and gives none otherwise.
Descriptions FetchDescriptions(VortanClient& client, const Options& options, bool required);

// The names of the rigid bodies described, by id.
std::map<int32_t, std::string> RigidBodyNames(const sDataDescriptions* descriptions);
