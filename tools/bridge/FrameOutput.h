// One destination of the bridge (DDS, MQTT). Its calls come from one publishing thread.
#pragma once

#include <cstdint>
#include <string>

#include "BridgeDescriptions.h"
#include "FrameSnapshot.h"
#include "TopicNames.h"

namespace VortanBridge {

// The time a frame is published under: the local wall clock of its mid-exposure when the
// client has an estimate of the server's clock, else of its arrival.
struct FrameStamp {
    uint64_t nanoseconds = 0;  // since the Unix epoch
    bool fromExposure = false;

    int32_t Seconds() const { return int32_t(nanoseconds / 1000000000u); }
    uint32_t Nanoseconds() const { return uint32_t(nanoseconds % 1000000000u); }
    double InSeconds() const { return double(nanoseconds) / 1e9; }
};

class FrameOutput {
public:
    virtual ~FrameOutput() = default;

    virtual const char* Name() const = 0;
    virtual void PublishDescriptions(const BridgeDescriptions& descriptions, NameTable& names) = 0;
    // False when the frame could not go out (a broker that is away, say).
    virtual bool PublishFrame(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) = 0;
    // A word on the link, for the statistics; empty when there is nothing to say.
    virtual std::string State() const { return {}; }
};

}  // namespace VortanBridge
