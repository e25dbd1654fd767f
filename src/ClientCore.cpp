/*
 * Keeps a client's link to a motion server: it settles addresses and ports, ends threads and
 * sockets, estimates the server's clock and predicts rigid-body poses. Echo responses refine one
 * kept round trip, which turns server stamps into ages in local seconds. A decoded frame passes
 * from UnpackFrameOfData to FeedPredictors, which uses those ages to date its samples, and
 * GetPredictedRigidBodyPose then asks the same predictors for a pose at a later local time. The
 * protocol version and clock rate in mServerDescription steer both decoding and timing.
 * mPredictionMutex may be held while mClockMutex is taken, so code holding mClockMutex must not
 * take mPredictionMutex.
 */
#include "ClientCore.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "DescriptionDecoder.h"
#include "FrameDecoder.h"
#include "VortanLog.h"
#include "VortanPackets.h"

using RigidBodyPredictor::PredictorParams;
using PredictorPose = RigidBodyPredictor::Pose<float>;

namespace {

constexpr uint16_t kDefaultCommandPort = 1510;
constexpr uint16_t kDefaultDataPort = 1511;
constexpr const char* kDefaultMulticastGroup = "239.255.42.99";

// The client-side command and the parameters it may change, tried in this order.
constexpr char kSetPredictionParameter[] = "SetPredictionParameter";
// Matching is by prefix in table order, so "smoothingX" also selects smoothing. No present name
// begins with another; a new name that extends an existing one must stand before it, or the
// shorter one would win.
const struct PredictionKeyword {
    const char* name;
    double PredictorParams::*field;
} kPredictionKeywords[] = {
    {"smoothing", &PredictorParams::smoothing},
    {"velocityMeasurementNoise", &PredictorParams::velocityMeasurementNoise},
    {"velocityProcessNoise", &PredictorParams::velocityProcessNoise},
    {"angularMeasurementNoise", &PredictorParams::angularMeasurementNoise},
    {"angularProcessNoise", &PredictorParams::angularProcessNoise},
};

constexpr int16_t kTrackedFlag = 1;

bool IsEmpty(const char* text) { return !text || text[0] == '\0'; }

// Back to an empty record; the frame owns its heap arrays, so they go first.
void ClearFrame(sFrameOfMocapData& frame) {
    // Zeroing first would wipe the array pointers and leak what they point to.
    VortanWire::ReleaseFrameArrays(&frame);
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
}

}  // namespace

std::unique_ptr<ClientCore> ClientCore::Create() { return std::unique_ptr<ClientCore>(new ClientCore()); }

ClientCore::ClientCore()
    : mLocalAddress{htonl(INADDR_LOOPBACK)},
      mMulticastAddress{inet_addr(kDefaultMulticastGroup)},
      mServerAddress{INADDR_NONE},
      mMainThreadId(std::this_thread::get_id()) {}

ClientCore::~ClientCore() {
    // The threads use members of this object and must be joined before those are destroyed;
    // destroying a joinable std::thread ends the program. The frame arrays go after that, when no
    // thread can still be filling them.
    ClientCore::Exit();
    VortanWire::ReleaseFrameArrays(&mStreamFrame);
    VortanWire::ReleaseFrameArrays(&mPolledFrame);
}

ErrorCode ClientCore::Initialize(const sVortanClientConnectParams& params) {
    if (mInitialized) {
        VortanHelper::LogMessage(Verbosity_Warning, "[Client] Already initialized.");
        return ErrorCode_InvalidOperation;
    }
    ErrorCode result = PrepareConnection(params);
    // This core opens no command channel yet, so there is no connection to report.
    if (result == ErrorCode_OK) result = ErrorCode_InvalidOperation;
    // The code from Exit is dropped, since without a completed initialization it is
    // ErrorCode_InvalidOperation and would hide the cause held in `result`, such as
    // ErrorCode_Network.
    Exit();
    return result;
}

// The first failure returns at once and leaves the fields set so far changed. Undoing the socket
// start-up is left to Exit, which relies on mSocketsInitialized to know that it happened.
ErrorCode ClientCore::PrepareConnection(const sVortanClientConnectParams& params) {
    using VortanHelper::LogMessage;
    if (!mSocketsInitialized) {
        const int startup = VortanHelper::InitializeSockets();
        if (startup != 0) {
            LogMessage(Verbosity_Error, "[Client] InitializeSockets failed (error: %d)\n", startup);
            return ErrorCode_Network;
        }
        mSocketsInitialized = true;
    }

    // A port of 0 selects the default. Both ports are kept in host byte order and converted only
    // when a socket address is built.
    mCommandPort = params.commandPort ? params.commandPort : kDefaultCommandPort;
    mDataPort = params.dataPort ? params.dataPort : kDefaultDataPort;
    if (Internal_IsMulticast()) {
        // Unreadable text gives 255.255.255.255, which joins no group.
        mMulticastAddress.s_addr = inet_addr(IsEmpty(params.multicastGroup) ? kDefaultMulticastGroup
                                                                             : params.multicastGroup);
    }

    const char* hostAddress = params.hostAddress ? params.hostAddress : "";
    if (!IsEmpty(params.localInterface)) {
        if (VortanHelper::IPAddress_StringToAddr(params.localInterface, &mLocalAddress) != ErrorCode_OK) {
            LogMessage(Verbosity_Error, "[Client] Unable to find NIC Card Address \"%s\"", params.localInterface);
            return ErrorCode_Network;
        }
        LogMessage(Verbosity_Info, "[Client] Initializing using my address: %s",
                   VortanWire::ToDotted(mLocalAddress).text);
    } else {
        // With no interface named, the local address is chosen by the host to be reached, so a
        // machine with several networks can use the one that leads there.
        mLocalAddress.s_addr = VortanHelper::GetBestLocalAddress(hostAddress);
        if (mLocalAddress.s_addr == INADDR_NONE) return ErrorCode_Network;
        LogMessage(Verbosity_Info, "[Client] Initializing using local address: %s",
                   VortanWire::ToDotted(mLocalAddress).text);
    }

    if (VortanHelper::IPAddress_StringToAddr(hostAddress, &mServerAddress) != ErrorCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to convert \"%s\" to IP Address for Host", hostAddress);
        return ErrorCode_Network;
    }

    mConnectionOptions.optionFlag = params.optionFlag;
    std::memcpy(mConnectionOptions.optionBytes, params.optionBytes, sizeof(mConnectionOptions.optionBytes));

    mHostSockAddr = sockaddr_in{};
    mHostSockAddr.sin_family = AF_INET;
    mHostSockAddr.sin_port = htons(mCommandPort);
    mHostSockAddr.sin_addr = mServerAddress;

    // Server information is accepted from this address only.
    mServerDescription = sServerDescription{};
    // The bytes stay in network order, so HostAddress[0] is the first dotted number: 192 for
    // 192.168.1.5. GetServerDescription takes a 0 there to mean that no server address is known.
    std::memcpy(mServerDescription.HostAddress, &mServerAddress, sizeof(mServerDescription.HostAddress));

    ClearFrame(mPolledFrame);
    ClearFrame(mStreamFrame);
    return ErrorCode_OK;
}

// Cleans up even when the client was never initialized, and then returns
// ErrorCode_InvalidOperation. Threads that never started are skipped, so a half-prepared
// connection can be ended too.
ErrorCode ClientCore::Exit() {
    // Threads first, so that none is left reading a closed socket.
    StopAndJoin(mDataListenThread, mStopDataListen);
    StopAndJoin(mHostListenThread, mStopHostListen);
    // This thread has no stop flag, so Exit waits until it finishes by itself.
    if (mHostNameThread.joinable()) mHostNameThread.join();
    StopAndJoin(mRoundTripThread, mStopRoundTrip);
    VortanHelper::ShutdownSocket(&mCommandSocket);
    VortanHelper::ShutdownSocket(&mDataSocket);
    if (mSocketsInitialized) {
        VortanHelper::UninitializeSockets();
        mSocketsInitialized = false;
    }
    if (!mInitialized) return ErrorCode_InvalidOperation;
    mInitialized = false;
    return ErrorCode_OK;
}

bool ClientCore::Internal_IsMulticast() const { return true; }

ErrorCode ClientCore::SetUserFrameReceivedCallback(FrameReceivedCallback callback, void* context) {
    mFrameCallback = callback;
    mFrameCallbackContext = context;
    return ErrorCode_OK;
}

ErrorCode ClientCore::SetUserUnknownMessageCallback(UnknownMessageCallback callback, void* context) {
    mUnknownMessageCallback = callback;
    mUnknownMessageCallbackContext = context;
    return ErrorCode_OK;
}

FrameReceivedCallback ClientCore::Internal_GetFrameCallback() const { return mFrameCallback; }

void* ClientCore::Internal_GetFrameCallbackContext() const { return mFrameCallbackContext; }

UnknownMessageCallback ClientCore::Internal_GetUnknownMessageCallback() const { return mUnknownMessageCallback; }

void* ClientCore::Internal_GetUnknownMessageCallbackContext() const { return mUnknownMessageCallbackContext; }

// WireSize limits the send to the used part of the packet instead of the whole buffer. On -1 the
// socket error is left for the caller to report, as the round-trip thread does.
int ClientCore::SendToHost(const sPacket* packet) {
    return static_cast<int>(sendto(mCommandSocket, packet, static_cast<size_t>(VortanWire::WireSize(*packet)), 0,
                                   reinterpret_cast<const sockaddr*>(&mHostSockAddr), sizeof(mHostSockAddr)));
}

ErrorCode ClientCore::GetServerDescription(sServerDescription* description) const {
    if (mServerDescription.HostAddress[0] == 0) return ErrorCode_Network;
    *description = mServerDescription;
    return ErrorCode_OK;
}

// ---- Clock synchronisation ----

uint64_t ClientCore::Timestamp() const {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The sum is a double, whose 53 significant bits put present-day values, about 1.7e18, 256
    // apart; stamps therefore advance in steps of 256 ns.
    return static_cast<uint64_t>(static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec));
}

void ClientCore::RoundTripThread_Func() {
    VortanHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    sPacket request;
    VortanWire::BuildEchoRequest(request, 0);
    // An mEchoRate of 4 gives 1000 / 4 = 250 ms between requests. The rate is a divisor here and
    // in the widening of the round trip, so it must not be 0.
    const std::chrono::milliseconds period(1000 / mEchoRate);
    while (!mStopRoundTrip) {
        // Servers of protocol 1 and 2 do not answer echo requests.
        const uint8_t major = mServerDescription.ProtocolVersion[0];
        if (major == 1 || major == 2) break;
        VortanWire::SetEchoTimestamp(request, Timestamp());
        // A failed send is reported but does not end the loop; the next period tries again.
        if (SendToHost(&request) == -1) VortanHelper::ProcessSocketError();
        WaitForStop(mStopRoundTrip, period);
    }
}

void ClientCore::StartRoundTripThread() {
    // The old thread must be joined before the flag is cleared, or it could miss its stop and run
    // on. The flag must be clear before the new thread starts, or that one would leave its loop at
    // once.
    StopAndJoin(mRoundTripThread, mStopRoundTrip);
    mStopRoundTrip = false;
    // Through a closure: a thread state typed by a member pointer would be exported.
    mRoundTripThread = std::thread([this] { RoundTripThread_Func(); });
}

void ClientCore::StopAndJoin(std::thread& thread, std::atomic<bool>& stop) {
    if (!thread.joinable()) return;
    {
        // Set under the lock, so that a timer between its test and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mStopMutex);
        stop = true;
    }
    // The timer threads share one condition, so all are woken; one whose own flag is still false
    // goes back to waiting for the rest of its period.
    mStopCondition.notify_all();
    thread.join();
}

bool ClientCore::WaitForStop(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mStopMutex);
    return mStopCondition.wait_for(lock, period, [&stop] { return stop.load(); });
}

void ClientCore::ProcessRoundTripResponse(const sPacket& responsePacket) {
    // The arrival time is read before the clock lock is taken, so waiting for the lock does not
    // lengthen the measured round trip.
    ProcessRoundTripResponse(responsePacket, Timestamp());
}

void ClientCore::ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now) {
    VortanWire::EchoResponse echo;
    // Any other payload length holds no pair of stamps.
    if (!VortanWire::ReadEchoResponse(responsePacket, echo)) return;

    // Keeps the shortest round trip seen, as its midpoint is the best guess of when the server
    // read its clock. The three stamps belong together and are replaced under one lock.
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    const int64_t roundTrip = static_cast<int64_t>(now - echo.clientRequestTimestamp);
    const int64_t kept = static_cast<int64_t>(mSyncResponseTime - mSyncRequestTime);
    // A kept length of 0 means that nothing has been measured yet, so the first response is taken
    // whatever its length.
    if (roundTrip < kept || kept == 0) {
        mSyncRequestTime = echo.clientRequestTimestamp;
        mSyncResponseTime = now;
        mSyncHostTime = echo.hostReceivedTimestamp;
        return;
    }
    // The kept round trip widens about its unchanged midpoint, so that with time a newer,
    // slightly longer one can replace it before the two clocks drift apart.
    const uint64_t hostFrequency = mServerDescription.HostClockFrequency;
    const uint64_t echoRate = static_cast<uint64_t>(mEchoRate);
    const uint64_t hostPart = hostFrequency / 20000 / echoRate / 4;
    const uint64_t localPart = mClientClockFrequency / 20000 / echoRate / 4;
    // With both clocks at 1e9 ticks per second and a rate of 4, each part is 1e9 / 20000 / 4 / 4 =
    // 3125 and the widening is 1 * 3125 + 3125 = 6250 ns on each side. A host clock slower than
    // the local one makes the integer quotient 0, which leaves the local part alone.
    const uint64_t widening = hostFrequency / mClientClockFrequency * hostPart + localPart;
    mSyncRequestTime -= widening;
    mSyncResponseTime += widening;
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    return SecondsSinceHostTimestamp(hostTimestamp, Timestamp());
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now) const {
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    // Without the server's clock rate its ticks cannot become seconds.
    const uint64_t hostFrequency = mServerDescription.HostClockFrequency;
    // Any zero among the stamps means that no echo response has been taken yet.
    if (mSyncRequestTime == 0 || mSyncResponseTime == 0 || mSyncHostTime == 0 || hostFrequency == 0) {
        return kNoClockEstimate;
    }
    // The server read mSyncHostTime halfway through the kept round trip.
    const uint64_t midpoint = mSyncRequestTime + ((mSyncResponseTime - mSyncRequestTime) >> 1);
    // Both differences are signed, so a host stamp older than the sync point counts backwards. For
    // a midpoint of 1.001 s and a `now` of 1.021 s, local is 0.020; a stamp 100000 ticks after
    // mSyncHostTime at 10 MHz makes host 0.010, so the stamp is 0.010 s old.
    const double local = static_cast<double>(static_cast<int64_t>(now - midpoint)) /
                         static_cast<double>(mClientClockFrequency);
    const double host = static_cast<double>(static_cast<int64_t>(hostTimestamp - mSyncHostTime)) /
                        static_cast<double>(hostFrequency);
    return local - host;
}

// ---- Decoding ----

VortanWire::ProtocolVersion ClientCore::ServerProtocolVersion() const {
    return {mServerDescription.ProtocolVersion[0], mServerDescription.ProtocolVersion[1]};
}

int ClientCore::UnpackFrameOfData(const unsigned char* payload, int nDataBytes, sFrameOfMocapData* frame) {
    if (!payload || !frame) return 1;
    const int result = VortanWire::DecodeFrame(payload, nDataBytes, ServerProtocolVersion(), frame);
    // A refused frame may be half updated, so it must not reach the predictors. Null arguments
    // return the same 1 as a refusal.
    if (result != 1) FeedPredictors(*frame);
    return result;
}

sDataDescriptions* ClientCore::UnpackDataDescriptions(const unsigned char* payload, int nDataBytes) {
    return VortanWire::DecodeDataDescriptions(payload, nDataBytes, ServerProtocolVersion());
}

// ---- Prediction ----

double ClientCore::LocalSeconds(uint64_t timestamp) const {
    return static_cast<double>(timestamp) / static_cast<double>(mClientClockFrequency);
}

ErrorCode ClientCore::GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval) {
    // Written so that a NaN interval is refused too.
    if (!(interval >= 0.0)) return ErrorCode_InvalidArgument;

    std::lock_guard<std::mutex> lock(mPredictionMutex);
    // Predictors are created here alone, and FeedPredictors visits just the existing ones, so a
    // body costs nothing until its pose is first requested.
    const auto entry = mPredictors.try_emplace(rigidBodyId, mPredictorParams);
    if (entry.second) {
        // A new predictor has seen no frame yet: its samples start with the next one.
        out.TrackingFlags = 0;
        return ErrorCode_Other;
    }
    PredictorPose pose;
    // The time asked for must be on the same local scale as the sample times in FeedPredictors,
    // hence LocalSeconds in both.
    const bool posed = entry.first->second.GetPose(pose, LocalSeconds(Timestamp()) + interval, mPredictionAllowed);
    ToRigidBodyData(pose, rigidBodyId, out);
    // ErrorCode_OK does not promise a pose: the caller must check TrackingFlags, which is 0 when
    // the predictor had none to give.
    out.TrackingFlags = posed ? kTrackedFlag : 0;
    return ErrorCode_OK;
}

bool ClientCore::FilterClientCommand(const char* command, ErrorCode& result) {
    result = ErrorCode_OK;
    // The cheap test first: nearly every request is meant for the server.
    if (!command || std::strncmp(command, kSetPredictionParameter, sizeof(kSetPredictionParameter) - 1) != 0) {
        return false;
    }
    char keyword[128];
    double value = 0.0;
    // The width 127 leaves room for the terminator. A command without both a keyword and a number
    // returns false and so is not treated as a client-side one; an unknown keyword ends the same
    // way below.
    if (std::sscanf(command, "SetPredictionParameter %127s %lf", keyword, &value) != 2) return false;
    // A token that begins with a keyword selects it.
    for (const PredictionKeyword& candidate : kPredictionKeywords) {
        if (std::strncmp(keyword, candidate.name, std::strlen(candidate.name)) == 0) {
            std::lock_guard<std::mutex> lock(mPredictionMutex);
            mPredictorParams.*candidate.field = value;
            // Existing predictors take the new value when the next frame is fed; one created
            // before then gets it from its constructor.
            mPredictorParamsChanged = true;
            return true;
        }
    }
    return false;
}

void ClientCore::ToRigidBodyPredictorPose(const sRigidBodyData& body, const double& time, PredictorPose& pose) {
    pose.position = PredictorPose::Vector3(body.x, body.y, body.z);
    // The predictor's quaternion starts with w, and ToRigidBodyData reads it back in the same
    // order; changing one side alone would scramble rotations.
    pose.orientation = PredictorPose::Vector4(body.qw, body.qx, body.qy, body.qz);
    pose.time = time;
}

void ClientCore::ToRigidBodyData(const PredictorPose& pose, const int& id, sRigidBodyData& body) {
    body.ID = id;
    body.x = pose.position(0);
    body.y = pose.position(1);
    body.z = pose.position(2);
    body.qw = pose.orientation(0);
    body.qx = pose.orientation(1);
    body.qy = pose.orientation(2);
    body.qz = pose.orientation(3);
    body.TrackingError = 0;
}

void ClientCore::FeedPredictors(const sFrameOfMocapData& frame) {
    // Extrapolating is allowed only from samples placed by the camera's mid-exposure stamp.
    const bool midExposure = frame.CameraMidExposureTimestamp != 0;
    const uint64_t referenceStamp = midExposure ? frame.CameraMidExposureTimestamp : frame.CameraDataReceivedTimestamp;

    std::lock_guard<std::mutex> lock(mPredictionMutex);
    if (mPredictorParamsChanged) {
        // Done before the samples are added, so this frame is already filtered with the new
        // parameters.
        for (auto& entry : mPredictors) entry.second.SetParams(mPredictorParams);
        mPredictorParamsChanged = false;
    }
    for (auto& entry : mPredictors) {
        for (int32_t index = 0; index < frame.nRigidBodies; ++index) {
            const sRigidBodyData& body = frame.RigidBodies[index];
            // An untracked body adds no sample, so its last measured pose does not get mixed with
            // stale values.
            if (body.ID != entry.first || !(body.TrackingFlags & kTrackedFlag)) continue;
            if (mPredictionAllowed != midExposure) mPredictionAllowed = midExposure;
            // A stamp that cannot be placed on the local clock, for want of an estimate or of
            // the server's clock rate, is taken as the moment of decoding.
            double age = SecondsSinceHostTimestamp(referenceStamp);
            if (age == kNoClockEstimate) age = 0.0;
            PredictorPose sample;
            // The sample is dated to when the server's stamp was taken, not to its arrival: at
            // local second 100.000 an age of 0.012 gives 99.988.
            ToRigidBodyPredictorPose(body, LocalSeconds(Timestamp()) - age, sample);
            entry.second.AddSample(sample);
        }
    }
}
