// The protocol versions at which the decoders are tested and the fuzz seeds are written:
// every version at which a payload layout changes, versions between them that must read
// like the one before, and one beyond the newest, which must read like the newest.
#pragma once

#include <string>

#include "wire/ProtocolVersion.h"

namespace TestKit {

inline constexpr VortanWire::ProtocolVersion kProtocolVersions[] = {
    {1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 5}, {2, 6}, {2, 7}, {2, 9}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {4, 2}};

// "4.1", or with another separator "4_1" (a test name takes no point).
inline std::string VersionName(VortanWire::ProtocolVersion version, char separator = '.') {
    return std::to_string(version.major) + separator + std::to_string(version.minor);
}

}  // namespace TestKit
