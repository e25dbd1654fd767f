#include "core/ClientCore.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "VortanHelper.h"
#include "log/Log.h"
#include "net/Datagram.h"
#include "wire/DescriptionDecoder.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"

using RigidBodyPredictor::PredictorParams;
using PredictorPose = RigidBodyPredictor::Pose<float>;
using std::chrono::milliseconds;
using VortanHelper::LogMessage;

namespace {

constexpr uint16_t kDefaultDataPort = 1511;
constexpr const char* kDefaultMulticastGroup = "239.255.42.99";

constexpr int kCommandSendBufferBytes = 1000000;
constexpr int kCommandReceiveBufferBytes = 0x100000;
constexpr milliseconds kCommandListenWait(100);
constexpr milliseconds kDataListenWait(1000);
constexpr milliseconds kListenerStartPause(10);

// The exchanges: attempts and the wait of each.
constexpr int kConnectAttempts = 3;
constexpr milliseconds kConnectTimeout(500);
constexpr int kDescriptionAttempts = 3;
constexpr milliseconds kDescriptionTimeout(100);
constexpr milliseconds kFrameTimeout(500);

// The client-side command and the parameters it may change, tried in this order.
constexpr char kSetPredictionParameter[] = "SetPredictionParameter";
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

// The core whose thread this is; null on the application's threads.
thread_local const ClientCore* tOwningCore = nullptr;

// The answer to the calling thread's last request, so that another thread's request cannot
// replace it while this one reads it. Sized once for the largest payload.
thread_local std::vector<unsigned char> tResponse;

bool IsEmpty(const char* text) { return !text || text[0] == '\0'; }

// Back to an empty record; the frame owns its heap arrays, so they go first.
void ClearFrame(sFrameOfMocapData& frame) {
    VortanWire::ReleaseFrameArrays(&frame);
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
}

// The characters of a received text up to its terminator, never past the payload.
int TextLength(const sPacket& packet, size_t limit) {
    const size_t bytes = packet.nDataBytes < limit ? packet.nDataBytes : limit;
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(packet.cPayload), bytes));
}

const char* PayloadText(const sPacket& packet) { return reinterpret_cast<const char*>(packet.cPayload); }

const char* ModeName(bool multicast) { return multicast ? "multicast" : "unicast"; }

bool IsServerInfo(const sPacket* packet) { return packet->iMessage == VOR_SERVERINFO; }
bool IsRequestAnswer(const sPacket* packet) {
    return packet->iMessage == VOR_RESPONSE || packet->iMessage == VOR_UNRECOGNIZED_REQUEST;
}
bool IsDescriptionList(const sPacket* packet) { return packet->iMessage == VOR_MODELDEF; }

}  // namespace

std::unique_ptr<ClientCore> ClientCore::Create() { return std::unique_ptr<ClientCore>(new ClientCore()); }

ClientCore::ClientCore()
    : mLocalAddress{htonl(INADDR_LOOPBACK)},
      mMulticastAddress{inet_addr(kDefaultMulticastGroup)},
      mServerAddress{INADDR_NONE} {}

ClientCore::~ClientCore() {
    ClientCore::Exit();
    VortanWire::ReleaseFrameArrays(&mStreamFrame);
    VortanWire::ReleaseFrameArrays(&mPolledFrame);
    VortanHelper::FreeDescriptions(mDataDescriptions);
}

// ---- Threads ----

ClientCore::WakeEvent::WakeEvent() : mDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mDescriptor < 0) VortanHelper::ProcessSocketError();
}

ClientCore::WakeEvent::~WakeEvent() {
    if (mDescriptor >= 0) close(mDescriptor);
}

void ClientCore::WakeEvent::Signal() {
    if (mDescriptor < 0) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is readable already.
    [[maybe_unused]] const ssize_t written = write(mDescriptor, &one, sizeof(one));
}

void ClientCore::WakeEvent::Reset() {
    if (mDescriptor < 0) return;
    uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(mDescriptor, &count, sizeof(count));
}

void ClientCore::MarkOwnThread() const { tOwningCore = this; }

void ClientCore::ReportThreadStartFailure(const std::exception& error) {
    LogMessage(Verbosity_Error, "[Client] Unable to start a thread: %s", error.what());
}

bool ClientCore::RefusedOnOwnThread(const char* operation, Verbosity level) const {
    if (tOwningCore != this) return false;
    LogMessage(level, "[Client] %s refused: called on one of this client's own threads.", operation);
    return true;
}

void ClientCore::StopAndJoin(std::thread& thread, std::atomic<bool>& stop, WakeEvent* wake) {
    if (!thread.joinable()) return;
    {
        // Set under the lock, so that a timer between its test and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mStopMutex);
        stop = true;
    }
    mStopCondition.notify_all();
    if (wake) wake->Signal();
    thread.join();
    if (wake) wake->Reset();
}

bool ClientCore::WaitForStop(const std::atomic<bool>& stop, milliseconds period) {
    std::unique_lock<std::mutex> lock(mStopMutex);
    return mStopCondition.wait_for(lock, period, [&stop] { return stop.load(); });
}

// ---- Connecting ----

ErrorCode ClientCore::Initialize(const sVortanClientConnectParams& params) {
    return InitializeConnection(
        params, [this] { return InitializeCommandListener(); },
        [this] {
            LogMessage(Verbosity_Info, "[Client] Initializing data listener.");
            return InitializeDataListener();
        });
}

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
    if (result != ErrorCode_OK) {
        Exit();
        return result;
    }
    LogMessage(Verbosity_Info, "[Client] Connected.");
    mInitialized = true;
    return ErrorCode_OK;
}

ErrorCode ClientCore::PrepareConnection(const sVortanClientConnectParams& params) {
    if (!mSocketsInitialized) {
        const int startup = VortanHelper::InitializeSockets();
        if (startup != 0) {
            LogMessage(Verbosity_Error, "[Client] InitializeSockets failed (error: %d)\n", startup);
            return ErrorCode_Network;
        }
        mSocketsInitialized = true;
    }

    mCommandPort = params.commandPort ? params.commandPort : VortanHelper::kDefaultCommandPort;
    mDataPort = params.dataPort ? params.dataPort : kDefaultDataPort;
    if (Internal_IsMulticast()) {
        // Unreadable text gives 255.255.255.255, which joins no group.
        mMulticastAddress.s_addr =
            inet_addr(IsEmpty(params.multicastGroup) ? kDefaultMulticastGroup : params.multicastGroup);
    }

    const char* hostAddress = params.hostAddress ? params.hostAddress : "";
    if (!IsEmpty(params.localInterface)) {
        if (VortanHelper::IPAddress_StringToAddr(params.localInterface, &mLocalAddress) != ErrorCode_OK) {
            LogMessage(Verbosity_Error, "[Client] Unable to find NIC Card Address \"%s\"", params.localInterface);
            return ErrorCode_Network;
        }
        LogMessage(Verbosity_Info, "[Client] Initializing using my address: %s",
                   VortanNet::ToDotted(mLocalAddress).text);
    } else {
        mLocalAddress.s_addr = VortanHelper::GetBestLocalAddress(hostAddress);
        if (mLocalAddress.s_addr == INADDR_NONE) return ErrorCode_Network;
        LogMessage(Verbosity_Info, "[Client] Initializing using local address: %s",
                   VortanNet::ToDotted(mLocalAddress).text);
    }

    if (VortanHelper::IPAddress_StringToAddr(hostAddress, &mServerAddress) != ErrorCode_OK) {
        LogMessage(Verbosity_Error, "[Client] Unable to convert \"%s\" to IP Address for Host", hostAddress);
        return ErrorCode_Network;
    }

    mConnectionOptions.optionFlag = params.optionFlag;
    std::memcpy(mConnectionOptions.optionBytes, params.optionBytes, sizeof(mConnectionOptions.optionBytes));

    UpdateServerDescription([this](sServerDescription& description) {
        mHostSockAddr = sockaddr_in{};
        mHostSockAddr.sin_family = AF_INET;
        mHostSockAddr.sin_port = htons(mCommandPort);
        mHostSockAddr.sin_addr = mServerAddress;
        // Server information is accepted from this address only.
        description = sServerDescription{};
        std::memcpy(description.HostAddress, &mServerAddress, sizeof(description.HostAddress));
    });

    ClearFrame(mPolledFrame);
    ClearFrame(mStreamFrame);
    // Set before the listeners start, which alone read them afterwards.
    mConnectConfirmed = false;
    mStreamSource = StreamSource{};
    return ErrorCode_OK;
}

ErrorCode ClientCore::InitializeCommandListener() {
    if (VortanHelper::IsSocketValid(mCommandSocket)) return ErrorCode_OK;
    return OpenCommandChannel(
        VortanHelper::CreateSocketForBroadcasting(mLocalAddress.s_addr, mLocalCommandPort, kCommandSendBufferBytes),
        [this] { HostListenThread_Func(); });
}

ErrorCode ClientCore::TakeCommandSocket(int sock) {
    if (!VortanHelper::IsSocketValid(sock)) {
        LogMessage(Verbosity_Error, "[Client] Error initializing broadcast socket.");
        return ErrorCode_Network;
    }
    mCommandSocket = sock;
    // A larger grant than asked is fine; only a smaller one can lose bursts.
    const int granted = VortanHelper::SetSocketBufferSize(sock, SO_RCVBUF, kCommandReceiveBufferBytes);
    if (granted < kCommandReceiveBufferBytes) LogMessage(Verbosity_Error, "[Client] Receive Buffer Size: %d", granted);
    return ErrorCode_OK;
}

ErrorCode ClientCore::InitializeDataListener() {
    if (VortanHelper::IsSocketValid(mDataSocket)) {
        VortanHelper::CloseSocket(mDataSocket);
        mDataSocket = VortanHelper::VORTAN_INVALID_SOCKET;
    }
    mDataSocket = VortanHelper::CreateMultiCast(mLocalAddress, mDataPort, mMulticastAddress);
    // Requests still work without the stream.
    if (!VortanHelper::IsSocketValid(mDataSocket)) {
        LogMessage(Verbosity_Error, "[Client] Unable to initialize multicast socket reader.");
    }
    return StartThread(mDataListenThread, &mStopDataListen, [this] { ReadDataThread_Func(); }) ? ErrorCode_OK
                                                                                               : ErrorCode_Internal;
}

ErrorCode ClientCore::Exit() {
    if (RefusedOnOwnThread("Exit", Verbosity_Warning)) return ErrorCode_InvalidOperation;
    // Threads first, so that none is left reading a closed socket.
    StopAndJoin(mDataListenThread, mStopDataListen, &mDataListenWake);
    StopAndJoin(mHostListenThread, mStopHostListen, &mHostListenWake);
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

// ---- Callbacks and the server description ----

ErrorCode ClientCore::SetUserFrameReceivedCallback(FrameReceivedCallback callback, void* context) {
    mFrameCallback.Set(callback, context);
    return ErrorCode_OK;
}

ErrorCode ClientCore::SetUserUnknownMessageCallback(UnknownMessageCallback callback, void* context) {
    mUnknownMessageCallback.Set(callback, context);
    return ErrorCode_OK;
}

FrameReceivedCallback ClientCore::Internal_GetFrameCallback() const { return mFrameCallback.Get().function; }

void* ClientCore::Internal_GetFrameCallbackContext() const { return mFrameCallback.Get().context; }

UnknownMessageCallback ClientCore::Internal_GetUnknownMessageCallback() const {
    return mUnknownMessageCallback.Get().function;
}

void* ClientCore::Internal_GetUnknownMessageCallbackContext() const { return mUnknownMessageCallback.Get().context; }

ErrorCode ClientCore::SetUserRawPacketCallback(RawPacketCallback callback, void* context) {
    mRawPacketCallback.Set(callback, context);
    return ErrorCode_OK;
}

RawPacketCallback ClientCore::Internal_GetRawPacketCallback() const { return mRawPacketCallback.Get().function; }

void* ClientCore::Internal_GetRawPacketCallbackContext() const { return mRawPacketCallback.Get().context; }

int ClientCore::SendToHost(const sPacket* packet) {
    sockaddr_in host;
    {
        std::lock_guard<std::mutex> lock(mDescriptionMutex);
        host = mHostSockAddr;
    }
    return static_cast<int>(sendto(mCommandSocket, packet, static_cast<size_t>(VortanWire::WireSize(*packet)), 0,
                                   reinterpret_cast<const sockaddr*>(&host), sizeof(host)));
}

ErrorCode ClientCore::GetServerDescription(sServerDescription* description) const {
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    if (mServerDescription.HostAddress[0] == 0) return ErrorCode_Network;
    *description = mServerDescription;
    return ErrorCode_OK;
}

ClientCore::HostView ClientCore::CurrentHost() const {
    std::lock_guard<std::mutex> lock(mDescriptionMutex);
    HostView host;
    std::memcpy(&host.address, mServerDescription.HostAddress, sizeof(host.address));
    host.commandPort = mHostSockAddr.sin_port;
    host.present = mServerDescription.HostPresent;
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
        std::memcpy(address.data(), mServerDescription.HostAddress, address.size());
    }
    // The host of the running lookup is this one: server information comes only from it.
    if (mHostNameLookupRunning.exchange(true)) return;
    // Nothing waits for the name; without the thread it simply stays empty.
    const bool started = StartThread(mHostNameThread, nullptr, [this, address] {
        char hostName[256];
        if (GetHostByAddr(address.data(), hostName) == ErrorCode_OK) {
            UpdateServerDescription([&hostName](sServerDescription& description) {
                std::memcpy(description.HostName, hostName, sizeof(description.HostName));
            });
        }
        mHostNameLookupRunning = false;
    });
    if (!started) mHostNameLookupRunning = false;
}

ErrorCode ClientCore::GetHostByAddr(const uint8_t address[4], char hostName[256]) {
    sockaddr_in host{};
    host.sin_family = AF_INET;
    std::memcpy(&host.sin_addr, address, sizeof(host.sin_addr));
    // Unlike the classic reverse lookup, this one keeps no state shared between threads.
    const int result =
        getnameinfo(reinterpret_cast<const sockaddr*>(&host), sizeof(host), hostName, 256, nullptr, 0, NI_NAMEREQD);
    if (result != 0) {
        LogMessage(Verbosity_Debug, "[Client] gethostbyaddr failed for %s (%d).",
                   VortanNet::ToDotted(host.sin_addr).text, result);
        return ErrorCode_Network;
    }
    return ErrorCode_OK;
}

// ---- Listeners ----

void ClientCore::LogIgnoredSender(const sockaddr_in& sender) {
    LogMessage(Verbosity_Debug, "[Client] Ignoring packet from %s", VortanNet::ToDotted(sender.sin_addr).text);
}

bool ClientCore::TakesStreamFrom(const sockaddr_in& sender) {
    if (mStreamSource.Admit(sender.sin_port, std::chrono::steady_clock::now())) return true;
    LogMessage(Verbosity_Debug, "[Client] Ignoring frame from %s port %d: the stream comes from port %d",
               VortanNet::ToDotted(sender.sin_addr).text, ntohs(sender.sin_port), ntohs(mStreamSource.Port()));
    return false;
}

void ClientCore::LogOutOfMemory(const sPacket& packet) {
    LogMessage(Verbosity_Error, "[Client] Out of memory; dropped packet: Message=%d, nDataBytes=%d", packet.iMessage,
               packet.nDataBytes);
}

void ClientCore::ListenLoop(int sock, const WakeEvent& wake, const std::atomic<bool>& stop, milliseconds wait,
                            sPacket& packet, const std::function<void(const sockaddr_in&)>& handle) {
    const VortanHelper::LogFloodLimit datagramFlood;
    // A negative descriptor (no socket, no wake event) is passed over by poll.
    pollfd watched[2] = {{sock, POLLIN, 0}, {wake.Descriptor(), POLLIN, 0}};
    while (!stop) {
        const int ready = poll(watched, 2, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno != EINTR) VortanHelper::ProcessSocketError();
            continue;
        }
        if (watched[0].revents == 0) continue;
        sockaddr_in sender{};
        int received = 0;
        const VortanNet::ReceiveStatus status = VortanNet::ReceivePacket(sock, packet, sender, received);
        if (status == VortanNet::ReceiveStatus::LengthMismatch) {
            // The sender first: a stranger's datagram is worth no warning.
            if (sender.sin_addr.s_addr == CurrentHost().address) {
                VortanNet::LogLengthMismatch(packet, received, sender);
            } else {
                LogIgnoredSender(sender);
            }
        }
        if (status != VortanNet::ReceiveStatus::Accepted) continue;
        try {
            handle(sender);
        } catch (const std::bad_alloc&) {
            // Decoding a large payload can ask for more than there is; the stream goes on.
            LogOutOfMemory(packet);
        }
    }
}

void ClientCore::CommandListenLoop(Verbosity unknownLevel, const char* channel,
                                   const std::function<void(const sockaddr_in&)>& handleFrame) {
    VortanHelper::SetCurrentThreadName("Host Listen Thread");
    ListenLoop(mCommandSocket, mHostListenWake, mStopHostListen, kCommandListenWait, mPacketIn_Command,
               [&](const sockaddr_in& sender) {
                   if (HandleCommandMessage(sender)) return;
                   if (mPacketIn_Command.iMessage == VOR_FRAMEOFDATA) {
                       handleFrame(sender);
                   } else {
                       HandleUnknownMessage(mPacketIn_Command, sender, unknownLevel, channel);
                   }
               });
}

void ClientCore::HostListenThread_Func() {
    CommandListenLoop(Verbosity_Debug, "command channel ", [this](const sockaddr_in&) {
        // A polled frame ends the wait whatever its decoding gave.
        if (DecodeFrame(mPacketIn_Command, mPolledFrame) != FrameDecoding::NoVersion) CheckCommandConfirmation();
    });
}

bool ClientCore::HandleCommandMessage(const sockaddr_in& sender) {
    const sPacket& packet = mPacketIn_Command;
    OfferRawPacket(packet, sender, true);
    switch (packet.iMessage) {
        case VOR_CONNECT: {
            // Another client's hello: only its name and version are worth a line.
            uint8_t version[4] = {};
            if (packet.nDataBytes >= VortanWire::kHelloClientVersion + sizeof(version)) {
                std::memcpy(version, packet.cPayload + VortanWire::kHelloClientVersion, sizeof(version));
            }
            LogMessage(Verbosity_Debug, "VOR_PING: %.*s, Version %d.%d.%d.%d",
                       TextLength(packet, VortanWire::kNameFieldBytes), PayloadText(packet), version[0], version[1],
                       version[2], version[3]);
            return true;
        }
        case VOR_SERVERINFO:
            HandleServerInfo(sender);
            return true;
        default:
            break;
    }
    // Anything else counts only when it comes from the server.
    if (sender.sin_addr.s_addr != CurrentHost().address) {
        LogIgnoredSender(sender);
        return true;
    }
    switch (packet.iMessage) {
        case VOR_RESPONSE:
        case VOR_UNRECOGNIZED_REQUEST:
            CheckCommandConfirmation();
            return true;
        case VOR_MODELDEF:
            if (ServerProtocolVersion().major == 0) {
                LogMessage(Verbosity_Warning,
                           "[Client] Error unpacking data descriptions.  Server version not established.\n");
                return true;
            }
            // Decoded only for a wait that takes it: a list for nobody would only be released,
            // and one datagram can ask for many records.
            if (!AwaitsCommandPacket()) return true;
            if (sDataDescriptions* list = UnpackDataDescriptions(packet.cPayload, packet.nDataBytes)) {
                CheckCommandConfirmation(list);
            } else {
                LogOutOfMemory(packet);
            }
            return true;
        case VOR_MESSAGESTRING:
            LogMessage(Verbosity_Debug, "[Client] Received message: %.*s\n", TextLength(packet, packet.nDataBytes),
                       PayloadText(packet));
            return true;
        case VOR_ECHORESPONSE:
            ProcessRoundTripResponse(packet);
            return true;
        default:
            return false;
    }
}

void ClientCore::HandleServerInfo(const sockaddr_in& sender) {
    const HostView host = CurrentHost();
    if (host.address != 0 && host.address != sender.sin_addr.s_addr) {
        LogMessage(Verbosity_Debug, "[Client] Received ping from another Client.  Ignoring.");
        return;
    }
    // Once the connect is confirmed the server is known by its port too: another program on
    // its host must not take the connection over.
    if (mConnectConfirmed && sender.sin_port != host.commandPort) {
        LogMessage(Verbosity_Debug,
                   "[Client] Ignoring server information from %s port %d: the server answers from port %d",
                   VortanNet::ToDotted(sender.sin_addr).text, ntohs(sender.sin_port), ntohs(host.commandPort));
        return;
    }
    bool complete = false;
    UpdateServerDescription([&](sServerDescription& description) {
        complete = VortanWire::ReadServerInfo(mPacketIn_Command, description);
        if (!complete) return;
        // From now on requests go where the answer came from.
        mHostSockAddr = sender;
        std::memcpy(description.HostAddress, &sender.sin_addr, sizeof(description.HostAddress));
    });
    if (!complete) {
        LogMessage(Verbosity_Debug, "[Client] Ignoring short server information from %s: nDataBytes=%d",
                   VortanNet::ToDotted(sender.sin_addr).text, mPacketIn_Command.nDataBytes);
        return;
    }
    GetHostName_ASync();
    // Before the confirmation: the woken connect finds the host present.
    SetHostPresent();
    // Only the connect waits for server information before it is confirmed.
    if (CheckCommandConfirmation()) mConnectConfirmed = true;
}

void ClientCore::ReadDataThread_Func() {
    VortanHelper::SetCurrentThreadName("Read Data Thread");
    ListenLoop(mDataSocket, mDataListenWake, mStopDataListen, kDataListenWait, mPacketIn_Data,
               [this](const sockaddr_in& sender) {
                   OfferRawPacket(mPacketIn_Data, sender, false);
                   // Other servers may stream to the same group.
                   const HostView host = CurrentHost();
                   if (sender.sin_addr.s_addr != host.address) {
                       LogIgnoredSender(sender);
                       return;
                   }
                   if (!host.present) SetHostPresent();
                   switch (mPacketIn_Data.iMessage) {
                       case VOR_FRAMEOFDATA:
                           if (TakesStreamFrom(sender)) DeliverStreamFrame(mPacketIn_Data);
                           return;
                       case VOR_MESSAGESTRING:
                           LogMessage(Verbosity_Debug, "[Client] MESSAGESTRING: %.*s\n",
                                      TextLength(mPacketIn_Data, mPacketIn_Data.nDataBytes),
                                      PayloadText(mPacketIn_Data));
                           return;
                       case VOR_CONNECT:
                       case VOR_SERVERINFO:
                           // The host is known on this channel already.
                           return;
                       default:
                           HandleUnknownMessage(mPacketIn_Data, sender, Verbosity_Debug, "data channel ");
                           return;
                   }
               });
}

void ClientCore::OfferRawPacket(const sPacket& packet, const sockaddr_in& sender, bool commandSocket) {
    if (!mRawPacketCallback.IsSet()) return;
    const auto arrival = std::chrono::steady_clock::now().time_since_epoch();
    const HostView host = CurrentHost();
    if (sender.sin_addr.s_addr != host.address) return;
    const bool streamed = !commandSocket || (!Internal_IsMulticast() && sender.sin_port != host.commandPort);
    const auto callback = mRawPacketCallback.Get();
    if (!callback.function) return;
    const VortanHelper::LogFloodLimit::ApplicationCode application;
    callback.function(&packet, streamed ? PacketChannel_Data : PacketChannel_Command,
                      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(arrival).count()),
                      callback.context);
}

ClientCore::FrameDecoding ClientCore::DecodeFrame(const sPacket& packet, sFrameOfMocapData& frame) {
    if (ServerProtocolVersion().major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n");
        return FrameDecoding::NoVersion;
    }
    if (UnpackFrameOfData(packet.cPayload, packet.nDataBytes, &frame) == 1) {
        LogMessage(Verbosity_Debug, "[Client] Error unpacking frame of data\n");
        return FrameDecoding::Failed;
    }
    return FrameDecoding::Decoded;
}

void ClientCore::DeliverStreamFrame(const sPacket& packet) {
    if (DecodeFrame(packet, mStreamFrame) != FrameDecoding::Decoded) return;
    const auto callback = mFrameCallback.Get();
    if (!callback.function) return;
    const VortanHelper::LogFloodLimit::ApplicationCode application;
    callback.function(&mStreamFrame, callback.context);
}

void ClientCore::HandleUnknownMessage(sPacket& packet, const sockaddr_in& sender, Verbosity level,
                                      const char* channel) {
    const auto callback = mUnknownMessageCallback.Get();
    if (callback.function) {
        const VortanHelper::LogFloodLimit::ApplicationCode application;
        callback.function(&packet, callback.context);
        return;
    }
    LogMessage(level, "[Client] Received unrecognized %smessage from %s: Message=%d, nDataBytes=%d", channel,
               VortanNet::ToDotted(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
}

// ---- Confirmations and requests ----

void ClientCore::ArmCommandConfirmation(ConfirmationFilterFunc filter) {
    sDataDescriptions* unclaimed;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        mConfirmationFilter = std::move(filter);
        mAwaitingConfirmation = true;
        // A list that reached an expired wait has nobody left to take it.
        unclaimed = std::exchange(mDataDescriptions, nullptr);
    }
    VortanHelper::FreeDescriptions(unclaimed);
}

bool ClientCore::WaitForCommandConfirmation(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mConfirmationMutex);
    return mConfirmationCondition.wait_for(lock, timeout, [this] { return !mAwaitingConfirmation; });
}

bool ClientCore::ArmedWaitTakes(const sPacket& packet) const {
    return mAwaitingConfirmation && (!mConfirmationFilter || mConfirmationFilter(&packet));
}

bool ClientCore::AwaitsCommandPacket() {
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    return ArmedWaitTakes(mPacketIn_Command);
}

bool ClientCore::CheckCommandConfirmation(sDataDescriptions* descriptions) {
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        accepted = ArmedWaitTakes(mPacketIn_Command);
        if (accepted) {
            std::swap(descriptions, mDataDescriptions);
            std::memcpy(&mPacketIn_LastConfirmation, &mPacketIn_Command,
                        static_cast<size_t>(VortanWire::WireSize(mPacketIn_Command)));
            mAwaitingConfirmation = false;
        }
    }
    if (accepted) mConfirmationCondition.notify_all();
    // Decoded for nobody, or replaced before anybody took it.
    VortanHelper::FreeDescriptions(descriptions);
    return accepted;
}

ClientCore::Exchange ClientCore::ExchangeOnce(const ConfirmationFilterFunc& filter, milliseconds timeout) {
    ArmCommandConfirmation(filter);
    // A packet that did not leave cannot be answered.
    if (SendToHost(&mPacketOut) == -1) return Exchange::SendFailed;
    return WaitForCommandConfirmation(timeout) ? Exchange::Confirmed : Exchange::TimedOut;
}

ErrorCode ClientCore::ValidateHostConnection() {
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    VortanWire::BuildClientHello(mPacketOut, VOR_CONNECT, &mConnectionOptions);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        switch (ExchangeOnce(IsServerInfo, kConnectTimeout)) {
            case Exchange::SendFailed:
                VortanHelper::ProcessSocketError();
                return ErrorCode_Network;
            case Exchange::TimedOut:
                continue;
            case Exchange::Confirmed:
                break;
        }
        bool hasConnectionInfo, serverMulticast;
        {
            std::lock_guard<std::mutex> lock(mDescriptionMutex);
            hasConnectionInfo = mServerDescription.HasConnectionInfo;
            serverMulticast = mServerDescription.ServerMulticast;
        }
        // A server that does not tell its mode is taken in either.
        const bool clientMulticast = Internal_IsMulticast();
        if (hasConnectionInfo && serverMulticast != clientMulticast) {
            LogMessage(Verbosity_Error,
                       "[Client] Connection mode mismatch: attempted to connect to %s server with %s client",
                       ModeName(serverMulticast), ModeName(clientMulticast));
            return ErrorCode_InvalidOperation;
        }
        return ErrorCode_OK;
    }
    LogMessage(Verbosity_Error, "[Client] Timed out while connecting to server.");
    return ErrorCode_Network;
}

ErrorCode ClientCore::Request(const char* command, int attempts, int timeoutMilliseconds, void** response,
                              int* responseLength, bool quiet) {
    ErrorCode handled;
    // Contacts nobody, so it may run anywhere.
    if (FilterClientCommand(command, handled)) return handled;
    if (RefusedOnOwnThread("Request", Verbosity_Error)) return ErrorCode_InvalidOperation;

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
        confirmed = ExchangeOnce(IsRequestAnswer, milliseconds(timeoutMilliseconds)) == Exchange::Confirmed;
    }
    if (!confirmed) return ErrorCode_Network;
    if (mPacketIn_LastConfirmation.iMessage == VOR_UNRECOGNIZED_REQUEST) {
        if (!quiet) LogMessage(Verbosity_Debug, "[Client] Server returned VOR_UNRECOGNIZED_REQUEST.");
        return ErrorCode_Other;
    }
    const unsigned char* payload = mPacketIn_LastConfirmation.cPayload;
    try {
        if (tResponse.capacity() == 0) tResponse.reserve(VORTAN_MAX_PAYLOAD_SIZE);
    } catch (const std::bad_alloc&) {
        LogMessage(Verbosity_Error, "[Client] Out of memory for the response to: %s", command);
        return ErrorCode_Internal;
    }
    // Within the capacity: no allocation, and the storage stays where it is.
    tResponse.assign(payload, payload + mPacketIn_LastConfirmation.nDataBytes);
    *response = tResponse.data();
    *responseLength = mPacketIn_LastConfirmation.nDataBytes;
    return ErrorCode_OK;
}

ErrorCode ClientCore::GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes) {
    if (RefusedOnOwnThread("GetDataDescriptionList", Verbosity_Error)) return ErrorCode_InvalidOperation;
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    VortanWire::BuildDescriptionRequest(mPacketOut, descriptionTypes);
    for (int attempt = 0; attempt < kDescriptionAttempts; ++attempt) {
        if (ExchangeOnce(IsDescriptionList, kDescriptionTimeout) != Exchange::Confirmed) continue;
        // The listener kept the list before it confirmed; from here on it is the caller's.
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        *descriptions = std::exchange(mDataDescriptions, nullptr);
        return ErrorCode_OK;
    }
    LogMessage(Verbosity_Error, "[Client] Request model definition received no response from server.");
    return ErrorCode_Internal;
}

sFrameOfMocapData* ClientCore::RequestFrame() {
    if (RefusedOnOwnThread("RequestFrame", Verbosity_Error)) return nullptr;
    std::lock_guard<std::mutex> exchange(mRequestMutex);
    VortanWire::BuildFrameRequest(mPacketOut);
    // Whatever answer comes first ends the wait.
    if (ExchangeOnce({}, kFrameTimeout) == Exchange::Confirmed) return &mPolledFrame;
    LogMessage(Verbosity_Error, "[Client] Timed out while waiting for response.");
    return nullptr;
}

// ---- Clock synchronisation ----

uint64_t ClientCore::Timestamp() const {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec));
}

void ClientCore::RoundTripThread_Func() {
    VortanHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    sPacket request;
    VortanWire::BuildEchoRequest(request, 0);
    const std::chrono::milliseconds period(1000 / mEchoRate);
    while (!mStopRoundTrip) {
        // Servers of protocol 1 and 2 do not answer echo requests.
        const uint8_t major = ServerProtocolVersion().major;
        if (major == 1 || major == 2) break;
        const uint64_t sent = Timestamp();
        NoteEchoRequest(sent);
        VortanWire::SetEchoTimestamp(request, sent);
        if (SendToHost(&request) == -1) VortanHelper::ProcessSocketError();
        WaitForStop(mStopRoundTrip, period);
    }
}

void ClientCore::NoteEchoRequest(uint64_t sent) {
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    mEchoesSent[mNextEchoSlot] = sent;
    mNextEchoSlot = (mNextEchoSlot + 1) % mEchoesSent.size();
}

bool ClientCore::StartRoundTripThread() {
    return StartThread(mRoundTripThread, &mStopRoundTrip, [this] { RoundTripThread_Func(); });
}

void ClientCore::ProcessRoundTripResponse(const sPacket& responsePacket) {
    ProcessRoundTripResponse(responsePacket, Timestamp());
}

void ClientCore::ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now) {
    VortanWire::EchoResponse echo;
    // Any other payload length holds no pair of stamps.
    if (!VortanWire::ReadEchoResponse(responsePacket, echo)) return;
    // Read first: the clock lock is never held while another is taken.
    const uint64_t hostFrequency = HostClockFrequency();

    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    // Only an answer to one of this client's recent requests, and only once: a forged or
    // replayed response must not move the estimate.
    uint64_t* asked = std::find(mEchoesSent.begin(), mEchoesSent.end(), echo.clientRequestTimestamp);
    if (echo.clientRequestTimestamp == 0 || asked == mEchoesSent.end()) {
        LogMessage(Verbosity_Debug, "[Client] Ignoring an echo response that answers no recent request.");
        return;
    }
    *asked = 0;
    const int64_t roundTrip = static_cast<int64_t>(now - echo.clientRequestTimestamp);
    const int64_t kept = static_cast<int64_t>(mSyncResponseTime - mSyncRequestTime);
    if (roundTrip < kept || kept == 0) {
        mSyncRequestTime = echo.clientRequestTimestamp;
        mSyncResponseTime = now;
        mSyncHostTime = echo.hostReceivedTimestamp;
        return;
    }
    // The kept round trip widens about its unchanged midpoint, so that with time a newer,
    // slightly longer one can replace it before the two clocks drift apart.
    const uint64_t echoRate = static_cast<uint64_t>(mEchoRate);
    const uint64_t hostPart = hostFrequency / 20000 / echoRate / 4;
    const uint64_t localPart = mClientClockFrequency / 20000 / echoRate / 4;
    const uint64_t widening = hostFrequency / mClientClockFrequency * hostPart + localPart;
    mSyncRequestTime -= widening;
    mSyncResponseTime += widening;
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    return SecondsSinceHostTimestamp(hostTimestamp, Timestamp());
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now) const {
    const uint64_t hostFrequency = HostClockFrequency();
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    // Without the server's clock rate its ticks cannot become seconds.
    if (mSyncRequestTime == 0 || mSyncResponseTime == 0 || mSyncHostTime == 0 || hostFrequency == 0) {
        return kNoClockEstimate;
    }
    // The server read mSyncHostTime halfway through the kept round trip.
    // Halved as a signed span: a kept round trip that ran backwards (a forged answer, a clock
    // stepped back) must not wrap into a midpoint centuries away.
    const uint64_t midpoint =
        mSyncRequestTime + static_cast<uint64_t>(static_cast<int64_t>(mSyncResponseTime - mSyncRequestTime) / 2);
    const double local =
        static_cast<double>(static_cast<int64_t>(now - midpoint)) / static_cast<double>(mClientClockFrequency);
    const double host =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - mSyncHostTime)) / static_cast<double>(hostFrequency);
    return local - host;
}

// ---- Decoding ----

int ClientCore::UnpackFrameOfData(const unsigned char* payload, int nDataBytes, sFrameOfMocapData* frame) {
    if (!payload || !frame) return 1;
    const int result = VortanWire::DecodeFrame(payload, nDataBytes, ServerProtocolVersion(), frame);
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
    const auto entry = mPredictors.try_emplace(rigidBodyId, mPredictorParams);
    if (entry.second) {
        // A new predictor has seen no frame yet: its samples start with the next one.
        out.TrackingFlags = 0;
        return ErrorCode_Other;
    }
    PredictorPose pose;
    const bool posed = entry.first->second.GetPose(pose, LocalSeconds(Timestamp()) + interval, mPredictionAllowed);
    ToRigidBodyData(pose, rigidBodyId, out);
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
    if (std::sscanf(command, "SetPredictionParameter %127s %lf", keyword, &value) != 2) return false;
    // A token that begins with a keyword selects it.
    for (const PredictionKeyword& candidate : kPredictionKeywords) {
        if (std::strncmp(keyword, candidate.name, std::strlen(candidate.name)) == 0) {
            std::lock_guard<std::mutex> lock(mPredictionMutex);
            mPredictorParams.*candidate.field = value;
            mPredictorParamsChanged = true;
            return true;
        }
    }
    return false;
}

void ClientCore::ToRigidBodyPredictorPose(const sRigidBodyData& body, const double& time, PredictorPose& pose) {
    pose.position = PredictorPose::Vector3(body.x, body.y, body.z);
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
        for (auto& entry : mPredictors) entry.second.SetParams(mPredictorParams);
        mPredictorParamsChanged = false;
    }
    if (mPredictors.empty()) return;
    // The frame's local time, worked out for its first sample: every body of the frame shares
    // the reference stamp. A stamp that cannot be placed on the local clock, for want of an
    // estimate or of the server's clock rate, is taken as the moment of decoding.
    double sampleTime = 0.0;
    bool timed = false;
    // One pass over the bodies, each handed to its predictor: every predictor still gets the
    // samples of its own ID in index order, as a walk of the predictors would give it.
    for (int32_t index = 0; index < frame.nRigidBodies; ++index) {
        const sRigidBodyData& body = frame.RigidBodies[index];
        if (!(body.TrackingFlags & kTrackedFlag)) continue;
        const auto entry = mPredictors.find(body.ID);
        if (entry == mPredictors.end()) continue;
        if (mPredictionAllowed != midExposure) mPredictionAllowed = midExposure;
        if (!timed) {
            double age = SecondsSinceHostTimestamp(referenceStamp);
            if (age == kNoClockEstimate) age = 0.0;
            sampleTime = LocalSeconds(Timestamp()) - age;
            timed = true;
        }
        PredictorPose sample;
        ToRigidBodyPredictorPose(body, sampleTime, sample);
        entry->second.AddSample(sample);
    }
}
