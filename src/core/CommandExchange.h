// The request/answer exchange on the command channel: one confirmation slot, armed by the
// application thread that sends a request and offered every answer by the command listener,
// which wakes the waiter when the slot's filter takes one. Requests run one exchange at a time.
//
// Locks: mRequestMutex is held for the whole of a request (connect validation, text,
// description and frame requests); under it the requester takes mConfirmationMutex, and the
// core's description lock when it sends. mConfirmationMutex is taken last: nothing else is
// locked while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "VortanDataModel.h"
#include "VortanPacket.h"
#include "VortanTypes.h"
#include "core/ClientStatistics.h"

// Decides which answer ends a confirmation wait.
using ConfirmationFilterFunc = std::function<bool(const sPacket*)>;

class CommandExchange {
public:
    // Sends a packet to the server: the bytes sent, or -1.
    using SendFunction = std::function<int(const sPacket&)>;

    // Counts its exchanges in `statistics`.
    CommandExchange(SendFunction send, ClientStatistics& statistics);
    ~CommandExchange();
    CommandExchange(const CommandExchange&) = delete;
    CommandExchange& operator=(const CommandExchange&) = delete;

    // ---- The requester's side ----

    // Held by a requester for all of its exchange.
    std::mutex& RequestMutex() { return mRequestMutex; }
    // The packet the next exchange sends; under RequestMutex.
    sPacket& PacketOut() { return mPacketOut; }

    enum class Exchange { Confirmed, TimedOut, SendFailed };
    // One attempt: arms the slot with `filter` (before the send, so that an answer arriving at
    // once is not missed), sends PacketOut and waits `timeout` for an answer the filter takes.
    Exchange Once(const ConfirmationFilterFunc& filter, std::chrono::milliseconds timeout);

    // A text request: `attempts` sends (a negative count sends none), each waiting
    // `timeoutMilliseconds` for VOR_RESPONSE or VOR_UNRECOGNIZED_REQUEST. On ErrorCode_OK
    // *response points at a copy of the answer's bytes, valid until the calling thread's next
    // request. ErrorCode_Network without an answer, ErrorCode_Other for an unknown request,
    // ErrorCode_InvalidArgument for a text that does not fit one packet. `quiet` drops the
    // debug lines.
    ErrorCode Request(const char* command, int attempts, int timeoutMilliseconds, void** response, int* responseLength,
                      bool quiet);
    // The server's descriptions of the selected types; the list is the caller's, released with
    // FreeDescriptions (null when it could not be decoded).
    ErrorCode GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes);
    // Asks for one frame: the polled frame, which the listener leaves alone until the next
    // RequestFrame, or null.
    sFrameOfMocapData* RequestFrame();

    // ---- The command listener's side ----

    // Offers `packet` to the armed wait; `descriptions`, decoded from it, is kept for the
    // waiter when the packet ends the wait and released otherwise. True when it ended it.
    bool CheckCommandConfirmation(const sPacket& packet, sDataDescriptions* descriptions = nullptr);
    // Whether the armed wait would take `packet` now: a description list for nobody is not
    // worth decoding.
    bool AwaitsCommandPacket(const sPacket& packet) const;
    // A polled frame: decoded by `decode` into the polled frame only while a frame request
    // waits and would take it, outside the lock; `decode` tells whether the frame ends the wait.
    template <typename Decode>
    void OfferPolledFrame(const sPacket& packet, Decode&& decode) {
        {
            std::lock_guard<std::mutex> lock(mConfirmationMutex);
            if (!mFrameRequestWaiting || !ArmedWaitTakes(packet)) return;
            mPolledFrameDecoding = true;
        }
        FinishPolledFrame(packet, decode(mPolledFrame));
    }

    // ---- Lifecycle ----

    // Back to an empty polled frame, its heap arrays released; while no listener runs.
    void ClearPolledFrame();
    // True while a description list that reached the slot waits for a requester.
    bool HoldsUnclaimedList() const;

private:
    // Under mConfirmationMutex: whether the armed wait takes `packet`, and taking it, which
    // keeps `descriptions` for the waiter and returns the list it replaces.
    bool ArmedWaitTakes(const sPacket& packet) const;
    sDataDescriptions* Confirm(const sPacket& packet, sDataDescriptions* descriptions);
    void FinishPolledFrame(const sPacket& packet, bool confirms);
    Exchange Attempt(const ConfirmationFilterFunc& filter, std::chrono::milliseconds timeout, bool frameRequest);

    const SendFunction mSend;
    ClientStatistics& mStatistics;
    std::mutex mRequestMutex;
    alignas(8) sPacket mPacketOut{};

    mutable std::mutex mConfirmationMutex;
    std::condition_variable mConfirmationCondition;
    std::atomic<bool> mAwaitingConfirmation{false};
    ConfirmationFilterFunc mConfirmationFilter;
    alignas(8) sPacket mPacketIn_LastConfirmation{};
    // A list kept for the waiter that has not yet taken it.
    sDataDescriptions* mDataDescriptions = nullptr;
    // A RequestFrame waits: only then is a polled frame decoded, so that a frame handed to a
    // caller is never rewritten under it.
    bool mFrameRequestWaiting = false;
    // The listener decodes into mPolledFrame, outside the lock.
    bool mPolledFrameDecoding = false;
    sFrameOfMocapData mPolledFrame;
};
