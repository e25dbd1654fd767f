// The messages of the stream to the page, as JSON texts: one frame, the stream's health, and
// the server's information with its model descriptions.
#pragma once

#include <Vortan.h>

#include <string>

#include "FrameFeed.h"
#include "StreamHealth.h"

std::string FrameMessage(const FrameSnapshot& frame);
std::string HealthMessage(const HealthReport& report);
// Either may be null when the server did not tell.
std::string ServerMessage(const sServerDescription* server, const sDataDescriptions* descriptions);
