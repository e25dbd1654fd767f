// The connection object behind a client: connection settings, the connected server's
// description, the packet and frame buffers, sockets and threads, the application's
// callbacks, the clock estimate of the server and the rigid-body prediction state.
#pragma once

#include <netinet/in.h>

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

#include "ProtocolVersion.h"
#include "RigidbodyPredictor.h"
#include "VortanDataModel.h"
#include "VortanNetwork.h"
#include "VortanPacket.h"
#include "VortanTypes.h"

using FrameReceivedCallback = void (*)(sFrameOfMocapData* frame, void* context);
using UnknownMessageCallback = void (*)(sPacket* packet, void* context);
// Decides which answer ends a confirmation wait.
using ConfirmationFilterFunc = std::function<bool(const sPacket*)>;

// The multicast core; UnicastClientCore derives from it. With four packets and two frames
// inline it is well over a megabyte, so it only comes from Create(), on the heap.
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
    FrameReceivedCallback Internal_GetFrameCallback() const;
    void* Internal_GetFrameCallbackContext() const;
    UnknownMessageCallback Internal_GetUnknownMessageCallback() const;
    void* Internal_GetUnknownMessageCallbackContext() const;

    // Sends nDataBytes + 4 bytes of `packet` to mHostSockAddr: the bytes sent, or -1. Silent.
    int SendToHost(const sPacket* packet);
    // ErrorCode_Network, leaving `description` untouched, until a server address is known.
    ErrorCode GetServerDescription(sServerDescription* description) const;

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

protected:
    ClientCore();

    // Connecting's first steps, shared by both cores: socket start-up, ports, multicast group
    // (multicast core only), local interface, server address, options, the host's socket
    // address, and a fresh server description and frames.
    ErrorCode PrepareConnection(const sVortanClientConnectParams& params);

    void RoundTripThread_Func();
    // Starts the round-trip timing thread, stopping a previous one first.
    void StartRoundTripThread();
    // Asks a thread to stop, wakes it if it waits in WaitForStop, and joins it.
    void StopAndJoin(std::thread& thread, std::atomic<bool>& stop);
    // Sleeps one period, or less when `stop` is requested: true when it was.
    bool WaitForStop(const std::atomic<bool>& stop, std::chrono::milliseconds period);

    // The clock operations at a given local time `now`.
    void ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now);
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now) const;

    VortanWire::ProtocolVersion ServerProtocolVersion() const;
    double LocalSeconds(uint64_t timestamp) const;
    // Hands the tracked rigid bodies of a completely decoded frame to their predictors.
    void FeedPredictors(const sFrameOfMocapData& frame);

    sServerDescription mServerDescription{};
    sDataDescriptions* mDataDescriptions = nullptr;  // not owned: handed to the requester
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
    uint16_t mCommandPort = 1510;
    uint16_t mDataPort = 1511;
    int mCommandSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    int mDataSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    sConnectionOptions mConnectionOptions;
    std::thread::id mMainThreadId;
    std::mutex mConfirmationMutex;
    std::atomic<bool> mAwaitingConfirmation{false};
    std::condition_variable mConfirmationCondition;
    ConfirmationFilterFunc mConfirmationFilter;
    std::thread mHostListenThread;
    std::atomic<bool> mStopHostListen{false};
    std::thread mDataListenThread;
    std::atomic<bool> mStopDataListen{false};
    std::thread mHostNameThread;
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
    FrameReceivedCallback mFrameCallback = nullptr;
    void* mFrameCallbackContext = nullptr;
    UnknownMessageCallback mUnknownMessageCallback = nullptr;
    void* mUnknownMessageCallbackContext = nullptr;
    RigidBodyPredictor::PredictorParams mPredictorParams;
    std::atomic<bool> mPredictorParamsChanged{false};
    std::atomic<bool> mPredictionAllowed{true};
    std::map<int32_t, RigidBodyPredictor::cRigidbodyPredictor<float>> mPredictors;
    // Makes the feeding of a frame, each pose request and each parameter change one step.
    std::mutex mPredictionMutex;
};
