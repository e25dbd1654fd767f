// Decoding of VOR_MODELDEF payloads into description lists, for every protocol version.
#pragma once

#include "VortanDataModel.h"
#include "wire/ProtocolVersion.h"

namespace VortanWire {

// A new list decoded from `nDataBytes` payload bytes, owned by the caller (released with
// VortanHelper::FreeDescriptions), or null when an allocation failed. A payload that does
// not fit ends the list at the last whole description. Never reads past nDataBytes.
sDataDescriptions* DecodeDataDescriptions(const unsigned char* payload, int nDataBytes, ProtocolVersion version);

// Releases a list that DecodeDataDescriptions made, with everything it points to, which it
// allocated together with the list: the only way to release them. Null is accepted.
void ReleaseDataDescriptions(sDataDescriptions* list);

}  // namespace VortanWire
