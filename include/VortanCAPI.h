/** @file
 * The exported C functions of libVortan. Valid C and C++.
 *
 * Client functions. A handle is the client itself, from Vortan_Client_Create() until
 * Vortan_Client_Destroy(); a destroyed handle is not detected. Each function checks the
 * handle, then its other arguments in order; the first failure logs one line at
 * Verbosity_Error ("<function>: ...") and gives ErrorCode_InvalidArgument, with nothing
 * written. No exception leaves any function: what the system fails (memory, threads) is
 * logged and gives ErrorCode_Internal.
 *
 * Threads. The client functions may be called from any application thread. Connect,
 * Disconnect and Destroy must neither overlap another call on the same client nor run in its
 * callbacks. Requests (Vortan_Client_Request(), Vortan_Client_GetDataDescriptionList()) wait
 * on the calling thread, one at a time per client, and are refused in the client's callbacks.
 * The callbacks run on the library's threads, named in VortanTypes.h and VortanHealth.h. The
 * functions that take no client touch no shared state and may be called from any thread.
 *
 * Units are those of the server: see VortanDataModel.h. */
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

/* ---- Library ---- */

/** Writes the library's version into version[0..3], major first: 4, 1, 0, 0. */
VORTAN_API void Vortan_GetVersion(unsigned char version[4]);
/** A short static text naming `code`, for every code and for any value that is none ("unknown
 * error code"); never null. */
VORTAN_API const char* Vortan_ErrorCodeString(ErrorCode code);
/** Routes every log message of the library, process-wide, to `callback`, from the next message
 * on; null stops delivery. The library never filters by level nor changes the route itself. */
VORTAN_API void Vortan_SetLogCallback(LogCallback callback);
/** Splits a combined identifier into its entity (upper 16 bits, signed) and its member (lower
 * 16 bits, 0 to 65535). A null output is skipped. */
VORTAN_API void Vortan_DecodeID(int compositeId, int* entityId, int* memberId);
/** Unpacks a frame's timecode word (hours, minutes, seconds, frames, one byte each from the top)
 * and its subframe. A null output is skipped. Always ErrorCode_OK. */
VORTAN_API ErrorCode Vortan_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes,
                                           int* seconds, int* frames, int* subframe);
/** Formats a timecode as "hh:mm:ss:ff.s" into `buffer`, bufferSize bytes with the terminator
 * (28 always suffice). ErrorCode_OK when the text fits; ErrorCode_InvalidArgument when it does
 * not (the buffer holds it cut and terminated) or bufferSize is negative (nothing written);
 * ErrorCode_Internal when formatting fails. */
VORTAN_API ErrorCode Vortan_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer,
                                              int bufferSize);
/** Copies `source` into `destination`, which gets its own copies of the heap arrays below the
 * counts; the copy is the application's and owns those arrays until Vortan_FreeFrame(). The
 * destination must hold no arrays of its own (a new record, or one released). Made in the frame
 * callback, it keeps a frame beyond the call. Neither pointer is checked. ErrorCode_OK, or
 * ErrorCode_Internal (one Error line) when memory ran out: the destination then holds no array
 * of its own and needs no release. */
VORTAN_API ErrorCode Vortan_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination);
/** Releases the arrays of a copy made by Vortan_CopyFrame(), once; the record itself stays the
 * caller's. Never call it on a client's own frames (those of the callback or a frame request).
 * Always ErrorCode_OK. */
VORTAN_API ErrorCode Vortan_FreeFrame(sFrameOfMocapData* frame);
/** Releases a description list that the library returned (Vortan_Client_GetDataDescriptionList()),
 * whole, with every record and array it points to; null is accepted. Takes no other list and no
 * part of one. Always ErrorCode_OK. */
VORTAN_API ErrorCode Vortan_FreeDescriptions(sDataDescriptions* descriptions);

/* ---- Client ---- */

/** A new multicast client, unconnected, in *client. ErrorCode_OK; ErrorCode_InvalidArgument for
 * a null `client`; ErrorCode_Internal without memory, *client then null. */
VORTAN_API ErrorCode Vortan_Client_Create(VortanClientHandle_t** client);
/** Disconnects the client when connected, then releases it: once it returns no callback of the
 * client runs, and the handle is gone. ErrorCode_OK; ErrorCode_InvalidArgument for a null
 * handle. Not in the client's callbacks. */
VORTAN_API ErrorCode Vortan_Client_Destroy(VortanClientHandle_t* client);
/** Connects to the server that `params` name, on the calling thread: 10 ms and a round trip to
 * a server that answers, about 1.5 s (three attempts of 500 ms) to find that none does.
 * connectionType 1 connects in unicast, any other value in multicast; a client of the other
 * kind is disconnected and replaced first, keeping its callbacks and its stall time, and stays
 * of the new kind even when connecting then fails. The counters start from zero. In multicast,
 * a server that announces another group or data port than `params` name is connected to all
 * the same, with one Warning line saying where it streams: its frames will not arrive.
 *
 * ErrorCode_OK when connected. ErrorCode_InvalidArgument for a null handle or `params`.
 * ErrorCode_Network when the sockets cannot start or be made, an address is not a dotted IPv4
 * address, no local interface is found, a send fails, or the server does not answer.
 * ErrorCode_InvalidOperation when already connected as the kind asked for, when the server
 * streams in the other mode, or in one of the client's callbacks. ErrorCode_Internal when a
 * thread cannot start or memory is short. */
VORTAN_API ErrorCode Vortan_Client_Connect(VortanClientHandle_t* client, const sVortanClientConnectParams* params);
/** Stops every thread of the client and closes its sockets; once it returns no callback of the
 * client runs. Callbacks, settings, statistics and the clock estimate stay. ErrorCode_OK;
 * ErrorCode_InvalidOperation when the client is not connected, or in one of its callbacks;
 * ErrorCode_InvalidArgument for a null handle; ErrorCode_Internal when the system fails. */
VORTAN_API ErrorCode Vortan_Client_Disconnect(VortanClientHandle_t* client);
/** Sets the frame callback (see FrameReceivedCallback); its context is always null, and a null
 * callback stops delivery. Takes effect from the next frame, kept across connects.
 * ErrorCode_OK; ErrorCode_InvalidArgument for a null handle. */
VORTAN_API ErrorCode Vortan_Client_SetFrameReceivedCallback(VortanClientHandle_t* client,
                                                            FrameReceivedCallback callback);
/** The frame callback with a context of the application's, passed back on every call; a null
 * callback stops delivery. Frames arrive on the "Read Data Thread" in multicast mode and on the
 * "Host Listen Thread" in unicast mode (see FrameReceivedCallback). Takes effect from the next
 * frame, kept across connects. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle. */
VORTAN_API ErrorCode Vortan_Client_SetFrameCallback(VortanClientHandle_t* client, FrameReceivedCallback callback,
                                                    void* context);
/** Hands every accepted datagram to `callback` with `context` (see RawPacketCallback); a null
 * callback stops it. Kept when Vortan_Client_Connect() switches the client to the other mode.
 * ErrorCode_OK; ErrorCode_InvalidArgument for a null handle. */
VORTAN_API ErrorCode Vortan_Client_SetRawPacketCallback(VortanClientHandle_t* client, RawPacketCallback callback,
                                                        void* context);
/** Sends the text `command` up to `attempts` times, waiting timeoutMilliseconds for the answer
 * after each, on the calling thread. *response and *responseLength are first set to null and 0.
 * On ErrorCode_OK *response points at *responseLength bytes of the answer, in a buffer of the
 * calling thread that stays valid until that thread's next request. The command
 * "SetPredictionParameter <name> <number>", with a name among smoothing,
 * velocityMeasurementNoise, velocityProcessNoise, angularMeasurementNoise and
 * angularProcessNoise, tunes the client's pose predictors instead and is never sent:
 * ErrorCode_OK with no response.
 *
 * ErrorCode_OK when answered. ErrorCode_Network without an answer after every attempt (none
 * is sent for 0 attempts or fewer). ErrorCode_Other when the server does not know the request.
 * ErrorCode_InvalidArgument for a null handle, a null or empty command, a null output, or a
 * command too long for one packet. ErrorCode_InvalidOperation in one of the client's callbacks.
 * ErrorCode_Internal when memory is short. */
VORTAN_API ErrorCode Vortan_Client_Request(VortanClientHandle_t* client, const char* command, void** response,
                                           int* responseLength, int timeoutMilliseconds, int attempts);
/** Copies what the client knows of its server into *description (see sServerDescription;
 * HostPresent tells whether the server was heard). ErrorCode_OK; ErrorCode_Network until a
 * server address is known (before the first connect); ErrorCode_InvalidArgument for a null
 * handle or output. */
VORTAN_API ErrorCode Vortan_Client_GetServerDescription(VortanClientHandle_t* client, sServerDescription* description);
/** Asks the server for its descriptions of the types selected (VOR_ALL_DESCRIPTIONS: all),
 * three attempts of 100 ms, on the calling thread. *descriptions is first set to null. On
 * ErrorCode_OK it is a new list that belongs to the caller, who releases it with
 * Vortan_FreeDescriptions().
 *
 * ErrorCode_OK with the list. ErrorCode_Internal when the server does not answer, or memory is
 * short. ErrorCode_InvalidArgument for a null handle or output. ErrorCode_InvalidOperation in
 * one of the client's callbacks. */
VORTAN_API ErrorCode Vortan_Client_GetDataDescriptionList(VortanClientHandle_t* client,
                                                          sDataDescriptions** descriptions, uint32_t descriptionTypes);
/** Seconds since the server's clock showed hostTimestamp (host ticks, such as a frame's
 * TransmitTimestamp, whose age is the frame's latency) into *seconds. When the client has no
 * estimate of that clock (no echo answered yet, a server that does not tell its clock rate, or
 * one of protocol 1.x or 2.x) *seconds is the lowest finite double, -1.7976931348623157e308
 * (-DBL_MAX). The estimate outlives Disconnect. Callable from any thread, the frame callback
 * too. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle or output. */
VORTAN_API ErrorCode Vortan_Client_SecondsSinceHostTimestamp(VortanClientHandle_t* client, uint64_t hostTimestamp,
                                                             double* seconds);

/* ---- Health ---- */

/** The counters and times of the connection (see sVortanClientStatistics): the caller sets
 * statistics->size to sizeof(sVortanClientStatistics); only the members that fit in that many
 * bytes are written, the size itself is left as it is. Callable from any thread at any time,
 * without waiting for the stream. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle or
 * output, or a size smaller than the size member. */
VORTAN_API ErrorCode Vortan_Client_GetStatistics(VortanClientHandle_t* client, sVortanClientStatistics* statistics);
/** The connection's state now into *state (see VortanConnectionState). Callable from any
 * thread. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle or output. */
VORTAN_API ErrorCode Vortan_Client_GetConnectionState(VortanClientHandle_t* client, VortanConnectionState* state);
/** No frame for this many seconds (1 unless set) makes a connection Stalled, and three times
 * as long without an echo answer too ServerLost. Takes effect at the next check; kept when
 * Vortan_Client_Connect() switches the client to the other mode. ErrorCode_OK;
 * ErrorCode_InvalidArgument for a null handle, or a time that is not a positive number of
 * seconds up to 1e9. */
VORTAN_API ErrorCode Vortan_Client_SetStallTimeout(VortanClientHandle_t* client, double seconds);
/** Tells `callback` each change of state, with `context`, on the "Connection Monitor Thread"
 * (see ConnectionStateCallback); null stops it. Kept when Vortan_Client_Connect() switches the
 * client to the other mode. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle. */
VORTAN_API ErrorCode Vortan_Client_SetConnectionStateCallback(VortanClientHandle_t* client,
                                                              ConnectionStateCallback callback, void* context);
/** The pose of rigid body rigidBodyId predicted `interval` seconds from now, in the server's
 * length unit and coordinate frame, into *pose. The first request for a body only starts its
 * predictor, which the following frames feed: it gives ErrorCode_Other and writes nothing but
 * pose->TrackingFlags (0). Later requests give ErrorCode_OK with ID, position, orientation,
 * TrackingError 0 and TrackingFlags 1, or, while the predictor has no pose yet, the default
 * pose (origin, identity orientation) with TrackingFlags 0. Callable from any thread, the frame
 * callback too.
 *
 * ErrorCode_OK as above. ErrorCode_Other for the first request for the body.
 * ErrorCode_InvalidArgument for a null handle or output, a negative rigidBodyId, or an interval
 * below 0 or NaN (then nothing is written and no predictor is started). ErrorCode_Internal
 * when memory is short. */
VORTAN_API ErrorCode Vortan_Client_GetPredictedRigidBodyPose(VortanClientHandle_t* client, int rigidBodyId,
                                                             sRigidBodyData* pose, double interval);

/* ---- Discovery ----
 * Every argument check that fails logs one line at Verbosity_Error and gives
 * ErrorCode_InvalidArgument, with nothing written and nothing started. */

/** Searches every running IPv4 interface for waitMilliseconds, always the whole wait, on the
 * calling thread. On entry *count is the capacity of `servers`; on return it is the number of
 * servers found, which may exceed the capacity: only the first min(found, capacity) are
 * copied, and the rest of the array is left as it was. Finding none is no error.
 * ErrorCode_OK; ErrorCode_InvalidArgument for a null `servers` or `count`, or a capacity of 0
 * or less; ErrorCode_Internal when the system fails. */
VORTAN_API ErrorCode Vortan_BroadcastServerDiscovery(sVortanDiscoveredServer* servers, int* count,
                                                     uint32_t waitMilliseconds);
/** Starts a search that calls `callback` with `context` on its "Server Discovery Thread" for
 * each new server on each interface, until it is freed (see VortanServerDiscoveredCallback).
 * A search that finds no usable interface still gives a valid handle, and never calls back.
 * ErrorCode_OK with the handle in *discovery; ErrorCode_InvalidArgument for a null `discovery`
 * or `callback`; ErrorCode_Internal when the system fails. */
VORTAN_API ErrorCode Vortan_CreateAsyncServerDiscovery(VortanDiscovery_t** discovery,
                                                       VortanServerDiscoveredCallback callback, void* context);
/** Stops the search and releases it; once it returns no callback runs or will run. Not in its
 * own callback. ErrorCode_OK; ErrorCode_InvalidArgument for a null handle. */
VORTAN_API ErrorCode Vortan_FreeAsyncServerDiscovery(VortanDiscovery_t* discovery);

/* ---- Frame accessors ----
 * One value or one whole record out of a frame, which is never changed: the frame callback's
 * during the call, or a copy. Each checks the frame, then its outputs, then its indices, and on
 * the first failure logs one line at Verbosity_Error and gives ErrorCode_InvalidArgument with
 * nothing written; otherwise ErrorCode_OK. They take no lock. */

/** The frame's TransmitTimestamp, in host clock ticks. ErrorCode_OK; ErrorCode_InvalidArgument
 * for a null frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetTransmitTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
/** The frame's CameraDataReceivedTimestamp, in host clock ticks. ErrorCode_OK;
 * ErrorCode_InvalidArgument for a null frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetCameraDataReceivedTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
/** The frame's CameraMidExposureTimestamp, in host clock ticks (0: not provided). ErrorCode_OK;
 * ErrorCode_InvalidArgument for a null frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetCameraMidExposureTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp);
/** The frame's packed Timecode and its subframe (see Vortan_DecodeTimecode()). ErrorCode_OK;
 * ErrorCode_InvalidArgument for a null frame or either output, neither then written. */
VORTAN_API ErrorCode Vortan_Frame_GetTimecode(const sFrameOfMocapData* frame, uint32_t* timecode,
                                              uint32_t* timecodeSubframe);
/** The number of rigid bodies in the frame. ErrorCode_OK; ErrorCode_InvalidArgument for a null
 * frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t* count);
/** A copy of rigid body `index`, 0 to the count - 1. ErrorCode_OK; ErrorCode_InvalidArgument for
 * a null frame or output, or an index out of range. */
VORTAN_API ErrorCode Vortan_Frame_GetRigidBody(const sFrameOfMocapData* frame, int32_t index,
                                               sRigidBodyData* rigidBody);
/** The number of labeled markers in the frame. ErrorCode_OK; ErrorCode_InvalidArgument for a
 * null frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetLabeledMarkerCount(const sFrameOfMocapData* frame, int32_t* count);
/** A copy of labeled marker `index`, 0 to the count - 1. ErrorCode_OK; ErrorCode_InvalidArgument
 * for a null frame or output, or an index out of range. */
VORTAN_API ErrorCode Vortan_Frame_GetLabeledMarker(const sFrameOfMocapData* frame, int32_t index, sMarker* marker);
/** The number of skeletons in the frame. ErrorCode_OK; ErrorCode_InvalidArgument for a null
 * frame or output. */
VORTAN_API ErrorCode Vortan_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int32_t* count);
/** The identifier of skeleton skeletonIndex. ErrorCode_OK; ErrorCode_InvalidArgument for a null
 * frame or output, or an index out of range. */
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                 int32_t* skeletonId);
/** The number of bones of skeleton skeletonIndex. ErrorCode_OK; ErrorCode_InvalidArgument for a
 * null frame or output, or an index out of range. */
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                             int32_t* count);
/** A copy of bone boneIndex of skeleton skeletonIndex. ErrorCode_OK; ErrorCode_InvalidArgument
 * for a null frame or output, or either index out of range. */
VORTAN_API ErrorCode Vortan_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                        int32_t boneIndex, sRigidBodyData* rigidBody);

#ifdef __cplusplus
}
#endif

#endif
