// How a connection is doing: the counters per cause against what the fake server sent, the
// connection state as the stream stops and comes back, the size rule of the statistics
// record, the error texts, and the callbacks as function objects. Loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionKit.h"
#include "VortanCAPI.h"
#include "VortanClient.h"

namespace {

using namespace ConnectionKit;
using VortanServer::Datagram;
using VortanServer::Endpoint;
using VortanServer::SendFrom;

sVortanClientStatistics StatisticsOf(const ClientCore& core) {
    sVortanClientStatistics statistics;
    core.GetStatistics(statistics);
    return statistics;
}

Bytes FrameDatagram(int32_t frameNumber) {
    return Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(NumberedFrame(frameNumber), {4, 1}));
}

// A frame datagram that passes the length rule but not the decoder.
Bytes Truncated(Bytes datagram, size_t cut) {
    datagram.resize(datagram.size() - cut);
    const size_t payload = datagram.size() - VORTAN_PACKET_HEADER_SIZE;
    datagram[2] = static_cast<uint8_t>(payload & 0xFF);
    datagram[3] = static_cast<uint8_t>(payload >> 8);
    return datagram;
}

// The state changes a client told, in order.
class StateLog {
public:
    static void OnState(VortanConnectionState state, void* context) {
        auto* self = static_cast<StateLog*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mStates.push_back(state);
        }
        self->mChanged.notify_all();
    }
    // True once the last state told is `state`.
    bool WaitFor(VortanConnectionState state, milliseconds timeout = kArrival) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return !mStates.empty() && mStates.back() == state; });
    }
    std::vector<VortanConnectionState> States() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStates;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<VortanConnectionState> mStates;
};

// ---- Counters per cause ----

TEST_P(EitherMode, CountersEqualWhatArrived) {
    StartAndConnect();
    const Endpoint stream = mode == Mode::Multicast ? server->MulticastDestination() : *server->Client();
    const Endpoint stranger{"127.0.0.2", VortanServer::FreeUdpPort()};
    constexpr int kForeign = 7, kMisSized = 5;
    for (int i = 0; i < kForeign; ++i) ASSERT_TRUE(SendFrom(stranger, stream, FrameDatagram(900 + i)));
    for (int i = 0; i < kMisSized; ++i) ASSERT_TRUE(server->SendRawToClient({VOR_MESSAGESTRING, 0, 9, 0, 'x'}));

    // Numbers 1 2 3 _ _ 6 6 _ 8, then a restart at 1: two gaps of three frames, one duplicate.
    int delivered = 0;
    for (const int32_t number : {1, 2, 3, 6, 6, 8, 1, 2}) {
        ASSERT_TRUE(server->SendFrame(NumberedFrame(number)));
        ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(++delivered)));
    }
    // Refused, by cause: cut short, a count beyond its capacity.
    ASSERT_TRUE(StreamRaw(Truncated(FrameDatagram(9), 6)));
    VortanProtocol::Frame tooMany = NumberedFrame(10);
    tooMany.rigidBodies.assign(MAX_RIGID_BODIES + 1, tooMany.rigidBodies[0]);
    ASSERT_TRUE(StreamRaw(Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(tooMany, {4, 1}))));
    ASSERT_TRUE(server->SendFrame(NumberedFrame(11)));
    ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(++delivered)));
    ASSERT_TRUE(CommandBarrier("counted"));

    const sVortanClientStatistics statistics = StatisticsOf(*core);
    EXPECT_EQ(statistics.connectionState, ConnectionState_Connected);
    EXPECT_EQ(statistics.droppedForeignSender, static_cast<uint64_t>(kForeign));
    EXPECT_EQ(statistics.droppedLengthMismatch, static_cast<uint64_t>(kMisSized));
    EXPECT_EQ(statistics.droppedReadFailed, 0u);
    EXPECT_EQ(statistics.framesDecoded, 9u);
    EXPECT_EQ(statistics.framesDelivered, 9u);
    EXPECT_EQ(statistics.framesRefused, 2u);
    EXPECT_EQ(statistics.refusedBytesExceeded, 1u);
    EXPECT_EQ(statistics.refusedCountOutOfRange, 1u);
    EXPECT_EQ(statistics.refusedNoServerVersion, 0u);
    // 4, 5 and 7, then after the restart 3 to 10, of which 9 and 10 came but were refused.
    EXPECT_EQ(statistics.framesLost, 11u);
    EXPECT_EQ(statistics.framesDuplicated, 1u);
    EXPECT_EQ(statistics.frameRestarts, 1u);
    // The connect's exchange, and at least the stream and the barrier by channel.
    EXPECT_EQ(statistics.requestsSent, 1u);
    EXPECT_EQ(statistics.requestsAnswered, 1u);
    // A stranger's datagram is on the data channel in multicast mode, on the command channel
    // in unicast mode, where only the server's stream is data.
    const uint64_t foreign = static_cast<uint64_t>(kForeign);
    EXPECT_GE(statistics.dataDatagrams, 11u + (mode == Mode::Multicast ? foreign : 0u));
    EXPECT_GE(statistics.commandDatagrams,
              static_cast<uint64_t>(kMisSized + 2) + (mode == Mode::Unicast ? foreign : 0u));
    EXPECT_GE(statistics.secondsSinceLastFrame, 0.0);
    EXPECT_LT(statistics.secondsSinceLastFrame, 2.0);
}

TEST_P(EitherMode, RequestsAndTheClockAreCounted) {
    auto config = ServerFor(mode);
    config.responses = {{"Ping", VortanServer::TextPayload("Pong")}};
    StartAndConnect(config);
    void* response;
    int length;
    ASSERT_EQ(core->Request("Ping", 3, 500, &response, &length, true), ErrorCode_OK);
    ASSERT_EQ(core->Request("Nope", 3, 500, &response, &length, true), ErrorCode_Other);
    server->Configure([](VortanServer::ServerConfig& changed) { changed.answerRequests = false; });
    ASSERT_EQ(core->Request("Ping", 2, 50, &response, &length, true), ErrorCode_Network);
    ASSERT_TRUE(server->WaitForMessage(VOR_ECHOREQUEST, 3, kArrival));
    // An answer to an echo request never sent is ignored, and counted as such.
    ASSERT_TRUE(server->SendRawToClient(Datagram(VOR_ECHORESPONSE, VortanServer::EchoResponsePayload(42, 42))));
    ASSERT_TRUE(CommandBarrier("after the requests"));

    const sVortanClientStatistics statistics = StatisticsOf(*core);
    // The connect, two answered requests, two unanswered attempts.
    EXPECT_EQ(statistics.requestsSent, 5u);
    EXPECT_EQ(statistics.requestsAnswered, 3u);
    EXPECT_EQ(statistics.requestsRefused, 1u);
    EXPECT_EQ(statistics.requestsTimedOut, 2u);
    // The timer counts a request once sent, so the server may have its third before the count.
    EXPECT_GE(statistics.echoRequestsSent, 2u);
    EXPECT_GE(statistics.echoResponses, 2u);
    EXPECT_EQ(statistics.echoResponsesIgnored, 1u);
    ASSERT_TRUE(statistics.clockEstimateValid);
    EXPECT_GE(statistics.roundTripSeconds, 0.0);
    EXPECT_LT(statistics.roundTripSeconds, 0.1);
    EXPECT_GE(statistics.clockEstimateAgeSeconds, 0.0);
    EXPECT_LT(statistics.clockEstimateAgeSeconds, 2.0);
    EXPECT_TRUE(std::isfinite(statistics.clockOffsetSeconds));
}

// The latency of a frame stamped by the server as it sends it: near zero on loopback.
TEST_P(EitherMode, LatencyFromTheTransmitStampOnceTheClockIsKnown) {
    StartAndConnect();
    EXPECT_TRUE(std::isnan(StatisticsOf(*core).latencySeconds));
    ASSERT_TRUE(server->WaitForMessage(VOR_ECHOREQUEST, 2, kArrival));
    ASSERT_TRUE(CommandBarrier("clock known"));
    ASSERT_TRUE(server->StartStreaming(200, NumberedFrame(1), [this](VortanProtocol::Frame& frame, uint64_t index) {
        frame.frameNumber = static_cast<int32_t>(index + 1);
        frame.transmitTimestamp = server->ClockTicks();
    }));
    // Past a whole second, which the rate counts.
    ASSERT_TRUE(sink.WaitFor(250));
    server->StopStreaming();
    const sVortanClientStatistics statistics = StatisticsOf(*core);
    ASSERT_FALSE(std::isnan(statistics.latencySeconds));
    EXPECT_LT(std::fabs(statistics.latencySeconds), 0.05);
    EXPECT_GT(statistics.frameRate, 100.0);
    EXPECT_LT(statistics.frameRate, 300.0);
}

// ---- Connection state ----

TEST_P(EitherMode, StateFollowsTheStreamAndTheServer) {
    StateLog states;
    core->SetConnectionStateCallback(&StateLog::OnState, &states);
    ASSERT_EQ(core->SetStallTimeout(0.2), ErrorCode_OK);
    EXPECT_EQ(core->GetConnectionState(), ConnectionState_Disconnected);
    StartAndConnect();
    ASSERT_TRUE(states.WaitFor(ConnectionState_Connected));
    ASSERT_TRUE(server->StartStreaming(100, NumberedFrame(1)));
    ASSERT_TRUE(sink.WaitFor(5));

    // The stream stops; the server still answers echoes: stalled, not lost.
    server->StopStreaming();
    ASSERT_TRUE(states.WaitFor(ConnectionState_Stalled));
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(core->GetConnectionState(), ConnectionState_Stalled);
    // Nor echoes any more: lost.
    server->Configure([](VortanServer::ServerConfig& changed) { changed.answerEchoes = false; });
    ASSERT_TRUE(states.WaitFor(ConnectionState_ServerLost));
    // Frames again: connected.
    ASSERT_TRUE(server->StartStreaming(100, NumberedFrame(100)));
    ASSERT_TRUE(states.WaitFor(ConnectionState_Connected));
    server->StopStreaming();
    ASSERT_EQ(core->Exit(), ErrorCode_OK);
    EXPECT_EQ(core->GetConnectionState(), ConnectionState_Disconnected);
    EXPECT_EQ(states.States(), (std::vector<VortanConnectionState>{
                                   ConnectionState_Connected, ConnectionState_Stalled, ConnectionState_ServerLost,
                                   ConnectionState_Connected, ConnectionState_Disconnected}));
}

// Read from another thread while the stream runs at 1 kHz: the thread-sanitizer build
// reports an access the counters leave unordered.
TEST_P(EitherMode, StatisticsReadWhileStreaming) {
    StartAndConnect();
    ASSERT_TRUE(server->StartStreaming(1000, NumberedFrame(1)));
    std::atomic<bool> done{false};
    uint64_t seen = 0;
    std::thread reader([&] {
        while (!done) {
            const sVortanClientStatistics statistics = StatisticsOf(*core);
            EXPECT_GE(statistics.framesDecoded, seen);
            seen = statistics.framesDecoded;
        }
    });
    ASSERT_TRUE(sink.WaitFor(300));
    done = true;
    reader.join();
    server->StopStreaming();
    EXPECT_GT(seen, 0u);
}

// ---- The public surfaces ----

// A program compiled with a shorter record gets exactly its members written.
TEST(HealthInterface, AShorterRecordGetsOnlyItsOwnBytes) {
    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    for (const size_t known :
         {sizeof(uint32_t), offsetof(sVortanClientStatistics, framesDecoded), sizeof(sVortanClientStatistics)}) {
        SCOPED_TRACE(known);
        unsigned char bytes[sizeof(sVortanClientStatistics) + 16];
        std::memset(bytes, 0xA5, sizeof(bytes));
        sVortanClientStatistics* statistics = reinterpret_cast<sVortanClientStatistics*>(bytes);
        statistics->size = static_cast<uint32_t>(known);
        ASSERT_EQ(Vortan_Client_GetStatistics(client, statistics), ErrorCode_OK);
        EXPECT_EQ(statistics->size, known);
        for (size_t i = known; i < sizeof(bytes); ++i) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
        if (known > offsetof(sVortanClientStatistics, connectionState)) {
            EXPECT_EQ(statistics->connectionState, ConnectionState_Disconnected);
            EXPECT_EQ(statistics->commandDatagrams, 0u);
        }
    }
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

TEST(HealthInterface, EveryErrorCodeHasAText) {
    const char* seen[8] = {};
    int index = 0;
    for (const int code : {0, 1, 3, 4, 5, 6, 2, -1}) {
        const char* text = Vortan_ErrorCodeString(static_cast<ErrorCode>(code));
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        seen[index++] = text;
    }
    EXPECT_STREQ(seen[0], "no error");
    EXPECT_STREQ(seen[2], "network error");
    // The numbers that are no code share one text.
    EXPECT_STREQ(seen[6], "unknown error code");
    EXPECT_STREQ(seen[7], seen[6]);
    for (int i = 0; i < 6; ++i) EXPECT_STRNE(seen[i], seen[6]);
}

// The client's callbacks as capturing lambdas, and the frame callback's context in C, against
// the fake server.
TEST(HealthInterface, CallbacksWithContextAndAsFunctionObjects) {
    LogCapture log;
    VortanServer::FakeServer server(ServerFor(Mode::Multicast));
    ASSERT_TRUE(server.Start()) << server.Error();
    const sVortanClientConnectParams params = ParamsFor(server, Mode::Multicast);

    VortanClient client;
    std::atomic<int> frames{0}, rawPackets{0};
    std::atomic<int> lastState{-1};
    client.SetFrameReceivedCallback([&frames](sFrameOfMocapData& frame) { frames = frame.iFrameNumber; });
    client.SetRawPacketCallback([&rawPackets](const sPacket&, PacketChannel, uint64_t) { ++rawPackets; });
    client.SetConnectionStateCallback([&lastState](VortanConnectionState state) { lastState = state; });
    ASSERT_EQ(client.Connect(params), ErrorCode_OK);
    ASSERT_TRUE(server.SendFrame(NumberedFrame(12)));
    const auto deadline = steady_clock::now() + kArrival;
    while ((frames != 12 || lastState != ConnectionState_Connected) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(frames, 12);
    EXPECT_GT(rawPackets, 0);
    EXPECT_EQ(lastState, ConnectionState_Connected);

    // The C form keeps the context it is given.
    struct Seen {
        std::atomic<int> frameNumber{0};
    } seen;
    VortanClientHandle_t* handle = reinterpret_cast<VortanClientHandle_t*>(&client);
    ASSERT_EQ(Vortan_Client_SetFrameCallback(
                  handle,
                  [](sFrameOfMocapData* frame, void* context) {
                      static_cast<Seen*>(context)->frameNumber = frame->iFrameNumber;
                  },
                  &seen),
              ErrorCode_OK);
    ASSERT_TRUE(server.SendFrame(NumberedFrame(13)));
    while (seen.frameNumber != 13 && steady_clock::now() < deadline + kArrival) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(seen.frameNumber, 13);
    EXPECT_EQ(client.Disconnect(), ErrorCode_OK);
    EXPECT_EQ(lastState, ConnectionState_Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Modes, EitherMode, testing::Values(Mode::Multicast, Mode::Unicast), ModeName);

}  // namespace
