// Server discovery against fake servers, through the class and the C functions.
//
// Discovery broadcasts on every local interface, so this binary first moves the whole
// process into a network namespace of its own, where loopback is the only interface and no
// datagram can leave the machine. Every test that could start a search skips when that was
// not possible.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeServer.h"
#include "LogCapture.h"
#include "MarkedBytes.h"
#include "PrivateNetwork.h"
#include "ServerPackets.h"
#include "VortanCAPI.h"
#include "VortanServerDiscovery.h"

namespace {

using namespace std::chrono_literals;
using VortanServer::Endpoint;
using VortanServer::FakeServer;
using VortanServer::ServerConfig;

constexpr auto kPatience = 10s;

bool gPrivateNetwork = false;

std::string Dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

// "local <- server": one record, by the route it was heard on.
std::string Route(const sVortanDiscoveredServer& server) {
    return std::string(server.localAddress) + " <- " + server.serverAddress;
}

std::vector<std::string> Routes(const std::vector<sVortanDiscoveredServer>& servers) {
    std::vector<std::string> routes;
    routes.reserve(servers.size());
    for (const auto& server : servers) routes.push_back(Route(server));
    return routes;
}

// The 264 payload bytes of both requests: the client's name, then its version twice.
std::vector<uint8_t> HelloPayload() {
    std::vector<uint8_t> payload(264, 0);
    std::memcpy(payload.data(), "VortanLib", 10);
    const uint8_t version[4] = {4, 1, 0, 0};
    std::memcpy(payload.data() + 256, version, 4);
    std::memcpy(payload.data() + 260, version, 4);
    return payload;
}

// Collects the discovery callbacks. Each call may be held for a while, to show who waits
// for it, and may then do more on the discovery thread.
class Found {
public:
    // Before the search starts, which orders it before every callback.
    void HoldEachCall(std::chrono::milliseconds hold, std::function<void()> afterHold = {}) {
        mHold = hold;
        mAfterHold = std::move(afterHold);
    }

    static void Callback(const sVortanDiscoveredServer* server, void* context) {
        Found* self = static_cast<Found*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mServers.push_back(*server);
        }
        self->mChanged.notify_all();
        std::this_thread::sleep_for(self->mHold);
        if (self->mAfterHold) self->mAfterHold();
        ++self->mReturned;
    }

    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kPatience, [&] { return mServers.size() >= count; });
    }
    std::vector<sVortanDiscoveredServer> Servers() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServers;
    }
    size_t Returned() const { return mReturned; }

private:
    std::chrono::milliseconds mHold{0};
    std::function<void()> mAfterHold;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<sVortanDiscoveredServer> mServers;
    std::atomic<size_t> mReturned{0};
};

ServerConfig ServerOn(const std::string& address, const std::string& broadcast, uint16_t port = 0) {
    ServerConfig config;
    config.bindAddress = address;
    config.broadcastAddress = broadcast;
    config.commandPort = port;
    return config;
}

ServerConfig LoopbackServer(VortanServer::Discovery discovery = VortanServer::Discovery::Answer, uint16_t port = 0) {
    ServerConfig config = ServerOn("127.0.0.1", "127.255.255.255", port);
    config.discovery = discovery;
    return config;
}

// The requests of one kind the server got. It records a request after answering it, so the
// answer's effect may be seen first: this waits for the first request.
std::vector<VortanServer::ReceivedMessage> Recorded(const FakeServer& server, uint16_t message) {
    EXPECT_TRUE(server.WaitForMessage(message, 1, kPatience));
    return server.Received(message);
}

// The discovery socket, as the server saw it send its first request.
Endpoint DiscoverySocket(const FakeServer& server) {
    const auto requests = Recorded(server, VOR_DISCOVERY);
    return requests.empty() ? Endpoint{} : requests.front().sender;
}

std::vector<uint8_t> ServerInfoDatagram() {
    return VortanServer::Datagram(VOR_SERVERINFO, VortanServer::ServerInfoPayload({}));
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gPrivateNetwork || !OnlyLoopbackIsUp()) {
            GTEST_SKIP() << "discovery tests run only in a private network namespace with loopback alone; "
                            "unshare(CLONE_NEWNET) was not permitted here";
        }
    }

    // Run these two under ASSERT_NO_FATAL_FAILURE.
    void StartServer(const ServerConfig& config) {
        server.emplace(config);
        ASSERT_TRUE(server->Start()) << server->Error();
    }
    // A server, and a search on its command port that reports to `found`.
    void Search(const ServerConfig& config) {
        ASSERT_NO_FATAL_FAILURE(StartServer(config));
        discovery.SetServerDiscoveredCallback(&Found::Callback, &found);
        ASSERT_TRUE(discovery.StartDiscovery(server->CommandPort()));
    }

    // Sends a server's information from another loopback address to the discovery socket
    // and waits for its report. The socket's datagrams are read in order, so once it is
    // reported everything sent to the socket before it has been acted on.
    void SendMarker(const std::string& from, const Endpoint& to, size_t reportsThen) {
        ASSERT_TRUE(VortanServer::SendFrom({from, 0}, to, ServerInfoDatagram()));
        ASSERT_TRUE(found.WaitFor(reportsThen));
    }

    // Destroyed in reverse: the search ends before what it reports to and logs to goes.
    LogCapture log;
    std::optional<FakeServer> server;
    Found found;
    VortanServerDiscovery discovery;
};

TEST(DiscoveryObject, EndBeforeStartDoesNothing) {
    VortanServerDiscovery discovery;
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
}

TEST_F(Discovery, LoopbackAloneGivesItsNetmaskBroadcast) {
    VortanServerDiscovery discovery;
    const auto interfaces = discovery.GetAllInterfaceBroadcasts();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(Dotted(interfaces[0].first), "127.0.0.1");
    EXPECT_EQ(Dotted(interfaces[0].second), "127.255.255.255");
    EXPECT_EQ(ntohs(interfaces[0].first.sin_port), 1513);
    EXPECT_EQ(ntohs(interfaces[0].second.sin_port), 1513);
    EXPECT_TRUE(
        log.Has("Server Discovery: Discovering on interface 'lo' (Local 127.0.0.1, subnet 255.0.0.0, "
                "broadcast 127.255.255.255)",
                Verbosity_Debug));
}

TEST_F(Discovery, OneRequestToTheBroadcastAddressFindsTheServer) {
    ASSERT_NO_FATAL_FAILURE(Search(LoopbackServer()));
    ASSERT_TRUE(found.WaitFor(1));

    const auto requests = Recorded(*server, VOR_DISCOVERY);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].viaBroadcast);
    EXPECT_EQ(requests[0].payload, HelloPayload());

    const sVortanDiscoveredServer record = found.Servers()[0];
    EXPECT_STREQ(record.localAddress, "127.0.0.1");
    EXPECT_STREQ(record.serverAddress, "127.0.0.1");
    EXPECT_EQ(record.serverCommandPort, server->CommandPort());
    EXPECT_TRUE(record.serverDescription.HostPresent);
    EXPECT_STREQ(record.serverDescription.HostName, "");
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(record.serverDescription.HostAddress, loopback, 4));

    // The records can be read while the search runs, and stay after it ends.
    EXPECT_EQ(Routes(discovery.GetAllDiscoveredServers()), std::vector<std::string>{"127.0.0.1 <- 127.0.0.1"});
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_EQ(Routes(discovery.GetAllDiscoveredServers()), std::vector<std::string>{"127.0.0.1 <- 127.0.0.1"});
}

TEST_F(Discovery, CallbackMayReadTheRecordsWhileTheSearchEnds) {
    size_t seen = 99;
    found.HoldEachCall(200ms, [&] { seen = discovery.GetAllDiscoveredServers().size(); });
    ASSERT_NO_FATAL_FAILURE(Search(LoopbackServer()));
    ASSERT_TRUE(found.WaitFor(1));
    // Ended while the callback is held; the callback's copy must not wait for the end.
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_EQ(found.Returned(), 1u);
    EXPECT_EQ(seen, 1u);  // a record is stored before its callback runs
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), 1u);
}

struct ReplyForm {
    const char* name;
    bool extended;
};

void PrintTo(const ReplyForm& form, std::ostream* out) { *out << form.name; }

class DiscoveryReplyForm : public Discovery, public ::testing::WithParamInterface<ReplyForm> {};

TEST_P(DiscoveryReplyForm, FillsTheDescriptionFromTheReply) {
    ServerConfig config = LoopbackServer();
    config.info.appName = "Tracker";
    config.info.appVersion = {3, 2, 1, 9};
    config.info.protocolVersion = {4, 1, 0, 0};
    config.info.extended = GetParam().extended;
    config.info.clockFrequency = 1234567;
    config.info.multicast = true;
    config.info.multicastGroup = {239, 1, 2, 3};
    ASSERT_NO_FATAL_FAILURE(Search(config));
    ASSERT_TRUE(found.WaitFor(1));

    const sServerDescription description = found.Servers()[0].serverDescription;
    EXPECT_STREQ(description.HostAppName, "Tracker");
    const uint8_t appVersion[4] = {3, 2, 1, 9};
    const uint8_t protocolVersion[4] = {4, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(description.HostApplicationVersion, appVersion, 4));
    EXPECT_EQ(0, std::memcmp(description.ProtocolVersion, protocolVersion, 4));
    const bool extended = GetParam().extended;
    EXPECT_EQ(description.HasConnectionInfo, extended);
    EXPECT_EQ(description.HostClockFrequency, extended ? 1234567u : 0u);
    EXPECT_EQ(description.ServerDataPort, extended ? server->DataPort() : 0);
    EXPECT_EQ(description.ServerMulticast, extended);
    const uint8_t group[4] = {239, 1, 2, 3};
    const uint8_t none[4] = {0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(description.ServerMulticastAddress, extended ? group : none, 4));
}

INSTANTIATE_TEST_SUITE_P(Forms, DiscoveryReplyForm,
                         ::testing::Values(ReplyForm{"Base264Bytes", false}, ReplyForm{"Extended279Bytes", true}),
                         [](const ::testing::TestParamInfo<ReplyForm>& info) { return info.param.name; });

// Waits for the resend after 5 s.
TEST_F(Discovery, ServerAnsweringTheResendIsReportedOnce) {
    ASSERT_NO_FATAL_FAILURE(Search(LoopbackServer()));
    const Endpoint socket = DiscoverySocket(*server);
    ASSERT_TRUE(server->WaitForMessage(VOR_DISCOVERY, 2, kPatience));
    SendMarker("127.0.0.3", socket, 2);

    EXPECT_EQ(Routes(found.Servers()), (std::vector<std::string>{"127.0.0.1 <- 127.0.0.1", "127.0.0.1 <- 127.0.0.3"}));
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), 2u);
}

TEST_F(Discovery, LegacyServerGetsOneFollowUpConnect) {
    ASSERT_NO_FATAL_FAILURE(Search(LoopbackServer(VortanServer::Discovery::Legacy)));
    const Endpoint socket = DiscoverySocket(*server);
    // The server answers the connect with its information.
    ASSERT_TRUE(found.WaitFor(1));
    const auto connects = Recorded(*server, VOR_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].viaBroadcast);
    EXPECT_EQ(connects[0].payload, HelloPayload());
    EXPECT_TRUE(
        log.Has("Server Discovery: Received VOR_UNRECOGNIZED_REQUEST from legacy server on 127.0.0.1; "
                "sending followup VOR_CONNECT",
                Verbosity_Debug));

    // A second refusal on the same interface is ignored.
    ASSERT_TRUE(VortanServer::SendFrom({"127.0.0.3", 0}, socket, VortanServer::Datagram(VOR_UNRECOGNIZED_REQUEST, {})));
    SendMarker("127.0.0.4", socket, 2);
    EXPECT_FALSE(server->WaitForMessage(VOR_CONNECT, 2, 300ms));
    EXPECT_EQ(log.Count("Received VOR_UNRECOGNIZED_REQUEST"), 1u);
    EXPECT_EQ(Routes(found.Servers()), (std::vector<std::string>{"127.0.0.1 <- 127.0.0.1", "127.0.0.1 <- 127.0.0.4"}));
}

struct BadReply {
    const char* name;
    std::vector<uint8_t> datagram;
    bool lengthWarning;  // dropped by the acceptance rule rather than by the reader
};

std::vector<uint8_t> WithHeader(uint16_t message, uint16_t declared, size_t payloadBytes) {
    std::vector<uint8_t> datagram(4 + payloadBytes, 0);
    datagram[0] = static_cast<uint8_t>(message);
    datagram[1] = static_cast<uint8_t>(message >> 8);
    datagram[2] = static_cast<uint8_t>(declared);
    datagram[3] = static_cast<uint8_t>(declared >> 8);
    return datagram;
}

void PrintTo(const BadReply& reply, std::ostream* out) { *out << reply.name; }

class DiscoveryBadReply : public Discovery, public ::testing::WithParamInterface<BadReply> {};

TEST_P(DiscoveryBadReply, IsDroppedWithoutARecord) {
    ASSERT_NO_FATAL_FAILURE(Search(LoopbackServer(VortanServer::Discovery::Silent)));
    const Endpoint socket = DiscoverySocket(*server);

    ASSERT_TRUE(VortanServer::SendFrom({"127.0.0.3", 0}, socket, GetParam().datagram));
    SendMarker("127.0.0.4", socket, 1);
    EXPECT_EQ(Routes(found.Servers()), std::vector<std::string>{"127.0.0.1 <- 127.0.0.4"});
    EXPECT_EQ(log.Count("Invalid packet length from 127.0.0.3"), GetParam().lengthWarning ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DiscoveryBadReply,
    ::testing::Values(BadReply{"ShorterThanTheBaseForm", WithHeader(VOR_SERVERINFO, 263, 263), false},
                      BadReply{"LongerThanItsHeaderSays", WithHeader(VOR_SERVERINFO, 264, 300), true},
                      BadReply{"ShorterThanItsHeaderSays", WithHeader(VOR_SERVERINFO, 279, 264), true},
                      BadReply{"ShorterThanAHeader", std::vector<uint8_t>{1, 0, 8}, true}),
    [](const ::testing::TestParamInfo<BadReply>& info) { return info.param.name; });

TEST_F(Discovery, BlockingSearchWithoutServersFindsNone) {
    sVortanDiscoveredServer servers[2];
    int count = 2;
    EXPECT_EQ(Vortan_BroadcastServerDiscovery(servers, &count, 200), ErrorCode_OK);
    EXPECT_EQ(count, 0);
}

struct BadSearch {
    const char* name;
    bool array;
    bool countGiven;
    int count;
    const char* message;
};

void PrintTo(const BadSearch& search, std::ostream* out) { *out << search.name; }

class BlockingSearchArguments : public Discovery, public ::testing::WithParamInterface<BadSearch> {};

TEST_P(BlockingSearchArguments, AreRejectedAtOnce) {
    const BadSearch& bad = GetParam();
    sVortanDiscoveredServer servers[1];
    MarkedBytes::Mark(servers);
    int count = bad.count;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Vortan_BroadcastServerDiscovery(bad.array ? servers : nullptr, bad.countGiven ? &count : nullptr, 60000),
              ErrorCode_InvalidArgument);
    // A search would have taken the whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(count, bad.count);
    EXPECT_TRUE(MarkedBytes::Untouched(servers[0]));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
    EXPECT_EQ(log.Lines()[0].text, bad.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockingSearchArguments,
    ::testing::Values(
        BadSearch{"NullArray", false, true, 1, "Vortan_BroadcastServerDiscovery: Server output array cannot be null."},
        BadSearch{"NullCount", true, false, 1, "Vortan_BroadcastServerDiscovery: In/out server count cannot be null."},
        BadSearch{"ZeroCapacity", true, true, 0,
                  "Vortan_BroadcastServerDiscovery: Max server count (array size) must be greater than "
                  "zero."},
        BadSearch{"NegativeCapacity", true, true, -3,
                  "Vortan_BroadcastServerDiscovery: Max server count (array size) must be greater than "
                  "zero."}),
    [](const ::testing::TestParamInfo<BadSearch>& info) { return info.param.name; });

TEST_F(Discovery, AsyncSearchReportsUntilFreedAndFreeWaitsForTheCallback) {
    ASSERT_NO_FATAL_FAILURE(StartServer(LoopbackServer(VortanServer::Discovery::Answer, VORTAN_DEFAULT_COMMAND_PORT)));
    found.HoldEachCall(200ms);
    VortanDiscovery_t* handle = nullptr;
    ASSERT_EQ(Vortan_CreateAsyncServerDiscovery(&handle, &Found::Callback, &found), ErrorCode_OK);
    ASSERT_NE(handle, nullptr);
    // Freed while the callback is held: free returns only after it has.
    ASSERT_TRUE(found.WaitFor(1));
    EXPECT_EQ(Vortan_FreeAsyncServerDiscovery(handle), ErrorCode_OK);
    EXPECT_EQ(found.Returned(), 1u);
    EXPECT_EQ(Routes(found.Servers()), std::vector<std::string>{"127.0.0.1 <- 127.0.0.1"});
    EXPECT_EQ(found.Servers()[0].serverCommandPort, VORTAN_DEFAULT_COMMAND_PORT);
}

TEST_F(Discovery, AsyncSearchArgumentsAreChecked) {
    auto* const untouched = reinterpret_cast<VortanDiscovery_t*>(&found);
    VortanDiscovery_t* handle = untouched;
    EXPECT_EQ(Vortan_CreateAsyncServerDiscovery(nullptr, &Found::Callback, &found), ErrorCode_InvalidArgument);
    EXPECT_EQ(Vortan_CreateAsyncServerDiscovery(&handle, nullptr, &found), ErrorCode_InvalidArgument);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(Vortan_FreeAsyncServerDiscovery(nullptr), ErrorCode_InvalidArgument);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Vortan_CreateAsyncServerDiscovery: Out pointer for handle cannot be null.");
    EXPECT_EQ(lines[1].text, "Vortan_CreateAsyncServerDiscovery: Callback cannot be null.");
    EXPECT_EQ(lines[2].text, "Vortan_FreeAsyncServerDiscovery: Invalid handle.");
    for (const auto& line : lines) EXPECT_EQ(line.level, Verbosity_Error);
}

// A veth pair whose two ends, 10.213.0.1 and 10.213.0.2 on one /24, both stay in this
// namespace: a broadcast from either end reaches a server bound to the other.
class TwoInterfaces : public Discovery {
protected:
    void SetUp() override {
        Discovery::SetUp();
        if (IsSkipped()) return;
        mTried = true;
        const bool created = std::system(
                                 "ip link add vtest0 type veth peer name vtest1 && "
                                 "ip addr add 10.213.0.1/24 dev vtest0 && ip addr add 10.213.0.2/24 dev vtest1 && "
                                 "ip link set vtest0 up && ip link set vtest1 up") == 0;
        if (!created || !WaitUntilRunning()) {
            GTEST_SKIP() << "could not set up the veth pair vtest0/vtest1 (iproute2's ip is needed)";
        }
    }
    // Deleting one end deletes both; after a partial set-up there may be nothing to delete.
    void TearDown() override {
        if (mTried) {
            EXPECT_NE(std::system("ip link del vtest0 2>/dev/null"), -1);
        }
    }

    // The interfaces in the order the search goes through them.
    std::vector<std::string> LocalAddresses() const {
        std::vector<std::string> addresses;
        for (const auto& pair : VortanServerDiscovery().GetAllInterfaceBroadcasts()) {
            addresses.push_back(Dotted(pair.first));
        }
        return addresses;
    }

private:
    bool WaitUntilRunning() const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (LocalAddresses().size() == 3) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool mTried = false;
};

TEST_F(TwoInterfaces, ServerHeardThroughBothIsListedOncePerInterfaceInInterfaceOrder) {
    ASSERT_NO_FATAL_FAILURE(Search(ServerOn("10.213.0.2", "10.213.0.255")));
    ASSERT_TRUE(found.WaitFor(2));
    discovery.EndDiscovery();

    std::vector<std::string> expected;
    for (const std::string& local : LocalAddresses()) {
        if (local != "127.0.0.1") expected.push_back(local + " <- 10.213.0.2");
    }
    EXPECT_EQ(Routes(discovery.GetAllDiscoveredServers()), expected);
}

TEST_F(TwoInterfaces, BlockingSearchCopiesWhatFitsAndCountsEveryServer) {
    FakeServer loopbackServer(LoopbackServer(VortanServer::Discovery::Answer, VORTAN_DEFAULT_COMMAND_PORT));
    FakeServer vethServer(ServerOn("10.213.0.2", "10.213.0.255", VORTAN_DEFAULT_COMMAND_PORT));
    ASSERT_TRUE(loopbackServer.Start()) << loopbackServer.Error();
    ASSERT_TRUE(vethServer.Start()) << vethServer.Error();

    sVortanDiscoveredServer servers[3];
    MarkedBytes::Mark(servers);
    int count = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Vortan_BroadcastServerDiscovery(servers, &count, 1000), ErrorCode_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);

    // Three records: the loopback server, and the veth server through each end.
    EXPECT_EQ(count, 3);
    std::vector<std::string> expected;
    for (const std::string& local : LocalAddresses()) {
        expected.push_back(local + (local == "127.0.0.1" ? " <- 127.0.0.1" : " <- 10.213.0.2"));
    }
    expected.resize(2);
    EXPECT_EQ(Routes({servers[0], servers[1]}), expected);
    EXPECT_EQ(servers[0].serverCommandPort, VORTAN_DEFAULT_COMMAND_PORT);
    EXPECT_TRUE(MarkedBytes::Untouched(servers[2]));
}

}  // namespace

int main(int argc, char** argv) {
    gPrivateNetwork = EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
