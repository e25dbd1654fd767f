// The client on loopback: the medium frame streamed to a connected client beside a plain
// socket that receives the same datagrams; and connecting to and disconnecting from a
// present server beside what the same steps cost without the library.
#include <sys/eventfd.h>

#include "LoopbackStream.h"

namespace {

using namespace Bench;

// What the client's callbacks record: each frame's arrival, and the library's own part of its
// latency, from the return of the receive (which the raw packet callback is told) to the start
// of the frame callback, which no kernel or scheduling delay enters.
struct Delivery {
    const LoopbackStream* stream;
    Arrivals* arrivals;
    int64_t receivedAt = 0;
    std::vector<int64_t> inLibrary;
};

void OnRawPacket(const sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds, void* context) {
    if (channel == PacketChannel_Data && packet->iMessage == VOR_FRAMEOFDATA)
        static_cast<Delivery*>(context)->receivedAt = static_cast<int64_t>(arrivalNanoseconds);
}

void OnFrame(sFrameOfMocapData* frame, void* context) {
    Delivery& delivery = *static_cast<Delivery*>(context);
    const int64_t now = Now();
    if (delivery.inLibrary.size() < delivery.inLibrary.capacity())
        delivery.inLibrary.push_back(now - delivery.receivedAt);
    delivery.stream->Delivered(*frame, *delivery.arrivals);
}

double MedianMicroseconds(std::vector<int64_t> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return static_cast<double>(values[values.size() / 2]) / 1e3;
}

// One run of `frames` frames; 0 frames per second sends as fast as the server can. The limit
// is the mean of a plain socket served before the client and one served after it; `order_us`
// is how much later the second sees the median datagram for being served second, and
// `library_median_us` the library's own part of the client's latency.
void BM_Stream(benchmark::State& state, Mode mode, double framesPerSecond) {
    const size_t frames = framesPerSecond > 0 ? 4000 : 20000;
    LoopbackStream stream(mode, VortanProtocol::WriteFrame(SampleFrame(Scene::Medium), {4, 1}));
    VortanClient client;
    Arrivals viaClient(frames), beforeClient(frames), afterClient(frames);
    Delivery delivery{&stream, &viaClient, 0, {}};
    delivery.inLibrary.reserve(frames);
    client.SetRawPacketCallback(OnRawPacket, &delivery);
    client.SetFrameReceivedCallback(OnFrame, &delivery);
    if (!stream.Ready() || !stream.AddPlainSocket() || client.Connect(stream.Params()) != ErrorCode_OK ||
        !stream.AddPlainSocket()) {
        state.SkipWithError("no connection on loopback");
        return;
    }
    double seconds = 0;
    for ([[maybe_unused]] auto _ : state) seconds = stream.Run(frames, framesPerSecond, {&beforeClient, &afterClient});
    client.Disconnect();

    const double sent = static_cast<double>(frames);
    const auto plain = [&](auto figure) { return (figure(beforeClient) + figure(afterClient)) / 2; };
    const auto delivered = [](const Arrivals& arrivals) { return static_cast<double>(arrivals.Delivered()); };
    const auto median = [](const Arrivals& arrivals) { return arrivals.Quantile(0.5) / 1e3; };
    const auto p99 = [](const Arrivals& arrivals) { return arrivals.Quantile(0.99) / 1e3; };
    state.counters["sent_fps"] = sent / seconds;
    state.counters["lost"] = sent - delivered(viaClient);
    state.counters["socket_lost"] = sent - plain(delivered);
    state.counters["median_us"] = median(viaClient);
    state.counters["socket_median_us"] = plain(median);
    state.counters["order_us"] = median(afterClient) - median(beforeClient);
    state.counters["library_median_us"] = MedianMicroseconds(delivery.inLibrary);
    state.counters["p99_us"] = p99(viaClient);
    state.counters["socket_p99_us"] = plain(p99);
    Report(state, "delivered_fps", delivered(viaClient) / seconds, "socket_fps", plain(delivered) / seconds);
}

BENCHMARK_CAPTURE(BM_Stream, multicast_max, Mode::Multicast, 0.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, unicast_max, Mode::Unicast, 0.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, multicast_2000Hz, Mode::Multicast, 2000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, unicast_2000Hz, Mode::Unicast, 2000.0)->Iterations(1)->Unit(benchmark::kMillisecond);

// The limit of connecting: one connect request and its answer through a plain socket.
double PlainHandshakeNanoseconds(const sVortanClientConnectParams& params) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr(params.hostAddress);
    server.sin_port = htons(params.commandPort);
    const Bytes hello = VortanServer::Datagram(VOR_CONNECT, {});
    std::vector<uint8_t> answer(65536);
    const double best = NanosecondsPerCall([&] {
        sendto(sock, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        pollfd wait{sock, POLLIN, 0};
        if (poll(&wait, 1, 1000) > 0) recv(sock, answer.data(), answer.size(), 0);
    });
    close(sock);
    return best;
}

// The limit of disconnecting: two threads waiting on a socket and an event are woken and
// joined, then their sockets closed; the best of 20 stops.
double PlainStopNanoseconds() {
    double best = 1e300;
    for (int round = 0; round < 20; ++round) {
        int sockets[2];
        int events[2];
        std::thread waiters[2];
        for (int i = 0; i < 2; ++i) {
            sockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
            events[i] = eventfd(0, 0);
            waiters[i] = std::thread([&sockets, &events, i] {
                pollfd wait[2] = {{sockets[i], POLLIN, 0}, {events[i], POLLIN, 0}};
                poll(wait, 2, 1000);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const Clock::time_point start = Clock::now();
        for (int event : events) {
            const uint64_t one = 1;
            (void)!write(event, &one, sizeof(one));
        }
        for (int i = 0; i < 2; ++i) {
            waiters[i].join();
            close(sockets[i]);
        }
        best = std::min(best, NanosecondsSince(start));
        for (int event : events) close(event);
    }
    return best;
}

enum class Step { Connect, Disconnect };

void BM_Connection(benchmark::State& state, Mode mode, Step step) {
    LoopbackStream stream(mode, VortanProtocol::WriteFrame(SampleFrame(Scene::Small), {4, 1}));
    if (!stream.Ready()) {
        state.SkipWithError("no server on loopback");
        return;
    }
    double total = 0;
    for ([[maybe_unused]] auto _ : state) {
        VortanClient client;
        const Clock::time_point start = Clock::now();
        const ErrorCode connected = client.Connect(stream.Params());
        const double connectNs = NanosecondsSince(start);
        if (connected != ErrorCode_OK) {
            state.SkipWithError("connect failed");
            return;
        }
        const Clock::time_point stop = Clock::now();
        client.Disconnect();
        const double seconds = (step == Step::Connect ? connectNs : NanosecondsSince(stop)) / 1e9;
        total += seconds;
        state.SetIterationTime(seconds);
    }
    const double figureMs = total * 1e3 / static_cast<double>(state.iterations());
    const double limitNs = step == Step::Connect ? PlainHandshakeNanoseconds(stream.Params()) : PlainStopNanoseconds();
    Report(state, step == Step::Connect ? "connect_ms" : "disconnect_ms", figureMs,
           step == Step::Connect ? "plain_handshake_ms" : "plain_stop_ms", limitNs / 1e6);
}

BENCHMARK_CAPTURE(BM_Connection, connect_multicast, Mode::Multicast, Step::Connect)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connection, connect_unicast, Mode::Unicast, Step::Connect)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connection, disconnect_multicast, Mode::Multicast, Step::Disconnect)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connection, disconnect_unicast, Mode::Unicast, Step::Disconnect)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
