// The exported C functions: the argument checks, then a forward to the library's own
// operation. No exception leaves them.
#include "VortanCAPI.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include "VortanClient.h"
#include "VortanHelper.h"
#include "VortanServerDiscovery.h"
#include "log/Log.h"

namespace {

// The logger of this interface; every rejected argument is reported through it.
void OutputVortanLog(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The format pointer also serves as the line's kind in LogKind, so two calls with the same format
// share one allowance on a thread whose flood limit is active. With no callback set, the call
// returns before anything is formatted.
void OutputVortanLog(Verbosity level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VortanHelper::LogMessageV(level, format, args);
    va_end(args);
}

// The handle is the object's own address under an opaque C type: nothing is allocated and
// ownership does not move. It has to go back through the matching FromHandle before it is used as
// an object.
VortanDiscovery_t* HandleFrom(VortanServerDiscovery* discovery) {
    return reinterpret_cast<VortanDiscovery_t*>(discovery);
}

VortanServerDiscovery* FromHandle(VortanDiscovery_t* discovery) {
    return reinterpret_cast<VortanServerDiscovery*>(discovery);
}

// The overload is chosen by the argument's type, so a client yields a client handle and a
// discovery yields a discovery handle without a cast at the caller.
VortanClientHandle_t* HandleFrom(VortanClient* client) { return reinterpret_cast<VortanClientHandle_t*>(client); }

// A null handle stays null through the cast, which is what lets ClientGiven test the converted
// pointer.
VortanClient* FromHandle(VortanClientHandle_t* client) { return reinterpret_cast<VortanClient*>(client); }

// The client behind `handle`; null, once that is logged, for the one invalid handle that can
// be recognised.
VortanClient* ClientGiven(const char* function, VortanClientHandle_t* handle) {
    VortanClient* client = FromHandle(handle);
    if (!client) OutputVortanLog(Verbosity_Error, "%s: Invalid client handle.", function);
    return client;
}

// Runs `body` of the exported `function`; a failed allocation or thread start inside it
// becomes a log line and ErrorCode_Internal instead of crossing into C.
template <typename Body>
ErrorCode Guarded(const char* function, Body body) noexcept {
    // The caller passes its own __func__, because inside the lambda that name would mean the
    // lambda's operator(). An error code returned by the body passes through unchanged;
    // ErrorCode_Internal is added here for exceptions alone. Outputs written before a throw keep
    // their values, so callers that promise a null result clear it before entering.
    try {
        // The body runs to its end before Guarded returns, so the lambdas may capture the exported
        // function's parameters by reference.
        return body();
    } catch (const std::exception& failure) {
        // The exception's text is an argument of "%s" and not the format, so a percent sign in it
        // is printed as it stands.
        OutputVortanLog(Verbosity_Error, "%s: %s", function, failure.what());
        return ErrorCode_Internal;
    }
}

// The check helpers log their own failure and return false. Joined with || they stop at the first
// one that fails, so a rejected call logs one line and later checks may rely on earlier ones.
bool FrameGiven(const char* function, const sFrameOfMocapData* frame) {
    if (frame) return true;
    OutputVortanLog(Verbosity_Error, "%s: Pointer to data frame cannot be null.", function);
    return false;
}

// Taking const void* lets one check serve output pointers of different types. The text in `what`
// completes the sentence, as in "Pointer receiving statistics cannot be null."
bool OutputGiven(const char* function, const void* output, const char* what) {
    if (output) return true;
    OutputVortanLog(Verbosity_Error, "%s: Pointer receiving %s cannot be null.", function, what);
    return false;
}

// Valid positions run from 0 to count - 1. With a count of 3, index 2 passes and index 3 is logged
// as ">= total"; with a count of 0 no index passes.
bool IndexValid(const char* function, const char* what, int32_t index, int32_t count) {
    if (index < 0) {
        OutputVortanLog(Verbosity_Error, "%s: Specified %s index (%d) is invalid; less than zero.", function, what,
                        index);
        return false;
    }
    if (index >= count) {
        OutputVortanLog(Verbosity_Error, "%s: Specified %s index (%d) is invalid; >= total %s count (%d).", function,
                        what, index, what, count);
        return false;
    }
    return true;
}

// The accessors that deliver one member of the frame itself.
template <typename T>
ErrorCode ReadFrameMember(const char* function, const sFrameOfMocapData* frame, T* output, const char* what,
                          T sFrameOfMocapData::*member) {
    // The frame is checked before it is dereferenced, and a failed check leaves the output
    // untouched. T is deduced from both the output and the member pointer, so an accessor whose
    // output type differs from the field's type does not compile.
    if (!FrameGiven(function, frame) || !OutputGiven(function, output, what)) return ErrorCode_InvalidArgument;
    *output = frame->*member;
    return ErrorCode_OK;
}

// The skeleton at `index` once the frame, the output and the index passed their checks;
// null after the failing check has been logged.
const sSkeletonData* CheckedSkeleton(const char* function, const sFrameOfMocapData* frame, const void* output,
                                     const char* what, int32_t index) {
    // The index check comes last because its bound, nSkeletons, is read through the frame pointer.
    // The output is tested here but not written; the calling accessor does that.
    if (!FrameGiven(function, frame) || !OutputGiven(function, output, what) ||
        !IndexValid(function, "skeleton", index, frame->nSkeletons)) {
        return nullptr;
    }
    // This points into the caller's frame and is no copy, so it is good only while the frame
    // lives. The accessors read from it and return before that matters.
    return &frame->Skeletons[index];
}

}  // namespace

extern "C" {

// The array parameter is really a pointer, so its length is not checked: the caller must supply
// room for four bytes, which become 4, 1, 0, 0.
void Vortan_GetVersion(unsigned char version[4]) { VortanHelper::VortanVersion(version); }

// The returned texts are string literals: they stay valid for the life of the program and must not
// be freed.
const char* Vortan_ErrorCodeString(ErrorCode code) {
    // Read as the integer a C caller may have stored, not as an enumeration value it may not be.
    std::underlying_type_t<ErrorCode> value;
    // The copy below takes sizeof(value) bytes from `code`, so the two sizes must agree for it to
    // read the whole code and nothing beyond it.
    static_assert(sizeof(value) == sizeof(code), "the code is read whole");
    std::memcpy(&value, &code, sizeof(value));
    // Switching on the plain integer keeps the default branch meaningful for numbers that are no
    // enumerator.
    switch (value) {
        case ErrorCode_OK:
            return "no error";
        case ErrorCode_Internal:
            return "internal error";
        case ErrorCode_Network:
            return "network error";
        case ErrorCode_Other:
            return "refused";
        case ErrorCode_InvalidArgument:
            return "invalid argument";
        case ErrorCode_InvalidOperation:
            return "invalid operation";
        default:
            return "unknown error code";
    }
}

// The callback is shared by the whole process, not held per client. Passing null turns logging
// off, since LogKind returns at once when no callback is set.
void Vortan_SetLogCallback(LogCallback callback) { VortanHelper::SetErrorMsgHandlerFunc(callback); }

// The upper 16 bits are the entity and the lower 16 the member: 0x00020005 gives 2 and 5, and -1
// gives -1 and 65535. Either output may be null to skip that part.
void Vortan_DecodeID(int compositeId, int* entityId, int* memberId) {
    VortanHelper::DecodeID(compositeId, entityId, memberId);
}

// The timecode holds one byte per unit, hours in the highest: 0x01020304 gives 1, 2, 3 and 4,
// while the subframe is passed on whole. Null outputs are skipped. The helper's result is always
// true, so it is not examined.
ErrorCode Vortan_DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                                int* frames, int* subframe) {
    VortanHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
    return ErrorCode_OK;
}

// Timecode 0x01020304 with subframe 5 becomes "01:02:03:04.5", 13 characters, so it needs a buffer
// of 14 bytes. With 13 the text is cut, still terminated, and ErrorCode_InvalidArgument is
// returned; a negative size is refused before anything is written.
ErrorCode Vortan_TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize) {
    return VortanHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize);
}

// The copy gets heap arrays of its own for marker sets, skeletons, assets and other markers, to be
// released with Vortan_FreeFrame. Arrays the destination already owned are not released first, so
// free it before reusing it. Those allocations are why the call is guarded.
ErrorCode Vortan_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    return Guarded(__func__, [&] {
        VortanHelper::CopyFrame(source, destination);
        return ErrorCode_OK;
    });
}

// Releases the arrays inside the frame, not the frame structure, which stays the caller's. Call it
// once for a frame filled by Vortan_CopyFrame.
ErrorCode Vortan_FreeFrame(sFrameOfMocapData* frame) {
    VortanHelper::FreeFrame(frame);
    return ErrorCode_OK;
}

// Releases what the entries point to and then the list itself, so the pointer is dead afterwards.
// A null list is accepted and gives ErrorCode_OK.
ErrorCode Vortan_FreeDescriptions(sDataDescriptions* descriptions) {
    return VortanHelper::FreeDescriptions(descriptions);
}

// ---- Client ----
// Guarded wraps what may allocate, start or join a thread, or lock; the rest cannot throw.

ErrorCode Vortan_Client_Create(VortanClientHandle_t** client) {
    if (!OutputGiven(__func__, client, "created client handle")) return ErrorCode_InvalidArgument;
    *client = nullptr;
    // The handle was set to null beforehand, so a failed construction leaves null there along with
    // ErrorCode_Internal. On success the caller owns the client until Vortan_Client_Destroy.
    return Guarded(__func__, [&] {
        *client = HandleFrom(new VortanClient());
        return ErrorCode_OK;
    });
}

ErrorCode Vortan_Client_Destroy(VortanClientHandle_t* client) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // The handle is dead from here on. A later call with it would not be caught, since ClientGiven
    // can recognise nothing but null.
    delete checked;
    return ErrorCode_OK;
}

ErrorCode Vortan_Client_Connect(VortanClientHandle_t* client, const sVortanClientConnectParams* params) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // The pointer is tested here because the lambda below dereferences it to pass a reference. The
    // values inside the parameters are left to Connect.
    if (!params) {
        OutputVortanLog(Verbosity_Error, "%s: Connect params cannot be null.", __func__);
        return ErrorCode_InvalidArgument;
    }
    return Guarded(__func__, [&] { return checked->Connect(*params); });
}

ErrorCode Vortan_Client_Disconnect(VortanClientHandle_t* client) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // The client object outlives the disconnect, so its handle still has to be given to
    // Vortan_Client_Destroy.
    return Guarded(__func__, [&] { return checked->Disconnect(); });
}

ErrorCode Vortan_Client_SetFrameReceivedCallback(VortanClientHandle_t* client, FrameReceivedCallback callback) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // Uses the same setter as Vortan_Client_SetFrameCallback, with a null context.
    return checked->SetFrameReceivedCallback(callback, nullptr);
}

ErrorCode Vortan_Client_SetFrameCallback(VortanClientHandle_t* client, FrameReceivedCallback callback, void* context) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    return checked->SetFrameReceivedCallback(callback, context);
}

ErrorCode Vortan_Client_GetStatistics(VortanClientHandle_t* client, sVortanClientStatistics* statistics) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, statistics, "statistics")) return ErrorCode_InvalidArgument;
    // The caller must set `size` before the call. A structure that was merely zeroed is refused,
    // because its size would not even cover the size member itself.
    if (statistics->size < sizeof(statistics->size)) {
        OutputVortanLog(Verbosity_Error, "%s: The statistics' size (%u) is smaller than its size member.", __func__,
                        statistics->size);
        return ErrorCode_InvalidArgument;
    }
    return Guarded(__func__, [&] { return checked->GetStatistics(statistics); });
}

ErrorCode Vortan_Client_GetConnectionState(VortanClientHandle_t* client, VortanConnectionState* state) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, state, "connection state")) return ErrorCode_InvalidArgument;
    *state = checked->GetConnectionState();
    return ErrorCode_OK;
}

// Accepted values are above 0 and up to 1e9 inclusive. Zero and negative numbers fail the first
// comparison, and positive infinity fails the second.
ErrorCode Vortan_Client_SetStallTimeout(VortanClientHandle_t* client, double seconds) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // Written so that NaN is refused too.
    if (!(seconds > 0.0) || seconds > 1e9) {
        OutputVortanLog(Verbosity_Error, "%s: Stall timeout (%g s) must be a positive number of seconds.", __func__,
                        seconds);
        return ErrorCode_InvalidArgument;
    }
    return checked->SetStallTimeout(seconds);
}

ErrorCode Vortan_Client_SetConnectionStateCallback(VortanClientHandle_t* client, ConnectionStateCallback callback,
                                                   void* context) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // The callback is passed on without a null check, and the context is handed over untouched
    // beside it.
    return checked->SetConnectionStateCallback(callback, context);
}

ErrorCode Vortan_Client_SetRawPacketCallback(VortanClientHandle_t* client, RawPacketCallback callback, void* context) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    return checked->SetRawPacketCallback(callback, context);
}

ErrorCode Vortan_Client_Request(VortanClientHandle_t* client, const char* command, void** response, int* responseLength,
                                int timeoutMilliseconds, int attempts) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked) return ErrorCode_InvalidArgument;
    // The pointer is tested before its first character is read, so null and "" end in the same
    // refusal.
    if (!command || command[0] == '\0') {
        OutputVortanLog(Verbosity_Error, "%s: Invalid request string (null or zero length).", __func__);
        return ErrorCode_InvalidArgument;
    }
    // Both outputs are checked before either is cleared. After that, a request that fails without
    // writing them leaves a null response of length 0.
    if (!OutputGiven(__func__, response, "pointer to response") ||
        !OutputGiven(__func__, responseLength, "response length")) {
        return ErrorCode_InvalidArgument;
    }
    *response = nullptr;
    *responseLength = 0;
    // The class takes the attempts first, this interface the time-out.
    return Guarded(__func__, [&] {
        // Both values are int, so the compiler would not notice a swap. A call with a time-out of
        // 100 and 3 attempts must arrive here as 3, 100.
        return checked->SendMessageAndWait(command, attempts, timeoutMilliseconds, response, responseLength);
    });
}

ErrorCode Vortan_Client_GetServerDescription(VortanClientHandle_t* client, sServerDescription* description) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, description, "server description")) return ErrorCode_InvalidArgument;
    return checked->GetServerDescription(description);
}

ErrorCode Vortan_Client_GetDataDescriptionList(VortanClientHandle_t* client, sDataDescriptions** descriptions,
                                               uint32_t descriptionTypes) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, descriptions, "pointer to descriptions")) {
        return ErrorCode_InvalidArgument;
    }
    // A request that fails leaves the list null.
    *descriptions = nullptr;
    // The type selection is passed on unchecked. A list received here is of the kind
    // Vortan_FreeDescriptions releases.
    return Guarded(__func__, [&] { return checked->GetDataDescriptionList(descriptions, descriptionTypes); });
}

ErrorCode Vortan_Client_SecondsSinceHostTimestamp(VortanClientHandle_t* client, uint64_t hostTimestamp,
                                                  double* seconds) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, seconds, "elapsed time")) return ErrorCode_InvalidArgument;
    // The client returns the time itself and no error code, so the lambda supplies ErrorCode_OK.
    // If the call throws, the assignment never happens and the output keeps its old value.
    return Guarded(__func__, [&] {
        *seconds = checked->SecondsSinceHostTimestamp(hostTimestamp);
        return ErrorCode_OK;
    });
}

ErrorCode Vortan_Client_GetPredictedRigidBodyPose(VortanClientHandle_t* client, int rigidBodyId, sRigidBodyData* pose,
                                                  double interval) {
    VortanClient* checked = ClientGiven(__func__, client);
    if (!checked || !OutputGiven(__func__, pose, "rigid body data")) return ErrorCode_InvalidArgument;
    // Just the sign can be judged here. Whether a rigid body with this ID exists is left to the
    // client, as is the interval.
    if (rigidBodyId < 0) {
        OutputVortanLog(Verbosity_Error, "%s: Specified rigid body index (%d) is invalid; less than zero.", __func__,
                        rigidBodyId);
        return ErrorCode_InvalidArgument;
    }
    return Guarded(__func__, [&] { return checked->GetPredictedRigidBodyPose(rigidBodyId, *pose, interval); });
}

ErrorCode Vortan_BroadcastServerDiscovery(sVortanDiscoveredServer* servers, int* count, uint32_t waitMilliseconds) {
    if (!servers) {
        OutputVortanLog(Verbosity_Error, "%s: Server output array cannot be null.", __func__);
        return ErrorCode_InvalidArgument;
    }
    if (!count) {
        OutputVortanLog(Verbosity_Error, "%s: In/out server count cannot be null.", __func__);
        return ErrorCode_InvalidArgument;
    }
    // On entry the count is the capacity of `servers`, so it must be set by the caller; on success
    // it is replaced by the number of servers found.
    if (*count <= 0) {
        OutputVortanLog(Verbosity_Error, "%s: Max server count (array size) must be greater than zero.", __func__);
        return ErrorCode_InvalidArgument;
    }
    // The discovery object is local to the body, so it is also destroyed when something in here
    // throws.
    return Guarded(__func__, [&] {
        VortanServerDiscovery discovery;
        // Finding no usable interface is no error: the search then simply finds nothing.
        discovery.StartDiscovery(0);
        // The calling thread blocks for the whole wait, even if servers answer early.
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
        discovery.EndDiscovery();
        // The total and the copied entries both come from this one vector, so they agree with each
        // other.
        const std::vector<sVortanDiscoveredServer> found = discovery.GetAllDiscoveredServers();
        // Limiting the size to INT_MAX first keeps the conversion to int within range.
        const int foundCount = static_cast<int>(std::min<size_t>(found.size(), INT_MAX));
        // The copy must precede the write to the count, which still holds the capacity. With room
        // for 3 and 5 found, 3 entries are copied and the count becomes 5, telling the caller that
        // the array was too small. With room for 8 and 2 found, the other 6 entries stay
        // untouched.
        std::copy_n(found.begin(), std::min(foundCount, *count), servers);
        *count = foundCount;
        return ErrorCode_OK;
    });
}

ErrorCode Vortan_CreateAsyncServerDiscovery(VortanDiscovery_t** discovery, VortanServerDiscoveredCallback callback,
                                            void* context) {
    if (!discovery) {
        OutputVortanLog(Verbosity_Error, "%s: Out pointer for handle cannot be null.", __func__);
        return ErrorCode_InvalidArgument;
    }
    if (!callback) {
        OutputVortanLog(Verbosity_Error, "%s: Callback cannot be null.", __func__);
        return ErrorCode_InvalidArgument;
    }
    return Guarded(__func__, [&] {
        // The object lives on after this call returns; the caller owns it through the handle and
        // ends it with Vortan_FreeAsyncServerDiscovery.
        VortanServerDiscovery* created = new VortanServerDiscovery();
        // Stored before the search starts, so that a callback can already find it.
        *discovery = HandleFrom(created);
        // The callback is set before the search starts, so no server can be found while there is
        // nobody to tell. It may therefore run before this function has returned.
        created->SetServerDiscoveredCallback(callback, context);
        created->StartDiscovery(0);
        return ErrorCode_OK;
    });
}

ErrorCode Vortan_FreeAsyncServerDiscovery(VortanDiscovery_t* discovery) {
    // Unlike Vortan_FreeDescriptions, null is an error here. As the search's thread is joined
    // below, this must not be called from that thread.
    if (!discovery) {
        OutputVortanLog(Verbosity_Error, "%s: Invalid handle.", __func__);
        return ErrorCode_InvalidArgument;
    }
    // Destruction ends the search, joining its thread.
    delete FromHandle(discovery);
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_GetTransmitTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp) {
    // The member pointer selects the field, and ReadFrameMember does the checks and the copy. The
    // name passed as __func__ makes the log line point to this accessor.
    return ReadFrameMember(__func__, frame, timestamp, "transmit timestamp", &sFrameOfMocapData::TransmitTimestamp);
}

ErrorCode Vortan_Frame_GetCameraDataReceivedTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp) {
    return ReadFrameMember(__func__, frame, timestamp, "camera data received timestamp",
                           &sFrameOfMocapData::CameraDataReceivedTimestamp);
}

ErrorCode Vortan_Frame_GetCameraMidExposureTimestamp(const sFrameOfMocapData* frame, uint64_t* timestamp) {
    return ReadFrameMember(__func__, frame, timestamp, "camera mid-exposure timestamp",
                           &sFrameOfMocapData::CameraMidExposureTimestamp);
}

// Delivers the packed pair as stored in the frame; Vortan_DecodeTimecode or
// Vortan_TimecodeStringify turns it into readable units.
ErrorCode Vortan_Frame_GetTimecode(const sFrameOfMocapData* frame, uint32_t* timecode, uint32_t* timecodeSubframe) {
    // Both pointers are checked before either is written.
    if (!FrameGiven(__func__, frame) || !OutputGiven(__func__, timecode, "timecode") ||
        !OutputGiven(__func__, timecodeSubframe, "timecode subframe")) {
        return ErrorCode_InvalidArgument;
    }
    *timecode = frame->Timecode;
    *timecodeSubframe = frame->TimecodeSubframe;
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t* count) {
    return ReadFrameMember(__func__, frame, count, "rigid body count", &sFrameOfMocapData::nRigidBodies);
}

ErrorCode Vortan_Frame_GetRigidBody(const sFrameOfMocapData* frame, int32_t index, sRigidBodyData* rigidBody) {
    // The index is a position in the frame's array, not a rigid body ID. Its bound is read from
    // the frame, so the null check has to come first.
    if (!FrameGiven(__func__, frame) || !OutputGiven(__func__, rigidBody, "rigid body data") ||
        !IndexValid(__func__, "rigid body", index, frame->nRigidBodies)) {
        return ErrorCode_InvalidArgument;
    }
    *rigidBody = frame->RigidBodies[index];
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_GetLabeledMarkerCount(const sFrameOfMocapData* frame, int32_t* count) {
    return ReadFrameMember(__func__, frame, count, "labeled marker count", &sFrameOfMocapData::nLabeledMarkers);
}

ErrorCode Vortan_Frame_GetLabeledMarker(const sFrameOfMocapData* frame, int32_t index, sMarker* marker) {
    // The bound is the labeled marker count alone; the frame's other markers are counted
    // separately and cannot be reached through this index.
    if (!FrameGiven(__func__, frame) || !OutputGiven(__func__, marker, "labeled marker") ||
        !IndexValid(__func__, "labeled marker", index, frame->nLabeledMarkers)) {
        return ErrorCode_InvalidArgument;
    }
    *marker = frame->LabeledMarkers[index];
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int32_t* count) {
    return ReadFrameMember(__func__, frame, count, "skeleton count", &sFrameOfMocapData::nSkeletons);
}

ErrorCode Vortan_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int32_t skeletonIndex, int32_t* skeletonId) {
    const sSkeletonData* skeleton = CheckedSkeleton(__func__, frame, skeletonId, "skeleton ID", skeletonIndex);
    // CheckedSkeleton has already logged the reason, so only the error code remains to be
    // returned.
    if (!skeleton) return ErrorCode_InvalidArgument;
    *skeletonId = skeleton->skeletonID;
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int32_t skeletonIndex,
                                                  int32_t* count) {
    const sSkeletonData* skeleton = CheckedSkeleton(__func__, frame, count, "skeleton rigid body count", skeletonIndex);
    if (!skeleton) return ErrorCode_InvalidArgument;
    *count = skeleton->nRigidBodies;
    return ErrorCode_OK;
}

ErrorCode Vortan_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int32_t skeletonIndex, int32_t boneIndex,
                                             sRigidBodyData* rigidBody) {
    const sSkeletonData* skeleton = CheckedSkeleton(__func__, frame, rigidBody, "rigid body data", skeletonIndex);
    // The skeleton is tested first because the bone's bound is read from it. Each skeleton has its
    // own count: one with 21 rigid bodies accepts bone indexes 0 to 20.
    if (!skeleton || !IndexValid(__func__, "skeleton rigid body", boneIndex, skeleton->nRigidBodies)) {
        return ErrorCode_InvalidArgument;
    }
    *rigidBody = skeleton->RigidBodies[boneIndex];
    return ErrorCode_OK;
}

}  // extern "C"
