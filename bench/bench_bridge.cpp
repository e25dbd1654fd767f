// The bridge's latency: from the client's frame callback to a subscriber's receipt of the
// frame topic (written last of each frame's messages), median and p99, the medium scene at
// 1000 Hz, into DDS and into MQTT through a real mosquitto broker. The subscriber is a child
// process, so that nothing is delivered inside the bridge's process. The limit beside each
// figure is the same output called on the listener thread itself, which the bridge must not
// do (a slow output would stall the client): the difference is what the hand-off through the
// latest-frame queue to the publishing thread costs. `cpu_percent` is the CPU of the bridge's
// threads (its publishing threads, the MQTT network thread, Cyclone's threads) over the run.
#include <dds/dds.h>
#include <dirent.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "DdsOutput.h"
#include "FreeTcpPort.h"
#include "LoopbackStream.h"
#include "MqttOutput.h"
#include "OutputWorker.h"
#include "VortanMessages.h"

namespace {

using namespace Bench;
using VortanBridge::FrameFanout;
using VortanBridge::OutputWorker;

constexpr size_t kFrames = 4000;
constexpr double kRate = 1000;
constexpr uint32_t kDomain = 41;
constexpr const char* kServer = "bench";

enum class Output { Dds, Mqtt };
enum class Path { Bridge, ListenerThread };

// What the subscriber child shares with the bench: its receipt of each frame, on the steady
// clock that both processes read alike.
struct Shared {
    std::atomic<bool> ready;
    std::atomic<bool> measuring;
    std::atomic<bool> stop;
    std::atomic<int64_t> receivedAt[kFrames];
};

void Received(Shared& shared, int64_t at, int64_t frame) {
    if (shared.measuring && frame >= 0 && size_t(frame) < kFrames) shared.receivedAt[frame].store(at);
}

void SubscribeDds(Shared& shared) {
    const dds_entity_t participant = dds_create_participant(kDomain, nullptr, nullptr);
    const dds_entity_t topic =
        dds_create_topic(participant, &vortan_msg_dds__Frame__desc, "rt/vortan/frame", nullptr, nullptr);
    dds_listener_t* listener = dds_create_listener(&shared);
    dds_lset_data_available(listener, [](dds_entity_t reader, void* context) {
        void* samples[8] = {};
        dds_sample_info_t infos[8];
        const int64_t now = Now();
        const dds_return_t taken = dds_take(reader, samples, infos, 8, 8);
        for (dds_return_t i = 0; i < taken; ++i) {
            if (infos[i].valid_data)
                Received(*static_cast<Shared*>(context), now,
                         static_cast<const vortan_msg_dds__Frame_*>(samples[i])->frame_number);
        }
        if (taken > 0) dds_return_loan(reader, samples, taken);
    });
    dds_create_reader(participant, topic, nullptr, listener);
    dds_delete_listener(listener);
    shared.ready = true;
    while (!shared.stop) usleep(10000);
    dds_delete(participant);
}

void SubscribeMqtt(Shared& shared, uint16_t port) {
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, &shared);
    mosquitto_connect_callback_set(client, [](mosquitto* client, void* context, int) {
        mosquitto_subscribe(client, nullptr, (std::string("vortan/") + kServer + "/frame").c_str(), 0);
        static_cast<Shared*>(context)->ready = true;
    });
    mosquitto_message_callback_set(client, [](mosquitto*, void* context, const mosquitto_message* message) {
        const int64_t now = Now();
        const std::string payload(static_cast<const char*>(message->payload), size_t(message->payloadlen));
        const size_t at = payload.find("\"frame\":");
        if (at != std::string::npos) Received(*static_cast<Shared*>(context), now, std::atoll(&payload[at + 8]));
    });
    mosquitto_connect(client, "127.0.0.1", port, 5);
    mosquitto_loop_start(client);
    while (!shared.stop) usleep(10000);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
}

// A child process, made while the bench has no thread of its own yet; killed and reaped last.
class Child {
public:
    template <typename Body>
    explicit Child(Body body) {
        mPid = fork();
        if (mPid == 0) {
            body();
            _exit(0);
        }
    }
    ~Child() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// CPU seconds of this process's threads that carry a name of their own: the bridge's and
// Cyclone's. The library's, the fake server's and the sender's carry the process's name.
double NamedThreadsCpuSeconds() {
    std::string own;
    std::getline(std::ifstream("/proc/self/comm"), own);
    double seconds = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string at = std::string("/proc/self/task/") + task->d_name;
        std::string name, stat;
        std::getline(std::ifstream(at + "/comm"), name);
        std::getline(std::ifstream(at + "/stat"), stat);
        if (name == own) continue;
        // utime and stime: the 12th and 13th fields after the name, which ends at the last ')'.
        const size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        unsigned long long fields[13] = {};
        char state = 0;
        if (std::sscanf(stat.c_str() + end + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &state, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6],
                        &fields[7], &fields[8], &fields[9], &fields[10], &fields[11]) == 13) {
            seconds += double(fields[10] + fields[11]) / double(sysconf(_SC_CLK_TCK));
        }
    }
    closedir(tasks);
    return seconds;
}

// The frame callback: the moment each frame reached it, then the frame on its way.
struct Feed {
    std::unique_ptr<std::atomic<int64_t>[]> calledAt { new std::atomic<int64_t>[ kFrames ]() };
    FrameFanout* fanout = nullptr;                // the bridge's path
    VortanBridge::FrameOutput* direct = nullptr;  // or the output called right here
    VortanBridge::FrameSnapshot snapshot;
    VortanBridge::NameTable names;

    static void OnFrame(sFrameOfMocapData* frame, void* context) {
        Feed& feed = *static_cast<Feed*>(context);
        if (size_t(frame->iFrameNumber) < kFrames) feed.calledAt[frame->iFrameNumber].store(Now());
        if (feed.fanout) {
            feed.fanout->Offer(*frame);
            return;
        }
        feed.snapshot.Fill(*frame, VortanBridge::WallNanoseconds());
        feed.direct->PublishFrame(feed.snapshot, {feed.snapshot.arrivalNanoseconds, false}, feed.names);
    }
};

void BM_Bridge(benchmark::State& state, Output output, Path path) {
    auto* shared =
        static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        state.SkipWithError("no shared memory");
        return;
    }
    const uint16_t port = FreeTcpPort();
    const std::string config = "/tmp/vortan-bench-bridge-" + std::to_string(getpid()) + ".conf";
    std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                          << (getuid() == 0 ? "user root\n" : "");
    std::unique_ptr<Child> broker;
    if (output == Output::Mqtt) {
        broker = std::make_unique<Child>([&] {
            execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
        });
        usleep(300000);
    }
    const Child subscriber([&] { output == Output::Dds ? SubscribeDds(*shared) : SubscribeMqtt(*shared, port); });
    for (int wait = 0; wait < 500 && !shared->ready; ++wait) usleep(10000);

    LoopbackStream stream(Mode::Unicast, VortanProtocol::WriteFrame(SampleFrame(Scene::Medium), {4, 1}));
    VortanClient client;
    Feed feed;
    std::unique_ptr<VortanBridge::FrameOutput> made;
    if (output == Output::Dds) {
        made = std::make_unique<VortanBridge::DdsOutput>(kDomain, "world");
    } else {
        VortanBridge::MqttSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        made = std::make_unique<VortanBridge::MqttOutput>(settings, kServer, [](const std::string&) {});
    }
    std::unique_ptr<OutputWorker> worker;
    std::unique_ptr<FrameFanout> fanout;
    if (path == Path::Bridge) {
        worker = std::make_unique<OutputWorker>(std::move(made), client, 0);
        fanout = std::make_unique<FrameFanout>(std::vector<OutputWorker*>{worker.get()});
        feed.fanout = fanout.get();
    } else {
        feed.direct = made.get();
    }
    client.SetFrameReceivedCallback(&Feed::OnFrame, &feed);
    if (!shared->ready || !stream.Ready() || client.Connect(stream.Params()) != ErrorCode_OK) {
        state.SkipWithError("no subscriber, broker or connection on loopback");
        munmap(shared, sizeof(Shared));
        return;
    }
    // Discovery and the broker's subscription settle during a first run that is not counted.
    stream.Run(1000, kRate, {});
    for (auto& at : shared->receivedAt) at = -1;
    for (size_t i = 0; i < kFrames; ++i) feed.calledAt[i] = -1;
    shared->measuring = true;

    double seconds = 0, cpu = 0;
    for ([[maybe_unused]] auto _ : state) {
        const double before = NamedThreadsCpuSeconds();
        seconds = stream.Run(kFrames, kRate, {});
        cpu = NamedThreadsCpuSeconds() - before;
    }
    client.Disconnect();
    shared->stop = true;

    std::vector<int64_t> latencies;
    for (size_t i = 0; i < kFrames; ++i) {
        const int64_t called = feed.calledAt[i], received = shared->receivedAt[i];
        if (called >= 0 && received >= 0) latencies.push_back(received - called);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto quantile = [&](double q) {
        return latencies.empty()
                   ? 0.0
                   : double(latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]) / 1e3;
    };
    state.counters["received"] = double(latencies.size());
    state.counters["sent_fps"] = kFrames / seconds;
    state.counters["median_us"] = quantile(0.5);
    state.counters["p99_us"] = quantile(0.99);
    // On the listener thread the output's work runs on the library's thread, which is not
    // counted: only the bridge's own figure is told.
    if (worker) {
        state.counters["cpu_percent"] = 100 * cpu / seconds;
        state.counters["dropped"] = double(worker->Totals().dropped);
    }
    munmap(shared, sizeof(Shared));
    unlink(config.c_str());
}

// MQTT first: the DDS subscriber is forked from a process in which Cyclone has not started.
BENCHMARK_CAPTURE(BM_Bridge, mqtt, Output::Mqtt, Path::Bridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bridge, mqtt_on_listener_thread, Output::Mqtt, Path::ListenerThread)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bridge, dds, Output::Dds, Path::Bridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bridge, dds_on_listener_thread, Output::Dds, Path::ListenerThread)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
