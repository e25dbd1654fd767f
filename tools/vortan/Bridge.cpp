// vortan bridge: the stream republished on DDS (as ROS 2 topics) and MQTT. It reads its own
// command line: see tools/bridge/.
#include "Bridge.h"

#include "Commands.h"

const CommandEntry kBridgeCommand = {
    "bridge",
    nullptr,
    "republish the stream on DDS (as ROS 2 topics) and on MQTT",
    nullptr,
    true,
    {},
    nullptr,
    VortanBridge::BridgeCommand,
};
