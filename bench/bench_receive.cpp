// The client against the plainest receiver on the fastest stream: a PlainSender streams the
// small, medium or large frame first to a connected client, through the library's C
// functions, then to a plain recvfrom loop with the receive buffer the library asks for, one
// after the other in the same run, as fast as it can or at 2000 Hz. Latency runs from the
// send stamp to the start of the frame callback (client) or the return of recvfrom (plain).
//
// It multicasts, so it runs only where loopback is the only interface up: inside a private
// network namespace (tools/run-benchmarks.sh enters one), and skips itself elsewhere.
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "LoopbackStream.h"
#include "OwnedRecords.h"
#include "PlainSender.h"
#include "PrivateNetwork.h"
#include "VortanCAPI.h"
#include "wire/FrameDecoder.h"

namespace {

using namespace Bench;

constexpr int kReceiveBufferBytes = 0x100000;  // what the library asks for
constexpr const char* kGroup = "239.255.42.99";

// `context`: the client's Arrivals.
void OnClientFrame(sFrameOfMocapData* frame, void* context) {
    static_cast<Arrivals*>(context)->Arrived(static_cast<uint32_t>(frame->iFrameNumber),
                                             static_cast<int64_t>(frame->TransmitTimestamp));
}

sockaddr_in Address(const char* dotted, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(dotted);
    address.sin_port = htons(port);
    return address;
}

// What one receiver made of one stream.
struct Reception {
    explicit Reception(uint32_t frames) : arrivals(frames) {}
    Arrivals arrivals;
    double sendSeconds = 0;
};

// Streams `frames` frames while `arrivals` fills, then waits until nothing more arrives for
// 50 ms (at most 2 s): whatever is still queued is the receiver's to take.
void Stream(PlainSender& sender, const sockaddr_in& to, uint32_t frames, double framesPerSecond, Reception& reception) {
    reception.sendSeconds = sender.Send(to, frames, framesPerSecond);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
    for (uint64_t seen = reception.arrivals.Delivered(); Clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t delivered = reception.arrivals.Delivered();
        if (delivered == seen) return;
        seen = delivered;
    }
}

// The client, connected to a fake server that answers its command channel, while the sender
// streams to it in place of the server. False when it could not connect.
bool ReceiveWithClient(PlainSender& sender, Mode mode, uint32_t frames, double framesPerSecond, Reception& reception) {
    VortanServer::ServerConfig config;
    config.info.multicast = mode == Mode::Multicast;
    VortanServer::FakeServer server(config);
    VortanClientHandle_t* client = nullptr;
    if (!server.Start() || Vortan_Client_Create(&client) != ErrorCode_OK) return false;
    Vortan_Client_SetFrameCallback(client, OnClientFrame, &reception.arrivals);
    sVortanClientConnectParams params;
    params.connectionType = mode == Mode::Unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = server.CommandPort();
    params.dataPort = server.DataPort();
    params.hostAddress = "127.0.0.1";
    params.localInterface = "127.0.0.1";
    params.multicastGroup = kGroup;
    bool connected = Vortan_Client_Connect(client, &params) == ErrorCode_OK;
    const std::optional<VortanServer::Endpoint> unicastClient = server.Client();
    connected = connected && (mode == Mode::Multicast || unicastClient);
    if (connected) {
        const sockaddr_in to = mode == Mode::Multicast ? Address(kGroup, server.DataPort())
                                                       : Address(unicastClient->address.c_str(), unicastClient->port);
        Stream(sender, to, frames, framesPerSecond, reception);
        Vortan_Client_Disconnect(client);
    }
    Vortan_Client_Destroy(client);
    server.Stop();
    return connected;
}

// A plain socket with the library's receive buffer: a member of the group on `port`, or a
// unicast receiver on a port of its own. -1 when it cannot be made.
int OpenPlainSocket(Mode mode, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    const timeval wait{0, 100000};  // bounds each recvfrom, so that the loop sees the end
    const sockaddr_in local = mode == Mode::Multicast ? Address(kGroup, port) : Address("127.0.0.1", 0);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(kGroup);
    membership.imr_interface.s_addr = inet_addr("127.0.0.1");
    const bool made = sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
                      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes)) == 0 &&
                      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0 &&
                      bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
                      (mode == Mode::Unicast ||
                       setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0);
    if (made) return sock;
    if (sock >= 0) close(sock);
    return -1;
}

// recvfrom and nothing else: each datagram of the frame's size counts as the frame it names.
void PlainLoop(int sock, size_t datagramBytes, Arrivals& arrivals, const std::atomic<bool>& done) {
    Bytes buffer(65536);
    for (;;) {
        sockaddr_in sender{};
        socklen_t senderBytes = sizeof(sender);
        const ssize_t got =
            recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderBytes);
        if (got < 0) {
            if (done.load()) return;
            continue;
        }
        if (static_cast<size_t>(got) != datagramBytes) continue;
        arrivals.Arrived(FrameNumberOf(buffer.data()),
                         static_cast<int64_t>(TransmitStampOf(buffer.data(), datagramBytes)));
    }
}

bool ReceiveWithPlainLoop(PlainSender& sender, Mode mode, uint32_t frames, double framesPerSecond,
                          Reception& reception) {
    const uint16_t groupPort = VortanServer::FreeUdpPort();
    const int sock = OpenPlainSocket(mode, groupPort);
    if (sock < 0) return false;
    sockaddr_in to = Address(kGroup, groupPort);
    socklen_t toBytes = sizeof(to);
    if (mode == Mode::Unicast) getsockname(sock, reinterpret_cast<sockaddr*>(&to), &toBytes);
    std::atomic<bool> done{false};
    std::thread loop(PlainLoop, sock, sender.Datagram().size(), std::ref(reception.arrivals), std::cref(done));
    Stream(sender, to, frames, framesPerSecond, reception);
    done = true;
    loop.join();
    close(sock);
    return true;
}

// The sender's datagram decodes as the frame it was built from, with the stamps where the
// receivers look for them.
bool StampsWhereRead(PlainSender& sender) {
    sender.Stamp(7, 123456789);
    const Bytes& datagram = sender.Datagram();
    const TestKit::OwnedFrame frame = TestKit::NewFrame();
    const int payloadBytes = static_cast<int>(datagram.size() - VORTAN_PACKET_HEADER_SIZE);
    const bool read = VortanWire::DecodeFrame(datagram.data() + VORTAN_PACKET_HEADER_SIZE, payloadBytes, {4, 1},
                                              frame.get()) == payloadBytes &&
                      frame->iFrameNumber == 7 && frame->TransmitTimestamp == 123456789 &&
                      FrameNumberOf(datagram.data()) == 7 &&
                      TransmitStampOf(datagram.data(), datagram.size()) == 123456789;
    return read;
}

void BM_Receive(benchmark::State& state, Scene scene, Mode mode, double framesPerSecond) {
    if (!OnlyLoopbackIsUp()) {
        state.SkipWithError("not in a private network namespace (unshare -n): it multicasts");
        return;
    }
    // About a second of the stream at the highest rate; five seconds at 2000 Hz.
    const uint32_t frames = framesPerSecond > 0 ? 10000 : scene == Scene::Large ? 100000 : 200000;
    PlainSender sender(VortanServer::Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(SampleFrame(scene), {4, 1})));
    if (!sender.Ready() || !StampsWhereRead(sender)) {
        state.SkipWithError("no sender");
        return;
    }
    Reception client(frames), plain(frames);
    for ([[maybe_unused]] auto _ : state) {
        if (!ReceiveWithClient(sender, mode, frames, framesPerSecond, client) ||
            !ReceiveWithPlainLoop(sender, mode, frames, framesPerSecond, plain)) {
            state.SkipWithError("no connection on loopback");
            return;
        }
    }
    const auto received = [](const Reception& reception) {
        return static_cast<double>(reception.arrivals.Delivered());
    };
    state.counters["sent_fps"] = frames / client.sendSeconds;
    state.counters["plain_sent_fps"] = frames / plain.sendSeconds;
    state.counters["lost"] = frames - received(client);
    state.counters["plain_lost"] = frames - received(plain);
    state.counters["median_us"] = client.arrivals.Quantile(0.5) / 1e3;
    state.counters["plain_median_us"] = plain.arrivals.Quantile(0.5) / 1e3;
    state.counters["p99_us"] = client.arrivals.Quantile(0.99) / 1e3;
    state.counters["plain_p99_us"] = plain.arrivals.Quantile(0.99) / 1e3;
    Report(state, "received", received(client), "plain_received", received(plain));
}

const bool kRegistered = [] {
    const std::pair<const char*, Scene> scenes[] = {
        {"small", Scene::Small}, {"medium", Scene::Medium}, {"large", Scene::Large}};
    const std::pair<const char*, Mode> modes[] = {{"multicast", Mode::Multicast}, {"unicast", Mode::Unicast}};
    const std::pair<const char*, double> rates[] = {{"max", 0.0}, {"2000Hz", 2000.0}};
    for (const auto& rate : rates)
        for (const auto& scene : scenes)
            for (const auto& mode : modes) {
                const std::string name = std::string("BM_Receive/") + scene.first + "_" + mode.first + "_" + rate.first;
                benchmark::RegisterBenchmark(name.c_str(), BM_Receive, scene.second, mode.second, rate.second)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace
