// The exported C functions, each a forward to the library's own operation.
#include "VortanCAPI.h"

#include "VortanHelper.h"

extern "C" {

void Vortan_GetVersion(unsigned char version[4]) { VortanHelper::VortanVersion(version); }

void Vortan_SetLogCallback(LogCallback callback) { VortanHelper::SetErrorMsgHandlerFunc(callback); }

void Vortan_DecodeID(int compositeId, int* entityId, int* memberId) {
    VortanHelper::DecodeID(compositeId, entityId, memberId);
}

// The status is fixed at ErrorCode_OK, so it tells a C caller nothing about whether the timecode
// made sense.
ErrorCode Vortan_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                                int* frames, int* subframe) {
    VortanHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
    return ErrorCode_OK;
}

// Unlike the decoding call above, this one hands on the helper's own status, so the caller should
// test it before using the text.
ErrorCode Vortan_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize) {
    return VortanHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize);
}

// Reports ErrorCode_OK whatever the arguments were; the same holds for Vortan_FreeFrame.
ErrorCode Vortan_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    VortanHelper::CopyFrame(source, destination);
    return ErrorCode_OK;
}

ErrorCode Vortan_FreeFrame(sFrameOfMocapData* frame) {
    VortanHelper::FreeFrame(frame);
    return ErrorCode_OK;
}

// Here the helper's result does reach the caller.
ErrorCode Vortan_FreeDescriptions(sDataDescriptions* descriptions) {
    return VortanHelper::FreeDescriptions(descriptions);
}

}  // extern "C"
