// The fake tracking server against plain sockets playing the client. Every datagram here
// stays on 127.0.0.0/8 or goes to a multicast group through the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "LoopbackSocket.h"
#include "ProtocolVersions.h"
#include "ProtocolWriter.h"
#include "SampleScene.h"
#include "ServerPackets.h"
#include "wire/ByteOrder.h"
#include "wire/MessageCodec.h"

namespace {

using namespace VortanServer;
using namespace Loopback;

sPacket Hello(uint16_t message) {
    sPacket packet;
    sConnectionOptions options;
    // Only a connect carries connection options. The other hellos go without them, which is why
    // the keep-alives in RecordsEveryPacketWithItsSender arrive with 264 bytes.
    VortanWire::BuildClientHello(packet, message, message == VOR_CONNECT ? &options : nullptr);
    return packet;
}

// The port is asked from the server instead of being fixed here, so that tests running side by
// side do not compete for one.
Endpoint CommandAddress(const FakeServer& server) { return {"127.0.0.1", server.CommandPort()}; }

// Every test gets a group of its own, so that parallel tests never hear each other.
ServerConfig WithGroup(uint8_t last) {
    ServerConfig config;
    // A new test has to pick an unused last number. 1 to 25 are taken, with 11 written out as an
    // address in SendsFromAnotherLoopbackAddress.
    config.info.multicastGroup = {239, 255, 61, last};
    return config;
}

// The sample frame with the number `frameNumber`.
VortanProtocol::Frame SampleFrame(int32_t frameNumber) {
    VortanProtocol::Frame frame = TestKit::SampleFrame();
    frame.frameNumber = frameNumber;
    return frame;
}

TEST(FakeServer, AnswersConnectWithItsServerInformation) {
    const struct {
        const char* name;
        bool extended;
        bool multicast;
    } cases[] = {
        {"extended, multicast", true, true},
        {"extended, unicast", true, false},
        {"base form", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config = WithGroup(1);
        config.info.appName = "Mocap Simulator";
        config.info.appVersion = {3, 1, 2, 9};
        config.info.protocolVersion = {3, 0, 1, 0};
        // This value does not fit into 32 bits, so a clock frequency cut short on its way through
        // the packet would be noticed.
        config.info.clockFrequency = 1234567890123ull;
        config.info.extended = c.extended;
        config.info.multicast = c.multicast;
        FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();
        ASSERT_NE(server.CommandPort(), server.DataPort());
        PlainSocket client;
        EXPECT_FALSE(server.Client());

        client.Send(Hello(VOR_CONNECT), CommandAddress(server));
        const auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, VOR_SERVERINFO);
        EXPECT_EQ(answer->sender, CommandAddress(server));
        // The extended form is 15 bytes longer than the base form. They hold the connection
        // information: clock frequency, data port, multicast flag and group address.
        ASSERT_EQ(answer->payload.size(), c.extended ? 279u : 264u);

        sPacket packet;
        // The received bytes go back into a packet so that the client's own reader can parse them.
        // The size has to be set along with the payload, as the two forms differ in length.
        packet.nDataBytes = static_cast<uint16_t>(answer->payload.size());
        std::memcpy(packet.cPayload, answer->payload.data(), answer->payload.size());
        sServerDescription description{};
        ASSERT_TRUE(VortanWire::ReadServerInfo(packet, description));
        EXPECT_STREQ(description.HostAppName, "Mocap Simulator");
        EXPECT_EQ(0, std::memcmp(description.HostApplicationVersion, config.info.appVersion.data(), 4));
        EXPECT_EQ(0, std::memcmp(description.ProtocolVersion, config.info.protocolVersion.data(), 4));
        EXPECT_EQ(description.HasConnectionInfo, c.extended);
        // The base form carries none of these fields, so there is nothing to compare them with.
        if (c.extended) {
            EXPECT_EQ(description.HostClockFrequency, 1234567890123ull);
            EXPECT_EQ(description.ServerDataPort, server.DataPort());
            EXPECT_EQ(description.ServerMulticast, c.multicast);
            EXPECT_EQ(0, std::memcmp(description.ServerMulticastAddress, config.info.multicastGroup.data(), 4));
        }
        // The answer can reach the client before the server has recorded the connect. Waiting for
        // the record keeps the question for Client() from coming too early.
        ASSERT_TRUE(server.WaitForMessage(VOR_CONNECT, 1, kArrival));
        EXPECT_EQ(server.Client(), client.Local());
    }
}

TEST(FakeServer, AnswersConnectFromTheConfiguredAttemptOn) {
    const struct {
        const char* name;
        // Attempts count from 1, and 0 means that no connect is answered. With 3, the first two
        // connects are recorded but stay unanswered, and the third gets the server information.
        int answerFrom;
        bool answered[3];
    } cases[] = {
        {"first attempt", 1, {true, true, true}},
        {"third attempt", 3, {false, false, true}},
        {"never", 0, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config = WithGroup(2);
        config.answerConnectFrom = c.answerFrom;
        FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();
        PlainSocket client;
        for (size_t attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(attempt + 1);
            client.Send(Hello(VOR_CONNECT), CommandAddress(server));
            // Recorded only once answered, so any answer is on its way by now.
            ASSERT_TRUE(server.WaitForMessage(VOR_CONNECT, attempt + 1, kArrival));
            if (c.answered[attempt]) {
                const auto answer = client.Receive();
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->message, VOR_SERVERINFO);
            } else {
                EXPECT_TRUE(client.Quiet());
            }
            // A connect that was recorded but not answered must not make its sender a client.
            EXPECT_EQ(server.Client().has_value(), c.answered[attempt]);
        }
    }
}

TEST(FakeServer, EchoesTheClientStampWithItsOwnClock) {
    FakeServer server(WithGroup(3));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    sPacket request;
    // All eight bytes of the stamp differ, so a swapped byte order or a lost half would show in
    // the echo.
    VortanWire::BuildEchoRequest(request, 0x1122334455667788ull);

    // The server's clock is read before sending and after receiving. The host stamp in the answer
    // has to lie between the two readings, which tests it without knowing the exact time.
    const uint64_t before = server.ClockTicks();
    client.Send(request, CommandAddress(server));
    const auto answer = client.Receive();
    const uint64_t after = server.ClockTicks();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, VOR_ECHORESPONSE);
    ASSERT_EQ(answer->payload.size(), 16u);
    EXPECT_EQ(VortanWire::LoadLE<uint64_t>(answer->payload.data()), 0x1122334455667788ull);
    // The answer holds two 8-byte values: the client's stamp, unchanged, and behind it, from
    // offset 8, the host's clock.
    const uint64_t host = VortanWire::LoadLE<uint64_t>(answer->payload.data() + 8);
    EXPECT_LE(before, host);
    EXPECT_LE(host, after);
}

TEST(FakeServer, LeavesEchoRequestsOfAnotherSizeUnanswered) {
    FakeServer server(WithGroup(4));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    // A proper request carries exactly 8 bytes. These sizes are the empty one and the neighbours
    // on both sides. Their headers state the true length, so the server records them as echo
    // requests instead of dropping them.
    for (size_t size : {0u, 7u, 9u}) {
        client.SendBytes(Datagram(VOR_ECHOREQUEST, Bytes(size, 1)), CommandAddress(server));
    }
    // Waiting for all three records first makes the silence meaningful: the server has already
    // dealt with the requests when Quiet() starts to listen.
    ASSERT_TRUE(server.WaitForMessage(VOR_ECHOREQUEST, 3, kArrival));
    EXPECT_TRUE(client.Quiet());
}

TEST(FakeServer, AnswersRequestsByTheirText) {
    // The message number, not the payload, tells a known request from an unknown one: "Ping" is
    // answered with an empty VOR_RESPONSE. The same four letters without a terminating zero do not
    // count as that text.
    const struct {
        const char* name;
        Bytes payload;
        uint16_t answer;
        Bytes answerPayload;
    } cases[] = {
        {"known", TextPayload("FrameRate"), VOR_RESPONSE, {0, 0, 0x20, 0x42}},
        {"known, empty answer", TextPayload("Ping"), VOR_RESPONSE, {}},
        {"unknown", TextPayload("Launch"), VOR_UNRECOGNIZED_REQUEST, {}},
        {"empty text", TextPayload(""), VOR_UNRECOGNIZED_REQUEST, {}},
        {"no terminator", Bytes{'P', 'i', 'n', 'g'}, VOR_UNRECOGNIZED_REQUEST, {}},
        {"no payload", {}, VOR_UNRECOGNIZED_REQUEST, {}},
    };
    ServerConfig config = WithGroup(5);
    config.responses = {{"FrameRate", {0, 0, 0x20, 0x42}}, {"Ping", {}}};
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.SendBytes(Datagram(VOR_REQUEST, c.payload), CommandAddress(server));
        const auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, c.answer);
        EXPECT_EQ(answer->payload, c.answerPayload);
    }
}

TEST(FakeServer, AnswersByTheChangedConfiguration) {
    ServerConfig config = WithGroup(6);
    config.responses = {{"Mode", {1}}};
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    sPacket request;
    ASSERT_EQ(VortanWire::BuildRequest(request, "Mode"), ErrorCode_OK);

    // The change is made while the server runs, and the very next request must already be answered
    // by it. The configuration given to the constructor would have answered with 1.
    server.Configure([](ServerConfig& changed) { changed.responses["Mode"] = {2}; });
    client.Send(request, CommandAddress(server));
    auto answer = client.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, Bytes{2});

    server.Configure([](ServerConfig& changed) { changed.answerRequests = false; });
    client.Send(request, CommandAddress(server));
    // The count covers both requests since the start, so 2 means that the second one has been
    // handled. It is still recorded although answering is switched off.
    ASSERT_TRUE(server.WaitForMessage(VOR_REQUEST, 2, kArrival));
    EXPECT_TRUE(client.Quiet());
}

TEST(FakeServer, SendsTheWritersDescriptionsAndPolledFrame) {
    const VortanProtocol::Version versions[] = {{2, 5}, {3, 0}, {4, 1}};
    for (const auto version : versions) {
        SCOPED_TRACE(TestKit::VersionName(version));
        ServerConfig config = WithGroup(7);
        // The server has to write its payloads in the layout of the version it announces. The
        // expected bytes come from the same writer, called with the same major and minor number.
        config.info.protocolVersion = {version.major, version.minor, 0, 0};
        config.descriptions = TestKit::SampleDescriptions();
        config.polledFrame = SampleFrame(99);
        FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();
        PlainSocket client;

        sPacket request;
        VortanWire::BuildDescriptionRequest(request, VOR_ALL_DESCRIPTIONS);
        client.Send(request, CommandAddress(server));
        auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, VOR_MODELDEF);
        EXPECT_EQ(answer->payload, VortanProtocol::WriteDescriptions(config.descriptions, version));

        VortanWire::BuildFrameRequest(request);
        client.Send(request, CommandAddress(server));
        answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, VOR_FRAMEOFDATA);
        // A polled frame comes from the command port, while streamed frames leave from the data
        // port.
        EXPECT_EQ(answer->sender, CommandAddress(server));
        EXPECT_EQ(answer->payload, VortanProtocol::WriteFrame(config.polledFrame, version));
    }
}

TEST(FakeServer, MulticastsFramesToTheGroupOnLoopback) {
    FakeServer server(WithGroup(8));
    ASSERT_TRUE(server.Start()) << server.Error();
    const Endpoint group = server.MulticastDestination();
    EXPECT_EQ(group, (Endpoint{"239.255.61.8", server.DataPort()}));
    // The group has to be joined before anything is sent, because multicast datagrams are not kept
    // for members who join later.
    GroupMember member(group);

    ASSERT_TRUE(server.SendFrame(SampleFrame(12)));
    const auto frame = member.Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->message, VOR_FRAMEOFDATA);
    EXPECT_EQ(frame->sender, (Endpoint{"127.0.0.1", server.DataPort()}));
    // The configuration sets no protocol version here, so the frame is expected in the default
    // layout, 4.1.
    EXPECT_EQ(frame->payload, VortanProtocol::WriteFrame(SampleFrame(12), {4, 1}));

    ASSERT_TRUE(server.SendRawMulticast({1, 2, 3}));
    const auto raw = member.Receive();
    ASSERT_TRUE(raw);
    // Three bytes are too short for a message header, so only the size of the datagram can be
    // checked.
    EXPECT_EQ(raw->size, 3u);
}

TEST(FakeServer, StreamsUnicastFromTheDataPortToTheConnectedClient) {
    ServerConfig config = WithGroup(9);
    config.info.multicast = false;
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_FALSE(server.SendFrame(SampleFrame(1)));  // nobody connected yet

    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), CommandAddress(server));
    // Taking the answer off the socket does two things: it shows that the server has dealt with
    // the connect, and it leaves the frame as the next datagram for Receive().
    ASSERT_TRUE(client.Receive());
    ASSERT_TRUE(server.SendFrame(SampleFrame(2)));
    const auto frame = client.Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->message, VOR_FRAMEOFDATA);
    // A unicast client tells the stream from polled frames by the port.
    EXPECT_EQ(frame->sender, (Endpoint{"127.0.0.1", server.DataPort()}));
    EXPECT_EQ(frame->payload, VortanProtocol::WriteFrame(SampleFrame(2), {4, 1}));
}

TEST(FakeServer, SendsRawDatagramsFromTheChosenSocket) {
    FakeServer server(WithGroup(10));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    EXPECT_FALSE(server.SendRawToClient({1}));  // nobody connected yet
    client.Send(Hello(VOR_CONNECT), CommandAddress(server));
    ASSERT_TRUE(client.Receive());

    // The sender's port shows which socket was used. The datagrams need not be valid messages: one
    // ends inside the header, and an empty one still travels over UDP and arrives with size 0.
    const struct {
        const char* name;
        Bytes datagram;
        Channel from;
        uint16_t port;
    } cases[] = {
        {"message string", Datagram(VOR_MESSAGESTRING, TextPayload("Recording")), Channel::Command,
         server.CommandPort()},
        {"shorter than a header", {7, 0, 9}, Channel::Data, server.DataPort()},
        {"empty", {}, Channel::Command, server.CommandPort()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.SendRawToClient(c.datagram, c.from));
        const auto arrival = client.Receive();
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->size, c.datagram.size());
        EXPECT_EQ(arrival->sender, (Endpoint{"127.0.0.1", c.port}));
    }
}

TEST(FakeServer, SendsFromAnotherLoopbackAddress) {
    PlainSocket client;
    const Bytes datagram = Datagram(VOR_SERVERINFO, ServerInfoPayload({}));
    ASSERT_TRUE(SendFrom({"127.0.0.2", 0}, client.Local(), datagram));
    auto arrival = client.Receive();
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->sender.address, "127.0.0.2");
    EXPECT_EQ(arrival->size, datagram.size());

    GroupMember member({"239.255.61.11", FreeUdpPort()});
    ASSERT_TRUE(SendFrom({"127.0.0.2", 0}, member.Local(), datagram));
    arrival = member.Receive();
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->sender.address, "127.0.0.2");

    EXPECT_FALSE(SendFrom({"0.0.0.0", 0}, client.Local(), datagram));  // not a loopback source
    // The refused call must not have sent anything either, so the client listens once more after
    // the false result.
    EXPECT_TRUE(client.Quiet());
}

TEST(FakeServer, RecordsEveryPacketWithItsSender) {
    FakeServer server(WithGroup(12));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    client.Send(Hello(VOR_KEEPALIVE), CommandAddress(server));
    client.Send(Hello(VOR_KEEPALIVE), CommandAddress(server));
    client.SendBytes(Datagram(9, {5, 6}), CommandAddress(server));

    // Message 9 was sent last and datagrams are read in order, so once it is recorded both
    // keep-alives are too.
    ASSERT_TRUE(server.WaitForMessage(9, 1, kArrival));
    const auto keepAlives = server.Received(VOR_KEEPALIVE);
    ASSERT_EQ(keepAlives.size(), 2u);
    for (const auto& received : keepAlives) {
        EXPECT_EQ(received.payload.size(), 264u);
        EXPECT_EQ(received.sender, client.Local());
        EXPECT_FALSE(received.viaBroadcast);
    }
    EXPECT_LE(keepAlives[0].arrival, keepAlives[1].arrival);
    EXPECT_EQ(server.Received(9).at(0).payload, (Bytes{5, 6}));
    EXPECT_EQ(server.Count(VOR_KEEPALIVE), 2u);
    EXPECT_EQ(server.Count(VOR_CONNECT), 0u);
    // Two keep-alives have arrived and a third is asked for. With a wait of 0 ms the call reports
    // the failure at once instead of holding up the test.
    EXPECT_FALSE(server.WaitForMessage(VOR_KEEPALIVE, 3, milliseconds(0)));
    EXPECT_TRUE(client.Quiet());  // keep-alives and unknown messages get no answer
}

TEST(FakeServer, RestartsWithNoRecordsAndNoClient) {
    FakeServer server(WithGroup(19));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), CommandAddress(server));
    // The first run must really have a record and a client before Stop(), or the checks after the
    // restart would pass with nothing to clear.
    ASSERT_TRUE(server.WaitForMessage(VOR_CONNECT, 1, kArrival));
    server.Stop();

    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_EQ(server.Count(VOR_CONNECT), 0u);
    EXPECT_TRUE(server.Received(VOR_CONNECT).empty());
    EXPECT_FALSE(server.Client());
}

TEST(FakeServer, KeepsCountingPastTheRecordLimit) {
    ServerConfig config = WithGroup(13);
    // The limit applies to the stored packets, not to the count. Of the payloads 0 to 4 only the
    // newest two, 3 and 4, are kept, while WaitForMessage still reaches 5.
    config.recordLimit = 2;
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    for (uint8_t i = 0; i < 5; ++i) client.SendBytes(Datagram(VOR_KEEPALIVE, {i}), CommandAddress(server));
    ASSERT_TRUE(server.WaitForMessage(VOR_KEEPALIVE, 5, kArrival));
    const auto kept = server.Received(VOR_KEEPALIVE);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].payload, Bytes{3});
    EXPECT_EQ(kept[1].payload, Bytes{4});
}

TEST(FakeServer, DropsDatagramsWhoseLengthDisagreesWithTheHeader) {
    // This is a well-formed connect whose header states 269 bytes. The cases below take one byte
    // off its end or add one, so the length is all that can give them away.
    Bytes connect = Datagram(VOR_CONNECT, Bytes(269));
    const struct {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {0, 0, 0}},
        {"header counts one more", Bytes(connect.begin(), connect.end() - 1)},
        {"header counts one less",
         [&] {
             Bytes longer = connect;
             longer.push_back(0);
             return longer;
         }()},
    };
    FakeServer server(WithGroup(14));
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    for (const auto& c : cases) client.SendBytes(c.datagram, CommandAddress(server));
    // Datagrams are read in order: once the echo is answered, the others were seen.
    sPacket echo;
    VortanWire::BuildEchoRequest(echo, 1);
    client.Send(echo, CommandAddress(server));
    const auto answer = client.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, VOR_ECHORESPONSE);
    // Every case has to be counted as dropped, four in all. The echo request is well formed and
    // does not add to the number.
    EXPECT_EQ(server.DroppedDatagrams(), std::size(cases));
    EXPECT_EQ(server.Count(VOR_CONNECT), 0u);
    EXPECT_FALSE(server.Client());
}

TEST(FakeServer, AnswersBroadcastDiscovery) {
    const struct {
        const char* name;
        Discovery mode;
        uint16_t firstAnswer;  // 0: none
    } cases[] = {
        {"answers", Discovery::Answer, VOR_SERVERINFO},
        {"legacy", Discovery::Legacy, VOR_UNRECOGNIZED_REQUEST},
        {"silent", Discovery::Silent, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config = WithGroup(15);
        config.discovery = c.mode;
        FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();
        PlainSocket client;
        const int allow = 1;
        // Without SO_BROADCAST the system refuses to send to a broadcast address, and the server
        // would never see the discovery.
        ASSERT_EQ(0, setsockopt(client.Fd(), SOL_SOCKET, SO_BROADCAST, &allow, sizeof(allow)));
        const Endpoint broadcast{"127.255.255.255", server.CommandPort()};

        client.Send(Hello(VOR_DISCOVERY), broadcast);
        ASSERT_TRUE(server.WaitForMessage(VOR_DISCOVERY, 1, kArrival));
        EXPECT_TRUE(server.Received(VOR_DISCOVERY).at(0).viaBroadcast);
        // A silent server still receives and records the discovery, so the record was checked
        // before this branch. Only the answer is missing.
        if (!c.firstAnswer) {
            EXPECT_TRUE(client.Quiet());
            continue;
        }
        auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, c.firstAnswer);
        // The answer comes from the server's own address, not from the broadcast address the
        // client wrote to, so the client learns whom to contact.
        EXPECT_EQ(answer->sender, CommandAddress(server));
        if (c.mode != Discovery::Legacy) continue;

        // The follow-up of a legacy discovery is a broadcast connect without options.
        sPacket followUp;
        // Hello() would attach options to a connect, so this packet is built directly.
        VortanWire::BuildClientHello(followUp, VOR_CONNECT, nullptr);
        client.Send(followUp, broadcast);
        answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, VOR_SERVERINFO);
        EXPECT_EQ(answer->sender, CommandAddress(server));
    }
}

TEST(FakeServer, StreamsAtARateWithChangingFrames) {
    const struct {
        const char* name;
        // With an empty update the server raises the frame number itself: 41, 42, 43. With an
        // update the first frame goes out as given, and the callback is applied from index 1 on,
        // which makes the next ones 1001 and 1002.
        FrameUpdate update;
        int32_t frameNumbers[3];
    } cases[] = {
        {"frame number counts up", {}, {41, 42, 43}},
        {"update",
         [](VortanProtocol::Frame& frame, uint64_t index) { frame.frameNumber = 1000 + int32_t(index); },
         {41, 1001, 1002}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(WithGroup(16));
        ASSERT_TRUE(server.Start()) << server.Error();
        // Joining before the stream starts is what lets the test expect frame 41 first.
        GroupMember member(server.MulticastDestination());
        ASSERT_TRUE(server.StartStreaming(200, SampleFrame(41), c.update));
        EXPECT_FALSE(server.StartStreaming(200, SampleFrame(41)));  // one stream at a time
        for (int32_t number : c.frameNumbers) {
            const auto frame = member.Receive();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->payload, VortanProtocol::WriteFrame(SampleFrame(number), {4, 1}));
        }
        server.StopStreaming();
        // The stream runs at 200 frames a second, one every 5 ms, so more than the three frames
        // read here may have gone out before it stopped.
        EXPECT_GE(server.FramesStreamed(), 3u);
    }
}

TEST(FakeServer, RefusesStreamRatesOutOfRange) {
    FakeServer server(WithGroup(17));
    // NaN compares false with everything, so a plain test for "too small" or "too large" would let
    // it through. It has to be refused like the other values.
    for (double rate : {0.0, -5.0, 1e9, std::nan("")}) {
        EXPECT_FALSE(server.StartStreaming(rate, SampleFrame(1))) << rate;
    }
}

TEST(FakeServer, StartFailsWhenItsPortIsTaken) {
    ServerConfig config = WithGroup(18);
    config.commandPort = FreeUdpPort();
    ASSERT_NE(config.commandPort, 0);
    FakeServer first(config);
    ASSERT_TRUE(first.Start()) << first.Error();
    EXPECT_EQ(first.CommandPort(), config.commandPort);
    // Calling Start() on a server that already runs fails as well and leaves the first start in
    // force.
    EXPECT_FALSE(first.Start());

    FakeServer second(config);
    EXPECT_FALSE(second.Start());
    // The error text has to name the socket that could not be opened, as the server has one for
    // commands and one for data.
    EXPECT_NE(second.Error().find("command socket"), std::string::npos) << second.Error();

    // With port 0 the occupied port is out of play, so the failure can come only from the
    // unreadable address.
    config.commandPort = 0;
    config.bindAddress = "localhost";  // addresses are not resolved
    FakeServer unreadable(config);
    EXPECT_FALSE(unreadable.Start());
}

// Records the client events, which arrive on the server's receive thread.
class ClientEvents {
public:
    std::function<void(const Endpoint&, bool)> Callback() {
        // The callback keeps a pointer to this object, so the object has to outlive the server
        // that calls it. Tests declare it before the server, which is then destroyed first.
        return [this](const Endpoint& client, bool connected) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back((connected ? "+" : "-") + std::to_string(client.port));
        };
    }
    std::vector<std::string> Events() const {
        // The test thread reads while the receive thread may be adding an event. The list is
        // therefore copied under the lock, and the caller gets a snapshot.
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Looks at `condition` every 30 ms until it holds; false when kArrival passes first.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kArrival;
    // The condition is tried at least once and may have side effects, such as sending a keep-alive
    // on each round.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(30));
    }
    return true;
}

// These two build the same text as ClientEvents, so port 5000 gives "+5000" on joining and "-5000"
// on being dropped.
std::string Joined(const PlainSocket& client) { return "+" + std::to_string(client.Local().port); }
std::string Dropped(const PlainSocket& client) { return "-" + std::to_string(client.Local().port); }

TEST(FakeServer, StreamsUnicastToEveryClientAndDropsTheSilentOnes) {
    ServerConfig config = WithGroup(20);
    config.info.multicast = false;
    config.clientTimeout = milliseconds(300);
    ClientEvents events;
    config.clientEvent = events.Callback();
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket talker, silent;
    // The clients connect one after the other, each waiting for its answer. This fixes the order
    // in which Clients() lists them and makes silent the last to connect.
    for (PlainSocket* client : {&talker, &silent}) {
        client->Send(Hello(VOR_CONNECT), CommandAddress(server));
        ASSERT_TRUE(client->Receive());
    }
    EXPECT_EQ(server.Clients(), (std::vector<Endpoint>{talker.Local(), silent.Local()}));
    ASSERT_TRUE(server.SendFrame(SampleFrame(1)));
    for (PlainSocket* client : {&talker, &silent}) {
        const auto frame = client->Receive();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->sender, (Endpoint{"127.0.0.1", server.DataPort()}));
    }

    // Keep-alives far more often than the time-out keep one client; the other goes.
    ASSERT_TRUE(Eventually([&] {
        // Each look at the condition sends a keep-alive, about one every 30 ms against a time-out
        // of 300 ms. The talker stays while the silent client runs out of time.
        talker.Send(Hello(VOR_KEEPALIVE), CommandAddress(server));
        return server.Clients().size() == 1;
    }));
    EXPECT_EQ(server.Clients(), std::vector<Endpoint>{talker.Local()});
    EXPECT_FALSE(server.Client());  // the last to connect was the silent one
    ASSERT_TRUE(server.SendRawStream(Datagram(VOR_FRAMEOFDATA, {1, 2})));
    ASSERT_TRUE(talker.Receive());
    // From the end of the loop above the talker sends nothing more. This wait and the next check
    // have to fit into its 300 ms, so a longer Quiet() would call for a longer clientTimeout.
    EXPECT_TRUE(silent.Quiet());

    // A keep-alive takes a dropped client back.
    silent.Send(Hello(VOR_KEEPALIVE), CommandAddress(server));
    ASSERT_TRUE(Eventually([&] { return server.Clients().size() == 2; }));
    EXPECT_EQ(server.Clients(), (std::vector<Endpoint>{talker.Local(), silent.Local()}));
    // The events show what the lists cannot: the talker joined once and was never dropped in
    // between, and the return of the silent client is reported as a new join.
    EXPECT_EQ(events.Events(),
              (std::vector<std::string>{Joined(talker), Joined(silent), Dropped(silent), Joined(silent)}));
}

TEST(FakeServer, KeepsMulticastClientsWithoutKeepAlives) {
    ServerConfig config = WithGroup(21);
    // A unicast client would be dropped after 1 ms of silence. Here the configuration stays at
    // multicast, where the time-out must not apply.
    config.clientTimeout = milliseconds(1);
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    client.Send(Hello(VOR_CONNECT), CommandAddress(server));
    ASSERT_TRUE(client.Receive());
    EXPECT_TRUE(client.Quiet());  // many receive rounds pass meanwhile
    EXPECT_EQ(server.Clients(), std::vector<Endpoint>{client.Local()});
}

TEST(FakeServer, AnswersTheRequestsItsCallbackKnows) {
    const struct {
        const char* name;
        const char* text;
        uint16_t answer;
        Bytes answerPayload;
    } cases[] = {
        {"from the table", "Mode", VOR_RESPONSE, {1}},
        {"the table first", "FrameRate", VOR_RESPONSE, {2}},
        {"from the callback", "Version", VOR_RESPONSE, TextPayload("4.1")},
        {"known to neither", "Launch", VOR_UNRECOGNIZED_REQUEST, {}},
    };
    ServerConfig config = WithGroup(22);
    config.responses = {{"Mode", {1}}, {"FrameRate", {2}}};
    config.respond = [](const std::string& text) -> std::optional<Bytes> {
        if (text == "Version") return TextPayload("4.1");
        // The table also knows this text and has to win. If the callback were asked first, the
        // answer would be this string instead of {2}.
        if (text == "FrameRate") return TextPayload("never asked");
        // No value means that the request is unknown and leads to VOR_UNRECOGNIZED_REQUEST. An
        // empty Bytes would be an answer.
        return std::nullopt;
    };
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.SendBytes(Datagram(VOR_REQUEST, TextPayload(c.text)), CommandAddress(server));
        const auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, c.answer);
        EXPECT_EQ(answer->payload, c.answerPayload);
    }
}

TEST(FakeServer, SendsRecordedPayloadsWithItsOwnConnectionInfo) {
    ServerInfo lab;
    lab.appName = "Lab Server";
    lab.protocolVersion = {3, 1, 0, 0};
    lab.clockFrequency = 1000000;
    // The recorded port, mode and group all differ from those of the server under test, so any of
    // them sent on unchanged would fail the comparison.
    lab.dataPort = 4000;
    lab.multicast = false;
    lab.multicastGroup = {239, 1, 2, 3};
    ServerInfo labBase = lab;
    labBase.extended = false;
    // The server passes these bytes on as they are, so they do not have to form a complete
    // description.
    const Bytes recordedDescriptions{1, 0, 0, 0, 9, 0, 0, 0};
    const struct {
        const char* name;
        Bytes recorded;
    } cases[] = {
        {"extended", ServerInfoPayload(lab)},
        {"base form", ServerInfoPayload(labBase)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config = WithGroup(23);
        config.recordedServerInfo = c.recorded;
        config.recordedDescriptions = recordedDescriptions;
        FakeServer server(config);
        ASSERT_TRUE(server.Start()) << server.Error();
        PlainSocket client;
        client.Send(Hello(VOR_CONNECT), CommandAddress(server));
        const auto info = client.Receive();
        ASSERT_TRUE(info);
        // The size tells which recording is in use, 279 bytes for the extended form. Name, version
        // and clock frequency are expected from the recording, and only the connection fields are
        // replaced.
        ServerInfo expected = c.recorded.size() == 279 ? lab : labBase;
        expected.dataPort = server.DataPort();  // where this server streams, and how
        expected.multicast = true;
        expected.multicastGroup = config.info.multicastGroup;
        EXPECT_EQ(info->payload, ServerInfoPayload(expected));

        sPacket request;
        VortanWire::BuildDescriptionRequest(request, VOR_ALL_DESCRIPTIONS);
        client.Send(request, CommandAddress(server));
        const auto descriptions = client.Receive();
        ASSERT_TRUE(descriptions);
        EXPECT_EQ(descriptions->payload, recordedDescriptions);
    }
}

TEST(FakeServer, AnswersFrameRequestsWithTheLastFrameStreamed) {
    ServerConfig config = WithGroup(24);
    config.pollStreamedFrame = true;
    config.polledFrame = SampleFrame(1);
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    PlainSocket client;
    const auto polled = [&] {
        sPacket request;
        VortanWire::BuildFrameRequest(request);
        client.Send(request, CommandAddress(server));
        const auto answer = client.Receive();
        // ASSERT_TRUE cannot be used in a lambda that returns a value, because it leaves with a
        // plain return. A missing answer gives empty bytes instead, and the comparison at the
        // caller fails.
        EXPECT_TRUE(answer);
        return answer ? answer->payload : Bytes{};
    };
    EXPECT_EQ(polled(), VortanProtocol::WriteFrame(SampleFrame(1), {4, 1}));  // nothing streamed yet
    ASSERT_TRUE(server.SendFrame(SampleFrame(2)));
    EXPECT_EQ(polled(), VortanProtocol::WriteFrame(SampleFrame(2), {4, 1}));
    // A raw datagram counts as the last frame if its header says VOR_FRAMEOFDATA. Its payload is
    // kept without the header and is not checked for being a readable frame; other messages leave
    // the kept one in place.
    ASSERT_TRUE(server.SendRawStream(Datagram(VOR_FRAMEOFDATA, {7, 8, 9})));
    EXPECT_EQ(polled(), (Bytes{7, 8, 9}));
    ASSERT_TRUE(server.SendRawStream(Datagram(VOR_MESSAGESTRING, TextPayload("not a frame"))));
    EXPECT_EQ(polled(), (Bytes{7, 8, 9}));
}

TEST(FakeServer, EchoesFromTheConfiguredClock) {
    ServerConfig config = WithGroup(25);
    // The clock ignores the time it is given and stands still, so ClockTicks() and the host half
    // of the echo can be compared with one exact number.
    config.clock = [](std::chrono::steady_clock::time_point) { return uint64_t{424242}; };
    FakeServer server(config);
    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_EQ(server.ClockTicks(), 424242u);
    PlainSocket client;
    sPacket request;
    VortanWire::BuildEchoRequest(request, 5);
    client.Send(request, CommandAddress(server));
    const auto answer = client.Receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->payload.size(), 16u);
    EXPECT_EQ(VortanWire::LoadLE<uint64_t>(answer->payload.data() + 8), 424242u);
}

}  // namespace
