// `vortan view`: a live 3D view of a tracking server's stream in the browser.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <string>

#include "StopSignals.h"

struct ViewerSettings {
    // Where the page is served: loopback only unless told otherwise; port 0 lets the system
    // pick.
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8511;
    double maxRate = 60;  // frames per second to each browser at most
};

// Serves the page for `client`, which is connected, until a stop signal comes; then
// disconnects it. Prints the address to open. Throws std::runtime_error when the page is
// missing or cannot be served where `settings` say.
void RunViewer(VortanClient& client, const ViewerSettings& settings, const StopSignals& signals);
