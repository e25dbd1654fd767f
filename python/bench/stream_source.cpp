// vortan-py-bench-stream: the stream of the Python benchmark. A fake server on loopback sends
// the medium frame, each datagram carrying its index as the frame number, to the Python client
// under test and to a C++ client of the library in this process, the figure it is set beside.
//
// Usage: vortan-py-bench-stream multicast|unicast FRAMES RATE (0: as fast as the server sends)
// Prints "ports COMMAND DATA", waits for a line on standard input (the Python client has
// connected), connects its own client, streams, and prints "sent N seconds S delivered D
// cpu C": C the nanoseconds the client's threads ran while it streamed.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "LoopbackStream.h"

namespace {

using namespace Bench;

struct Counting {
    const LoopbackStream* stream;
    Arrivals* arrivals;
};

void OnFrame(sFrameOfMocapData* frame, void* context) {
    const Counting& counting = *static_cast<Counting*>(context);
    counting.stream->Delivered(*frame, *counting.arrivals);
}

std::set<std::string> Threads() {
    std::set<std::string> threads;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') threads.insert(entry->d_name);
        }
        closedir(tasks);
    }
    return threads;
}

// The nanoseconds `threads` have run on a processor.
unsigned long long RunNanoseconds(const std::set<std::string>& threads) {
    unsigned long long total = 0;
    for (const std::string& thread : threads) {
        std::ifstream schedstat("/proc/self/task/" + thread + "/schedstat");
        unsigned long long ran = 0;
        if (schedstat >> ran) total += ran;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s multicast|unicast FRAMES RATE\n", argv[0]);
        return 2;
    }
    const Mode mode = std::string(argv[1]) == "unicast" ? Mode::Unicast : Mode::Multicast;
    const size_t frames = std::strtoul(argv[2], nullptr, 10);
    const double rate = std::strtod(argv[3], nullptr);
    LoopbackStream stream(mode, VortanProtocol::WriteFrame(SampleFrame(Scene::Medium), {4, 1}));
    if (!stream.Ready()) {
        std::fprintf(stderr, "no server on loopback\n");
        return 1;
    }
    std::printf("ports %u %u\n", stream.Params().commandPort, stream.Params().dataPort);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    Arrivals delivered(frames);
    Counting counting{&stream, &delivered};
    VortanClient client;
    client.SetFrameReceivedCallback(OnFrame, &counting);
    const std::set<std::string> before = Threads();
    if (client.Connect(stream.Params()) != ErrorCode_OK) {
        std::fprintf(stderr, "the C++ client did not connect\n");
        return 1;
    }
    std::set<std::string> clientThreads;
    for (const std::string& thread : Threads()) {
        if (!before.count(thread)) clientThreads.insert(thread);
    }
    const unsigned long long ranBefore = RunNanoseconds(clientThreads);
    const double seconds = stream.Run(frames, rate, {});
    const unsigned long long ran = RunNanoseconds(clientThreads) - ranBefore;
    client.Disconnect();
    std::printf("sent %zu seconds %.6f delivered %llu cpu %llu\n", frames, seconds,
                static_cast<unsigned long long>(delivered.Delivered()), ran);
    return 0;
}
