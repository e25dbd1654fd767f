// The command line of `vortan view`: where the tracking server is, where the page is served
// and how often frames go to each browser.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct ViewerOptions {
    // The tracking server.
    std::string address = "127.0.0.1";
    uint16_t commandPort = 1510;
    uint16_t dataPort = 1511;
    std::string multicastGroup;  // empty: the library's default group
    std::string localInterface;  // empty: the one routed to the server
    bool unicast = false;

    // The page: loopback only unless told otherwise; port 0 lets the system pick.
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8511;
    double maxRate = 60;  // frames per second to each browser

    bool help = false;
};

// A mistake in the command line, told in one line.
struct ViewerUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options after the command's name; throws ViewerUsageError.
ViewerOptions ParseViewerOptions(const std::vector<std::string>& arguments);

// The text of --help.
const char* ViewerUsage();
