/// @file
/// Stateless utilities of libVortan for C++ applications: log routing, version, frame copy
/// and release, timecode and identifier decoding, quaternion to Euler angles. Each may be
/// called from any thread.
#pragma once

#include <cstdint>

#include "VortanDataModel.h"
#include "VortanTypes.h"
#include "quattoeuler.h"

/// The library's free functions; the exported C functions forward to them.
namespace VortanHelper {

/// Routes every log message of the library, process-wide, to `callback` (null stops
/// delivery). Always ErrorCode_OK.
VORTAN_API ErrorCode SetErrorMsgHandlerFunc(LogCallback callback);

/// Writes the library version 4, 1, 0, 0 into version[0..3]. Always ErrorCode_OK.
VORTAN_API ErrorCode VortanVersion(unsigned char version[4]);

/// Copies `source` into `destination`, giving the destination its own copies of the heap
/// arrays below the counts, which it owns until FreeFrame. The destination must hold no
/// arrays of its own. Throws std::bad_alloc when memory is short, and the destination then holds
/// no array of its own.
VORTAN_API void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination);
/// Releases the arrays that CopyFrame allocated, once. Never call it on a client's own frames.
VORTAN_API void FreeFrame(sFrameOfMocapData* frame);
/// Releases a description list that the library returned, whole, with everything it points
/// to; null is accepted. Always ErrorCode_OK.
VORTAN_API ErrorCode FreeDescriptions(sDataDescriptions* descriptions);

/// Unpacks a timecode word (hours, minutes, seconds, frames, one byte each from the top) and
/// its subframe. Null outputs are skipped. Always true.
VORTAN_API bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
/// Formats "hh:mm:ss:ff.s" into buffer (bufferSize bytes with the terminator; 28 always
/// suffice). ErrorCode_OK when it fits; a text that does not fit is cut and gives
/// ErrorCode_InvalidArgument, as does a negative size; ErrorCode_Internal when formatting fails.
VORTAN_API ErrorCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
/// Splits a combined identifier into its entity (upper 16 bits, signed) and member (lower 16).
/// Null outputs are skipped.
VORTAN_API void DecodeID(int compositeId, int* entityId, int* memberId);

/// Converts a quaternion (x, y, z, w) into three angles in radians for the given axis order.
/// An order outside the 24 defined ones gives three zero angles.
VORTAN_API void QuatToEuler(const float* quaternion, VortanEulerOrder order, float& first, float& second, float& third);

}  // namespace VortanHelper
