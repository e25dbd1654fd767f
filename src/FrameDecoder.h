// Decoding of VOR_FRAMEOFDATA payloads into frame records, for every protocol version.
#pragma once

#include "ProtocolVersion.h"
#include "VortanDataModel.h"

namespace VortanWire {

// Decodes `nDataBytes` payload bytes into `frame`, reading only what `version` sends.
// Returns the bytes consumed, or 1 when the frame was refused (logged; the frame may be
// partly updated, every count within its capacity). Never reads past nDataBytes.
int DecodeFrame(const unsigned char* payload, int nDataBytes, ProtocolVersion version, sFrameOfMocapData* frame);

}  // namespace VortanWire
