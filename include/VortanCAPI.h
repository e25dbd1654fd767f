/* The exported C functions of libVortan. Valid C and C++. */
#ifndef VORTAN_CAPI_H
#define VORTAN_CAPI_H

#include "VortanDataModel.h"
#include "VortanPacket.h"
#include "VortanTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library */
VORTAN_API void Vortan_GetVersion(unsigned char version[4]);
/* Routes every log message of the library, process-wide; null stops delivery. */
VORTAN_API void Vortan_SetLogCallback(LogCallback callback);
VORTAN_API void Vortan_DecodeID(int compositeId, int* entityId, int* memberId);
VORTAN_API ErrorCode Vortan_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes,
                                           int* seconds, int* frames, int* subframe);
VORTAN_API ErrorCode Vortan_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer,
                                              int bufferSize);
/* A frame copy owns its arrays until Vortan_FreeFrame; never free a client's own frame. */
VORTAN_API ErrorCode Vortan_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination);
VORTAN_API ErrorCode Vortan_FreeFrame(sFrameOfMocapData* frame);
VORTAN_API ErrorCode Vortan_FreeDescriptions(sDataDescriptions* descriptions);

#ifdef __cplusplus
}
#endif

#endif
