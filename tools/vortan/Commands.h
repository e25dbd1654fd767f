// The subcommands of vortan, one source each; main.cpp lists them.
#pragma once

#include "CommandLine.h"

extern const CommandEntry kDiscoverCommand;
extern const CommandEntry kInfoCommand;
extern const CommandEntry kDescribeCommand;
extern const CommandEntry kStreamCommand;
extern const CommandEntry kRequestCommand;
extern const CommandEntry kRecordCommand;
extern const CommandEntry kBridgeCommand;
extern const CommandEntry kViewCommand;
