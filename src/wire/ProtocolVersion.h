// The protocol version a server speaks, which selects the layout of its payloads.
#pragma once

#include <cstdint>

namespace VortanWire {

struct ProtocolVersion {
    uint8_t major = 0;  // 0: no server information yet
    uint8_t minor = 0;

    // True for version fromMajor.fromMinor or any later one.
    constexpr bool From(uint8_t fromMajor, uint8_t fromMinor) const {
        return major > fromMajor || (major == fromMajor && minor >= fromMinor);
    }
};

}  // namespace VortanWire
