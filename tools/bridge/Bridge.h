// `vortan bridge`: the live stream of one tracking server republished on DDS (as ROS 2
// topics) and MQTT, for consumers on other machines that do not link libVortan.
#pragma once

#include <string>
#include <vector>

#include "../StopSignals.h"
#include "BridgeOptions.h"

namespace VortanBridge {

// Runs until a stop signal; the exit status: 0 when frames were bridged, 1 otherwise.
// Throws std::runtime_error for a failure to start, told in one line.
int RunBridge(const BridgeOptions& options, const StopSignals& signals);

// The whole command, from the arguments after its name to its exit status: 0 after a run
// that bridged frames or --help, 1 for a failure (one line on standard error), 2 for a
// mistake in the command line.
int BridgeCommand(const std::vector<std::string>& arguments);

}  // namespace VortanBridge
