// Decoding of VOR_MODELDEF payloads into description lists, for every protocol version.
#pragma once

#include "VortanDataModel.h"
#include "wire/ProtocolVersion.h"

namespace VortanWire {

// A new list decoded from `nDataBytes` payload bytes, owned by the caller (released with
// VortanHelper::FreeDescriptions), or null when an allocation failed. A payload that does
// not fit ends the list at the last whole description. Never reads past nDataBytes.
sDataDescriptions* DecodeDataDescriptions(const unsigned char* payload, int nDataBytes, ProtocolVersion version);

}  // namespace VortanWire
