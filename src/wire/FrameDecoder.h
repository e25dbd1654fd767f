// Decoding of VOR_FRAMEOFDATA payloads into frame records, for every protocol version.
#pragma once

#include "VortanDataModel.h"
#include "wire/ProtocolVersion.h"

namespace VortanWire {

// Why a frame was refused.
enum class FrameRefusal {
    None,
    BytesExceeded,    // it ends before what its counts and version call for
    CountOutOfRange,  // a count beyond the capacity of its record
};

// Decodes `nDataBytes` payload bytes into `frame`, reading only what `version` sends.
// Returns the bytes consumed, or 1 when the frame was refused (logged, with its cause in
// `refusal` when given; the frame may be partly updated, every count within its capacity).
// Never reads past nDataBytes.
int DecodeFrame(const unsigned char* payload, int nDataBytes, ProtocolVersion version, sFrameOfMocapData* frame,
                FrameRefusal* refusal = nullptr);

// Releases every heap array that decoding left in any slot of `frame`, below the counts or
// not, and sets those pointers to null and their counts to 0. For the owner of a frame that
// DecodeFrame filled, and the only way to release its arrays, which DecodeFrame allocates in
// its own way so that it can reuse them; frames made by VortanHelper::CopyFrame are
// released by FreeFrame.
void ReleaseFrameArrays(sFrameOfMocapData* frame);

}  // namespace VortanWire
