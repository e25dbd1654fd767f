// A fuzz input is two bytes naming the protocol version, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/ProtocolVersion.h"

namespace VortanFuzz {

constexpr size_t kPrefixBytes = 2;

// Any first byte selects a major version from 1 to 4, any second byte a minor from 0 to 9.
inline VortanWire::ProtocolVersion VersionOf(const uint8_t* prefix) {
    return {static_cast<uint8_t>(1 + prefix[0] % 4), static_cast<uint8_t>(prefix[1] % 10)};
}

// The prefix that VersionOf reads back as `version` (major 1 to 4, minor 0 to 9).
inline void WritePrefix(VortanWire::ProtocolVersion version, uint8_t* prefix) {
    prefix[0] = static_cast<uint8_t>(version.major - 1);
    prefix[1] = version.minor;
}

}  // namespace VortanFuzz
