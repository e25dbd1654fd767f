/*
 * Forwards an application's calls to the one ClientCore a client owns, multicast or unicast, and
 * hands back the core's answer. Calls that need the core go through OnCore, which returns a chosen
 * failure value when a move has left the client without one. Connect may replace the core by one
 * of the other mode and carries the application's settings over. Release takes a client down in a
 * fixed order and serves both the destructor and move assignment. The log callback belongs to the
 * process, not to one client, and the decoding, copying and freeing helpers need no core.
 */
#include "VortanClient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "VortanHelper.h"
#include "core/ClientCore.h"
#include "core/UnicastClientCore.h"
#include "log/Log.h"

namespace {

// The short form of a text request.
constexpr int kShortRequestAttempts = 3;
constexpr int kShortRequestTimeoutMs = 100;

std::unique_ptr<ClientCore> CreateCore(bool unicast) {
    if (unicast) return UnicastClientCore::Create();
    return ClientCore::Create();
}

// A C caller may store any int in the enumeration: read it as that integer, never as an
// enumeration value it may not be.
bool WantsUnicast(const sVortanClientConnectParams& params) {
    std::underlying_type_t<ConnectionType> type;
    static_assert(sizeof(type) == sizeof(params.connectionType), "the field is read whole");
    std::memcpy(&type, &params.connectionType, sizeof(type));
    // Any integer other than ConnectionType_Unicast counts as multicast here, so a stray value
    // still picks a mode.
    return type == ConnectionType_Unicast;
}

// The log route takes no context, so the one legacy callback waits here for the lines that
// ToLegacyCallback passes on.
std::atomic<VortanClient::MessageCallback> gLegacyMessageCallback{nullptr};

void ToLegacyCallback(Verbosity level, const char* message) {
    // Loaded once into a local: another thread may store null between the check and the call, and
    // a second load would then call through null.
    const VortanClient::MessageCallback callback = gLegacyMessageCallback.load();
    if (!callback) return;
    // The legacy callback may write to its text: it gets a copy, never the route's buffer.
    char copy[VortanHelper::kLogBufferSize];
    // The "%s" keeps percent signs in the message from being read as formats. A message longer
    // than the buffer is cut, and the copy is still terminated.
    std::snprintf(copy, sizeof(copy), "%s", message);
    callback(level, copy);
}

// Runs `call` on the client's core. A client that was moved from has none: one line, and
// `failure`.
template <typename Result, typename Call>
Result OnCore(const std::unique_ptr<ClientCore>& core, const char* member, Result failure, Call call) {
    // The call runs on the core as it is now. A call that replaces the core, as Connect does, must
    // not use its reference afterwards.
    if (core) return call(*core);
    // The member's name comes in as an argument because __func__ inside the caller's lambda would
    // name the lambda's own operator instead.
    VortanHelper::LogMessage(Verbosity_Error, "VortanClient::%s: The client was moved from and has no connection.",
                             member);
    return failure;
}

}  // namespace

VortanClient::VortanClient() : VortanClient(ConnectionType_Multicast) {}

// Anything but ConnectionType_Multicast starts with a unicast core. The choice is not final, since
// Connect switches the core when its parameters ask for the other mode.
VortanClient::VortanClient(int connectionType) : mCore(CreateCore(connectionType != ConnectionType_Multicast)) {}

VortanClient::~VortanClient() { Release(); }

// The listeners reach the core and the kept function objects, never this object: both move
// with their pointers, and the threads go on as they were.
VortanClient::VortanClient(VortanClient&& other) noexcept
    : mKeptFunctions(std::exchange(other.mKeptFunctions, {})), mCore(std::move(other.mCore)) {}

VortanClient& VortanClient::operator=(VortanClient&& other) noexcept {
    // Without this check a self-assignment would release the very core and functions it is about
    // to take over.
    if (this == &other) return *this;
    Release();
    // The exchange leaves the other client's list empty for certain, so its destructor cannot
    // destroy the same function objects a second time.
    mKeptFunctions = std::exchange(other.mKeptFunctions, {});
    mCore = std::move(other.mCore);
    return *this;
}

// Does nothing for a client that was moved from: its core is null and its list empty. Afterwards
// this object is in that same state, ready for move assignment to fill.
void VortanClient::Release() noexcept {
    // Its threads stop first, while the core is still there for a callback that asks it
    // something; then the core, and then the function objects its listeners called.
    if (mCore) mCore->Exit();
    mCore.reset();
    for (const KeptFunction& kept : mKeptFunctions) kept.destroy(kept.function);
    mKeptFunctions.clear();
}

// On a connected client, a call for the same mode is refused by Initialize as already initialized,
// while a call for the other mode ends the old connection and opens a new one. If the new
// connection then fails, the client keeps the new, unconnected core.
ErrorCode VortanClient::Connect(const sVortanClientConnectParams& params) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation, [&](ClientCore& current) {
        // A switch would destroy the core whose thread runs this call.
        if (current.RefusedOnOwnThread("Connect", Verbosity_Warning)) return ErrorCode_InvalidOperation;
        const bool unicast = WantsUnicast(params);
        const bool isUnicast = !current.Internal_IsMulticast();
        if (unicast != isUnicast) {
            VortanHelper::LogMessage(Verbosity_Info,
                                     "VortanClient::Connect: Switching client to %s based on "
                                     "sVortanClientConnectParams::connectionType.",
                                     unicast ? "unicast" : "multicast");
            // Made before the old core goes, so that a failed allocation leaves the client as it was.
            std::unique_ptr<ClientCore> core = CreateCore(unicast);
            // The new core has no threads yet, so the callbacks are in place before its first
            // packet arrives, and the application need not set them again.
            core->TakeApplicationSettings(current);
            current.Exit();
            // This destroys the old core, and `current` refers to nothing from here on. That is
            // why the call below goes through mCore.
            mCore = std::move(core);
        }
        return mCore->Initialize(params);
    });
}

ErrorCode VortanClient::Disconnect() {
    // The core stays after its connection ends, so the callbacks set on it are still there for the
    // next Connect. Disconnecting a client that is not connected gives ErrorCode_InvalidOperation.
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation, [](ClientCore& core) { return core.Exit(); });
}

ErrorCode VortanClient::Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation, [&](ClientCore& core) {
        sVortanClientConnectParams params;
        // Asks for the mode the core already has, so that Connect never switches it on this path.
        params.connectionType = core.Internal_IsMulticast() ? ConnectionType_Multicast : ConnectionType_Unicast;
        // Only the low 16 bits of each port are kept: 65537 becomes 1. A port of 0 passes through
        // and selects the default port in the core.
        params.commandPort = static_cast<uint16_t>(commandPort);
        params.dataPort = static_cast<uint16_t>(dataPort);
        params.hostAddress = serverAddress;
        params.localInterface = localAddress;
        return Connect(params);
    });
}

ErrorCode VortanClient::SetFrameReceivedCallback(FrameReceivedCallback callback, void* context) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.SetUserFrameReceivedCallback(callback, context); });
}

ErrorCode VortanClient::SetUnknownMessageCallback(UnknownMessageCallback callback, void* context) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.SetUserUnknownMessageCallback(callback, context); });
}

ErrorCode VortanClient::SetRawPacketCallback(RawPacketCallback callback, void* context) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.SetUserRawPacketCallback(callback, context); });
}

ErrorCode VortanClient::SetMessageCallback(MessageCallback callback) {
    // Stored before the route is installed, so that the first line ToLegacyCallback receives
    // already finds its callback. One slot serves the whole process: a call on one client replaces
    // the callback set through another.
    gLegacyMessageCallback.store(callback);
    return VortanHelper::SetErrorMsgHandlerFunc(callback ? &ToLegacyCallback : nullptr);
}

ErrorCode VortanClient::SetMessageCallback(LogCallback callback) {
    return VortanHelper::SetErrorMsgHandlerFunc(callback);
}

void VortanClient::SetVerbosityLevel(int) {
    VortanHelper::LogMessage(Verbosity_Warning,
                             "VortanClient::SetVerbosityLevel is no longer supported; implement filtering logic in "
                             "your log callback handler instead.");
}

ErrorCode VortanClient::GetServerDescription(sServerDescription* description) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.GetServerDescription(description); });
}

ErrorCode VortanClient::GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.GetDataDescriptionList(descriptions, descriptionTypes); });
}

int VortanClient::GetDataDescriptions(sDataDescriptions** descriptions) {
    return OnCore(mCore, __func__, 0, [&](ClientCore& core) {
        // The list pointer is read only after the request succeeded. A failed request and a
        // missing list both give 0, which a caller cannot tell from an empty list.
        if (core.GetDataDescriptionList(descriptions, VOR_ALL_DESCRIPTIONS) != ErrorCode_OK || !*descriptions) return 0;
        return static_cast<int>((*descriptions)->nDataDescriptions);
    });
}

sFrameOfMocapData* VortanClient::GetLastFrameOfData() {
    // The cast fixes the template's result type as a frame pointer; a bare nullptr would make it
    // std::nullptr_t.
    return OnCore(mCore, __func__, static_cast<sFrameOfMocapData*>(nullptr),
                  [](ClientCore& core) { return core.RequestFrame(); });
}

ErrorCode VortanClient::SendMessageAndWait(const char* command, void** response, int* responseLength) {
    return SendMessageAndWait(command, kShortRequestAttempts, kShortRequestTimeoutMs, response, responseLength);
}

ErrorCode VortanClient::SendMessageAndWait(const char* command, int attempts, int timeoutMilliseconds, void** response,
                                           int* responseLength) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation, [&](ClientCore& core) {
        // The last argument is the core's `quiet` flag, which stays off for requests made by the
        // application.
        return core.Request(command, attempts, timeoutMilliseconds, response, responseLength, false);
    });
}

ErrorCode VortanClient::GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& pose, double interval) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.GetPredictedRigidBodyPose(rigidBodyId, pose, interval); });
}

double VortanClient::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    return OnCore(mCore, __func__, ClientCore::kNoClockEstimate,
                  [&](ClientCore& core) { return core.SecondsSinceHostTimestamp(hostTimestamp); });
}

void VortanClient::VortanVersion(unsigned char version[4]) { VortanHelper::VortanVersion(version); }

bool VortanClient::DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                                  int* frames, int* subframe) {
    return VortanHelper::DecodeTimecode(timecode, timecodeSubframe, hours, minutes, seconds, frames, subframe);
}

bool VortanClient::TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize) {
    return VortanHelper::TimecodeStringify(timecode, timecodeSubframe, buffer, bufferSize) == ErrorCode_OK;
}

void VortanClient::DecodeID(uint32_t compositeId, int* entityId, int* memberId) {
    VortanHelper::DecodeID(static_cast<int>(compositeId), entityId, memberId);
}

void VortanClient::CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    VortanHelper::CopyFrame(source, destination);
}

void VortanClient::FreeFrame(sFrameOfMocapData* frame) { VortanHelper::FreeFrame(frame); }

void VortanClient::FreeDescriptions(sDataDescriptions* descriptions) { VortanHelper::FreeDescriptions(descriptions); }

ErrorCode VortanClient::GetStatistics(sVortanClientStatistics* statistics) const {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation, [&](ClientCore& core) {
        sVortanClientStatistics now;
        core.GetStatistics(now);
        // The members that fit in the caller's record, its size left as the caller set it.
        const size_t known = std::min<size_t>(statistics->size, sizeof(now));
        if (known > sizeof(now.size)) {
            std::memcpy(reinterpret_cast<char*>(statistics) + sizeof(now.size),
                        reinterpret_cast<const char*>(&now) + sizeof(now.size), known - sizeof(now.size));
        }
        return ErrorCode_OK;
    });
}

VortanConnectionState VortanClient::GetConnectionState() const {
    return OnCore(mCore, __func__, ConnectionState_Disconnected,
                  [](ClientCore& core) { return core.GetConnectionState(); });
}

ErrorCode VortanClient::SetStallTimeout(double seconds) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.SetStallTimeout(seconds); });
}

ErrorCode VortanClient::SetConnectionStateCallback(ConnectionStateCallback callback, void* context) {
    return OnCore(mCore, __func__, ErrorCode_InvalidOperation,
                  [&](ClientCore& core) { return core.SetConnectionStateCallback(callback, context); });
}
