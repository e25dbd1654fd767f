// Connecting, requests, the frame stream and disconnecting, in both modes, against the fake
// server and against a server the test plays byte by byte, all on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionKit.h"
#include "VortanHelper.h"
#include "wire/MessageCodec.h"

namespace {

using namespace ConnectionKit;
using VortanServer::Datagram;
using VortanServer::Endpoint;
using VortanServer::SendFrom;
using VortanServer::TextPayload;

// Asks the library for its own four version bytes, so the hello is checked against the library
// under test and not against a literal that would need changing with each release.
Bytes LibraryVersion() {
    Bytes version(4);
    VortanHelper::VortanVersion(version.data());
    return version;
}

// The largest socket receive buffer the system grants.
int ReceiveBufferLimit() {
    // A file that cannot be opened or read leaves the result at 0. That counts as less than 1 MiB,
    // so the connect test then expects the line about the receive buffer.
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    int bytes = 0;
    limit >> bytes;
    return bytes;
}

// Builds a whole datagram, header included, with the frame in the 4.1 layout. It therefore suits
// clients whose server announced 4.1. A test that shortens the result must also rewrite the length
// in bytes 2 and 3, or the size check rejects the datagram before the frame decoder sees it.
Bytes FrameDatagram(int32_t frameNumber) {
    return Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(NumberedFrame(frameNumber), {4, 1}));
}

// ---- Connecting ----

TEST_P(EitherMode, ConnectsWithEveryParameterAtOnceAndSendsItsOptions) {
    StartServer(ServerFor(mode));
    // The flag and the four option bytes all differ, so a swapped or missing byte shows in the
    // comparison of the hello's last five bytes.
    params.optionFlag = 0xA5;
    const uint8_t options[4] = {1, 2, 3, 4};
    std::memcpy(params.optionBytes, options, sizeof(options));
    const auto start = steady_clock::now();
    ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    // An answer that comes back at once is not missed: no attempt is lost.
    EXPECT_LT(SecondsSince(start), 0.4);

    // The server records a packet once it has answered it.
    ASSERT_TRUE(server->WaitForMessage(VOR_CONNECT, 1, kArrival));
    const auto hellos = server->Received(VOR_CONNECT);
    ASSERT_EQ(hellos.size(), 1u);
    const Bytes& hello = hellos[0].payload;
    // The 269 bytes are a 256-byte name field, two version fields of four bytes each, the option
    // flag and four option bytes: 256 + 4 + 4 + 1 + 4.
    ASSERT_EQ(hello.size(), 269u);
    EXPECT_STREQ(reinterpret_cast<const char*>(hello.data()), "VortanLib");
    EXPECT_EQ(Bytes(hello.begin() + 256, hello.begin() + 260), LibraryVersion());
    EXPECT_EQ(Bytes(hello.begin() + 260, hello.begin() + 264), LibraryVersion());
    EXPECT_EQ(Bytes(hello.begin() + 264, hello.end()), (Bytes{0xA5, 1, 2, 3, 4}));

    sServerDescription description;
    ASSERT_EQ(core->GetServerDescription(&description), ErrorCode_OK);
    EXPECT_TRUE(description.HostPresent);
    EXPECT_EQ(Bytes(description.HostAddress, description.HostAddress + 4), (Bytes{127, 0, 0, 1}));
    EXPECT_STREQ(description.HostAppName, "VortanFakeServer");
    EXPECT_EQ(Bytes(description.ProtocolVersion, description.ProtocolVersion + 2), (Bytes{4, 1}));
    EXPECT_TRUE(description.HasConnectionInfo);
    EXPECT_EQ(description.HostClockFrequency, 10000000u);
    EXPECT_EQ(description.ServerDataPort, server->DataPort());
    EXPECT_EQ(description.ServerMulticast, mode == Mode::Multicast);

    EXPECT_TRUE(log.Has("[Client] Initializing using my address: 127.0.0.1", Verbosity_Info));
    EXPECT_TRUE(log.Has("[Client] Connected.", Verbosity_Info));
    EXPECT_EQ(log.Count("[Client] Host information received. (HostApp: VortanFakeServer  HostVer: 1.0.0.0  "
                        "HostIP: 127.0.0.1 ("),
              1u);
    // Only a multicast client opens a second socket for the stream. In unicast the frames arrive
    // at the same endpoint as the answers to commands.
    EXPECT_EQ(log.Count("[Client] Initializing data listener."), mode == Mode::Multicast ? 1u : 0u);
    // Only a grant smaller than the 1 MiB asked for is worth the line.
    EXPECT_EQ(log.Count("[Client] Receive Buffer Size: "), ReceiveBufferLimit() < 0x100000 ? 1u : 0u);
}

// Initialize can return before the name is known, so the test polls. The loop ends when a name
// appears, when the description can no longer be read, or when kArrival has passed; in the last
// two cases the final comparison fails instead of the test hanging. The description starts zeroed
// so that HostName is readable whatever the first call does.
TEST_P(EitherMode, TheServersNameIsLookedUpInTheBackground) {
    StartAndConnect();
    sServerDescription description{};
    const auto deadline = steady_clock::now() + kArrival;
    while (core->GetServerDescription(&description) == ErrorCode_OK && description.HostName[0] == '\0' &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_STREQ(description.HostName, "localhost");
}

TEST_P(EitherMode, ConnectsWithDefaultsOtherThanThePorts) {
    StartServer(ServerFor(mode));
    sVortanClientConnectParams defaults;
    // Only the mode, the ports and the server's address are set. The ports have to be taken over
    // because the fake server does not sit on the default ones; the local address, the group and
    // the options stay at their defaults.
    defaults.connectionType = params.connectionType;
    defaults.commandPort = params.commandPort;
    defaults.dataPort = params.dataPort;
    defaults.hostAddress = "127.0.0.1";
    ASSERT_EQ(core->Initialize(defaults), ErrorCode_OK);
    EXPECT_TRUE(log.Has("[Client] Initializing using local address: 127.0.0.1", Verbosity_Info));
    ASSERT_TRUE(server->WaitForMessage(VOR_CONNECT, 1, kArrival));
    const auto hellos = server->Received(VOR_CONNECT);
    ASSERT_EQ(hellos.size(), 1u);
    // Options that were not set still go out, as five zero bytes, so the hello keeps its length of
    // 269.
    EXPECT_EQ(Bytes(hellos[0].payload.begin() + 264, hellos[0].payload.end()), Bytes(5, 0));
    // The default group carries the stream.
    ASSERT_TRUE(server->SendFrame(NumberedFrame(1)));
    EXPECT_TRUE(sink.WaitFor(1));
}

// Attempts follow each other about half a second apart. Two unanswered ones cost 2 x 0.5 = 1.0 s
// before the third is answered, hence the lower bound of 0.9. The upper bound is wide so that a
// busy machine does not fail the test.
TEST_P(EitherMode, AServerAnsweringTheThirdAttemptConnectsAfterAboutASecond) {
    auto config = ServerFor(mode);
    config.answerConnectFrom = 3;
    StartServer(config);
    const auto start = steady_clock::now();
    ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    const double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 3.0);
    EXPECT_TRUE(server->WaitForMessage(VOR_CONNECT, 3, kArrival));
    EXPECT_EQ(server->Count(VOR_CONNECT), 3u);
}

TEST_P(EitherMode, ASilentServerFailsAfterThreeAttemptsWithEveryThreadStopped) {
    auto config = ServerFor(mode);
    // Here 0 means that no attempt is answered. Three waits of about half a second make 1.5 s,
    // which the bounds of 1.4 and 4.0 enclose.
    config.answerConnectFrom = 0;
    StartServer(config);
    const auto start = steady_clock::now();
    EXPECT_EQ(core->Initialize(params), ErrorCode_Network);
    const double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 1.4);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_TRUE(log.Has("[Client] Timed out while connecting to server.", Verbosity_Error));
    // A failed Initialize has to clean up after itself: the caller gets an error and has no
    // connection to Exit from, so threads left running would have nobody to stop them.
    EXPECT_TRUE(ThreadsStopped(*core));
    EXPECT_TRUE(server->WaitForMessage(VOR_CONNECT, 3, kArrival));
    EXPECT_EQ(server->Count(VOR_CONNECT), 3u);
}

// The mismatch only shows once the server's information has arrived, when the client's threads are
// already running. The test therefore checks the error and its wording for each direction, and
// also that those threads are stopped again.
TEST_P(EitherMode, AServerOfTheOtherModeIsRefused) {
    auto config = ServerFor(mode);
    config.info.multicast = mode != Mode::Multicast;
    StartServer(config);
    EXPECT_EQ(core->Initialize(params), ErrorCode_InvalidOperation);
    const std::string expected = mode == Mode::Multicast
                                     ? "[Client] Connection mode mismatch: attempted to connect to unicast server "
                                       "with multicast client"
                                     : "[Client] Connection mode mismatch: attempted to connect to multicast server "
                                       "with unicast client";
    EXPECT_TRUE(log.Has(expected, Verbosity_Error));
    EXPECT_TRUE(ThreadsStopped(*core));
}

TEST_P(EitherMode, AServerThatDoesNotTellItsModeIsTakenInEither) {
    auto config = ServerFor(mode);
    // Without the extended part the server says nothing about its mode. The flag is still set to
    // the opposite mode, so a client that relied on it regardless would refuse the connection and
    // fail the test. The clock frequency belongs to the same part and reads as 0.
    config.info.extended = false;
    config.info.multicast = mode != Mode::Multicast;
    StartAndConnect(config);
    sServerDescription description;
    ASSERT_EQ(core->GetServerDescription(&description), ErrorCode_OK);
    EXPECT_FALSE(description.HasConnectionInfo);
    EXPECT_EQ(description.HostClockFrequency, 0u);
}

// ---- The handshake byte by byte ----

TEST_P(EitherMode, TheHelloIs273BytesOnTheWireAndOnlyTheServerInformationEndsIt) {
    ScriptedServer scripted;
    // The parameters are replaced before the asynchronous call starts, because its lambda reads
    // them through this. Initialize blocks until it is answered, so it needs a thread of its own
    // while the test plays the server.
    params = ParamsFor(scripted.Port(), VortanServer::FreeUdpPort(), mode);
    auto connecting = std::async(std::launch::async, [this] { return core->Initialize(params); });
    const auto hello = scripted.Receive(VOR_CONNECT);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->datagram.size(), 273u);
    // The length field sits at offset 2 in little-endian order and counts the payload only: 273
    // bytes on the wire less the 4-byte header are 269.
    EXPECT_EQ(VortanWire::LoadLE<uint16_t>(hello->datagram.data() + 2), 269);

    // Before the server's version is known nothing can be decoded.
    scripted.Send(hello->sender, VOR_MODELDEF, VortanProtocol::WriteDescriptions({}, {4, 1}));
    scripted.Send(hello->sender, FrameDatagram(1));
    // Server information too short to hold a description ends nothing.
    const Bytes info = ScriptedServerInfo();
    // The shortened information goes first and the full one after it. If the short one had ended
    // the handshake, the count of "Host information received." or the debug line about 263 bytes
    // would not match.
    scripted.Send(hello->sender, VOR_SERVERINFO, Bytes(info.begin(), info.begin() + 263));
    scripted.Send(hello->sender, VOR_SERVERINFO, info);
    EXPECT_EQ(connecting.get(), ErrorCode_OK);

    EXPECT_TRUE(
        log.Has("[Client] Error unpacking data descriptions.  Server version not established.\n", Verbosity_Warning));
    EXPECT_TRUE(
        log.Has("[Client] Error unpacking frame of data.  Server version not established.\n", Verbosity_Warning));
    EXPECT_TRUE(log.Has("[Client] Ignoring short server information from 127.0.0.1: nDataBytes=263", Verbosity_Debug));
    EXPECT_EQ(log.Count("[Client] Host information received."), 1u);
}

// Each case overwrites the mode byte of otherwise valid server information and connects with a new
// core. With byte 2, for example, the multicast client must connect and the unicast client must
// get ErrorCode_InvalidOperation. A comparison with exactly 1 would fail for 2 and 255.
TEST_P(EitherMode, AnyNonzeroModeByteMeansMulticast) {
    const struct {
        const char* name;
        uint8_t byte;
        bool multicast;
    } cases[] = {{"zero", 0, false}, {"one", 1, true}, {"two", 2, true}, {"all ones", 255, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer scripted;
        core = MakeCore(mode);
        Bytes info = ScriptedServerInfo();
        info[VortanWire::kInfoMulticast] = c.byte;
        const bool agrees = c.multicast == (mode == Mode::Multicast);
        ASSERT_TRUE(ConnectScripted(scripted, info, agrees ? ErrorCode_OK : ErrorCode_InvalidOperation));
    }
}

// ---- Requests ----

TEST_P(EitherMode, Requests) {
    auto config = ServerFor(mode);
    config.responses = {{"Ping", TextPayload("Pong")}, {"Empty", {}}};
    StartAndConnect(config);
    // Serves as a marker: the output pointer starts at these bytes, so a call that sets the
    // pointer, clears it or leaves it alone can be told apart by the address.
    const Bytes untouched = TextPayload("untouched");
    const struct {
        const char* name;
        // The text travels with its terminating zero. With VORTAN_MAX_PAYLOAD_SIZE - 1 characters
        // it just fills the payload; one character more is refused before anything is sent.
        std::string text;
        int attempts;
        bool quiet;
        ErrorCode result;
        std::optional<Bytes> response;  // nullopt: the pointer is null
        // How many requests the server should see for this case. It is 0 where the client settles
        // the call by itself: no attempts allowed, a text that is too long, or a prediction
        // parameter.
        size_t sent;
        bool outputsUntouched;
    } cases[] = {
        {"answered", "Ping", 3, false, ErrorCode_OK, TextPayload("Pong"), 1, false},
        {"answered with nothing", "Empty", 3, false, ErrorCode_OK, Bytes{}, 1, false},
        {"unknown to the server", "Nope", 3, false, ErrorCode_Other, std::nullopt, 1, false},
        {"unknown, quietly", "Hush", 3, true, ErrorCode_Other, std::nullopt, 1, false},
        {"no attempts", "Ping", 0, false, ErrorCode_Network, std::nullopt, 0, false},
        {"a negative number of attempts", "Ping", -1, false, ErrorCode_Network, std::nullopt, 0, false},
        {"the longest text that fits", std::string(VORTAN_MAX_PAYLOAD_SIZE - 1, 'x'), 3, true, ErrorCode_Other,
         std::nullopt, 1, false},
        {"a text one byte too long", std::string(VORTAN_MAX_PAYLOAD_SIZE, 'x'), 3, true, ErrorCode_InvalidArgument,
         std::nullopt, 0, false},
        {"a prediction parameter", "SetPredictionParameter smoothing 0.5", 3, false, ErrorCode_OK, untouched, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const size_t before = server->Count(VOR_REQUEST);
        void* response = const_cast<uint8_t*>(untouched.data());
        int length = static_cast<int>(untouched.size());
        EXPECT_EQ(core->Request(c.text.c_str(), c.attempts, 100, &response, &length, c.quiet), c.result);
        // Every kind of failure in the table, including a refused argument, has to clear both
        // outputs, so that a caller cannot mistake an older pointer for an answer.
        if (!c.response) {
            EXPECT_EQ(response, nullptr);
            EXPECT_EQ(length, 0);
        } else if (c.outputsUntouched) {
            EXPECT_EQ(response, untouched.data());
        } else {
            ASSERT_NE(response, nullptr);
            const auto* bytes = static_cast<const uint8_t*>(response);
            EXPECT_EQ(Bytes(bytes, bytes + length), *c.response);
        }
        // The line naming the request is expected even when no attempt is allowed and nothing is
        // sent. It is not expected for a text that is too long or for a command handled inside the
        // client. The size is printed on failure because the longest texts would fill the output.
        const bool named = c.result != ErrorCode_InvalidArgument && !c.outputsUntouched;
        EXPECT_EQ(log.Has("[Client] Requesting: " + c.text.substr(0, 100)), named && !c.quiet) << c.text.size();
        EXPECT_EQ(log.Has("[Client] Server returned VOR_UNRECOGNIZED_REQUEST.", Verbosity_Debug),
                  c.result == ErrorCode_Other && !c.quiet);

        // An answered request after it shows how many reached the server.
        void* pong;
        int pongLength;
        ASSERT_EQ(core->Request("Ping", 3, 100, &pong, &pongLength, true), ErrorCode_OK);
        // The sum is what the server had seen before, plus this case, plus the closing Ping. In
        // the fifth case, which has no attempts, four earlier cases have left 8 requests, so 8 + 0
        // + 1 = 9 are expected. The exact count afterwards catches a request that should not have
        // been sent, which waiting alone could not show.
        ASSERT_TRUE(server->WaitForMessage(VOR_REQUEST, before + c.sent + 1, kArrival));
        EXPECT_EQ(server->Count(VOR_REQUEST), before + c.sent + 1);
    }
}

TEST_P(EitherMode, ARequestNobodyAnswersTriesAsOftenAsAsked) {
    auto config = ServerFor(mode);
    config.answerRequests = false;
    StartAndConnect(config);
    // A non-null pointer and a length of -1 are values the call cannot leave behind by accident,
    // so the checks below prove that a timeout clears both.
    void* response = &response;
    int length = -1;
    const auto start = steady_clock::now();
    EXPECT_EQ(core->Request("Ping", 2, 100, &response, &length, false), ErrorCode_Network);
    // Two attempts of 100 ms each take 0.2 s; the bound of 0.19 leaves a little room for timer
    // granularity.
    EXPECT_GT(SecondsSince(start), 0.19);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(server->WaitForMessage(VOR_REQUEST, 2, kArrival));
}

// The wait is armed before the request leaves, so a single attempt never loses the answer.
TEST_P(EitherMode, OneAttemptIsEnoughAgainstAServerAnsweringAtOnce) {
    auto config = ServerFor(mode);
    config.responses = {{"Ping", TextPayload("Pong")}};
    StartAndConnect(config);
    // An answer lost between sending and waiting would be a matter of timing and might show only
    // now and then, so the single attempt is repeated fifty times.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        void* response;
        int length;
        ASSERT_EQ(core->Request("Ping", 1, 400, &response, &length, true), ErrorCode_OK);
    }
}

TEST_P(EitherMode, RequestsFromSeveralThreadsRunOneAtATime) {
    constexpr int kAskers = 4, kRequests = 10;
    auto config = ServerFor(mode);
    const auto text = [](int asker, int request) {
        return "ask " + std::to_string(asker) + " " + std::to_string(request);
    };
    // Each thread and request gets a text and an answer of its own, such as "ask 2 7" and "ask 2
    // 7!", so an answer handed to the wrong caller is recognised. The table must be complete
    // before StartAndConnect, which takes the configuration.
    for (int t = 0; t < kAskers; ++t) {
        for (int i = 0; i < kRequests; ++i) config.responses[text(t, i)] = TextPayload(text(t, i) + "!");
    }
    StartAndConnect(config);
    std::vector<std::thread> askers;
    askers.reserve(kAskers);
    std::atomic<int> answeredRight{0};
    for (int t = 0; t < kAskers; ++t) {
        askers.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string asked = text(t, i);
                void* response;
                int length;
                // A failed request has no response to read, so it is skipped. It still fails the
                // test, because the total then stays below 4 x 10 = 40.
                if (core->Request(asked.c_str(), 3, 400, &response, &length, true) != ErrorCode_OK) continue;
                // Another thread's answer does not replace this one.
                if (std::string(static_cast<const char*>(response)) == asked + "!") ++answeredRight;
            }
        });
    }
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(answeredRight, kAskers * kRequests);
}

TEST_P(EitherMode, DescriptionsAndPolledFrames) {
    auto config = ServerFor(mode);
    VortanProtocol::MarkerSetDescription markerSet;
    markerSet.name = "set";
    markerSet.markerNames = {"a", "b"};
    VortanProtocol::RigidBodyDescription body;
    body.name = "body";
    body.id = 5;
    config.descriptions = {markerSet, body};
    config.polledFrame = NumberedFrame(4242);
    StartAndConnect(config);

    sDataDescriptions* list = nullptr;
    ASSERT_EQ(core->GetDataDescriptionList(&list, 258), ErrorCode_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nDataDescriptions, 2);
    EXPECT_EQ(list->Descriptions[0].type, Descriptor_MarkerSet);
    EXPECT_EQ(list->Descriptions[1].type, Descriptor_RigidBody);
    // The list returned belongs to the caller, who has to release it together with what it points
    // to through the library's own function.
    VortanHelper::FreeDescriptions(list);
    ASSERT_TRUE(server->WaitForMessage(VOR_REQUEST_MODELDEF, 1, kArrival));
    const auto asked = server->Received(VOR_REQUEST_MODELDEF);
    ASSERT_EQ(asked.size(), 1u);
    // The requested types travel as a 32-bit little-endian number: 258 is 0x0102, so the bytes are
    // 2, 1, 0, 0. A value with two different non-zero bytes shows a wrong byte order, which 0 or
    // -1 would hide.
    EXPECT_EQ(asked[0].payload, (Bytes{2, 1, 0, 0}));

    sFrameOfMocapData* frame = core->RequestFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->iFrameNumber, 4242);
    ASSERT_EQ(frame->nRigidBodies, 1);
    EXPECT_EQ(frame->RigidBodies[0].ID, 77);
    // A polled frame is the requester's, not the stream's.
    ASSERT_TRUE(CommandBarrier("after the polled frame"));
    EXPECT_EQ(sink.Count(), 0u);
}

// The frame a request returns stays as it was until the next request: a late or repeated
// answer is decoded nowhere (the thread-sanitizer build reports a write under the reader).
TEST_P(EitherMode, APolledFrameIsTheCallersUntilItsNextRequest) {
    ScriptedServer scripted;
    const auto client = ConnectScripted(scripted, ScriptedServerInfo(), ErrorCode_OK);
    ASSERT_TRUE(client);
    const auto answer = [&](int32_t number) {
        scripted.Send(*client, VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(NumberedFrame(number), {4, 1}));
    };
    const auto barrier = [&](const std::string& text) {
        // The message follows the answers through the same pair of sockets, so once its log line
        // appears the client has also dealt with everything sent before it. Without this step the
        // checks could run before a repeated answer was looked at, and pass for no reason.
        scripted.Send(*client, VOR_MESSAGESTRING, TextPayload(text));
        return WaitForLine("[Client] Received message: " + text + "\n");
    };

    auto requesting = std::async(std::launch::async, [this] { return core->RequestFrame(); });
    // The answer is held back until the request has arrived. A frame sent earlier could reach a
    // client that is not yet waiting for one.
    ASSERT_TRUE(scripted.Receive(VOR_REQUEST_FRAMEOFDATA));
    answer(1);
    sFrameOfMocapData* polled = requesting.get();
    ASSERT_NE(polled, nullptr);
    // The same answer again, while the caller reads its frame.
    answer(2);
    // The reads start right after the repeated answer is sent and before the barrier, so that they
    // overlap with the listener handling it. A write into the caller's frame would then show as a
    // changed number or as a data race.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(polled->iFrameNumber, 1);
    ASSERT_TRUE(barrier("after the repeated answer"));
    EXPECT_EQ(polled->iFrameNumber, 1);

    // Answered after its wait: the request fails, and its late answer changes nothing either.
    requesting = std::async(std::launch::async, [this] { return core->RequestFrame(); });
    ASSERT_TRUE(scripted.Receive(VOR_REQUEST_FRAMEOFDATA));
    // Nothing is sent until the request has given up, so answer 3 is certain to be late. The
    // failed request must also leave the frame of the earlier one in place, which is why the old
    // pointer is still compared afterwards.
    EXPECT_EQ(requesting.get(), nullptr);
    answer(3);
    ASSERT_TRUE(barrier("after the late answer"));
    EXPECT_EQ(polled->iFrameNumber, 1);
    EXPECT_EQ(sink.Count(), 0u);
}

// In multicast mode a polled frame that does not decode still ends the wait (the frame
// returned is the last one that did), without the stream's line; in unicast it ends none.
TEST_P(EitherMode, APolledFrameThatDoesNotDecode) {
    ScriptedServer scripted;
    const auto client = ConnectScripted(scripted, ScriptedServerInfo(), ErrorCode_OK);
    ASSERT_TRUE(client);
    auto requesting = std::async(std::launch::async, [this] { return core->RequestFrame(); });
    ASSERT_TRUE(scripted.Receive(VOR_REQUEST_FRAMEOFDATA));
    Bytes broken = VortanProtocol::WriteFrame(NumberedFrame(7), {4, 1});
    // Takes the last six bytes off the payload. The header is added when it is sent, so its length
    // matches the shortened payload and the datagram passes the size check; the failure then comes
    // from the frame decoder, which is what this test is about.
    broken.resize(broken.size() - 6);
    scripted.Send(*client, VOR_FRAMEOFDATA, broken);
    const bool ended = requesting.get() != nullptr;
    EXPECT_EQ(ended, mode == Mode::Multicast);
    EXPECT_EQ(log.Has("[Client] Error unpacking frame of data\n", Verbosity_Debug), mode == Mode::Unicast);
    EXPECT_EQ(log.Has("[Client] Timed out while waiting for response.", Verbosity_Error), mode == Mode::Unicast);
}

// A list that reaches the core while nobody waits is released at once; one that reaches a
// wait that has expired is released by the next request or with the core. The sanitizer
// build reports a leak otherwise.
TEST_P(EitherMode, DescriptionListsNobodyTakesAreReleased) {
    ScriptedServer scripted;
    const auto client = ConnectScripted(scripted, ScriptedServerInfo(), ErrorCode_OK);
    ASSERT_TRUE(client);
    VortanProtocol::MarkerSetDescription markerSet;
    markerSet.name = "set";
    const Bytes descriptions = VortanProtocol::WriteDescriptions({markerSet}, {4, 1});
    const auto barrier = [&](const std::string& text) {
        scripted.Send(*client, VOR_MESSAGESTRING, TextPayload(text));
        return WaitForLine("[Client] Received message: " + text + "\n");
    };

    scripted.Send(*client, VOR_MODELDEF, descriptions);
    ASSERT_TRUE(barrier("unasked"));
    EXPECT_FALSE(core->Exchange().HoldsUnclaimedList());

    // An address that cannot be a list and is only compared, never followed. It shows that a
    // failed call leaves the caller's pointer as it was, unlike Request, which clears its outputs
    // on failure.
    auto* unchanged = reinterpret_cast<sDataDescriptions*>(&scripted);
    sDataDescriptions* list = unchanged;
    EXPECT_EQ(core->GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS), ErrorCode_Internal);
    EXPECT_TRUE(log.Has("[Client] Request model definition received no response from server.", Verbosity_Error));
    EXPECT_EQ(list, unchanged);
    // Sent twice, so that a second late list arrives while one is already held. Whichever of the
    // two the client keeps, it has to release the other.
    scripted.Send(*client, VOR_MODELDEF, descriptions);
    scripted.Send(*client, VOR_MODELDEF, descriptions);
    ASSERT_TRUE(barrier("late"));
    EXPECT_TRUE(core->Exchange().HoldsUnclaimedList());

    // This request gets no answer either. It shows that starting a new request is enough to
    // release the list left over from the last one; success is not needed.
    EXPECT_EQ(core->GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS), ErrorCode_Internal);
    EXPECT_FALSE(core->Exchange().HoldsUnclaimedList());
    scripted.Send(*client, VOR_MODELDEF, descriptions);
    ASSERT_TRUE(barrier("late again"));
    EXPECT_TRUE(core->Exchange().HoldsUnclaimedList());
    // The core is destroyed while it holds a list, so its own clean-up has to release it. Ending
    // the core here keeps that step in plain sight instead of leaving it to the fixture.
    core.reset();
}

// ---- The frame stream ----

TEST_P(EitherMode, FramesOfEveryProtocolVersionReachTheCallback) {
    const struct {
        const char* name;
        uint8_t major, minor;
    } versions[] = {{"1.0", 1, 0}, {"2.0", 2, 0}, {"2.1", 2, 1}, {"2.3", 2, 3}, {"2.5", 2, 5}, {"2.6", 2, 6},
                    {"2.7", 2, 7}, {"2.9", 2, 9}, {"3.0", 3, 0}, {"4.0", 4, 0}, {"4.1", 4, 1}};
    // Numbers run on across the versions, from 101 for 1.0 to 111 for 4.1, so each connection is
    // checked against a number that no other one uses.
    int32_t frameNumber = 100;
    for (const auto& version : versions) {
        SCOPED_TRACE(version.name);
        auto config = ServerFor(mode);
        config.info.protocolVersion = {version.major, version.minor, 0, 0};
        VortanServer::FakeServer versioned(config);
        ASSERT_TRUE(versioned.Start()) << versioned.Error();
        // Declared before the client so that it is destroyed after it. The client's threads call
        // into this sink, and in the reverse order a late frame could reach a sink that no longer
        // exists.
        FrameSink frames;
        auto client = MakeCore(mode);
        frames.AttachTo(*client);
        ASSERT_EQ(client->Initialize(ParamsFor(versioned, mode)), ErrorCode_OK);
        ASSERT_TRUE(versioned.SendFrame(NumberedFrame(++frameNumber)));
        ASSERT_TRUE(frames.WaitFor(1));
        const SeenFrame seen = frames.Frames()[0];
        EXPECT_EQ(seen.frameNumber, frameNumber);
        EXPECT_EQ(seen.nRigidBodies, 1);
        EXPECT_EQ(seen.firstBodyId, 77);
        EXPECT_FLOAT_EQ(seen.firstBodyX, 1.5f);
    }
}

TEST_P(EitherMode, FramesKeepComingUntilExitWhichReturnsAtOnce) {
    StartAndConnect();
    ASSERT_TRUE(server->StartStreaming(200, NumberedFrame(1)));
    ASSERT_TRUE(sink.WaitFor(20));
    // The numbers come in order, none twice.
    const auto frames = sink.Frames();
    // Strictly rising numbers prove the order and rule out repeats in one comparison, yet still
    // allow gaps, since a datagram may be lost.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].frameNumber, frames[i - 1].frameNumber);

    const auto start = steady_clock::now();
    EXPECT_EQ(core->Exit(), ErrorCode_OK);
    EXPECT_LT(SecondsSince(start), 0.4);
    EXPECT_TRUE(ThreadsStopped(*core));
    const size_t delivered = sink.Count();
    // The server goes on streaming during this pause, so a callback that outlived Exit would raise
    // the count.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(sink.Count(), delivered);
}

// Only a frame decoded completely feeds the predictors, and hands them a pending parameter
// change.
TEST_P(EitherMode, OnlyCompleteStreamFramesFeedThePredictors) {
    StartAndConnect();
    sRigidBodyData pose;
    // No frame has arrived yet, so the predictors know nothing of body 77 and the call is refused.
    // This makes the success at the end of the test attributable to the streamed frame.
    ASSERT_EQ(core->GetPredictedRigidBodyPose(77, pose, 0.0), ErrorCode_Other);
    ErrorCode result;
    ASSERT_TRUE(core->FilterClientCommand("SetPredictionParameter smoothing 0.25", result));
    Bytes cut = FrameDatagram(1);
    cut.resize(cut.size() - 6);
    // Rewrites the length field for the shortened datagram, low byte first and without the 4-byte
    // header. For 300 remaining bytes, 296 is 0x0128, stored as 0x28 and 0x01.
    cut[2] = static_cast<uint8_t>((cut.size() - 4) & 0xFF);
    cut[3] = static_cast<uint8_t>((cut.size() - 4) >> 8);
    ASSERT_TRUE(StreamRaw(cut));
    ASSERT_TRUE(server->SendFrame(NumberedFrame(2)));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Frames()[0].frameNumber, 2);
    // The command above only left the change pending. By the time the complete frame has been
    // delivered, the predictors must have taken it over and the mark must be gone.
    EXPECT_FALSE(core->Prediction().ParamsChanged());
    ASSERT_EQ(core->GetPredictedRigidBodyPose(77, pose, 0.0), ErrorCode_OK);
    EXPECT_EQ(pose.TrackingFlags, 1);
    EXPECT_FLOAT_EQ(pose.x, 1.5f);
}

TEST_P(EitherMode, AFrameThatDoesNotDecodeIsNotDelivered) {
    StartAndConnect();
    Bytes broken = FrameDatagram(5);
    broken.resize(broken.size() - 6);
    // The header has to agree with the cut size. Otherwise the datagram would be dropped as
    // mis-sized and the decoder's own error path would not be reached.
    VortanWire::StoreLE<uint16_t>(broken.data() + 2, static_cast<uint16_t>(broken.size() - 4));
    ASSERT_TRUE(StreamRaw(broken));
    ASSERT_TRUE(server->SendFrame(NumberedFrame(6)));
    ASSERT_TRUE(sink.WaitFor(1));
    // Frame 6 is sent after the broken frame 5, so finding it first in the sink shows that 5 was
    // handled and not delivered. No waiting for something that should not happen is needed.
    EXPECT_EQ(sink.Frames()[0].frameNumber, 6);
    EXPECT_TRUE(log.Has("[Client] Error unpacking frame of data\n", Verbosity_Debug));
}

// ---- Safety: only the server is listened to ----

TEST_P(EitherMode, AnswersFramesAndEchoesFromAnotherHostChangeNothing) {
    auto config = ServerFor(mode);
    // The real server stays silent, so the forged answer is the only thing that could end the
    // wait. ErrorCode_Network then shows that the wait ran out its full time.
    config.answerRequests = false;
    StartAndConnect(config);
    const auto clientEndpoint = server->Client();
    ASSERT_TRUE(clientEndpoint);
    const Endpoint impostor{"127.0.0.2", 0};

    // An answer from elsewhere does not end the wait of a request.
    auto asking = std::async(std::launch::async, [this] {
        void* response;
        int length;
        return core->Request("Ping", 1, 1000, &response, &length, false);
    });
    // The forged answer goes out only after the request has reached the server. The client is
    // certainly waiting by then, and an answer that came earlier would prove nothing.
    ASSERT_TRUE(server->WaitForMessage(VOR_REQUEST, 1, kArrival));
    ASSERT_TRUE(SendFrom(impostor, *clientEndpoint, Datagram(VOR_RESPONSE, TextPayload("Pong"))));
    EXPECT_EQ(asking.get(), ErrorCode_Network);

    // An echo that would replace the clock estimate: its request "left" in the far future.
    constexpr uint64_t kImpostorTicks = 0x5EED;
    ASSERT_TRUE(
        SendFrom(impostor, *clientEndpoint,
                 Datagram(VOR_ECHORESPONSE, VortanServer::EchoResponsePayload(UINT64_MAX / 2, kImpostorTicks))));
    VortanServer::ServerInfo impostorInfo;
    impostorInfo.appName = "Impostor";
    ASSERT_TRUE(
        SendFrom(impostor, *clientEndpoint, Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload(impostorInfo))));
    ASSERT_TRUE(CommandBarrier("after the impostor's answers"));
    EXPECT_NE(SyncHostTime(*core), kImpostorTicks);
    sServerDescription description;
    ASSERT_EQ(core->GetServerDescription(&description), ErrorCode_OK);
    EXPECT_STREQ(description.HostAppName, "VortanFakeServer");
    EXPECT_TRUE(log.Has("[Client] Received ping from another Client.  Ignoring.", Verbosity_Debug));

    // A frame from elsewhere, where the stream arrives.
    const Endpoint stream = mode == Mode::Multicast ? server->MulticastDestination() : *clientEndpoint;
    ASSERT_TRUE(SendFrom(impostor, stream, FrameDatagram(9)));
    ASSERT_TRUE(server->SendFrame(NumberedFrame(10)));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Frames()[0].frameNumber, 10);
    EXPECT_EQ(sink.Count(), 1u);
    // Four forged datagrams were sent: a response, an echo, server information and a frame. Three
    // are logged with this line; the remaining one is covered by the ping message checked above.
    EXPECT_EQ(log.Count("[Client] Ignoring packet from 127.0.0.2"), 3u);
}

// Another program on the server's own host: the same address, another port.
TEST_P(EitherMode, AProgramOnTheServersHostCannotTakeTheConnectionOver) {
    auto config = ServerFor(mode);
    config.responses = {{"Ping", TextPayload("Pong")}};
    StartAndConnect(config);
    const auto clientEndpoint = server->Client();
    ASSERT_TRUE(clientEndpoint);
    // By the second echo request the answer to the first has normally come back, so there is an
    // estimate that a forged echo could damage.
    ASSERT_TRUE(server->WaitForMessage(VOR_ECHOREQUEST, 2, kArrival));
    const Endpoint forger{"127.0.0.1", VortanServer::FreeUdpPort()};

    VortanServer::ServerInfo forged;
    forged.appName = "Forger";
    forged.protocolVersion = {9, 9, 0, 0};
    // The forged information names the mode the client uses, so it cannot be turned down for a
    // mode mismatch. Only the port it comes from sets it apart.
    forged.multicast = mode == Mode::Multicast;
    ASSERT_TRUE(SendFrom(forger, *clientEndpoint, Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload(forged))));
    // An echo answer to a request this client never sent, which would make a new estimate.
    const uint64_t keptHostTime = SyncHostTime(*core);
    ASSERT_TRUE(SendFrom(forger, *clientEndpoint,
                         Datagram(VOR_ECHORESPONSE, VortanServer::EchoResponsePayload(12345, 0x5EED))));
    ASSERT_TRUE(CommandBarrier("after the forger"));
    EXPECT_TRUE(log.Has("[Client] Ignoring server information from 127.0.0.1 port " + std::to_string(forger.port) +
                            ": the server answers from port " + std::to_string(server->CommandPort()),
                        Verbosity_Debug));
    EXPECT_NE(SyncHostTime(*core), 0x5EEDu);
    // The value itself may change, because real echoes continue in the meantime. Only whether an
    // estimate exists is compared, together with the check that it is not the forged one.
    EXPECT_EQ(SyncHostTime(*core) == 0, keptHostTime == 0);

    sServerDescription description;
    ASSERT_EQ(core->GetServerDescription(&description), ErrorCode_OK);
    EXPECT_STREQ(description.HostAppName, "VortanFakeServer");
    EXPECT_EQ(description.ProtocolVersion[0], 4);
    void* response = nullptr;
    int length = 0;
    // Had the forged information been accepted, this request would have gone to the forger's port
    // and timed out. The answer shows that the client still talks to the real server.
    EXPECT_EQ(core->Request("Ping", 3, 500, &response, &length, false), ErrorCode_OK);
    // Still the server's keep-alives and stream.
    const size_t keepAlives = server->Count(VOR_KEEPALIVE);
    ASSERT_TRUE(server->SendFrame(NumberedFrame(1)));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Frames()[0].frameNumber, 1);
    if (mode == Mode::Unicast) {
        EXPECT_TRUE(server->WaitForMessage(VOR_KEEPALIVE, keepAlives + 1, kArrival));
    }
}

TEST_P(EitherMode, StreamFramesComeFromOneSourceUntilItFallsSilent) {
    StartAndConnect();
    const Endpoint stream = mode == Mode::Multicast ? server->MulticastDestination() : *server->Client();
    const Endpoint forger{"127.0.0.1", VortanServer::FreeUdpPort()};
    // A forger first holds the stream only until the server's first frame comes from the data
    // port it announced.
    ASSERT_TRUE(SendFrom(forger, stream, FrameDatagram(100)));
    ASSERT_TRUE(sink.WaitFor(1));
    // The source is fixed; the forged frames between the real ones are dropped.
    for (int32_t number = 1; number <= 5; ++number) {
        ASSERT_TRUE(server->SendFrame(NumberedFrame(number)));
        // The forged frame 100 is already in the sink, so after real frame 1 there are 2, and
        // after frame 5 there are 6. Waiting here makes sure that the server's frame is taken
        // before the next forged one leaves.
        ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(number + 1)));
        ASSERT_TRUE(SendFrom(forger, stream, FrameDatagram(100 + number)));
    }
    ASSERT_TRUE(server->SendFrame(NumberedFrame(6)));
    ASSERT_TRUE(sink.WaitFor(7));
    const std::vector<SeenFrame> frames = sink.Frames();
    // Starts at the second frame, because the first is the forged 100 that was let in before the
    // server had sent anything. Frame 6 was sent last, so by now all five forged frames, 101 to
    // 105, have been looked at.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i].frameNumber, 100);
    EXPECT_EQ(log.Count("[Client] Ignoring frame from 127.0.0.1 port " + std::to_string(forger.port)), 5u);

    // A source silent for a second gives way to the next one, as to a restarted server.
    std::this_thread::sleep_for(StreamSource::kSilenceBeforeReplacing + milliseconds(100));
    ASSERT_TRUE(SendFrom(forger, stream, FrameDatagram(200)));
    ASSERT_TRUE(sink.WaitFor(8));
    EXPECT_EQ(sink.Frames().back().frameNumber, 200);
}

// Mis-sized datagrams from a stranger cost no warning, and from the server's host a few.
TEST_P(EitherMode, AFloodOfMisSizedDatagramsCostsAFewLogLines) {
    StartAndConnect();
    const auto clientEndpoint = server->Client();
    ASSERT_TRUE(clientEndpoint);
    // The header announces 9 bytes of payload but only one follows: 4 + 1 = 5 bytes are received
    // where 13 would be needed. The log line below names these numbers.
    const Bytes misSized = {VOR_MESSAGESTRING, 0, 9, 0, 'x'};
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        const Endpoint sender{address, VortanServer::FreeUdpPort()};
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(SendFrom(sender, *clientEndpoint, misSized));
    }
    // Every datagram the socket kept has been read once a barrier is.
    bool drained = false;
    // The barrier is a datagram too and can be dropped while the socket's buffer is full, so it is
    // tried up to twenty times.
    for (int attempt = 0; attempt < 20 && !drained; ++attempt) drained = CommandBarrier("after the flood");
    ASSERT_TRUE(drained);
    size_t loud = 0;
    for (const auto& line : log.Lines()) loud += line.level >= Verbosity_Warning;
    // At least one line and not an exact number, because the system may drop part of the flood
    // before the client reads it.
    EXPECT_GE(log.Count("[Client] Invalid packet length from 127.0.0.1: Message=8, header=9, received=5"), 1u);
    EXPECT_EQ(log.Count("[Client] Invalid packet length from 127.0.0.2"), 0u);
    // The burst of ten, and one a second for the seconds the flood took, with its counts.
    EXPECT_LE(loud, 40u);
}

// A server may answer the connect from another port than the one asked: the reply's port is the
// one answered from then on.
TEST_P(EitherMode, AServerAnsweringTheConnectFromAnotherPortConnects) {
    ScriptedServer asked;
    ScriptedServer answering;
    params = ParamsFor(asked.Port(), VortanServer::FreeUdpPort(), mode);
    auto connecting = std::async(std::launch::async, [this] { return core->Initialize(params); });
    const auto hello = asked.Receive(VOR_CONNECT);
    ASSERT_TRUE(hello);
    answering.Send(hello->sender, VOR_SERVERINFO, ScriptedServerInfo());
    ASSERT_EQ(connecting.get(), ErrorCode_OK);
    auto asking = std::async(std::launch::async, [this] {
        void* response;
        int length;
        return core->Request("Ping", 1, 200, &response, &length, false);
    });
    EXPECT_TRUE(answering.Receive(VOR_REQUEST));
    // The result does not matter, since nobody answers; the test is about where the request
    // arrives. The call is still awaited so that its thread has finished using the core before the
    // test ends.
    asking.get();
}

// ---- Messages ----

TEST_P(EitherMode, UnrecognisedMessagesGoToTheirCallbackOrTheLog) {
    StartAndConnect();
    const Bytes message9 = Datagram(9, {1, 2, 3});
    ASSERT_TRUE(server->SendRawToClient(message9));
    ASSERT_TRUE(CommandBarrier("without a callback"));
    EXPECT_TRUE(mode == Mode::Multicast
                    ? log.Has("[Client] Received unrecognized command channel message from 127.0.0.1: Message=9, "
                              "nDataBytes=3",
                              Verbosity_Debug)
                    : log.Has("[Client] Received unrecognized message from 127.0.0.1: Message=9, nDataBytes=3",
                              Verbosity_Info));

    struct Seen {
        // The callback writes these on one of the client's threads and the test reads them on its
        // own, hence the atomics. The start value of -1 cannot be confused with a message number
        // or a size that was delivered.
        std::atomic<int> message{-1}, bytes{-1};
    } seen;
    core->SetUserUnknownMessageCallback(
        [](sPacket* packet, void* context) {
            auto* into = static_cast<Seen*>(context);
            into->bytes = packet->nDataBytes;
            into->message = packet->iMessage;
        },
        &seen);
    log.Clear();
    ASSERT_TRUE(server->SendRawToClient(message9));
    // The barrier comes after the message on the same channel, so the callback has run by the time
    // the values are read.
    ASSERT_TRUE(CommandBarrier("with a callback"));
    EXPECT_EQ(seen.message, 9);
    EXPECT_EQ(seen.bytes, 3);
    EXPECT_EQ(log.Count("unrecognized"), 0u);
}

// ---- Clock synchronisation ----

TEST_P(EitherMode, EchoesFourTimesASecondGiveAWorkingClockEstimate) {
    StartAndConnect();
    ASSERT_TRUE(server->WaitForMessage(VOR_ECHOREQUEST, 5, kArrival));
    const auto echoes = server->Received(VOR_ECHOREQUEST);
    // Five requests enclose four gaps of a quarter second, so the span should be near 4 x 0.25 =
    // 1.0 s. The lower bound catches requests sent too fast, the wider upper one tolerates a slow
    // machine.
    const double span = std::chrono::duration<double>(echoes[4].arrival - echoes[0].arrival).count();
    EXPECT_GT(span, 0.75);
    EXPECT_LT(span, 2.5);
    for (const auto& echo : echoes) EXPECT_EQ(echo.payload.size(), 8u);

    // The responses have come back by the time the next request leaves.
    const uint64_t now = server->ClockTicks();
    const double age = core->SecondsSinceHostTimestamp(now);
    // Has to come before the comparison of the age: the value that stands for a missing estimate
    // is not a duration and must not be judged as one.
    ASSERT_NE(age, ClientCore::kNoClockEstimate);
    EXPECT_LT(std::fabs(age), 0.1);
    // A second of the server's clock ago; its clock counts 10 MHz.
    EXPECT_NEAR(core->SecondsSinceHostTimestamp(now - 10000000), 1.0, 0.1);
}

// One echo request a period, stamped with the local clock, while the server answers them, and
// none after Exit; servers of protocol 1 and 2 get none.
TEST_P(EitherMode, EchoRequestsByProtocolVersion) {
    const struct {
        uint8_t major, minor;
        bool sends;
    } cases[] = {{1, 0, false}, {2, 9, false}, {3, 0, true}, {4, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        auto config = ServerFor(mode);
        config.info.protocolVersion = {c.major, c.minor, 0, 0};
        // Taken before the connection, as the lower limit for the stamps. Each stamp must lie
        // between this and the clock at the time of the check, which shows that it comes from the
        // client's own clock.
        const uint64_t before = core->Timestamp();
        StartAndConnect(config);
        if (c.sends) {
            ASSERT_TRUE(server->WaitForMessage(VOR_ECHOREQUEST, 2, kArrival));
            for (const auto& echo : server->Received(VOR_ECHOREQUEST)) {
                const uint64_t stamp = VortanWire::LoadLE<uint64_t>(echo.payload.data());
                EXPECT_GE(stamp, before);
                EXPECT_LE(stamp, core->Timestamp());
            }
        } else {
            // Long enough for two periods of a quarter second, so a client that wrongly sent echo
            // requests would have been noticed.
            std::this_thread::sleep_for(milliseconds(600));
        }
        ASSERT_EQ(core->Exit(), ErrorCode_OK);
        const size_t sent = server->Count(VOR_ECHOREQUEST);
        EXPECT_EQ(sent > 0, c.sends);
        // Longer than one period of 250 ms, so a sender that was still running after Exit would
        // add at least one request.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(server->Count(VOR_ECHOREQUEST), sent);
        // The next case starts a server with another protocol version. The same core is used
        // again, which works because it has been disconnected above.
        server.reset();
    }
}

// ---- Lifecycle ----

TEST_P(EitherMode, InitializeTwiceExitTwiceAndConnectAgain) {
    auto config = ServerFor(mode);
    config.responses = {{"Ping", TextPayload("Pong")}};
    StartAndConnect(config);
    // A refused second Initialize must not disturb the connection that stands. The request after
    // it shows this, and the connect count of 2 at the end shows that the refused call sent no
    // hello.
    EXPECT_EQ(core->Initialize(params), ErrorCode_InvalidOperation);
    EXPECT_TRUE(log.Has("[Client] Already initialized.", Verbosity_Warning));
    void* response;
    int length;
    EXPECT_EQ(core->Request("Ping", 3, 100, &response, &length, false), ErrorCode_OK);

    // A frame with heap arrays: a fresh connection releases them (the sanitizer build reports a
    // leak otherwise) and starts from an empty frame.
    VortanProtocol::Frame withArrays = NumberedFrame(2);
    withArrays.markerSets = {{"set", {{1, 2, 3}}}};
    withArrays.otherMarkers = {{4, 5, 6}};
    ASSERT_TRUE(server->SendFrame(withArrays));
    ASSERT_TRUE(sink.WaitFor(1));

    EXPECT_EQ(core->Exit(), ErrorCode_OK);
    EXPECT_TRUE(ThreadsStopped(*core));
    EXPECT_EQ(core->Exit(), ErrorCode_InvalidOperation);

    ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    ASSERT_TRUE(server->SendFrame(NumberedFrame(3)));
    // The sink keeps counting across both connections: one frame from the first and one from the
    // second make 2.
    EXPECT_TRUE(sink.WaitFor(2));
    EXPECT_TRUE(server->WaitForMessage(VOR_CONNECT, 2, kArrival));
    EXPECT_EQ(server->Count(VOR_CONNECT), 2u);
}

TEST_P(EitherMode, ExitWithoutAConnectionIsRefused) { EXPECT_EQ(core->Exit(), ErrorCode_InvalidOperation); }

// A callback runs on a thread that a request would wait for, and that Exit would join.
TEST_P(EitherMode, ACallbackCannotDisconnectReconnectOrWaitForTheServer) {
    struct Results {
        ErrorCode exit, initialize, request, descriptions, prediction;
        sFrameOfMocapData* frame;
    } results{};
    // Frames keep coming after the first, so the flag lets just one callback make the calls. The
    // results are plain fields: they are complete once the second frame is delivered, because both
    // callbacks run one after the other on the same thread.
    std::atomic<bool> first{true};
    sink.inside = [&](sFrameOfMocapData&) {
        if (!first.exchange(false)) return;
        void* response;
        int length;
        sDataDescriptions* list;
        results.exit = core->Exit();
        results.initialize = core->Initialize(params);
        results.request = core->Request("Ping", 3, 100, &response, &length, false);
        results.descriptions = core->GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS);
        results.frame = core->RequestFrame();
        // Request is not refused as such, only waiting is. A prediction parameter is settled
        // inside the client without the server, so it succeeds even on this thread.
        results.prediction = core->Request("SetPredictionParameter smoothing 0.5", 3, 100, &response, &length, false);
    };
    StartAndConnect();
    ASSERT_TRUE(server->SendFrame(NumberedFrame(1)));
    ASSERT_TRUE(server->SendFrame(NumberedFrame(2)));
    // The listener goes on after the refusals.
    ASSERT_TRUE(sink.WaitFor(2));

    EXPECT_EQ(results.exit, ErrorCode_InvalidOperation);
    EXPECT_EQ(results.initialize, ErrorCode_InvalidOperation);
    EXPECT_EQ(results.request, ErrorCode_InvalidOperation);
    EXPECT_EQ(results.descriptions, ErrorCode_InvalidOperation);
    EXPECT_EQ(results.frame, nullptr);
    // Handled inside the library, it waits for nobody.
    EXPECT_EQ(results.prediction, ErrorCode_OK);
    const std::string suffix = " refused: called on one of this client's own threads.";
    EXPECT_TRUE(log.Has("[Client] Exit" + suffix, Verbosity_Warning));
    EXPECT_TRUE(log.Has("[Client] Initialize" + suffix, Verbosity_Warning));
    EXPECT_TRUE(log.Has("[Client] Request" + suffix, Verbosity_Error));
    EXPECT_TRUE(log.Has("[Client] GetDataDescriptionList" + suffix, Verbosity_Error));
    EXPECT_TRUE(log.Has("[Client] RequestFrame" + suffix, Verbosity_Error));
    // The refusal has to come before anything is sent. A request that left and was then abandoned
    // would still be counted by the server.
    EXPECT_EQ(server->Count(VOR_REQUEST) + server->Count(VOR_REQUEST_MODELDEF) + server->Count(VOR_REQUEST_FRAMEOFDATA),
              0u);
    // The same call succeeds from the test's thread, so the refused Exit left the connection
    // intact and still closable.
    EXPECT_EQ(core->Exit(), ErrorCode_OK);
}

// Runs every test of the fixture twice, once for each mode, with the mode in the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, EitherMode, testing::Values(Mode::Multicast, Mode::Unicast), ModeName);

// ---- The multicast data channel ----

class MulticastDataChannel : public ConnectionTest {
protected:
    // Fixed to multicast, because only this mode has a data listener with a socket of its own.
    // These tests therefore stay outside the suite that runs in both modes.
    MulticastDataChannel() : ConnectionTest(Mode::Multicast) {}

    // The data listener has handled everything multicast before.
    bool DataBarrier(const std::string& text) {
        server->SendRawMulticast(Datagram(VOR_MESSAGESTRING, TextPayload(text)));
        // The data listener logs texts as "MESSAGESTRING:", whereas the command channel writes
        // "Received message:". Waiting for this wording proves that the data listener itself has
        // got this far; a barrier on the command channel would say nothing about it.
        return WaitForLine("[Client] MESSAGESTRING: " + text + "\n");
    }
};

TEST_F(MulticastDataChannel, LogsMessagesAndHandsOnWhatItDoesNotKnow) {
    StartAndConnect();
    ASSERT_TRUE(server->SendRawMulticast(Datagram(9, {1, 2, 3})));
    // The host's other messages need no answer here.
    ASSERT_TRUE(server->SendRawMulticast(Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload({}))));
    ASSERT_TRUE(DataBarrier("on the data channel"));
    EXPECT_TRUE(log.Has("[Client] Received unrecognized data channel message from 127.0.0.1: Message=9, nDataBytes=3",
                        Verbosity_Debug));
    // Two messages were sent that the data channel does not act on, but only number 9 may be
    // called unrecognized. Server information is a known message and is passed over without this
    // line.
    EXPECT_EQ(log.Count("unrecognized"), 1u);
}

TEST_F(MulticastDataChannel, WithoutACallbackFramesAreStillDecoded) {
    StartAndConnect();
    // Taken away after connecting, so no delivery can show that the frame was handled. The barrier
    // stands in for it, and the absence of the decoder's error line shows that the frame was
    // decoded.
    core->SetUserFrameReceivedCallback(nullptr, nullptr);
    ASSERT_TRUE(server->SendFrame(NumberedFrame(1)));
    ASSERT_TRUE(DataBarrier("after the frame"));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_FALSE(log.Has("[Client] Error unpacking frame of data\n"));
}

TEST_F(MulticastDataChannel, AGroupOfItsOwnCarriesTheStream) {
    auto config = ServerFor(mode);
    config.info.multicastGroup = {239, 255, 61, 12};
    StartServer(config);
    // Client and server are set to the same group separately. With only one of them changed the
    // connection would still be made, but no frame would arrive.
    params.multicastGroup = "239.255.61.12";
    ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    ASSERT_TRUE(server->SendFrame(NumberedFrame(1)));
    EXPECT_TRUE(sink.WaitFor(1));
}

// Connected where the server does not stream: the connection stands, with one warning that
// says where the stream goes.
TEST_F(MulticastDataChannel, AGroupOrPortOtherThanTheServersIsToldOnce) {
    auto config = ServerFor(mode);
    config.info.multicastGroup = {239, 255, 61, 13};
    StartServer(config);
    const std::string announced = "239.255.61.13:" + std::to_string(server->DataPort());
    // A second free port, so that the third case differs from the server in the port alone, as the
    // second case differs in the group alone. The first case agrees in both and must stay without
    // a warning.
    const uint16_t otherPort = VortanServer::FreeUdpPort();
    const struct {
        const char* group;
        uint16_t port;
        std::string line;  // empty: none
    } cases[] = {
        {"239.255.61.13", server->DataPort(), ""},
        {"239.255.61.14", server->DataPort(), "239.255.61.14:" + std::to_string(server->DataPort())},
        {"239.255.61.13", otherPort, "239.255.61.13:" + std::to_string(otherPort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        params.multicastGroup = c.group;
        params.dataPort = c.port;
        ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
        const std::string warning = "[Client] The server streams to " + announced + ", but this client listens on ";
        EXPECT_EQ(log.Count(warning), c.line.empty() ? 0u : 1u);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Has(warning + c.line + ".", Verbosity_Warning));
        }
        ASSERT_EQ(core->Exit(), ErrorCode_OK);
    }
}

}  // namespace
