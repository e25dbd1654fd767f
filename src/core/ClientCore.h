// The connection object behind a client: connection settings, the connected server's
// description, the packet and frame buffers, sockets and threads, the application's
// callbacks, the clock estimate of the server and the rigid-body prediction state.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "RigidbodyPredictor.h"
#include "VortanCAPI.h"
#include "VortanDataModel.h"
#include "VortanPacket.h"
#include "VortanTypes.h"
#include "core/StreamSource.h"
#include "net/Sockets.h"
#include "wire/ProtocolVersion.h"

// Decides which answer ends a confirmation wait.
using ConfirmationFilterFunc = std::function<bool(const sPacket*)>;

// An application callback with its context. The application sets it while the listeners
// read it; a reader always gets a function and a context that were set together, without
// taking a lock on the frame path.
template <typename Function>
class CallbackSlot {
public:
    struct Pair {
        Function function = nullptr;
        void* context = nullptr;
    };

    void Set(Function function, void* context) {
        std::lock_guard<std::mutex> lock(mWriter);
        // An odd sequence tells readers that the pair is changing.
        const unsigned sequence = mSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
        mFunction.store(function, std::memory_order_release);
        mContext.store(context, std::memory_order_release);
        mSequence.store(sequence + 1, std::memory_order_release);
    }

    // True while a function is set: one load, for the paths that mostly find none.
    bool IsSet() const { return mFunction.load(std::memory_order_relaxed) != nullptr; }

    Pair Get() const {
        for (;;) {
            const unsigned before = mSequence.load(std::memory_order_acquire);
            const Pair pair{mFunction.load(std::memory_order_acquire), mContext.load(std::memory_order_acquire)};
            if ((before & 1u) == 0 && mSequence.load(std::memory_order_acquire) == before) return pair;
            std::this_thread::yield();
        }
    }

private:
    std::mutex mWriter;
    std::atomic<unsigned> mSequence{0};
    std::atomic<Function> mFunction{nullptr};
    std::atomic<void*> mContext{nullptr};
};

// The multicast core; UnicastClientCore derives from it. With four packets and two frames
// inline it is well over a megabyte, so it only comes from Create(), on the heap.
//
// Threads: Initialize and Exit must not overlap any other call on the core. Requests may
// come from any application thread and run one at a time; on the core's own threads (its
// callbacks) they, Initialize and Exit are refused with ErrorCode_InvalidOperation, since
// they would wait for the very thread they run on.
class ClientCore {
public:
    static std::unique_ptr<ClientCore> Create();
    virtual ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    virtual ErrorCode Initialize(const sVortanClientConnectParams& params);
    virtual ErrorCode Exit();
    virtual bool Internal_IsMulticast() const;

    ErrorCode SetUserFrameReceivedCallback(FrameReceivedCallback callback, void* context);
    ErrorCode SetUserUnknownMessageCallback(UnknownMessageCallback callback, void* context);
    ErrorCode SetUserRawPacketCallback(RawPacketCallback callback, void* context);
    FrameReceivedCallback Internal_GetFrameCallback() const;
    void* Internal_GetFrameCallbackContext() const;
    UnknownMessageCallback Internal_GetUnknownMessageCallback() const;
    void* Internal_GetUnknownMessageCallbackContext() const;
    RawPacketCallback Internal_GetRawPacketCallback() const;
    void* Internal_GetRawPacketCallbackContext() const;

    // Sends nDataBytes + 4 bytes of `packet` to mHostSockAddr: the bytes sent, or -1. Silent.
    int SendToHost(const sPacket* packet);
    // ErrorCode_Network, leaving `description` untouched, until a server address is known.
    ErrorCode GetServerDescription(sServerDescription* description) const;

    // A text request: `attempts` sends (a negative count sends none), each waiting
    // `timeoutMilliseconds` for VOR_RESPONSE or VOR_UNRECOGNIZED_REQUEST. On ErrorCode_OK
    // *response points at a copy of the answer's bytes, valid until the calling thread's next
    // request.
    // ErrorCode_Network without an answer, ErrorCode_Other for an unknown request,
    // ErrorCode_InvalidArgument for a text that does not fit one packet. `quiet` drops the
    // debug lines.
    ErrorCode Request(const char* command, int attempts, int timeoutMilliseconds, void** response, int* responseLength,
                      bool quiet);
    // The server's descriptions of the selected types; the list is the caller's, released with
    // FreeDescriptions (null when it could not be decoded).
    ErrorCode GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes);
    // Asks for one frame: the core's polled frame, overwritten by the next one, or null.
    sFrameOfMocapData* RequestFrame();

    // Stands for "no clock estimate" in the results of SecondsSinceHostTimestamp.
    static constexpr double kNoClockEstimate = std::numeric_limits<double>::lowest();

    // The local clock: nanoseconds of the real-time clock since the Unix epoch.
    uint64_t Timestamp() const;
    // Takes one echo response into the clock estimate.
    void ProcessRoundTripResponse(const sPacket& responsePacket);
    // Seconds since the server's clock showed `hostTimestamp`, or kNoClockEstimate.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;

    // The body's pose predicted `interval` seconds from now. The first request for a body
    // only starts its predictor: ErrorCode_Other, with nothing but TrackingFlags (0) written.
    ErrorCode GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval);
    // True when `command` is a prediction-parameter change, applied here and never sent.
    // `result` is ErrorCode_OK either way.
    bool FilterClientCommand(const char* command, ErrorCode& result);

    static void ToRigidBodyPredictorPose(const sRigidBodyData& body, const double& time,
                                         RigidBodyPredictor::Pose<float>& pose);
    // Writes ID, position, orientation and a TrackingError of 0; TrackingFlags is the caller's.
    static void ToRigidBodyData(const RigidBodyPredictor::Pose<float>& pose, const int& id, sRigidBodyData& body);

    // Decodes a frame payload by the server's protocol version; a frame decoded completely
    // then feeds the predictors. The bytes consumed, or 1 when the frame was refused.
    int UnpackFrameOfData(const unsigned char* payload, int nDataBytes, sFrameOfMocapData* frame);
    // A new description list owned by the caller, or null.
    sDataDescriptions* UnpackDataDescriptions(const unsigned char* payload, int nDataBytes);

    // True, after a log line at `level`, when the caller runs on one of this core's threads,
    // where waiting for them (a request, connecting, disconnecting) would deadlock.
    bool RefusedOnOwnThread(const char* operation, Verbosity level) const;

protected:
    ClientCore();

    // A descriptor that a listener's wait watches besides its socket, so that a stop request
    // ends the wait at once rather than at its time-out.
    class WakeEvent {
    public:
        WakeEvent();
        ~WakeEvent();
        WakeEvent(const WakeEvent&) = delete;
        WakeEvent& operator=(const WakeEvent&) = delete;
        // -1 when none could be made: the waits then run to their time-outs.
        int Descriptor() const { return mDescriptor; }
        void Signal();
        void Reset();

    private:
        int mDescriptor;
    };

    // What datagrams are checked against, read in one step.
    struct HostView {
        uint32_t address;      // network order
        uint16_t commandPort;  // network order: where answers come from
        bool present;
    };

    // Connecting's first steps, shared by both cores: socket start-up, ports, multicast group
    // (multicast core only), local interface, server address, options, the host's socket
    // address, and a fresh server description and frames.
    ErrorCode PrepareConnection(const sVortanClientConnectParams& params);
    // Connecting, for both cores: `openCommandChannel` opens the command socket and starts
    // its listener; `startModeThreads` starts what the mode adds once the server is validated.
    ErrorCode InitializeConnection(const sVortanClientConnectParams& params,
                                   const std::function<ErrorCode()>& openCommandChannel,
                                   const std::function<ErrorCode()>& startModeThreads);
    // Takes `sock` as the command socket, asks for its receive buffer and starts `listen`
    // on the listener thread.
    template <typename Listen>
    ErrorCode OpenCommandChannel(int sock, Listen listen) {
        const ErrorCode result = TakeCommandSocket(sock);
        if (result != ErrorCode_OK) return result;
        return StartThread(mHostListenThread, &mStopHostListen, listen) ? ErrorCode_OK : ErrorCode_Internal;
    }
    ErrorCode TakeCommandSocket(int sock);
    ErrorCode InitializeCommandListener();
    ErrorCode InitializeDataListener();
    // The connect handshake: the client hello until server information comes, and the check
    // that the server streams in this core's mode.
    ErrorCode ValidateHostConnection();

    // The command socket's listener: answers, server information, echo responses; a
    // VOR_FRAMEOFDATA goes to `handleFrame`, anything else unknown is logged at `unknownLevel`.
    void CommandListenLoop(Verbosity unknownLevel, const char* channel,
                           const std::function<void(const sockaddr_in&)>& handleFrame);
    void HostListenThread_Func();
    void ReadDataThread_Func();
    void RoundTripThread_Func();
    // The line of a datagram dropped because decoding it ran out of memory.
    static void LogOutOfMemory(const sPacket& packet);
    // The line of a datagram dropped because it comes from another host than the server.
    static void LogIgnoredSender(const sockaddr_in& sender);
    // True when a stream frame from `sender`, on the server's address, comes from the
    // stream's source; the other ones are logged and dropped. On the stream's listener only.
    bool TakesStreamFrom(const sockaddr_in& sender);
    // Reads datagrams from `sock` into `packet` until `stop`, waiting at most `wait` at a
    // time, and hands each one that passes the length rule to `handle` with its sender.
    void ListenLoop(int sock, const WakeEvent& wake, const std::atomic<bool>& stop, std::chrono::milliseconds wait,
                    sPacket& packet, const std::function<void(const sockaddr_in&)>& handle);
    // The command-channel messages both cores treat alike, and the sender check: true when
    // the packet in mPacketIn_Command was dealt with (or dropped), false for a frame or a
    // message the caller handles.
    bool HandleCommandMessage(const sockaddr_in& sender);
    void HandleServerInfo(const sockaddr_in& sender);
    enum class FrameDecoding { NoVersion, Failed, Decoded };
    // Decodes a frame into `frame` once the server's version is known; what went wrong is
    // logged.
    FrameDecoding DecodeFrame(const sPacket& packet, sFrameOfMocapData& frame);
    // Decodes a stream frame into mStreamFrame and hands it to the frame callback.
    void DeliverStreamFrame(const sPacket& packet);
    // The unrecognised-message callback, or a log line naming `channel` at `level`.
    void HandleUnknownMessage(sPacket& packet, const sockaddr_in& sender, Verbosity level, const char* channel);
    // Hands a datagram that passed the length rule to the raw-packet callback, when one is
    // set and the datagram comes from the server. A datagram on the command socket belongs
    // to the data channel when a unicast server streamed it, from a port other than the one
    // it answers from.
    void OfferRawPacket(const sPacket& packet, const sockaddr_in& sender, bool commandSocket);

    void SetHostPresent();
    void GetHostName_ASync();
    ErrorCode GetHostByAddr(const uint8_t address[4], char hostName[256]);
    HostView CurrentHost() const;
    // Changes the server description (and the host's socket address) under their lock.
    template <typename Change>
    void UpdateServerDescription(Change&& change) {
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        change(mServerDescription);
    }

    // The confirmation slot, one exchange at a time (under mRequestMutex). Arming comes
    // before the send, so that an answer arriving at once is not missed.
    void ArmCommandConfirmation(ConfirmationFilterFunc filter);
    bool WaitForCommandConfirmation(std::chrono::milliseconds timeout);
    // Offers mPacketIn_Command to the armed wait; `descriptions`, decoded from it, is kept
    // for the waiter when the packet ends the wait and released otherwise. True when it did.
    bool CheckCommandConfirmation(sDataDescriptions* descriptions = nullptr);
    // Whether the armed wait would take mPacketIn_Command now.
    bool AwaitsCommandPacket();
    // Under mConfirmationMutex.
    bool ArmedWaitTakes(const sPacket& packet) const;
    enum class Exchange { Confirmed, TimedOut, SendFailed };
    // One attempt of a confirmed exchange of mPacketOut.
    Exchange ExchangeOnce(const ConfirmationFilterFunc& filter, std::chrono::milliseconds timeout);

    // Starts `body` on `thread`, marked as one of this core's threads, after stopping (with
    // `stop`) or joining the one it held, and with `stop` cleared. False (logged) when the
    // system cannot start it.
    template <typename Body>
    bool StartThread(std::thread& thread, std::atomic<bool>* stop, Body body) {
        if (stop) {
            StopAndJoin(thread, *stop);
            *stop = false;
        } else if (thread.joinable()) {
            thread.join();
        }
        try {
            // Through a closure: a thread state typed by a member pointer would be exported.
            thread = std::thread([this, body] {
                MarkOwnThread();
                body();
            });
            return true;
        } catch (const std::exception& error) {
            ReportThreadStartFailure(error);
            return false;
        }
    }
    void MarkOwnThread() const;
    static void ReportThreadStartFailure(const std::exception& error);
    // Starts the round-trip timing thread, stopping a previous one first.
    bool StartRoundTripThread();
    // Asks a thread to stop, wakes it if it waits in WaitForStop or on `wake`, and joins it.
    void StopAndJoin(std::thread& thread, std::atomic<bool>& stop, WakeEvent* wake = nullptr);
    // Sleeps one period, or less when `stop` is requested: true when it was.
    bool WaitForStop(const std::atomic<bool>& stop, std::chrono::milliseconds period);

    // Remembers the client stamp of an echo request sent, so that its answer counts.
    void NoteEchoRequest(uint64_t sent);
    // The clock operations at a given local time `now`.
    void ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now);
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now) const;

    VortanWire::ProtocolVersion ServerProtocolVersion() const;
    uint64_t HostClockFrequency() const;
    double LocalSeconds(uint64_t timestamp) const;
    // Hands the tracked rigid bodies of a completely decoded frame to their predictors.
    void FeedPredictors(const sFrameOfMocapData& frame);

    // Written by the listeners and the host-name thread, read by every thread: under
    // mDescriptionMutex, together with mHostSockAddr.
    sServerDescription mServerDescription{};
    // Under mConfirmationMutex: a list kept for the waiter that has not yet taken it.
    sDataDescriptions* mDataDescriptions = nullptr;
    sPacket mPacketOut{};
    sPacket mPacketIn_Data{};
    sPacket mPacketIn_Command{};
    sPacket mPacketIn_LastConfirmation{};
    sFrameOfMocapData mStreamFrame;
    sFrameOfMocapData mPolledFrame;
    bool mInitialized = false;
    bool mSocketsInitialized = false;
    in_addr mLocalAddress;
    in_addr mMulticastAddress;
    in_addr mServerAddress;
    sockaddr_in mHostSockAddr{};
    uint16_t mLocalCommandPort = 0;
    uint16_t mCommandPort = VortanHelper::kDefaultCommandPort;
    uint16_t mDataPort = 1511;
    int mCommandSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    int mDataSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    sConnectionOptions mConnectionOptions;
    // Makes the requests of any application threads one exchange at a time.
    std::mutex mRequestMutex;
    std::mutex mConfirmationMutex;
    std::atomic<bool> mAwaitingConfirmation{false};
    std::condition_variable mConfirmationCondition;
    ConfirmationFilterFunc mConfirmationFilter;
    mutable std::mutex mDescriptionMutex;
    std::thread mHostListenThread;
    std::atomic<bool> mStopHostListen{false};
    WakeEvent mHostListenWake;
    std::thread mDataListenThread;
    std::atomic<bool> mStopDataListen{false};
    WakeEvent mDataListenWake;
    std::thread mHostNameThread;
    // A lookup is running: later server information leaves it be rather than wait for it on
    // the listener, for a reverse lookup can take as long as the resolver's time-out.
    std::atomic<bool> mHostNameLookupRunning{false};
    int32_t mEchoRate = 4;
    std::thread mRoundTripThread;
    std::atomic<bool> mStopRoundTrip{false};
    // Wakes the timer threads out of their period when a stop is requested.
    std::mutex mStopMutex;
    std::condition_variable mStopCondition;
    mutable std::recursive_mutex mClockMutex;
    uint64_t mClientClockFrequency = 1000000000;
    uint64_t mSyncRequestTime = 0;
    uint64_t mSyncResponseTime = 0;
    uint64_t mSyncHostTime = 0;
    // The stamps of the last echo requests sent (0: none or answered), under mClockMutex.
    std::array<uint64_t, 8> mEchoesSent{};
    size_t mNextEchoSlot = 0;
    // The command listener's: the connect was confirmed, so server information must come from
    // mHostSockAddr itself.
    bool mConnectConfirmed = false;
    // The stream listener's: where stream frames come from.
    StreamSource mStreamSource;
    CallbackSlot<FrameReceivedCallback> mFrameCallback;
    CallbackSlot<UnknownMessageCallback> mUnknownMessageCallback;
    CallbackSlot<RawPacketCallback> mRawPacketCallback;
    RigidBodyPredictor::PredictorParams mPredictorParams;
    std::atomic<bool> mPredictorParamsChanged{false};
    std::atomic<bool> mPredictionAllowed{true};
    std::map<int32_t, RigidBodyPredictor::cRigidbodyPredictor<float>> mPredictors;
    // Makes the feeding of a frame, each pose request and each parameter change one step.
    std::mutex mPredictionMutex;
};
