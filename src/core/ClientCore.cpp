/*
 * Opens, runs and closes a client's connection to the server, with the multicast way of doing it
 * as the default. InitializeConnection drives the order: prepare addresses and state, open the
 * command channel, get the server's answer to a hello, then start the mode's own threads, the echo
 * timer and the monitor. A failure at any step goes through Exit, which stops the threads before
 * it closes their sockets. The server description and host address are shared between threads
 * under mDescriptionMutex, callbacks sit in CallbackSlots, and calls that would wait are refused
 * on the core's own threads.
 */
#include "core/ClientCore.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "VortanHelper.h"
#include "log/Log.h"
#include "net/Datagram.h"
#include "wire/DescriptionDecoder.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"

using std::chrono::milliseconds;
using VortanHelper::LogMessage;

namespace {

constexpr int kCommandSendBufferBytes = 1000000;
constexpr int kCommandReceiveBufferBytes = 0x100000;
constexpr milliseconds kCommandListenWait(100);
constexpr milliseconds kDataListenWait(1000);
// Time for the command listener to get going before the hello is sent.
constexpr milliseconds kListenerStartPause(10);
// With the timeout below, a silent server costs three waits of 500 ms, so a connect gives up after
// about 1.5 seconds.
constexpr int kConnectAttempts = 3;
constexpr milliseconds kConnectTimeout(500);

// The core whose thread this is; null on the application's threads.
thread_local const ClientCore* tOwningCore = nullptr;

// Null and "" both mean that the application gave no value.
bool IsEmpty(const char* text) { return !text || text[0] == '\0'; }

const char* ModeName(bool multicast) { return multicast ? "multicast" : "unicast"; }

bool IsServerInfo(const sPacket* packet) { return packet->iMessage == VOR_SERVERINFO; }

}  // namespace

std::unique_ptr<ClientCore> ClientCore::Create() { return std::unique_ptr<ClientCore>(new ClientCore()); }

// The exchange sends through a lambda that holds `this`, so a core must stay at its address for
// life. A client that moves hands over the pointer and leaves the core where it is.
ClientCore::ClientCore()
    : mLocalAddress{htonl(INADDR_LOOPBACK)},
      mMulticastAddress{inet_addr(VORTAN_DEFAULT_MULTICAST_GROUP)},
      mServerAddress{INADDR_NONE},
      mExchange([this](const sPacket& packet) { return SendToHost(&packet); }, mStatistics) {}

ClientCore::~ClientCore() {
    // Exit comes first because the threads must be over before the stream frame's arrays are
    // released. The call names the class, since a destructor never reaches a derived override.
    ClientCore::Exit();
    VortanWire::ReleaseFrameArrays(&mStreamFrame);
}

// ---- Threads ----

std::function<void()> ClientCore::OwnThread(const char* name) const {
    // The returned function runs on the new thread itself, where it marks that thread as belonging
    // to this core. A thread started without it would pass RefusedOnOwnThread and could end up
    // waiting for itself. A null name leaves the thread's name alone.
    return [this, name] {
        tOwningCore = this;
        if (name) VortanHelper::SetCurrentThreadName(name);
    };
}

bool ClientCore::RefusedOnOwnThread(const char* operation, Verbosity level) const {
    // Compares with this core and not just with null, so a callback of one client may freely call
    // another client.
    if (tOwningCore != this) return false;
    LogMessage(level, "[Client] %s refused: called on one of this client's own threads.", operation);
    return true;
}

bool ClientCore::ThreadsStopped() const {
    // Names the same five threads as StopThreads; a thread added to one belongs in the other.
    return !mHostListener.Running() && !mDataListener.Running() && !mRoundTripTimer.Running() &&
           !mHostNameLookup.Running() && !mMonitor.Running();
}

void ClientCore::StopThreads() {
    // The data listener before the command listener, then the lookup and the timer; the
    // monitor last, which tells that the connection is over.
    mDataListener.Stop();
    mHostListener.Stop();
    // The lookup's callback writes into this core's server description, so it must have finished
    // before the core goes away or connects to another host.
    mHostNameLookup.Join();
    mRoundTripTimer.Stop();
    mMonitor.Stop();
}

// ---- Connecting ----

ErrorCode ClientCore::Initialize(const sVortanClientConnectParams& params) {
    // The two steps are passed as functions because they must run at different moments: the data
    // listener starts only after the server has answered over the command channel.
    return InitializeConnection(
        params, [this] { return InitializeCommandListener(); },
        [this] {
            LogMessage(Verbosity_Info, "[Client] Initializing data listener.");
            return InitializeDataListener();
        });
}

// Each step runs only while the result is still ErrorCode_OK, so the first failure decides what
// the caller gets. A derived core can reuse this sequence with its own two steps.
ErrorCode ClientCore::InitializeConnection(const sVortanClientConnectParams& params,
                                           const std::function<ErrorCode()>& openCommandChannel,
                                           const std::function<ErrorCode()>& startModeThreads) {
    if (RefusedOnOwnThread("Initialize", Verbosity_Warning)) return ErrorCode_InvalidOperation;
    if (mInitialized) {
        LogMessage(Verbosity_Warning, "[Client] Already initialized.");
        return ErrorCode_InvalidOperation;
    }
    ErrorCode result = PrepareConnection(params);
    if (result == ErrorCode_OK) {
        LogMessage(Verbosity_Info, "[Client] Initializing command listener.");
        result = openCommandChannel();
    }
    if (result == ErrorCode_OK) {
        std::this_thread::sleep_for(kListenerStartPause);
        result = ValidateHostConnection();
    }
    if (result == ErrorCode_OK) result = startModeThreads();
    if (result == ErrorCode_OK && !StartRoundTripThread()) result = ErrorCode_Internal;
    if (result == ErrorCode_OK && !mMonitor.Start(OwnThread("Connection Monitor Thread"))) result = ErrorCode_Internal;
    if (result != ErrorCode_OK) {
        // Undoes whatever the earlier steps opened. Its own result is dropped: mInitialized is
        // still false, so it would report ErrorCode_InvalidOperation and hide the real cause.
        Exit();
        return result;
    }
    LogMessage(Verbosity_Info, "[Client] Connected.");
    // Set last, so that it stands only for a connection whose every step succeeded. Exit relies on
    // it for its result.
    mInitialized = true;
    return ErrorCode_OK;
}

// Runs while no listener is up. It returns early on failure without cleaning up, which is left to
// the Exit call in InitializeConnection.
ErrorCode ClientCore::PrepareConnection(const sVortanClientConnectParams& params) {
    // The flag pairs a successful InitializeSockets with exactly one UninitializeSockets in Exit,
    // even when a later step of the connect fails.
    if (!mSocketsInitialized) {
        const int startup = VortanHelper::InitializeSockets();
        if (startup != 0) {
            LogMessage(Verbosity_Error, "[Client] InitializeSockets failed (error: %d)\n", startup);
            return ErrorCode_Network;
        }
        mSocketsInitialized = true;
    }

    // A port of 0 means not given, and the default takes its place; the same holds for the data
    // port.
    mCommandPort = params.commandPort ? params.commandPort : VORTAN_DEFAULT_COMMAND_PORT;
    mDataPort = params.dataPort ? params.dataPort : VORTAN_DEFAULT_DATA_PORT;
    if (Internal_IsMulticast()) {
        // Unreadable text gives 255.255.255.255, which joins no group.
        mMulticastAddress.s_addr =
            inet_addr(IsEmpty(params.multicastGroup) ? VORTAN_DEFAULT_MULTICAST_GROUP : params.multicastGroup);
    }

    // A null host becomes "", so the address helpers and the log line below always get a string.
    const char* hostAddress = params.hostAddress ? params.hostAddress : "";
    if (!IsEmpty(params.localInterface)) {
        if (VortanHelper::IPAddress_StringToAddr(params.localInterface, &mLocalAddress) != ErrorCode_OK) {
            LogMessage(Verbosity_Error, "[Client] Unable to find NIC Card Address \"%s\"", params.localInterface);
            return ErrorCode_Network;
        }
        LogMessage(Verbosity_Info, "[Client] Initializing using my address: %s",
                   VortanNet::ToDotted(mLocalAddress).text);
    } else {
        // Without a chosen interface the local address is picked to suit the host, which is why
        // the host text is needed before it is converted.
        mLocalAddress.s_addr = VortanHelper::GetBestLocalAddress(hostAddress);
        if (mLocalAddress.s_addr == INADDR_NONE) return ErrorCode_Network;
        LogMessage(Verbosity_Info, "[Client] Initializing using local address: %s",
                   VortanNet::ToDotted(mLocalAddress).text);
    }

    if (VortanHelper::IPAddress_StringToAddr(hostAddress, &mServerAddress) != ErrorCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to convert \"%s\" to IP Address for Host", hostAddress);
        return ErrorCode_Network;
    }

    // Kept in the core because the hello in ValidateHostConnection carries these options to the
    // server.
    mConnectionOptions.optionFlag = params.optionFlag;
    std::memcpy(mConnectionOptions.optionBytes, params.optionBytes, sizeof(mConnectionOptions.optionBytes));

    // The host address and the description change in one update, so no answer from an earlier
    // server remains beside the new address. Clearing the description also resets HostPresent,
    // which lets SetHostPresent log again for this connection.
    UpdateServerDescription([this](sServerDescription& description) {
        mHostSockAddr = VortanHelper::MakeSocketAddress(mServerAddress.s_addr, mCommandPort);
        // Server information is accepted from this address only.
        description = sServerDescription{};
        std::memcpy(description.HostAddress, &mServerAddress, sizeof(description.HostAddress));
    });

    mExchange.ClearPolledFrame();
    // The arrays go before the memset below, which would otherwise wipe the only pointers to them
    // and leak the memory.
    VortanWire::ReleaseFrameArrays(&mStreamFrame);
    std::memset(static_cast<void*>(&mStreamFrame), 0, sizeof(mStreamFrame));
    // Set before the listeners start, which alone read them afterwards.
    mStatistics.Reset();
    mConnectConfirmed = false;
    mStreamSource = StreamSource{};
    return ErrorCode_OK;
}

ErrorCode ClientCore::OpenCommandChannel(int sock, std::function<void()> readable) {
    if (!VortanHelper::IsSocketValid(sock)) {
        LogMessage(Verbosity_Error, "[Client] Error initializing broadcast socket.");
        return ErrorCode_Network;
    }
    // Stored before the listener starts: if that start fails, Exit still finds the socket and
    // closes it.
    mCommandSocket = sock;
    // A larger grant than asked is fine; only a smaller one can lose bursts.
    const int granted = VortanHelper::SetSocketBufferSize(sock, SO_RCVBUF, kCommandReceiveBufferBytes);
    if (granted < kCommandReceiveBufferBytes) LogMessage(Verbosity_Error, "[Client] Receive Buffer Size: %d", granted);
    VortanThreads::Listener::Loop loop;
    loop.sockets = {sock};
    loop.wait = kCommandListenWait;
    loop.begin = OwnThread("Host Listen Thread");
    // The index is ignored because this loop watches a single socket. The function is moved in and
    // lives as long as the loop does.
    loop.readable = [readable = std::move(readable)](size_t) { readable(); };
    return mHostListener.Start(std::move(loop)) ? ErrorCode_OK : ErrorCode_Internal;
}

ErrorCode ClientCore::InitializeCommandListener() {
    if (VortanHelper::IsSocketValid(mCommandSocket)) return ErrorCode_OK;
    return OpenCommandChannel(
        VortanHelper::CreateSocketForBroadcasting(mLocalAddress.s_addr, mLocalCommandPort, kCommandSendBufferBytes),
        [this] { HostListenThread_Func(); });
}

ErrorCode ClientCore::InitializeDataListener() {
    if (VortanHelper::IsSocketValid(mDataSocket)) {
        VortanHelper::CloseSocket(mDataSocket);
        // Marked invalid at once, so that the old descriptor cannot be closed twice if its number
        // is meanwhile in use for something else.
        mDataSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    }
    mDataSocket = VortanHelper::CreateMultiCast(mLocalAddress, mDataPort, mMulticastAddress);
    // Requests still work without the stream.
    if (!VortanHelper::IsSocketValid(mDataSocket)) {
        LogMessage(Verbosity_Error, "[Client] Unable to initialize multicast socket reader.");
    }
    VortanThreads::Listener::Loop loop;
    loop.sockets = {mDataSocket};
    loop.wait = kDataListenWait;
    loop.begin = OwnThread("Read Data Thread");
    loop.readable = [this](size_t) { ReadDataThread_Func(); };
    return mDataListener.Start(std::move(loop)) ? ErrorCode_OK : ErrorCode_Internal;
}

ErrorCode ClientCore::ValidateHostConnection() {
    // Held for the whole handshake, because the hello is built in the exchange's shared outgoing
    // packet. A request from another thread must not overwrite it between attempts.
    std::lock_guard<std::mutex> exchange(mExchange.RequestMutex());
    VortanWire::BuildClientHello(mExchange.PacketOut(), VOR_CONNECT, &mConnectionOptions);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        switch (mExchange.Once(IsServerInfo, kConnectTimeout)) {
            case CommandExchange::Exchange::SendFailed:
                VortanHelper::ProcessSocketError();
                return ErrorCode_Network;
            case CommandExchange::Exchange::TimedOut:
                // Goes to the next attempt of the for loop, which sends the same hello again. A
                // failed send ends the connect at once, and only silence is retried.
                continue;
            case CommandExchange::Exchange::Confirmed:
                // Leaves the switch, not the loop. The code below then runs for the confirmed
                // answer and always returns.
                break;
        }
        sServerDescription server;
        {
            // Copied under the lock and examined without it, so that the checks and log lines
            // below hold up no listener.
            std::lock_guard<std::mutex> lock(mDescriptionMutex);
            server = mServerDescription;
        }
        // A server that does not tell its mode is taken in either.
        const bool clientMulticast = Internal_IsMulticast();
        const bool serverMulticast = server.ServerMulticast;
        if (server.HasConnectionInfo && serverMulticast != clientMulticast) {
            LogMessage(Verbosity_Error,
                       "[Client] Connection mode mismatch: attempted to connect to %s server with %s client",
                       ModeName(serverMulticast), ModeName(clientMulticast));
            return ErrorCode_InvalidOperation;
        }
        if (server.HasConnectionInfo && clientMulticast) WarnOfAnotherGroup(server);
        return ErrorCode_OK;
    }
    LogMessage(Verbosity_Error, "[Client] Timed out while connecting to server.");
    return ErrorCode_Network;
}

// Connected, but listening where the server does not send: say so once, since otherwise the
// stream just never comes. The connection stands; the application asked for this group.
void ClientCore::WarnOfAnotherGroup(const sServerDescription& server) const {
    in_addr group;
    // Copied bytewise because the description holds the address as plain bytes, already in network
    // order.
    std::memcpy(&group, server.ServerMulticastAddress, sizeof(group));
    // IN_MULTICAST expects host order, hence ntohl. An address outside the multicast range, such
    // as all zeros, counts as not told.
    const bool groupTold = IN_MULTICAST(ntohl(group.s_addr));
    // A port of 0 also counts as not told and is taken as this client's own. A server that tells
    // neither group nor port therefore causes no warning.
    const uint16_t port = server.ServerDataPort != 0 ? server.ServerDataPort : mDataPort;
    if ((!groupTold || group.s_addr == mMulticastAddress.s_addr) && port == mDataPort) return;
    char announced[INET_ADDRSTRLEN] = "";
    char listened[INET_ADDRSTRLEN] = "";
    // When only the port differs and no group was told, the line shows this client's group for
    // both sides.
    inet_ntop(AF_INET, groupTold ? &group : &mMulticastAddress, announced, sizeof(announced));
    inet_ntop(AF_INET, &mMulticastAddress, listened, sizeof(listened));
    LogMessage(Verbosity_Warning, "[Client] The server streams to %s:%u, but this client listens on %s:%u.", announced,
               unsigned(port), listened, unsigned(mDataPort));
}

bool ClientCore::StartRoundTripThread() {
    sPacket request;
    VortanWire::BuildEchoRequest(request, 0);
    // The division is in whole milliseconds: a rate of 10 gives 100 ms, a rate of 3 gives 333 ms.
    // The rate must lie between 1 and 1000, since 0 would divide by zero and more than 1000 would
    // give no pause at all. The lambda is mutable because it owns the request packet and reuses it
    // on each run.
    return mRoundTripTimer.Start(milliseconds(1000 / mEchoRate), OwnThread("Round-Trip Timing Thread"),
                                 [this, request]() mutable { return RoundTripThread_Func(request); });
}

// Cleans up even when no connection was completed, since a connect that failed halfway relies on
// it. The result only tells whether a complete connection was ended, so a second call gives
// ErrorCode_InvalidOperation and does no harm.
ErrorCode ClientCore::Exit() {
    if (RefusedOnOwnThread("Exit", Verbosity_Warning)) return ErrorCode_InvalidOperation;
    // Threads first, so that none is left reading a closed socket.
    StopThreads();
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

// The preparation, the mode check of the handshake and the client's Connect all ask here which
// mode this core has.
bool ClientCore::Internal_IsMulticast() const { return true; }

uint16_t ClientCore::LocalCommandPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Asks the system which port the command socket is really bound to. Gives 0 when there is no
    // open socket to ask about.
    if (getsockname(mCommandSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// ---- Callbacks ----

ErrorCode ClientCore::SetUserFrameReceivedCallback(FrameReceivedCallback callback, void* context) {
    // May be called while the listeners run. A thread that read the old pair just before can still
    // call it after this returns, so the old context must not be freed at once.
    mFrameCallback.Set(callback, context);
    return ErrorCode_OK;
}

ErrorCode ClientCore::SetUserUnknownMessageCallback(UnknownMessageCallback callback, void* context) {
    mUnknownMessageCallback.Set(callback, context);
    return ErrorCode_OK;
}

ErrorCode ClientCore::SetUserRawPacketCallback(RawPacketCallback callback, void* context) {
    mRawPacketCallback.Set(callback, context);
    return ErrorCode_OK;
}

ErrorCode ClientCore::SetConnectionStateCallback(ConnectionStateCallback callback, void* context) {
    mMonitor.SetCallback(callback, context);
    return ErrorCode_OK;
}

void ClientCore::TakeApplicationSettings(const ClientCore& other) {
    // Each pair is read by a single Get, so a function never arrives with the context of another
    // one, even if the application sets a callback at that moment.
    const auto frame = other.mFrameCallback.Get();
    mFrameCallback.Set(frame.function, frame.context);
    const auto unknown = other.mUnknownMessageCallback.Get();
    mUnknownMessageCallback.Set(unknown.function, unknown.context);
    const auto raw = other.mRawPacketCallback.Get();
    mRawPacketCallback.Set(raw.function, raw.context);
    mMonitor.TakeSettings(other.mMonitor);
}

FrameReceivedCallback ClientCore::Internal_GetFrameCallback() const { return mFrameCallback.Get().function; }

// Function and context read by two calls may come from two different settings. Code that needs
// both should take one pair from the slot.
void* ClientCore::Internal_GetFrameCallbackContext() const { return mFrameCallback.Get().context; }

UnknownMessageCallback ClientCore::Internal_GetUnknownMessageCallback() const {
    return mUnknownMessageCallback.Get().function;
}

void* ClientCore::Internal_GetUnknownMessageCallbackContext() const { return mUnknownMessageCallback.Get().context; }

RawPacketCallback ClientCore::Internal_GetRawPacketCallback() const { return mRawPacketCallback.Get().function; }

void* ClientCore::Internal_GetRawPacketCallbackContext() const { return mRawPacketCallback.Get().context; }

// ---- Host state ----

int ClientCore::SendToHost(const sPacket* packet) {
    sockaddr_in host;
    {
        // The address is copied so that the lock is not held during the send.
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        host = mHostSockAddr;
    }
    // Only the bytes the packet really uses are sent, not the whole buffer. The result is the
    // number of bytes sent, or -1 on failure.
    return static_cast<int>(sendto(mCommandSocket, packet, static_cast<size_t>(VortanWire::WireSize(*packet)), 0,
                                   reinterpret_cast<const sockaddr*>(&host), sizeof(host)));
}

ErrorCode ClientCore::GetServerDescription(sServerDescription* description) const {
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    // An address that starts with 0 stands for no server; the caller's record is then left
    // untouched.
    if (mServerDescription.HostAddress[0] == 0) return ErrorCode_Network;
    *description = mServerDescription;
    return ErrorCode_OK;
}

ClientCore::HostView ClientCore::CurrentHost() const {
    // One lock covers all the members, so the view never mixes the address of one server with the
    // version of another.
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    HostView host;
    std::memcpy(&host.address, mServerDescription.HostAddress, sizeof(host.address));
    host.commandPort = mHostSockAddr.sin_port;
    host.present = mServerDescription.HostPresent;
    host.version = {mServerDescription.ProtocolVersion[0], mServerDescription.ProtocolVersion[1]};
    // Both ports in the view are in network order: sin_port already is, and the data port is
    // converted here. On a little-endian machine 1511 (0x05E7) is held as 0xE705. A server that
    // sent no connection information gives 0.
    host.dataPort = mServerDescription.HasConnectionInfo ? htons(mServerDescription.ServerDataPort) : 0;
    return host;
}

VortanWire::ProtocolVersion ClientCore::ServerProtocolVersion() const {
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    return {mServerDescription.ProtocolVersion[0], mServerDescription.ProtocolVersion[1]};
}

uint64_t ClientCore::HostClockFrequency() const {
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    return mServerDescription.HostClockFrequency;
}

void ClientCore::SetHostPresent() {
    sServerDescription seen;
    {
        // Both listeners may get here at once; the line is logged once.
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        if (mServerDescription.HostPresent) return;
        mServerDescription.HostPresent = true;
        // The log line is written from this copy after the lock is released, so a log callback may
        // ask for the server description without a deadlock.
        seen = mServerDescription;
    }
    const uint8_t* version = seen.HostApplicationVersion;
    const uint8_t* address = seen.HostAddress;
    LogMessage(Verbosity_Info,
               "[Client] Host information received. (HostApp: %s  HostVer: %d.%d.%d.%d  HostIP: %d.%d.%d.%d (%s)",
               seen.HostAppName, version[0], version[1], version[2], version[3], address[0], address[1], address[2],
               address[3], seen.HostName);
}

void ClientCore::GetHostName_ASync() {
    std::array<uint8_t, 4> address;
    {
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        // The lookup gets its own copy of the address and holds no lock while it runs on its
        // thread.
        std::memcpy(address.data(), mServerDescription.HostAddress, address.size());
    }
    mHostNameLookup.Start(address, OwnThread(nullptr), [this](const char* hostName) {
        UpdateServerDescription([hostName](sServerDescription& description) {
            std::strncpy(description.HostName, hostName, sizeof(description.HostName) - 1);
            // strncpy adds no terminator when the name fills the space, so the last byte is set by
            // hand and a longer name is cut.
            description.HostName[sizeof(description.HostName) - 1] = '\0';
        });
    });
}

// ---- Requests, clock, prediction, decoding ----

ErrorCode ClientCore::Request(const char* command, int attempts, int timeoutMilliseconds, void** response,
                              int* responseLength, bool quiet) {
    ErrorCode handled;
    // Contacts nobody, so it may run anywhere.
    if (FilterClientCommand(command, handled)) return handled;
    // A request waits for an answer that one of this core's listeners has to take in. Waiting on
    // that same thread would keep the answer from ever arriving.
    if (RefusedOnOwnThread("Request", Verbosity_Error)) return ErrorCode_InvalidOperation;
    return mExchange.Request(command, attempts, timeoutMilliseconds, response, responseLength, quiet);
}

ErrorCode ClientCore::GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes) {
    if (RefusedOnOwnThread("GetDataDescriptionList", Verbosity_Error)) return ErrorCode_InvalidOperation;
    return mExchange.GetDataDescriptionList(descriptions, descriptionTypes);
}

sFrameOfMocapData* ClientCore::RequestFrame() {
    // Refused for the same reason as Request; a null frame is then the only sign to the caller
    // besides the log line.
    if (RefusedOnOwnThread("RequestFrame", Verbosity_Error)) return nullptr;
    return mExchange.RequestFrame();
}

void ClientCore::ProcessRoundTripResponse(const sPacket& responsePacket) {
    // Read first: the clock lock is never held while another is taken.
    const uint64_t hostFrequency = HostClockFrequency();
    const bool counted = mClock.ProcessRoundTripResponse(responsePacket, Timestamp(), hostFrequency);
    mStatistics.CountEchoAnswer(counted, ClientStatistics::CoarseNow());
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    // The frequency is read before the clock is entered, which keeps the lock order of
    // ProcessRoundTripResponse.
    const uint64_t hostFrequency = HostClockFrequency();
    return mClock.SecondsSinceHostTimestamp(hostTimestamp, Timestamp(), hostFrequency);
}

ErrorCode ClientCore::GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval) {
    return mPrediction.GetPredictedRigidBodyPose(rigidBodyId, out, interval, ClockEstimate::LocalSeconds(Timestamp()));
}

bool ClientCore::FilterClientCommand(const char* command, ErrorCode& result) {
    return mPrediction.FilterClientCommand(command, result);
}

int ClientCore::UnpackFrameOfData(const unsigned char* payload, int nDataBytes, sFrameOfMocapData* frame) {
    // Takes the version the server last told, under the lock, and asks for no details of a
    // refusal.
    return UnpackFrameOfData(payload, nDataBytes, ServerProtocolVersion(), frame, nullptr);
}

int ClientCore::UnpackFrameOfData(const unsigned char* payload, int nDataBytes, VortanWire::ProtocolVersion version,
                                  sFrameOfMocapData* frame, VortanWire::FrameRefusal* refusal) {
    if (!payload || !frame) return 1;
    const int result = VortanWire::DecodeFrame(payload, nDataBytes, version, frame, refusal);
    // The decoder's 1, which null arguments give as well, ends here, so the predictors are never
    // fed from such a frame.
    if (result == 1) return result;
    // The frame's sample time is worked out only when some body has a predictor.
    const double sampleSeconds = mPrediction.HasPredictors()
                                     ? PredictionBank::SampleSeconds(*frame, mClock, Timestamp(), HostClockFrequency())
                                     : 0.0;
    mPrediction.FeedPredictors(*frame, sampleSeconds);
    return result;
}

sDataDescriptions* ClientCore::UnpackDataDescriptions(const unsigned char* payload, int nDataBytes) {
    return VortanWire::DecodeDataDescriptions(payload, nDataBytes, ServerProtocolVersion());
}

// ---- Health ----

void ClientCore::GetStatistics(sVortanClientStatistics& statistics) const {
    // The full size of this build's record. The client's GetStatistics leaves this member out of
    // its copy and keeps the caller's value.
    statistics.size = sizeof(statistics);
    mStatistics.Snapshot(statistics, ClientStatistics::CoarseNow());
    statistics.connectionState = mMonitor.State();
    // One copy of the kept round trip, so the three stamps used below belong to the same exchange.
    const ClockEstimate::RoundTrip kept = mClock.Kept();
    const uint64_t hostFrequency = HostClockFrequency();
    // A zero in any of these means nothing was measured yet. The test also keeps the frequency
    // from being a zero divisor below.
    statistics.clockEstimateValid = kept.request != 0 && kept.response != 0 && kept.host != 0 && hostFrequency != 0;
    if (!statistics.clockEstimateValid) {
        // NaN rather than 0, because 0 would look like a perfect measurement.
        statistics.roundTripSeconds = statistics.clockOffsetSeconds = statistics.clockEstimateAgeSeconds =
            std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const int64_t roundTrip = static_cast<int64_t>(kept.response - kept.request);
    // The host is taken to have stamped its answer halfway through the trip. With a request at
    // 1,000,000,000 ns and a response at 1,004,000,000 ns, the trip is 0.004 s and the midpoint
    // 1,002,000,000 ns. Adding half the difference also avoids the overflow that summing two large
    // stamps could cause.
    const uint64_t midpoint = kept.request + static_cast<uint64_t>(roundTrip / 2);
    statistics.roundTripSeconds = static_cast<double>(roundTrip) / 1e9;
    // Host time minus local time at the midpoint. A host stamp of 50,020,000 ticks at 10,000,000
    // per second is 5.002 s, and against a local 1.002 s the offset is 4 s.
    statistics.clockOffsetSeconds =
        static_cast<double>(kept.host) / static_cast<double>(hostFrequency) - ClockEstimate::LocalSeconds(midpoint);
    // The unsigned difference is read as signed, so a stamp slightly ahead of this reading would
    // give a small negative age and not an enormous one.
    statistics.clockEstimateAgeSeconds = static_cast<double>(static_cast<int64_t>(Timestamp() - kept.response)) / 1e9;
}
