// The connection object behind a client: it connects and disconnects, keeps what it knows of
// the server, dispatches every datagram its listeners read, and owns the parts that do the
// rest: the request exchange, the clock estimate, the prediction bank, the listener and timer
// threads and the host-name lookup.
//
// Threads: Initialize and Exit must not overlap any other call on the core. Requests may
// come from any application thread and run one at a time; on the core's own threads (its
// callbacks) they, Initialize and Exit are refused with ErrorCode_InvalidOperation, since
// they would wait for the very thread they run on.
//
// Locks, in the order they may be taken: the exchange's request lock (held for a whole
// request), then the exchange's confirmation lock or mDescriptionMutex, each of them alone.
// The clock, prediction and callback locks are taken alone: no lock is held while another
// is taken, except under the request lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "VortanDataModel.h"
#include "VortanPacket.h"
#include "VortanTypes.h"
#include "core/CallbackSlot.h"
#include "core/ClientStatistics.h"
#include "core/ClockEstimate.h"
#include "core/CommandExchange.h"
#include "core/ConnectionMonitor.h"
#include "core/HostNameLookup.h"
#include "core/PredictionBank.h"
#include "core/StreamSource.h"
#include "net/Sockets.h"
#include "threads/Listener.h"
#include "threads/PeriodicThread.h"
#include "wire/ProtocolVersion.h"

// The multicast core; UnicastClientCore derives from it. With its packets and frames inline
// it is well over a megabyte, so it only comes from Create(), on the heap.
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
    // Takes the application's callbacks and settings of `other`, the core this one replaces.
    void TakeApplicationSettings(const ClientCore& other);

    // Sends nDataBytes + 4 bytes of `packet` to mHostSockAddr: the bytes sent, or -1. Silent.
    int SendToHost(const sPacket* packet);
    // ErrorCode_Network, leaving `description` untouched, until a server address is known.
    ErrorCode GetServerDescription(sServerDescription* description) const;

    // The requests of CommandExchange, refused on the core's own threads. Request first offers
    // the text to the prediction command.
    ErrorCode Request(const char* command, int attempts, int timeoutMilliseconds, void** response, int* responseLength,
                      bool quiet);
    ErrorCode GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes);
    sFrameOfMocapData* RequestFrame();

    static constexpr double kNoClockEstimate = ClockEstimate::kNoClockEstimate;
    // The local clock: nanoseconds of the real-time clock since the Unix epoch.
    uint64_t Timestamp() const { return ClockEstimate::Timestamp(); }
    // Takes one echo response into the clock estimate, now.
    void ProcessRoundTripResponse(const sPacket& responsePacket);
    // Seconds since the server's clock showed `hostTimestamp`, or kNoClockEstimate.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;

    // The body's pose predicted `interval` seconds from now (see PredictionBank).
    ErrorCode GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval);
    bool FilterClientCommand(const char* command, ErrorCode& result);

    // Decodes a frame payload by the server's protocol version; a frame decoded completely
    // then feeds the predictors. The bytes consumed, or 1 when the frame was refused.
    int UnpackFrameOfData(const unsigned char* payload, int nDataBytes, sFrameOfMocapData* frame);
    // A new description list owned by the caller, or null.
    sDataDescriptions* UnpackDataDescriptions(const unsigned char* payload, int nDataBytes);

    // True, after a log line at `level`, when the caller runs on one of this core's threads,
    // where waiting for them (a request, connecting, disconnecting) would deadlock.
    bool RefusedOnOwnThread(const char* operation, Verbosity level) const;

    // ---- Health ----

    // The counters, the state and the clock estimate now (every member of the record).
    void GetStatistics(sVortanClientStatistics& statistics) const;
    VortanConnectionState GetConnectionState() const { return mMonitor.State(); }
    ErrorCode SetStallTimeout(double seconds) { return mMonitor.SetStallTimeout(seconds); }
    ErrorCode SetConnectionStateCallback(ConnectionStateCallback callback, void* context);

    // The parts, for whoever reports on them.
    const ClockEstimate& Clock() const { return mClock; }
    const PredictionBank& Prediction() const { return mPrediction; }
    const CommandExchange& Exchange() const { return mExchange; }
    // True when none of the core's threads runs.
    bool ThreadsStopped() const;
    // What the last Initialize took from its parameters. Not while one runs.
    struct Settings {
        uint16_t commandPort;
        uint16_t dataPort;
        in_addr localAddress;
        in_addr multicastAddress;
        sConnectionOptions options;
    };
    Settings ConnectionSettings() const {
        return {mCommandPort, mDataPort, mLocalAddress, mMulticastAddress, mConnectionOptions};
    }
    // The local port of the command socket, or 0 without one.
    uint16_t LocalCommandPort() const;

protected:
    ClientCore();

    // What datagrams are checked against, read in one step; a listener reads it once for each
    // batch of datagrams, and again after server information changed it.
    struct HostView {
        uint32_t address;      // network order
        uint16_t commandPort;  // network order: where answers come from
        bool present;
        VortanWire::ProtocolVersion version;
        uint16_t dataPort;  // network order: the one the server announced, or 0
    };
    using DatagramHandler = std::function<void(const sockaddr_in& sender, HostView& host)>;
    enum class FrameDecoding { NoVersion, Failed, Decoded };

    // ---- Connecting and disconnecting (ClientCore.cpp) ----

    // Connecting's first steps, shared by both cores: socket start-up, ports, multicast group
    // (multicast core only), local interface, server address, options, the host's socket
    // address, and a fresh server description and frames.
    ErrorCode PrepareConnection(const sVortanClientConnectParams& params);
    // Connecting, for both cores: `openCommandChannel` opens the command socket and starts
    // its listener; `startModeThreads` starts what the mode adds once the server is validated.
    ErrorCode InitializeConnection(const sVortanClientConnectParams& params,
                                   const std::function<ErrorCode()>& openCommandChannel,
                                   const std::function<ErrorCode()>& startModeThreads);
    // Takes `sock` as the command socket, asks for its receive buffer and starts the command
    // listener, which runs `readable` whenever the socket has a datagram.
    ErrorCode OpenCommandChannel(int sock, std::function<void()> readable);
    ErrorCode InitializeCommandListener();
    ErrorCode InitializeDataListener();
    // The connect handshake: the client hello until server information comes, and the check
    // that the server streams in this core's mode.
    ErrorCode ValidateHostConnection();
    // One Warning when a multicast client listens on another group or port than `server` announces.
    void WarnOfAnotherGroup(const sServerDescription& server) const;
    // Starts the round-trip timing thread, stopping a previous one first.
    bool StartRoundTripThread();
    // Runs first on every thread of the core: marks it as the core's and names it, unless
    // `name` is null.
    std::function<void()> OwnThread(const char* name) const;
    // Stops the threads in their order; the unicast core's own ones before.
    void StopThreads();

    // ---- Host state (ClientCore.cpp) ----

    HostView CurrentHost() const;
    VortanWire::ProtocolVersion ServerProtocolVersion() const;
    uint64_t HostClockFrequency() const;
    void SetHostPresent();
    void GetHostName_ASync();
    // Changes the server description (and the host's socket address) under their lock.
    template <typename Change>
    void UpdateServerDescription(Change&& change) {
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        change(mServerDescription);
    }

    // ---- What the listeners do with a datagram (ClientDispatch.cpp) ----

    // Reads the datagrams queued on `sock` into `packet`, one after the other without waiting,
    // and hands each that passes the length rule to `handle`; a mis-sized one is a warning only
    // when it comes from the server's host. Returns to the listener's wait when none is left,
    // or after a batch, so that a stop is seen.
    void DrainDatagrams(int sock, sPacket& packet, const DatagramHandler& handle);
    // The command socket's datagrams: answers, server information, echo responses; a
    // VOR_FRAMEOFDATA goes to `handleFrame`, anything else unknown is logged at `unknownLevel`.
    void HandleCommandDatagram(const sockaddr_in& sender, HostView& host, Verbosity unknownLevel, const char* channel,
                               const DatagramHandler& handleFrame);
    // The multicast data socket's datagrams.
    void HandleDataDatagram(const sockaddr_in& sender, HostView& host);
    // What the listeners run for each datagram their socket has: the multicast command
    // channel's, the data channel's.
    void HostListenThread_Func();
    void ReadDataThread_Func();
    // One echo request; false once the server is known not to answer them.
    bool RoundTripThread_Func(sPacket& request);
    void HandleServerInfo(const sockaddr_in& sender, HostView& host);
    // A polled frame, decoded only while a frame request waits; `confirmFailed` lets one that
    // does not decode end the wait too.
    void HandlePolledFrame(const HostView& host, bool confirmFailed);
    // Decodes a frame into `frame` once the server's version is known; what went wrong is
    // logged (a failure at Debug when `logFailure`).
    FrameDecoding DecodeFrame(const sPacket& packet, VortanWire::ProtocolVersion version, sFrameOfMocapData& frame,
                              bool logFailure, VortanWire::FrameRefusal* refusal = nullptr);
    // UnpackFrameOfData by a version already read.
    int UnpackFrameOfData(const unsigned char* payload, int nDataBytes, VortanWire::ProtocolVersion version,
                          sFrameOfMocapData* frame, VortanWire::FrameRefusal* refusal);
    // True when a stream frame from `sender`, on the server's address, comes from the
    // stream's source; the other ones are logged and dropped. On the stream's listener only.
    bool TakesStreamFrom(const sockaddr_in& sender, const HostView& host);
    // Decodes a stream frame into mStreamFrame and hands it to the frame callback.
    void DeliverStreamFrame(const sPacket& packet, const HostView& host);
    // The unrecognised-message callback, or a log line naming `channel` at `level`.
    void HandleUnknownMessage(sPacket& packet, const sockaddr_in& sender, Verbosity level, const char* channel);
    // Hands a datagram that passed the length rule to the raw-packet callback, when one is
    // set and the datagram comes from the server. A datagram on the command socket belongs
    // to the data channel when a unicast server streamed it, from a port other than the one
    // it answers from.
    void OfferRawPacket(const sPacket& packet, const sockaddr_in& sender, const HostView& host, bool commandSocket);
    // The channel a datagram belongs to: see OfferRawPacket.
    PacketChannel ChannelOf(const sockaddr_in& sender, const HostView& host, bool commandSocket) const;
    // The line and the count of a datagram dropped for want of memory, or because it comes
    // from a sender other than the server.
    void DropOutOfMemory(const sPacket& packet);
    void DropForeignSender(const sockaddr_in& sender);

    // ---- Connection settings and host state ----

    bool mInitialized = false;
    bool mSocketsInitialized = false;
    in_addr mLocalAddress;
    in_addr mMulticastAddress;
    in_addr mServerAddress;
    uint16_t mLocalCommandPort = 0;
    uint16_t mCommandPort = VORTAN_DEFAULT_COMMAND_PORT;
    uint16_t mDataPort = VORTAN_DEFAULT_DATA_PORT;
    int mCommandSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    int mDataSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    sConnectionOptions mConnectionOptions;
    // Written by the listeners and the host-name thread, read by every thread: under
    // mDescriptionMutex, together with mHostSockAddr.
    mutable std::mutex mDescriptionMutex;
    sServerDescription mServerDescription{};
    sockaddr_in mHostSockAddr{};
    // The command listener's: the connect was confirmed, so server information must come from
    // mHostSockAddr itself.
    bool mConnectConfirmed = false;
    // The stream listener's: where stream frames come from.
    StreamSource mStreamSource;

    // ---- Buffers of the listeners ----

    // Aligned, though the record is packed: the application reads the header of the packet it
    // is handed in place, and many programs bind a reference to its fields.
    alignas(8) sPacket mPacketIn_Data{};
    alignas(8) sPacket mPacketIn_Command{};
    sFrameOfMocapData mStreamFrame;

    // ---- Callbacks ----

    CallbackSlot<FrameReceivedCallback> mFrameCallback;
    CallbackSlot<UnknownMessageCallback> mUnknownMessageCallback;
    CallbackSlot<RawPacketCallback> mRawPacketCallback;

    // ---- Parts ----

    ClientStatistics mStatistics;
    ConnectionMonitor mMonitor{mStatistics};
    CommandExchange mExchange;
    int32_t mEchoRate = 4;
    ClockEstimate mClock{mEchoRate};
    PredictionBank mPrediction;
    VortanThreads::Listener mHostListener;
    VortanThreads::Listener mDataListener;
    VortanThreads::PeriodicThread mRoundTripTimer;
    HostNameLookup mHostNameLookup;
};
