// vortan-bridge: `vortan bridge` as a program of its own.
#include "Bridge.h"

int main(int argc, char** argv) { return VortanBridge::BridgeCommand(std::vector<std::string>(argv + 1, argv + argc)); }
