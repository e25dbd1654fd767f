// A client connecting and disconnecting over and over while the server streams at 1 kHz and
// a third party floods both of the client's sockets with malformed and truncated datagrams.
// Nothing may crash or leak, and the server's frames must keep arriving. Loopback only; the
// flood is bounded in time and stops with the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ConnectionKit.h"
#include "VortanHelper.h"

namespace {

using namespace ConnectionKit;
using VortanServer::Endpoint;

constexpr int kCycles = 50;
constexpr auto kFloodLimit = std::chrono::seconds(60);

// Counts, without keeping them (the flood makes many), the lines that show the flood
// reaching the client: datagrams dropped for their length, frames refused by the decoder or,
// since the stream's source is known, for their port.
std::atomic<size_t> gLengthDrops{0};
std::atomic<size_t> gRefusedFrames{0};
void CountLine(Verbosity, const char* line) {
    if (std::strncmp(line, "[Client] Invalid packet length", 30) == 0) ++gLengthDrops;
    if (std::strcmp(line, "[Client] Error unpacking frame of data\n") == 0 ||
        std::strncmp(line, "[Client] Ignoring frame from", 28) == 0) {
        ++gRefusedFrames;
    }
}

// Datagrams no server would send: random payloads under every kind of header, and lengths
// that disagree with the header.
class Flood {
public:
    explicit Flood(uint32_t seed) : mRandom(seed) {}

    Bytes Next() {
        static const uint16_t kMessages[] = {VOR_FRAMEOFDATA,
                                             VOR_MODELDEF,
                                             VOR_RESPONSE,
                                             VOR_UNRECOGNIZED_REQUEST,
                                             VOR_MESSAGESTRING,
                                             VOR_ECHORESPONSE,
                                             VOR_CONNECT,
                                             9,
                                             200};
        const uint16_t message = kMessages[Pick(std::size(kMessages))];
        Bytes payload(Pick(1500));
        for (uint8_t& byte : payload) byte = static_cast<uint8_t>(mRandom());
        Bytes datagram = VortanServer::Datagram(message, payload);
        switch (Pick(4)) {
            case 0:  // the header promises more than came
                datagram.resize(Pick(datagram.size()));
                break;
            case 1:  // counts that claim the maximum
                if (payload.size() >= 4) VortanWire::StoreLE<int32_t>(datagram.data() + 4, 1000);
                break;
            default:
                break;
        }
        return datagram;
    }

private:
    size_t Pick(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(mRandom() % bound); }
    std::mt19937 mRandom;
};

class Stress : public testing::TestWithParam<Mode> {};

TEST_P(Stress, ReconnectingUnderAFloodKeepsTheFramesComing) {
    const Mode mode = GetParam();
    gLengthDrops = 0;
    gRefusedFrames = 0;
    VortanHelper::SetErrorMsgHandlerFunc(&CountLine);
    VortanServer::FakeServer server(ServerFor(mode));
    ASSERT_TRUE(server.Start()) << server.Error();
    ASSERT_TRUE(server.StartStreaming(1000, NumberedFrame(1)));

    std::atomic<bool> stop{false};
    std::atomic<size_t> flooded{0};
    std::thread flooder([&] {
        Flood flood(mode == Mode::Multicast ? 1 : 2);
        const auto until = steady_clock::now() + kFloodLimit;
        const Endpoint source{"127.0.0.1", 0};
        while (!stop && steady_clock::now() < until) {
            // Where the client listens now: the port its last hello came from, and the group.
            if (const auto client = server.Client()) {
                if (VortanServer::SendFrom(source, *client, flood.Next())) ++flooded;
            }
            if (mode == Mode::Multicast &&
                VortanServer::SendFrom(source, server.MulticastDestination(), flood.Next())) {
                ++flooded;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const auto params = ParamsFor(server, mode);
    int connected = 0, streamed = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        FrameSink sink;
        // Only the server's frames count; a random payload that decodes is not one of them.
        std::atomic<int> valid{0};
        sink.inside = [&valid](sFrameOfMocapData& frame) {
            if (frame.nRigidBodies == 1 && frame.RigidBodies[0].ID == 77 && frame.RigidBodies[0].x == 1.5f) ++valid;
        };
        auto core = MakeCore(mode);
        sink.AttachTo(*core);
        if (core->Initialize(params) != ErrorCode_OK) continue;
        ++connected;
        const auto deadline = steady_clock::now() + kArrival;
        while (valid < 3 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
        if (valid >= 3) ++streamed;
        EXPECT_EQ(core->Exit(), ErrorCode_OK);
        EXPECT_TRUE(ThreadsStopped(*core));
    }
    stop = true;
    flooder.join();
    server.Stop();
    VortanHelper::SetErrorMsgHandlerFunc(nullptr);

    EXPECT_EQ(connected, kCycles);
    EXPECT_EQ(streamed, kCycles);
    EXPECT_GT(flooded, 1000u);
    EXPECT_GT(gLengthDrops, 0u);
    EXPECT_GT(gRefusedFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Stress, testing::Values(Mode::Multicast, Mode::Unicast), ModeName);

}  // namespace
