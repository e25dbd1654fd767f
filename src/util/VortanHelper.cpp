// Timecode and identifier decoding.
#include "VortanHelper.h"

#include <cstdio>

namespace VortanHelper {

bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds, int* frames,
                    int* subframe) {
    // Each byte of the timecode is one field, hours highest: 0x01020304 gives 1, 2, 3 and 4. Null
    // outputs are skipped.
    if (hours) *hours = static_cast<int>(timecode >> 24);
    if (minutes) *minutes = static_cast<int>((timecode >> 16) & 255);
    if (seconds) *seconds = static_cast<int>((timecode >> 8) & 255);
    if (frames) *frames = static_cast<int>(timecode & 255);
    if (subframe) *subframe = static_cast<int>(timecodeSubframe);
    return true;
}

ErrorCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize) {
    // A negative size would become a huge size_t in the cast below.
    if (bufferSize < 0) return ErrorCode_InvalidArgument;
    int hours, minutes, seconds, frames, subframe;
    DecodeTimecode(timecode, timecodeSubframe, &hours, &minutes, &seconds, &frames, &subframe);
    const int length = std::snprintf(buffer, static_cast<size_t>(bufferSize), "%02d:%02d:%02d:%02d.%d", hours, minutes,
                                     seconds, frames, subframe);
    if (length < 0) return ErrorCode_Internal;
    // snprintf returns the full length without the terminator, so a length equal to bufferSize
    // means the text was cut: 01:02:03:04.5 has 13 characters and needs 14 bytes.
    return length < bufferSize ? ErrorCode_OK : ErrorCode_InvalidArgument;
}

void DecodeID(int compositeId, int* entityId, int* memberId) {
    // Arithmetic shift keeps the sign of the entity part.
    if (entityId) *entityId = compositeId >> 16;
    // The mask leaves the member part without a sign: 0x00020003 gives 2 and 3, while -1 gives -1
    // and 65535.
    if (memberId) *memberId = compositeId & 0xFFFF;
}

}  // namespace VortanHelper
