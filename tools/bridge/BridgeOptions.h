// The command line of `vortan bridge`: where the tracking server is, and which outputs to feed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MqttOutput.h"
#include "UsageError.h"
#include "VortanTypes.h"

namespace VortanBridge {

struct BridgeOptions {
    std::string address = "127.0.0.1";
    uint16_t commandPort = VORTAN_DEFAULT_COMMAND_PORT;
    uint16_t dataPort = VORTAN_DEFAULT_DATA_PORT;
    std::string multicastGroup;  // empty: the library's default group
    std::string localInterface;  // empty: the one routed to the server
    bool unicast = false;
    bool verbose = false;
    bool help = false;

    bool dds = false;
    uint32_t domain = 0;
    std::string frameId = "world";

    // The password is not read here: it comes from passwordFile or the environment at start.
    std::optional<MqttSettings> mqtt;
    std::string passwordFile;
    double maxRate = 0;      // MQTT frames per second; 0: every frame
    std::string serverName;  // <server> of the MQTT topics; empty: the server's address
};

// The arguments after the command's name. Throws UsageError; with --help only the options are
// checked.
BridgeOptions ParseBridgeOptions(const std::vector<std::string>& arguments);

// The text of --help.
std::string BridgeHelp();

}  // namespace VortanBridge
