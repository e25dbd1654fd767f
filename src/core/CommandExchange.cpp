#include "core/CommandExchange.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "VortanHelper.h"
#include "log/Log.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"

using std::chrono::milliseconds;
using VortanHelper::LogMessage;

namespace {

// The exchanges: attempts and the wait of each.
constexpr int kDescriptionAttempts = 3;
constexpr milliseconds kDescriptionTimeout(100);
constexpr milliseconds kFrameTimeout(500);

// The answer to the calling thread's last request, so that another thread's request cannot
// replace it while this one reads it. Sized once for the largest payload.
thread_local std::vector<unsigned char> tResponse;

bool IsRequestAnswer(const sPacket* packet) {
    return packet->iMessage == VOR_RESPONSE || packet->iMessage == VOR_UNRECOGNIZED_REQUEST;
}
bool IsDescriptionList(const sPacket* packet) { return packet->iMessage == VOR_MODELDEF; }

}  // namespace

CommandExchange::CommandExchange(SendFunction send, ClientStatistics& statistics)
    : mSend(std::move(send)), mStatistics(statistics) {}

CommandExchange::~CommandExchange() {
    VortanWire::ReleaseFrameArrays(&mPolledFrame);
    VortanHelper::FreeDescriptions(mDataDescriptions);
}

void CommandExchange::ClearPolledFrame() {
    // The frame owns its heap arrays, so they go first.
    VortanWire::ReleaseFrameArrays(&mPolledFrame);
    std::memset(static_cast<void*>(&mPolledFrame), 0, sizeof(mPolledFrame));
}

// ---- Arming, waiting, confirming ----

bool CommandExchange::ArmedWaitTakes(const sPacket& packet) const {
    return mAwaitingConfirmation && (!mConfirmationFilter || mConfirmationFilter(&packet));
}

sDataDescriptions* CommandExchange::Confirm(const sPacket& packet, sDataDescriptions* descriptions) {
    std::swap(descriptions, mDataDescriptions);
    std::memcpy(&mPacketIn_LastConfirmation, &packet, static_cast<size_t>(VortanWire::WireSize(packet)));
    mAwaitingConfirmation = false;
    return descriptions;
}

CommandExchange::Exchange CommandExchange::Attempt(const ConfirmationFilterFunc& filter, milliseconds timeout,
                                                   bool frameRequest) {
    sDataDescriptions* unclaimed;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        mConfirmationFilter = filter;
        mAwaitingConfirmation = true;
        mFrameRequestWaiting = frameRequest;
        // A list that reached an expired wait has nobody left to take it.
        unclaimed = std::exchange(mDataDescriptions, nullptr);
    }
    VortanHelper::FreeDescriptions(unclaimed);
    // A packet that did not leave cannot be answered.
    if (mSend(mPacketOut) == -1) return Exchange::SendFailed;
    mStatistics.CountRequest(ClientStatistics::Request::Sent);
    bool confirmed;
    {
        std::unique_lock<std::mutex> lock(mConfirmationMutex);
        confirmed = mConfirmationCondition.wait_for(lock, timeout, [this] { return !mAwaitingConfirmation; });
    }
    mStatistics.CountRequest(confirmed ? ClientStatistics::Request::Answered : ClientStatistics::Request::TimedOut);
    return confirmed ? Exchange::Confirmed : Exchange::TimedOut;
}

CommandExchange::Exchange CommandExchange::Once(const ConfirmationFilterFunc& filter, milliseconds timeout) {
    return Attempt(filter, timeout, false);
}

bool CommandExchange::CheckCommandConfirmation(const sPacket& packet, sDataDescriptions* descriptions) {
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        accepted = ArmedWaitTakes(packet);
        if (accepted) descriptions = Confirm(packet, descriptions);
    }
    if (accepted) mConfirmationCondition.notify_all();
    // Decoded for nobody, or replaced before anybody took it.
    VortanHelper::FreeDescriptions(descriptions);
    return accepted;
}

bool CommandExchange::AwaitsCommandPacket(const sPacket& packet) const {
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    return ArmedWaitTakes(packet);
}

void CommandExchange::FinishPolledFrame(const sPacket& packet, bool confirms) {
    sDataDescriptions* replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        mPolledFrameDecoding = false;
        if (confirms && mFrameRequestWaiting && ArmedWaitTakes(packet)) replaced = Confirm(packet, nullptr);
    }
    // Also wakes a requester that timed out and waits for the decoding to end.
    mConfirmationCondition.notify_all();
    VortanHelper::FreeDescriptions(replaced);
}

bool CommandExchange::HoldsUnclaimedList() const {
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    return mDataDescriptions != nullptr;
}

// ---- Requests ----

ErrorCode CommandExchange::Request(const char* command, int attempts, int timeoutMilliseconds, void** response,
                                   int* responseLength, bool quiet) {
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    *responseLength = 0;
    *response = nullptr;
    if (VortanWire::BuildRequest(mPacketOut, command) != ErrorCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Request of %zu characters does not fit one packet.",
                   std::strlen(command));
        return ErrorCode_InvalidArgument;
    }
    if (!quiet) LogMessage(Verbosity_Debug, "[Client] Requesting: %s", command);
    bool confirmed = false;
    for (int attempt = 0; attempt < attempts && !confirmed; ++attempt) {
        confirmed = Once(IsRequestAnswer, milliseconds(timeoutMilliseconds)) == Exchange::Confirmed;
    }
    if (!confirmed) return ErrorCode_Network;
    // The wait took the answer, and only this exchange arms another.
    if (mPacketIn_LastConfirmation.iMessage == VOR_UNRECOGNIZED_REQUEST) {
        mStatistics.CountRequest(ClientStatistics::Request::Refused);
        if (!quiet) LogMessage(Verbosity_Debug, "[Client] Server returned VOR_UNRECOGNIZED_REQUEST.");
        return ErrorCode_Other;
    }
    try {
        if (tResponse.capacity() == 0) tResponse.reserve(VORTAN_MAX_PAYLOAD_SIZE);
    } catch (const std::bad_alloc&) {
        LogMessage(Verbosity_Error, "[Client] Out of memory for the response to: %s", command);
        return ErrorCode_Internal;
    }
    const unsigned char* payload = mPacketIn_LastConfirmation.cPayload;
    // Within the capacity: no allocation, and the storage stays where it is.
    tResponse.assign(payload, payload + mPacketIn_LastConfirmation.nDataBytes);
    *response = tResponse.data();
    *responseLength = mPacketIn_LastConfirmation.nDataBytes;
    return ErrorCode_OK;
}

ErrorCode CommandExchange::GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes) {
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    VortanWire::BuildDescriptionRequest(mPacketOut, descriptionTypes);
    for (int attempt = 0; attempt < kDescriptionAttempts; ++attempt) {
        if (Once(IsDescriptionList, kDescriptionTimeout) != Exchange::Confirmed) continue;
        // The listener kept the list before it confirmed; from here on it is the caller's.
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        *descriptions = std::exchange(mDataDescriptions, nullptr);
        return ErrorCode_OK;
    }
    LogMessage(Verbosity_Error, "[Client] Request model definition received no response from server.");
    return ErrorCode_Internal;
}

sFrameOfMocapData* CommandExchange::RequestFrame() {
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    VortanWire::BuildFrameRequest(mPacketOut);
    // Whatever answer comes first ends the wait.
    const Exchange result = Attempt({}, kFrameTimeout, true);
    {
        // From here until the next frame request the polled frame is the caller's.
        std::unique_lock<std::mutex> lock(mConfirmationMutex);
        mFrameRequestWaiting = false;
        mConfirmationCondition.wait(lock, [this] { return !mPolledFrameDecoding; });
    }
    if (result == Exchange::Confirmed) return &mPolledFrame;
    LogMessage(Verbosity_Error, "[Client] Timed out while waiting for response.");
    return nullptr;
}
