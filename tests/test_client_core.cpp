// The client core's parts on their own: its records and connection parameters, the clock
// estimate of the server, and the listener and timer threads. Every datagram goes to
// 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackSocket.h"
#include "MarkedBytes.h"
#include "core/ClientCore.h"
#include "core/ClockEstimate.h"
#include "core/UnicastClientCore.h"
#include "net/Sockets.h"
#include "threads/Listener.h"
#include "threads/PeriodicThread.h"
#include "wire/ByteOrder.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// A bound loopback port where nobody answers: connecting to it times out without reaching
// anything else on this machine. It keeps what reached it.
class SilentPort {
public:
    SilentPort() : mSocket(VortanHelper::CreateUDPSocket(htonl(INADDR_LOOPBACK), 0, 0x10000)) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~SilentPort() { VortanHelper::CloseSocket(mSocket); }
    uint16_t Port() const { return mPort; }
    int Socket() const { return mSocket; }

    // The next datagram within `timeout`, its sender in `from`; empty when none came.
    std::vector<uint8_t> Receive(milliseconds timeout, sockaddr_in* from = nullptr) {
        pollfd readable{mSocket, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return {};
        std::vector<uint8_t> datagram(VORTAN_MAX_PACKET_SIZE);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t received =
            recvfrom(mSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        datagram.resize(received > 0 ? static_cast<size_t>(received) : 0);
        if (from) *from = sender;
        return datagram;
    }

private:
    int mSocket;
    uint16_t mPort = 0;
};

sVortanClientConnectParams ParamsTo(const SilentPort& silent) {
    sVortanClientConnectParams params;
    params.localInterface = "127.0.0.1";
    params.hostAddress = "127.0.0.1";
    params.commandPort = silent.Port();
    return params;
}

// ---- Records and parameters ----

TEST(ClientCoreRecords, MulticastOrNotByClassAlsoThroughTheBase) {
    EXPECT_TRUE(ClientCore::Create()->Internal_IsMulticast());
    const std::unique_ptr<ClientCore> unicast = UnicastClientCore::Create();
    EXPECT_FALSE(unicast->Internal_IsMulticast());
}

TEST(ClientCoreRecords, ServerDescriptionOnlyOnceAServerAddressIsKnown) {
    LogCapture log;
    auto core = ClientCore::Create();
    sServerDescription out;
    MarkedBytes::Mark(out);
    EXPECT_EQ(core->GetServerDescription(&out), ErrorCode_Network);
    EXPECT_TRUE(MarkedBytes::Untouched(out));

    // Copied whole once an address is known, whether the host was heard from or not.
    SilentPort silent;
    sVortanClientConnectParams params = ParamsTo(silent);
    auto connecting = std::async(std::launch::async, [&] { return core->Initialize(params); });
    ASSERT_FALSE(silent.Receive(milliseconds(3000)).empty());
    EXPECT_EQ(core->GetServerDescription(&out), ErrorCode_OK);
    EXPECT_FALSE(out.HostPresent);
    EXPECT_EQ(out.HostAddress[0], 127);
    EXPECT_EQ(out.HostAddress[3], 1);
    EXPECT_EQ(connecting.get(), ErrorCode_Network);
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

TEST(ConnectParams, DefaultsAskForMulticastOnTheStandardPortsWithoutAServer) {
    const sVortanClientConnectParams params;
    EXPECT_EQ(params.connectionType, ConnectionType_Multicast);
    EXPECT_EQ(params.hostAddress, nullptr);

    LogCapture log;
    auto core = ClientCore::Create();
    EXPECT_EQ(core->Initialize(params), ErrorCode_Network);
    const ClientCore::Settings settings = core->ConnectionSettings();
    EXPECT_EQ(settings.commandPort, 1510);
    EXPECT_EQ(settings.dataPort, 1511);
    EXPECT_EQ(Dotted(settings.multicastAddress), "239.255.42.99");
    EXPECT_TRUE(core->ThreadsStopped());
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

// The hello goes to the address and port asked for, with the options; nobody answers, so no
// connection is claimed and the command socket is closed again.
TEST(ConnectParams, AddressesPortsAndOptionsAreTaken) {
    LogCapture log;
    auto core = ClientCore::Create();
    SilentPort silent;
    sVortanClientConnectParams params = ParamsTo(silent);
    params.dataPort = silent.Port();
    params.optionFlag = 7;
    params.optionBytes[3] = 9;
    auto connecting = std::async(std::launch::async, [&] { return core->Initialize(params); });
    sockaddr_in from{};
    const std::vector<uint8_t> hello = silent.Receive(milliseconds(3000), &from);
    ASSERT_EQ(hello.size(), 4u + 269u);
    EXPECT_EQ(VortanWire::LoadLE<uint16_t>(hello.data()), VOR_CONNECT);
    EXPECT_EQ(hello[4 + 264], 7);
    EXPECT_EQ(hello[4 + 268], 9);
    EXPECT_EQ(Dotted(from.sin_addr), "127.0.0.1");
    EXPECT_NE(connecting.get(), ErrorCode_OK);
    EXPECT_TRUE(log.Has("[Client] Initializing using my address: 127.0.0.1", Verbosity_Info));

    const ClientCore::Settings settings = core->ConnectionSettings();
    EXPECT_EQ(settings.commandPort, silent.Port());
    EXPECT_EQ(settings.dataPort, silent.Port());
    EXPECT_EQ(settings.options.optionFlag, 7);
    EXPECT_EQ(settings.options.optionBytes[3], 9);
    EXPECT_EQ(core->LocalCommandPort(), 0);
    EXPECT_TRUE(core->ThreadsStopped());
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
        // A host that cannot be read ends connecting once the group is taken.
        sVortanClientConnectParams params = ParamsTo(silent);
        params.hostAddress = "no host";
        params.multicastGroup = c.group;
        std::unique_ptr<ClientCore> core = c.unicast ? UnicastClientCore::Create() : ClientCore::Create();
        EXPECT_EQ(core->Initialize(params), ErrorCode_Network);
        EXPECT_EQ(Dotted(core->ConnectionSettings().multicastAddress), c.expected);
    }
}

// ---- Clock estimate ----

// The packet, iMessage and nDataBytes as received; 16 payload bytes carry the two stamps.
std::unique_ptr<sPacket> EchoResponse(uint64_t clientStamp, uint64_t hostStamp, uint16_t payloadBytes = 16) {
    auto packet = std::make_unique<sPacket>();
    packet->iMessage = VOR_ECHORESPONSE;
    packet->nDataBytes = payloadBytes;
    VortanWire::StoreLE<uint64_t>(packet->cPayload, clientStamp);
    VortanWire::StoreLE<uint64_t>(packet->cPayload + 8, hostStamp);
    return packet;
}

constexpr uint64_t k10MHz = 10000000;

// The server's answer, received at `received`, to an echo request sent at `request`.
void Answer(ClockEstimate& clock, uint64_t request, uint64_t host, uint64_t received, uint64_t hostFrequency = k10MHz,
            uint16_t payloadBytes = 16) {
    clock.NoteEchoRequest(request);
    clock.ProcessRoundTripResponse(*EchoResponse(request, host, payloadBytes), received, hostFrequency);
}

void ExpectKept(const ClockEstimate& clock, ClockEstimate::RoundTrip expected) {
    const ClockEstimate::RoundTrip kept = clock.Kept();
    EXPECT_EQ(kept.request, expected.request);
    EXPECT_EQ(kept.response, expected.response);
    EXPECT_EQ(kept.host, expected.host);
}

TEST(ClockEstimate, NoEstimateBeforeAnyResponse) {
    const ClockEstimate clock(4);
    EXPECT_EQ(clock.SecondsSinceHostTimestamp(5000000, ClockEstimate::Timestamp(), k10MHz), -1.7976931348623157e308);
    EXPECT_EQ(ClientCore::kNoClockEstimate, std::numeric_limits<double>::lowest());
    EXPECT_EQ(ClientCore::Create()->SecondsSinceHostTimestamp(5000000), ClockEstimate::kNoClockEstimate);
}

TEST(ClockEstimate, AgeOfAHostStampFromTheMidpointOfTheKeptRoundTrip) {
    const struct {
        const char* name;
        uint64_t request, received;
    } cases[] = {
        // Midpoint 1 000 200 000: 0.01 s ago locally, 0.005 s of server clock after its reading.
        {"forward", 1000000000, 1000400000},
        // Answered "before" it was asked (a clock stepped back): the same midpoint, not one
        // wrapped around the 64-bit range.
        {"backwards", 1000400000, 1000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimate clock(4);
        Answer(clock, c.request, 5000000, c.received);
        ExpectKept(clock, {c.request, c.received, 5000000});
        EXPECT_DOUBLE_EQ(clock.SecondsSinceHostTimestamp(5050000, 1010200000, k10MHz), 0.005);
    }
}

// Without the server's clock rate a stamp cannot be placed; that reads as no estimate
// rather than as an infinite or undefined age.
TEST(ClockEstimate, ServerClockRateZeroGivesNoEstimate) {
    ClockEstimate clock(4);
    Answer(clock, 1000000000, 5000000, 1000400000, 0);
    const double age = clock.SecondsSinceHostTimestamp(5050000, 1010200000, 0);
    EXPECT_EQ(age, ClockEstimate::kNoClockEstimate);
    EXPECT_TRUE(std::isfinite(age));
}

TEST(ClockEstimate, OnlyASixteenByteResponseCounts) {
    for (const uint16_t bytes : {0, 8, 15, 17, 24}) {
        SCOPED_TRACE(bytes);
        ClockEstimate clock(4);
        Answer(clock, 1000000000, 5000000, 1000400000, k10MHz, bytes);
        ExpectKept(clock, {0, 0, 0});
        // Nor does it age an estimate that exists.
        Answer(clock, 1000000000, 5000000, 1000400000);
        Answer(clock, 2000000000, 6000000, 2000400000, k10MHz, bytes);
        ExpectKept(clock, {1000000000, 1000400000, 5000000});
    }
}

// A response counts only once, and only for one of the last requests: one with a stamp
// never sent (forged), a second copy (replayed), or one older than the last eight requests
// leaves the estimate as it was.
TEST(ClockEstimate, OnlyAnAnswerToARecentRequestCountsAndOnlyOnce) {
    ClockEstimate clock(4);
    const uint64_t oldest = 900000000;
    clock.NoteEchoRequest(oldest);
    for (uint64_t i = 1; i <= 8; ++i) clock.NoteEchoRequest(oldest + i * 250000000);
    Answer(clock, 1000000000, 5000000, 1000400000);
    const ClockEstimate::RoundTrip kept{1000000000, 1000400000, 5000000};
    ExpectKept(clock, kept);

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
        clock.ProcessRoundTripResponse(*EchoResponse(c.request, 7000000), c.request + 1000, k10MHz);
        ExpectKept(clock, kept);
    }
    // A request sent and not yet answered still counts.
    const uint64_t last = oldest + 8 * 250000000;
    clock.ProcessRoundTripResponse(*EchoResponse(last, 7000000), last + 1000, k10MHz);
    ExpectKept(clock, {last, last + 1000, 7000000});
}

TEST(ClockEstimate, ShorterOrNegativeRoundTripReplacesOtherwiseTheKeptOneWidens) {
    // Kept: 400 us round trip. At 10 MHz the widening is 3125 ns per side.
    const ClockEstimate::RoundTrip aged{1000000000 - 3125, 1000400000 + 3125, 5000000};
    const struct {
        const char* name;
        uint64_t request, received;
        ClockEstimate::RoundTrip expected;
    } cases[] = {
        {"shorter", 2000000000, 2000300000, {2000000000, 2000300000, 6000000}},
        {"equal", 2000000000, 2000400000, aged},
        {"longer", 2000000000, 2000500000, aged},
        {"negative", 2000000000, 1999000000, {2000000000, 1999000000, 6000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimate clock(4);
        Answer(clock, 1000000000, 5000000, 1000400000);
        Answer(clock, c.request, 6000000, c.received);
        ExpectKept(clock, c.expected);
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
        ClockEstimate clock(4);
        Answer(clock, 1000000000, 5000000, 1000400000, c.hostFrequency);
        const ClockEstimate::RoundTrip before = clock.Kept();
        Answer(clock, 2000000000, 6000000, 2000400000, c.hostFrequency);
        ExpectKept(clock, {before.request - c.widening, before.response + c.widening, before.host});
    }
}

// Requests noted, answers taken and ages asked from three threads at once; the
// thread-sanitizer build reports any access the lock leaves unordered.
TEST(ClockEstimate, ConcurrentRequestsAnswersAndAges) {
    ClockEstimate clock(4);
    constexpr int kRounds = 2000;
    std::thread answering([&] {
        for (uint64_t i = 1; i <= kRounds; ++i) Answer(clock, i * 1000000, 5000000 + i, i * 1000000 + 500);
    });
    std::thread noting([&] {
        for (uint64_t i = 1; i <= kRounds; ++i) clock.NoteEchoRequest(i * 1000000 + 1);
    });
    std::thread asking([&] {
        for (int i = 0; i < kRounds; ++i) clock.SecondsSinceHostTimestamp(5000000, 1000000000, k10MHz);
    });
    answering.join();
    noting.join();
    asking.join();
    EXPECT_NE(clock.Kept().host, 0u);
}

// ---- The threads' parts ----

// A timer wakes out of its period at a stop instead of sleeping it out: this one would sleep
// an hour. Its task runs at once, and a task that answers false ends the thread.
TEST(PeriodicThread, RunsAtOnceStopsAtOnceAndEndsWhenItsTaskSaysSo) {
    VortanThreads::PeriodicThread timer;
    std::atomic<int> ticks{0};
    std::atomic<bool> begun{false};
    ASSERT_TRUE(timer.Start(
        std::chrono::hours(1), [&] { begun = true; }, [&] { return ++ticks > 0; }));
    while (ticks == 0) std::this_thread::yield();
    const auto start = steady_clock::now();
    timer.Stop();
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    EXPECT_TRUE(begun);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(timer.Running());

    ASSERT_TRUE(timer.Start(milliseconds(1), {}, [&] { return ++ticks < 5; }));
    while (ticks < 5) std::this_thread::yield();
    timer.Stop();
    EXPECT_EQ(ticks, 5);
}

// A listener hands each readable socket over by its index, and a stop ends its wait at once,
// however long the wait.
TEST(Listener, HandsOverReadableSocketsAndStopsAtOnce) {
    SilentPort first, second;
    VortanThreads::Listener listener;
    std::atomic<int> readFirst{0}, readSecond{0}, passes{0};
    const std::vector<int> sockets = {first.Socket(), -1, second.Socket()};
    VortanThreads::Listener::Loop loop;
    loop.sockets = sockets;
    loop.wait = std::chrono::hours(1);
    loop.readable = [&](size_t index) {
        char byte;
        recv(sockets[index], &byte, 1, 0);
        ++(index == 0 ? readFirst : readSecond);
    };
    loop.pass = [&] { ++passes; };
    ASSERT_TRUE(listener.Start(std::move(loop)));

    const int sender = VortanHelper::CreateUDPSocket(htonl(INADDR_LOOPBACK), 0, 0x10000);
    const char byte = 1;
    for (const SilentPort* port : {&first, &second, &second}) {
        const sockaddr_in to = VortanHelper::MakeSocketAddress(htonl(INADDR_LOOPBACK), port->Port());
        sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    const auto deadline = steady_clock::now() + milliseconds(3000);
    while ((readFirst < 1 || readSecond < 2) && steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(readFirst, 1);
    EXPECT_EQ(readSecond, 2);
    EXPECT_GE(passes, 1);

    const auto start = steady_clock::now();
    listener.Stop();
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    EXPECT_FALSE(listener.Running());
    VortanHelper::CloseSocket(sender);
}

}  // namespace
