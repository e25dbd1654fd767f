// Connecting to the server the options name, and what every connecting subcommand asks of it.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CommandLine.h"

// The server as the tool names it in its lines: address and command port.
std::string ServerName(const Options& options);

// Connects as the options say; a failure is thrown as one line. A command that does not
// stream takes a server of the other mode as it is; one that `streams` is told to pick the
// server's mode.
void Connect(VortanClient& client, const Options& options, bool streams);

struct DescriptionsDeleter {
    void operator()(sDataDescriptions* descriptions) const { VortanClient::FreeDescriptions(descriptions); }
};
using Descriptions = std::unique_ptr<sDataDescriptions, DescriptionsDeleter>;

// The server's descriptions of every type; a failure is thrown when they are `required`,
// and gives none otherwise.
Descriptions FetchDescriptions(VortanClient& client, const Options& options, bool required);

// The names of the rigid bodies described, by id.
std::map<int32_t, std::string> RigidBodyNames(const sDataDescriptions* descriptions);
