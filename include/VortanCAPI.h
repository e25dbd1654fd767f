/* The exported C functions of libVortan. Valid C and C++. */
#ifndef VORTAN_CAPI_H
#define VORTAN_CAPI_H

#include "VortanDataModel.h"
#include "VortanHealth.h"
#include "VortanPacket.h"
#include "VortanServerDiscovery.h"
#include "VortanTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library */
VORTAN_API void Vortan_GetVersion(unsigned char version[4]);
/* A short static text naming `code`, for every code and for any value that is none. */
VORTAN_API const char* Vortan_ErrorCodeString(ErrorCode code);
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

/* Client. A handle is the client itself, from Vortan_Client_Create until
 * Vortan_Client_Destroy; a destroyed handle is not detected. Each function checks the handle,
 * then its other arguments in order; the first failure logs one line at Verbosity_Error and
 * gives ErrorCode_InvalidArgument, with nothing written. Requests wait on the calling thread,
 * one at a time, and are refused in the client's callbacks. Connect, Disconnect and Destroy
 * must neither overlap another call on the client nor run in its callbacks. */
/* A new multicast client. */
VORTAN_API ErrorCode Vortan_Client_Create(VortanClientHandle_t** client);
/* Disconnects first when connected. */
VORTAN_API ErrorCode Vortan_Client_Destroy(VortanClientHandle_t* client);
/* connectionType 1 connects in unicast, any other value in multicast. A client of the other
 * kind is disconnected and replaced first, keeping its callbacks. */
VORTAN_API ErrorCode Vortan_Client_Connect(VortanClientHandle_t* client, const sVortanClientConnectParams* params);
/* ErrorCode_InvalidOperation when the client is not connected. */
VORTAN_API ErrorCode Vortan_Client_Disconnect(VortanClientHandle_t* client);
/* The callback's context is always null; a null callback stops delivery. */
VORTAN_API ErrorCode Vortan_Client_SetFrameReceivedCallback(VortanClientHandle_t* client,
                                                            FrameReceivedCallback callback);
/* The frame callback with a context of the application's, passed back on every call; a null
 * callback stops delivery. Frames arrive on the "Read Data Thread" in multicast mode and on the
 * "Host Listen Thread" in unicast mode. */
VORTAN_API ErrorCode Vortan_Client_SetFrameCallback(VortanClientHandle_t* client, FrameReceivedCallback callback,
                                                    void* context);
/* Hands every accepted datagram to `callback` with `context`; a null callback stops it.
 * Kept when Vortan_Client_Connect switches the client to the other mode. */
VORTAN_API ErrorCode Vortan_Client_SetRawPacketCallback(VortanClientHandle_t* client, RawPacketCallback callback,
                                                        void* context);
/* Sends `command` up to `attempts` times, waiting timeoutMilliseconds for the answer after
 * each. The response points into the client and stays valid until its next request. */
VORTAN_API ErrorCode Vortan_Client_Request(VortanClientHandle_t* client, const char* command, void** response,
                                           int* responseLength, int timeoutMilliseconds, int attempts);
/* ErrorCode_Network until a server address is known. */
VORTAN_API ErrorCode Vortan_Client_GetServerDescription(VortanClientHandle_t* client, sServerDescription* description);
/* The server's descriptions of the types selected (VOR_ALL_DESCRIPTIONS: all). The list belongs
 * to the caller, who releases it with Vortan_FreeDescriptions; it is null on failure. */
VORTAN_API ErrorCode Vortan_Client_GetDataDescriptionList(VortanClientHandle_t* client,
                                                          sDataDescriptions** descriptions, uint32_t descriptionTypes);
/* Seconds since the server's clock showed hostTimestamp; the lowest finite double while the
 * client has no estimate of that clock. */
VORTAN_API ErrorCode Vortan_Client_SecondsSinceHostTimestamp(VortanClientHandle_t* client, uint64_t hostTimestamp,
                                                             double* seconds);
/* Health. The counters and times of the connection (see sVortanClientStatistics): the caller
 * sets statistics->size to sizeof(sVortanClientStatistics); only the members that fit in
 * that many bytes are written, the size itself is left as it is. ErrorCode_InvalidArgument
 * for a size smaller than the size member. */
VORTAN_API ErrorCode Vortan_Client_GetStatistics(VortanClientHandle_t* client, sVortanClientStatistics* statistics);
VORTAN_API ErrorCode Vortan_Client_GetConnectionState(VortanClientHandle_t* client, VortanConnectionState* state);
/* No frame for this many seconds (1 unless set) makes a connection Stalled, and three times
 * as long without an echo answer too ServerLost. Any positive finite number; kept when
 * Vortan_Client_Connect switches the client to the other mode. */
VORTAN_API ErrorCode Vortan_Client_SetStallTimeout(VortanClientHandle_t* client, double seconds);
/* Tells `callback` each change of state, with `context`; null stops it. Kept when
 * Vortan_Client_Connect switches the client to the other mode. */
VORTAN_API ErrorCode Vortan_Client_SetConnectionStateCallback(VortanClientHandle_t* client,
                                                              ConnectionStateCallback callback, void* context);
/* The pose of rigid body rigidBodyId predicted `interval` seconds ahead. The first request
 * for a body starts its predictor and gives ErrorCode_Other. */
VORTAN_API ErrorCode Vortan_Client_GetPredictedRigidBodyPose(VortanClientHandle_t* client, int rigidBodyId,
                                                             sRigidBodyData* pose, double interval);

/* Discovery. Every argument check that fails logs one line at Verbosity_Error and gives
 * ErrorCode_InvalidArgument, with nothing written and nothing started. */
/* Searches every running IPv4 interface for waitMilliseconds, always the whole wait. On
 * entry *count is the capacity of `servers`; on return it is the number of servers found,
 * which may exceed the capacity: only the first min(found, capacity) are copied. */
VORTAN_API ErrorCode Vortan_BroadcastServerDiscovery(sVortanDiscoveredServer* servers, int* count,
                                                     uint32_t waitMilliseconds);
/* Starts a search that calls `callback` on its own thread for each new server until it is
 * freed. A search that finds no usable interface still gives a valid handle. */
VORTAN_API ErrorCode Vortan_CreateAsyncServerDiscovery(VortanDiscovery_t** discovery,
                                                       VortanServerDiscoveredCallback callback, void* context);
/* Stops the search and releases it; once it returns no callback runs or will run. */
VORTAN_API ErrorCode Vortan_FreeAsyncServerDiscovery(VortanDiscovery_t* discovery);

/* Frame accessors: one value or one whole record out of a frame, which is never changed.
 * Each checks the frame, then its outputs, then its indices, and on the first failure logs
 * one line at Verbosity_Error and gives ErrorCode_InvalidArgument with nothing written. */
VORTAN_API ErrorCode Vortan_Frame_GetTransmitTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
VORTAN_API ErrorCode Vortan_Frame_GetCameraDataReceivedTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
VORTAN_API ErrorCode Vortan_Frame_GetCameraMidExposureTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
VORTAN_API ErrorCode Vortan_Frame_GetTimecode(const sFrameOfMocapData* frame, uint32_t* timecode,
                                              uint32_t* timecodeSubframe);
VORTAN_API ErrorCode Vortan_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t* count);
VORTAN_API ErrorCode Vortan_Frame_GetRigidBody(const sFrameOfMocapData* frame, int32_t index,
                                               sRigidBodyData* rigidBody);
VORTAN_API ErrorCode Vortan_Frame_GetLabeledMarkerCount(const sFrameOfMocapData* frame, int32_t* count);
VORTAN_API ErrorCode Vortan_Frame_GetLabeledMarker(const sFrameOfMocapData* frame, int32_t index, sMarker* marker);
VORTAN_API ErrorCode Vortan_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int32_t* count);
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                 int32_t* skeletonId);
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                             int32_t* count);
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                        int32_t boneIndex, sRigidBodyData* rigidBody);

#ifdef __cplusplus
}
#endif

#endif
