// The client core: its records and connection parameters, the clock estimate of the server,
// and the round-trip timing thread against a loopback socket playing the server. Every
// datagram goes to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ProtocolWriter.h"
#include "core/ClientCore.h"
#include "core/UnicastClientCore.h"
#include "net/Sockets.h"
#include "wire/ByteOrder.h"

namespace {

// Opens the core's protected state to the tests.
template <typename Core>
struct Exposed : Core {
    using Core::mCommandPort;
    using Core::mCommandSocket;
    using Core::mConnectionOptions;
    using Core::mDataPort;
    using Core::mHostSockAddr;
    using Core::mInitialized;
    using Core::mMulticastAddress;
    using Core::mRoundTripThread;
    using Core::mServerDescription;
    using Core::mStopRoundTrip;
    using Core::mStreamFrame;
    using Core::mSyncHostTime;
    using Core::mSyncRequestTime;
    using Core::mSyncResponseTime;
    using Core::NoteEchoRequest;
    using Core::ProcessRoundTripResponse;
    using Core::SecondsSinceHostTimestamp;
    using Core::StartRoundTripThread;
    using Core::StopAndJoin;
    using Core::WaitForStop;
};
using CoreUnderTest = Exposed<ClientCore>;
using UnicastCoreUnderTest = Exposed<UnicastClientCore>;

in_addr Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

std::string Dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

void SetHostClockFrequency(CoreUnderTest& core, uint64_t frequency) {
    core.mServerDescription.HostClockFrequency = frequency;
}

// The packet, iMessage and nDataBytes as received; 16 payload bytes carry the two stamps.
std::unique_ptr<sPacket> EchoResponse(uint64_t clientStamp, uint64_t hostStamp, uint16_t payloadBytes = 16) {
    auto packet = std::make_unique<sPacket>();
    packet->iMessage = VOR_ECHORESPONSE;
    packet->nDataBytes = payloadBytes;
    VortanWire::StoreLE<uint64_t>(packet->cPayload, clientStamp);
    VortanWire::StoreLE<uint64_t>(packet->cPayload + 8, hostStamp);
    return packet;
}

// The server's answer, received at `received`, to an echo request the core sent at `request`.
void Answer(CoreUnderTest& core, uint64_t request, uint64_t host, uint64_t received, uint16_t payloadBytes = 16) {
    core.NoteEchoRequest(request);
    core.ProcessRoundTripResponse(*EchoResponse(request, host, payloadBytes), received);
}

struct Kept {
    uint64_t request, response, host;
};

Kept KeptRoundTrip(const CoreUnderTest& core) {
    return {core.mSyncRequestTime, core.mSyncResponseTime, core.mSyncHostTime};
}

void ExpectKept(const CoreUnderTest& core, Kept expected) {
    EXPECT_EQ(core.mSyncRequestTime, expected.request);
    EXPECT_EQ(core.mSyncResponseTime, expected.response);
    EXPECT_EQ(core.mSyncHostTime, expected.host);
}

// ---- Records and parameters ----

TEST(ClientCoreRecords, MulticastOrNotByClassAlsoThroughTheBase) {
    EXPECT_TRUE(ClientCore::Create()->Internal_IsMulticast());
    const std::unique_ptr<ClientCore> unicast = UnicastClientCore::Create();
    EXPECT_FALSE(unicast->Internal_IsMulticast());
}

TEST(ClientCoreRecords, ServerDescriptionOnlyOnceAServerAddressIsKnown) {
    auto core = std::make_unique<CoreUnderTest>();
    sServerDescription out;
    std::memset(&out, 0xAB, sizeof(out));
    const sServerDescription untouched = out;
    EXPECT_EQ(core->GetServerDescription(&out), ErrorCode_Network);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);

    // Copied whole, whether the host was heard from or not.
    core->mServerDescription.HostAddress[0] = 127;
    core->mServerDescription.HostAddress[3] = 1;
    std::strcpy(core->mServerDescription.HostAppName, "Tracker");
    EXPECT_EQ(core->GetServerDescription(&out), ErrorCode_OK);
    EXPECT_FALSE(out.HostPresent);
    EXPECT_EQ(out.HostAddress[3], 1);
    EXPECT_STREQ(out.HostAppName, "Tracker");
}

TEST(ClientCoreRecords, CallbacksAreStoredAsGiven) {
    auto core = ClientCore::Create();
    const FrameReceivedCallback onFrame = [](sFrameOfMocapData*, void*) {};
    const UnknownMessageCallback onUnknown = [](sPacket*, void*) {};
    int frameContext = 0, unknownContext = 0;
    EXPECT_EQ(core->SetUserFrameReceivedCallback(onFrame, &frameContext), ErrorCode_OK);
    EXPECT_EQ(core->SetUserUnknownMessageCallback(onUnknown, &unknownContext), ErrorCode_OK);
    EXPECT_EQ(core->Internal_GetFrameCallback(), onFrame);
    EXPECT_EQ(core->Internal_GetFrameCallbackContext(), &frameContext);
    EXPECT_EQ(core->Internal_GetUnknownMessageCallback(), onUnknown);
    EXPECT_EQ(core->Internal_GetUnknownMessageCallbackContext(), &unknownContext);
    EXPECT_EQ(core->SetUserFrameReceivedCallback(nullptr, nullptr), ErrorCode_OK);
    EXPECT_EQ(core->Internal_GetFrameCallback(), nullptr);
}

TEST(ClientCoreRecords, SendToHostWithoutASocketFailsSilently) {
    LogCapture log;
    auto core = ClientCore::Create();
    sPacket packet{};
    EXPECT_EQ(core->SendToHost(&packet), -1);
    EXPECT_TRUE(log.Lines().empty());
}

// A bound loopback port where nobody answers: connecting to it times out without
// reaching anything else on this machine.
class SilentPort {
public:
    SilentPort() : mSocket(VortanHelper::CreateUDPSocket(Address("127.0.0.1").s_addr, 0, 0x10000)) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~SilentPort() { VortanHelper::CloseSocket(mSocket); }
    uint16_t Port() const { return mPort; }

private:
    int mSocket;
    uint16_t mPort = 0;
};

TEST(ConnectParams, DefaultsAskForMulticastOnTheStandardPortsWithoutAServer) {
    const sVortanClientConnectParams params;
    EXPECT_EQ(params.connectionType, ConnectionType_Multicast);
    EXPECT_EQ(params.hostAddress, nullptr);

    auto core = std::make_unique<CoreUnderTest>();
    EXPECT_EQ(core->Initialize(params), ErrorCode_Network);
    EXPECT_EQ(core->mCommandPort, 1510);
    EXPECT_EQ(core->mDataPort, 1511);
    EXPECT_EQ(Dotted(core->mMulticastAddress), "239.255.42.99");
    EXPECT_FALSE(core->mInitialized);
    sServerDescription out;
    EXPECT_EQ(core->GetServerDescription(&out), ErrorCode_Network);
}

TEST(ConnectParams, UnreadableAddressesFailWithTheirLine) {
    const struct {
        const char* name;
        const char* localInterface;
        const char* hostAddress;
        const char* line;
    } cases[] = {
        {"local interface by name", "eth0", "127.0.0.1", "[Client] Unable to find NIC Card Address \"eth0\""},
        {"host by name", "127.0.0.1", "localhost", "[Client] Unable to convert \"localhost\" to IP Address for Host"},
        {"no host", "127.0.0.1", nullptr, "[Client] Unable to convert \"\" to IP Address for Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto core = ClientCore::Create();
        sVortanClientConnectParams params;
        params.localInterface = c.localInterface;
        params.hostAddress = c.hostAddress;
        EXPECT_EQ(core->Initialize(params), ErrorCode_Network);
        EXPECT_TRUE(log.Has(c.line, Verbosity_Error));
    }
}

TEST(ConnectParams, AddressesPortsAndOptionsAreTaken) {
    LogCapture log;
    auto core = std::make_unique<CoreUnderTest>();
    sVortanClientConnectParams params;
    params.localInterface = "127.0.0.1";
    params.hostAddress = "127.0.0.1";
    const SilentPort silent;
    params.commandPort = silent.Port();
    params.dataPort = silent.Port();
    params.optionFlag = 7;
    params.optionBytes[3] = 9;
    // Nobody answers on that port, so no connection is claimed.
    EXPECT_NE(core->Initialize(params), ErrorCode_OK);
    EXPECT_FALSE(core->mInitialized);
    EXPECT_TRUE(log.Has("[Client] Initializing using my address: 127.0.0.1", Verbosity_Info));

    EXPECT_EQ(core->mCommandPort, silent.Port());
    EXPECT_EQ(core->mDataPort, silent.Port());
    EXPECT_EQ(core->mHostSockAddr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(core->mHostSockAddr.sin_port), silent.Port());
    EXPECT_EQ(Dotted(core->mHostSockAddr.sin_addr), "127.0.0.1");
    EXPECT_EQ(core->mConnectionOptions.optionFlag, 7);
    EXPECT_EQ(core->mConnectionOptions.optionBytes[3], 9);
    sServerDescription out;
    ASSERT_EQ(core->GetServerDescription(&out), ErrorCode_OK);
    EXPECT_EQ(out.HostAddress[0], 127);
    EXPECT_EQ(out.HostAddress[3], 1);
}

TEST(ConnectParams, OnlyTheMulticastCoreReadsTheGroup) {
    const struct {
        const char* name;
        bool unicast;
        const char* group;
        const char* expected;
    } cases[] = {
        {"empty", false, "", "239.255.42.99"},
        {"given", false, "239.1.2.3", "239.1.2.3"},
        {"unreadable joins no group", false, "group", "255.255.255.255"},
        {"unicast ignores it", true, "239.1.2.3", "239.255.42.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const SilentPort silent;
        sVortanClientConnectParams params;
        params.localInterface = "127.0.0.1";
        params.hostAddress = "127.0.0.1";
        params.commandPort = silent.Port();
        params.multicastGroup = c.group;
        in_addr group{};
        if (c.unicast) {
            auto core = std::make_unique<UnicastCoreUnderTest>();
            core->Initialize(params);
            group = core->mMulticastAddress;
        } else {
            auto core = std::make_unique<CoreUnderTest>();
            core->Initialize(params);
            group = core->mMulticastAddress;
        }
        EXPECT_EQ(Dotted(group), c.expected);
    }
}

// A fresh connection starts from empty frames; the arrays of the last one are released
// rather than dropped (the sanitizer build reports a leak otherwise).
TEST(ConnectParams, FramesStartEmptyAndTheirArraysAreReleased) {
    LogCapture log;
    auto core = std::make_unique<CoreUnderTest>();
    core->mServerDescription.ProtocolVersion[0] = 4;
    core->mServerDescription.ProtocolVersion[1] = 1;
    VortanProtocol::Frame frame;
    frame.markerSets = {{"set", {{1, 2, 3}}}};
    frame.otherMarkers = {{4, 5, 6}};
    const std::vector<uint8_t> payload = VortanProtocol::WriteFrame(frame, {4, 1});
    ASSERT_NE(core->UnpackFrameOfData(payload.data(), static_cast<int>(payload.size()), &core->mStreamFrame), 1);
    ASSERT_NE(core->mStreamFrame.OtherMarkers, nullptr);

    const SilentPort silent;
    sVortanClientConnectParams params;
    params.localInterface = "127.0.0.1";
    params.hostAddress = "127.0.0.1";
    params.commandPort = silent.Port();
    core->Initialize(params);
    EXPECT_EQ(core->mStreamFrame.nMarkerSets, 0);
    EXPECT_EQ(core->mStreamFrame.MarkerSets[0].Markers, nullptr);
    EXPECT_EQ(core->mStreamFrame.nOtherMarkers, 0);
    EXPECT_EQ(core->mStreamFrame.OtherMarkers, nullptr);
}

TEST(ClientCoreLifecycle, ExitWithoutInitializeStillClosesTheSocket) {
    auto core = std::make_unique<CoreUnderTest>();
    core->mCommandSocket = VortanHelper::CreateUDPSocket(Address("127.0.0.1").s_addr, 0, 0x10000);
    ASSERT_TRUE(VortanHelper::IsSocketValid(core->mCommandSocket));
    EXPECT_EQ(core->Exit(), ErrorCode_InvalidOperation);
    EXPECT_EQ(core->mCommandSocket, VortanHelper::VORTAN_INVALID_SOCKET);
}

// Destroyed through the base type, the unicast core still stops the thread it adds: a
// thread record destroyed while its thread runs would end the process.
TEST(ClientCoreLifecycle, DestructionThroughTheBaseStopsTheKeepAliveThread) {
    struct KeepAliveCore : UnicastClientCore {
        explicit KeepAliveCore(std::atomic<bool>& ended) {
            mKeepAliveThread = std::thread([this, &ended] {
                WaitForStop(mStopKeepAlive, std::chrono::hours(1));
                ended = true;
            });
        }
    };
    std::atomic<bool> ended{false};
    std::unique_ptr<ClientCore> core = std::make_unique<KeepAliveCore>(ended);
    core.reset();
    EXPECT_TRUE(ended);
}

// ---- Clock estimate ----

TEST(ClockEstimate, NoEstimateBeforeAnyResponse) {
    auto core = std::make_unique<CoreUnderTest>();
    SetHostClockFrequency(*core, 10000000);
    EXPECT_EQ(core->SecondsSinceHostTimestamp(5000000), -1.7976931348623157e308);
    EXPECT_EQ(ClientCore::kNoClockEstimate, std::numeric_limits<double>::lowest());
}

TEST(ClockEstimate, AgeOfAHostStampFromTheMidpointOfTheKeptRoundTrip) {
    const struct {
        const char* name;
        uint64_t request, received;
    } cases[] = {
        // Midpoint 1 000 200 000: 0.01 s ago locally, 0.005 s of server clock after its reading.
        {"forward", 1000000000, 1000400000},
        // Answered "before" it was asked (a forged answer, a clock stepped back): the same
        // midpoint, not one wrapped around the 64-bit range.
        {"backwards", 1000400000, 1000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<CoreUnderTest>();
        SetHostClockFrequency(*core, 10000000);
        Answer(*core, c.request, 5000000, c.received);
        ExpectKept(*core, {c.request, c.received, 5000000});
        EXPECT_DOUBLE_EQ(core->SecondsSinceHostTimestamp(5050000, 1010200000), 0.005);
    }
}

// Without the server's clock rate a stamp cannot be placed; that reads as no estimate
// rather than as an infinite or undefined age.
TEST(ClockEstimate, ServerClockRateZeroGivesNoEstimate) {
    auto core = std::make_unique<CoreUnderTest>();
    SetHostClockFrequency(*core, 0);
    Answer(*core, 1000000000, 5000000, 1000400000);
    const double age = core->SecondsSinceHostTimestamp(5050000, 1010200000);
    EXPECT_EQ(age, ClientCore::kNoClockEstimate);
    EXPECT_TRUE(std::isfinite(age));
}

TEST(ClockEstimate, OnlyASixteenByteResponseCounts) {
    for (const uint16_t bytes : {0, 8, 15, 17, 24}) {
        SCOPED_TRACE(bytes);
        auto core = std::make_unique<CoreUnderTest>();
        SetHostClockFrequency(*core, 10000000);
        Answer(*core, 1000000000, 5000000, 1000400000, bytes);
        ExpectKept(*core, {0, 0, 0});
        // Nor does it age an estimate that exists.
        Answer(*core, 1000000000, 5000000, 1000400000);
        Answer(*core, 2000000000, 6000000, 2000400000, bytes);
        ExpectKept(*core, {1000000000, 1000400000, 5000000});
    }
}

// A response counts only once, and only for one of the last requests: one with a stamp
// never sent (forged), a second copy (replayed), or one older than the last eight requests
// leaves the estimate as it was.
TEST(ClockEstimate, OnlyAnAnswerToARecentRequestCountsAndOnlyOnce) {
    auto core = std::make_unique<CoreUnderTest>();
    SetHostClockFrequency(*core, 10000000);
    const uint64_t oldest = 900000000;
    core->NoteEchoRequest(oldest);
    for (uint64_t i = 1; i <= 8; ++i) core->NoteEchoRequest(oldest + i * 250000000);
    Answer(*core, 1000000000, 5000000, 1000400000);
    const Kept kept{1000000000, 1000400000, 5000000};
    ExpectKept(*core, kept);

    const struct {
        const char* name;
        uint64_t request;
    } refused[] = {
        {"never sent", 1000000001},
        {"zero", 0},
        {"replayed", 1000000000},
        {"pushed out by eight later requests", oldest},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Far shorter round trip: it would replace the kept one if it counted.
        core->ProcessRoundTripResponse(*EchoResponse(c.request, 7000000), c.request + 1000);
        ExpectKept(*core, kept);
    }
    // A request sent and not yet answered still counts.
    core->ProcessRoundTripResponse(*EchoResponse(oldest + 8 * 250000000, 7000000), oldest + 8 * 250000000 + 1000);
    ExpectKept(*core, {oldest + 8 * 250000000, oldest + 8 * 250000000 + 1000, 7000000});
}
TEST(ClockEstimate, ShorterOrNegativeRoundTripReplacesOtherwiseTheKeptOneWidens) {
    // Kept: 400 us round trip. At 10 MHz the widening is 3125 ns per side.
    const Kept aged{1000000000 - 3125, 1000400000 + 3125, 5000000};
    const struct {
        const char* name;
        uint64_t request, received;
        Kept expected;
    } cases[] = {
        {"shorter", 2000000000, 2000300000, {2000000000, 2000300000, 6000000}},
        {"equal", 2000000000, 2000400000, aged},
        {"longer", 2000000000, 2000500000, aged},
        {"negative", 2000000000, 1999000000, {2000000000, 1999000000, 6000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<CoreUnderTest>();
        SetHostClockFrequency(*core, 10000000);
        Answer(*core, 1000000000, 5000000, 1000400000);
        Answer(*core, c.request, 6000000, c.received);
        ExpectKept(*core, c.expected);
    }
}

TEST(ClockEstimate, WideningGrowsWithTheServerClockRate) {
    const struct {
        const char* name;
        uint64_t hostFrequency;
        uint64_t widening;
    } cases[] = {
        {"no rate", 0, 3125},        {"10 MHz", 10000000, 3125},   {"just below 1 GHz", 999999999, 3125},
        {"1 GHz", 1000000000, 6250}, {"3 GHz", 3000000000, 31250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<CoreUnderTest>();
        SetHostClockFrequency(*core, c.hostFrequency);
        Answer(*core, 1000000000, 5000000, 1000400000);
        const Kept before = KeptRoundTrip(*core);
        Answer(*core, 2000000000, 6000000, 2000400000);
        ExpectKept(*core, {before.request - c.widening, before.response + c.widening, before.host});
    }
}

// ---- Round-trip timing thread ----

// A loopback socket playing the server, and a core whose command socket sends to it.
class RoundTripThread : public ::testing::Test {
protected:
    void SetUp() override {
        const uint32_t loopback = Address("127.0.0.1").s_addr;
        mServer = VortanHelper::CreateUDPSocket(loopback, 0, 0x10000);
        ASSERT_TRUE(VortanHelper::IsSocketValid(mServer));
        sockaddr_in name{};
        socklen_t length = sizeof(name);
        ASSERT_EQ(getsockname(mServer, reinterpret_cast<sockaddr*>(&name), &length), 0);
        mCore->mHostSockAddr = name;
        mCore->mCommandSocket = VortanHelper::CreateUDPSocket(loopback, 0, 0x10000);
        ASSERT_TRUE(VortanHelper::IsSocketValid(mCore->mCommandSocket));
    }
    void TearDown() override {
        mCore.reset();
        if (mServer >= 0) close(mServer);
    }

    // The next datagram within `milliseconds`; empty when none came.
    std::vector<uint8_t> Receive(int milliseconds) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(mServer, &readable);
        timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
        if (select(mServer + 1, &readable, nullptr, nullptr, &timeout) != 1) return {};
        std::vector<uint8_t> datagram(VORTAN_MAX_PACKET_SIZE);
        const ssize_t received = recv(mServer, datagram.data(), datagram.size(), 0);
        datagram.resize(received > 0 ? static_cast<size_t>(received) : 0);
        return datagram;
    }

    // Whatever is still queued, so that the next case starts from an empty socket.
    void Drain() {
        while (!Receive(0).empty()) {
        }
    }

    void SetProtocolMajor(uint8_t major) { mCore->mServerDescription.ProtocolVersion[0] = major; }

    LogCapture mLog;
    std::unique_ptr<CoreUnderTest> mCore = std::make_unique<CoreUnderTest>();
    int mServer = -1;
};

uint64_t EchoRequestStamp(const std::vector<uint8_t>& datagram) {
    EXPECT_EQ(datagram.size(), 12u);
    if (datagram.size() != 12) return 0;
    EXPECT_EQ(VortanWire::LoadLE<uint16_t>(datagram.data()), VOR_ECHOREQUEST);
    EXPECT_EQ(VortanWire::LoadLE<uint16_t>(datagram.data() + 2), 8);
    return VortanWire::LoadLE<uint64_t>(datagram.data() + 4);
}

TEST_F(RoundTripThread, SendsTheLocalTimeOncePerPeriodUntilExit) {
    const uint64_t started = mCore->Timestamp();
    mCore->StartRoundTripThread();
    const uint64_t first = EchoRequestStamp(Receive(5000));
    const uint64_t second = EchoRequestStamp(Receive(5000));
    const uint64_t received = mCore->Timestamp();
    EXPECT_GE(first, started);
    EXPECT_LE(second, received);
    // A period of 250 ms lies between them; the margin covers the wall clock being slewed.
    EXPECT_GE(second, first + 200000000);

    mCore->Exit();
    EXPECT_FALSE(mCore->mRoundTripThread.joinable());
    EXPECT_EQ(mCore->mCommandSocket, VortanHelper::VORTAN_INVALID_SOCKET);
}

TEST_F(RoundTripThread, ServersOfProtocolOneAndTwoGetNoRequests) {
    const struct {
        const char* name;
        uint8_t major;
        bool sends;
    } cases[] = {
        {"no server information yet", 0, true},
        {"protocol 1", 1, false},
        {"protocol 2", 2, false},
        {"protocol 3", 3, true},
        {"protocol 4", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetProtocolMajor(c.major);
        mCore->StartRoundTripThread();
        if (c.sends) {
            EchoRequestStamp(Receive(5000));
            mCore->StopAndJoin(mCore->mRoundTripThread, mCore->mStopRoundTrip);
            Drain();
        } else {
            // It ends by itself, before sending anything.
            mCore->mRoundTripThread.join();
            EXPECT_TRUE(Receive(0).empty());
        }
    }
}

// Waking the wait instead of sleeping out the period: this waiter would sleep an hour.
TEST(TimerStop, WakesAWaitingTimer) {
    auto core = std::make_unique<CoreUnderTest>();
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    std::thread timer([&] { stopped = core->WaitForStop(stop, std::chrono::hours(1)); });
    core->StopAndJoin(timer, stop);
    EXPECT_TRUE(stopped);
}

}  // namespace
