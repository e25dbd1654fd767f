// What the unicast core adds: keep-alives, and one socket that tells polled frames from the
// stream by the port they come from. Loopback only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionKit.h"
#include "VortanHelper.h"

namespace {

using namespace ConnectionKit;
using VortanServer::Channel;
using VortanServer::Datagram;

class Unicast : public ConnectionTest {
protected:
    Unicast() : ConnectionTest(Mode::Unicast) {}
};

TEST_F(Unicast, KeepAlivesLeaveAtOnceThenEverySecondUntilExit) {
    StartServer(ServerFor(mode));
    ASSERT_EQ(core->Initialize(params), ErrorCode_OK);
    EXPECT_TRUE(server->WaitForMessage(VOR_KEEPALIVE, 1, milliseconds(400)));
    ASSERT_TRUE(server->WaitForMessage(VOR_KEEPALIVE, 3, milliseconds(3500)));

    const auto keepAlives = server->Received(VOR_KEEPALIVE);
    Bytes version(4);
    VortanHelper::VortanVersion(version.data());
    for (const auto& keepAlive : keepAlives) {
        // 268 bytes on the wire: the hello without options.
        ASSERT_EQ(keepAlive.payload.size(), 264u);
        EXPECT_STREQ(reinterpret_cast<const char*>(keepAlive.payload.data()), "VortanLib");
        EXPECT_EQ(Bytes(keepAlive.payload.begin() + 256, keepAlive.payload.begin() + 260), version);
        EXPECT_EQ(Bytes(keepAlive.payload.begin() + 260, keepAlive.payload.end()), version);
        EXPECT_EQ(keepAlive.sender.port, core->LocalCommandPort());
    }
    for (size_t i = 1; i < keepAlives.size(); ++i) {
        const double gap = std::chrono::duration<double>(keepAlives[i].arrival - keepAlives[i - 1].arrival).count();
        EXPECT_GT(gap, 0.8);
        EXPECT_LT(gap, 1.8);
    }

    EXPECT_EQ(core->Exit(), ErrorCode_OK);
    const size_t sent = server->Count(VOR_KEEPALIVE);
    EXPECT_FALSE(server->WaitForMessage(VOR_KEEPALIVE, sent + 1, milliseconds(1300)));
}

TEST_F(Unicast, FramesFromTheCommandPortArePolledOnesAndReachNoCallback) {
    auto config = ServerFor(mode);
    config.polledFrame = NumberedFrame(1000);
    StartAndConnect(config);

    sFrameOfMocapData* polled = core->RequestFrame();
    ASSERT_NE(polled, nullptr);
    EXPECT_EQ(polled->iFrameNumber, 1000);

    // Unasked, from the command port: a polled frame nobody waits for, decoded nowhere.
    const Bytes frame = Datagram(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(NumberedFrame(1001), {4, 1}));
    ASSERT_TRUE(server->SendRawToClient(frame, Channel::Command));
    ASSERT_TRUE(CommandBarrier("after the unasked frame"));
    EXPECT_EQ(polled->iFrameNumber, 1000);
    EXPECT_EQ(sink.Count(), 0u);

    // From the data port: the stream.
    ASSERT_TRUE(server->SendRawToClient(frame, Channel::Data));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Frames()[0].frameNumber, 1001);
}

// Destroyed through the base type, the unicast core still stops the keep-alive it adds: a
// thread record destroyed while its thread runs would end the process.
TEST_F(Unicast, DestructionThroughTheBaseStopsTheKeepAlives) {
    StartAndConnect();
    ASSERT_TRUE(server->WaitForMessage(VOR_KEEPALIVE, 1, kArrival));
    std::unique_ptr<ClientCore> base = std::move(core);
    base.reset();
    const size_t sent = server->Count(VOR_KEEPALIVE);
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(server->Count(VOR_KEEPALIVE), sent);
}

}  // namespace
