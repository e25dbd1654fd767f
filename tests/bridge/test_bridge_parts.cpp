// The bridge's parts on their own: the name rule, the latest-frame queue, the frame copy and
// the command line.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "BridgeOptions.h"
#include "FrameSnapshot.h"
#include "LatestFrameQueue.h"
#include "TopicNames.h"

namespace {

using namespace VortanBridge;

TEST(BridgeNames, WhatNeitherRosNorMqttAllowsIsMapped) {
    const struct {
        const char* given;
        const char* valid;
    } kCases[] = {
        {"Drone", "Drone"},
        {"Drone 1", "Drone_1"},
        {"left-hand", "left_hand"},
        {"3D", "body_3D"},
        {"#", "body"},
        {"a+b#c", "a_b_c"},
        {"", "body"},
        {"__x__", "x"},
        {"a  -  b", "a_b"},
        {"a/b", "a_b"},
        {"tr\xc3\xa4ger", "tr_ger"},
        {"9", "body_9"},
    };
    for (const auto& test : kCases) EXPECT_EQ(ValidName(test.given, "body"), test.valid) << test.given;
    EXPECT_EQ(ValidName("10.0.0.5", "server"), "server_10_0_0_5");
}

TEST(BridgeNames, BodiesThatMapToOneNameAreToldApartByTheirIds) {
    // Given out of order: the lowest ID keeps the name.
    NameTable names({{7, "Hand-L"}, {3, "Hand L"}, {5, "Hand_L"}, {9, "Hand_L_7"}, {-2, "Hand L"}});
    EXPECT_EQ(names.Of(-2), "Hand_L");
    EXPECT_EQ(names.Of(3), "Hand_L_3");
    EXPECT_EQ(names.Of(5), "Hand_L_5");
    EXPECT_EQ(names.Of(7), "Hand_L_7");
    EXPECT_EQ(names.Of(9), "Hand_L_7_9");  // its own name was taken by the one before
    EXPECT_EQ(names.Of(12), "body_12");    // not described
    EXPECT_EQ(names.Of(-4), "body_n4");

    NameTable taken({{1, "body_12"}});
    EXPECT_EQ(taken.Of(12), "body_12_12");
}

sFrameOfMocapData& NumberedFrame(int32_t number) {
    static sFrameOfMocapData frame;
    frame.iFrameNumber = number;
    return frame;
}

TEST(BridgeQueue, TheLatestFrameWinsAndTheOthersCountAsDropped) {
    LatestFrameQueue queue;
    for (int32_t n = 1; n <= 3; ++n) {
        queue.Back().Fill(NumberedFrame(n), 0);
        queue.Publish();
    }
    const FrameSnapshot* taken = queue.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->frameNumber, 3);
    EXPECT_EQ(queue.Dropped(), 2u);
    // Nothing newer: a wake ends the wait empty-handed, and the frame taken stays as it was.
    queue.Wake();
    EXPECT_EQ(queue.Take(), nullptr);
    EXPECT_EQ(taken->frameNumber, 3);
}

// A producer much faster than its consumer: the consumer sees rising numbers only, and every
// frame is either taken, dropped or the one left at the end.
TEST(BridgeQueue, AFastProducerNeverWaitsAndLosesNothingUncounted) {
    auto queue = std::make_unique<LatestFrameQueue>();
    constexpr int32_t kFrames = 20000;
    std::atomic<bool> done{false};
    uint64_t taken = 0;
    std::atomic<int32_t> last{0};
    std::thread consumer([&] {
        while (!done) {
            const FrameSnapshot* frame = queue->Take();
            if (!frame) continue;
            EXPECT_GT(frame->frameNumber, last.load());
            last = frame->frameNumber;
            ++taken;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    sFrameOfMocapData frame;
    for (int32_t n = 1; n <= kFrames; ++n) {
        frame.iFrameNumber = n;
        queue->Back().Fill(frame, 0);
        queue->Publish();
    }
    while (last != kFrames) std::this_thread::yield();
    done = true;
    queue->Wake();
    consumer.join();
    EXPECT_EQ(taken + queue->Dropped(), uint64_t(kFrames));
    EXPECT_GT(queue->Dropped(), 0u);
}

// Filling never grows the storage reserved at the start, whatever the frame holds.
TEST(BridgeSnapshot, AFrameBeyondTheReserveIsCutNotGrown) {
    auto frame = std::make_unique<sFrameOfMocapData>();
    frame->nRigidBodies = MAX_RIGID_BODIES;
    frame->nSkeletons = MAX_SKELETONS;
    std::vector<std::vector<sRigidBodyData>> bones(MAX_SKELETONS, std::vector<sRigidBodyData>(100));
    for (int32_t s = 0; s < MAX_SKELETONS; ++s) {
        frame->Skeletons[s].skeletonID = s;
        frame->Skeletons[s].nRigidBodies = 100;
        frame->Skeletons[s].RigidBodies = bones[s].data();
    }
    frame->nForcePlates = MAX_FORCE_PLATES;
    for (sForcePlateData& plate : frame->ForcePlates) plate.nChannels = MAX_CHANNELS;
    auto snapshot = std::make_unique<FrameSnapshot>();
    const size_t reserve = snapshot->bones.capacity();
    snapshot->Fill(*frame, 0);
    EXPECT_EQ(snapshot->rigidBodies.size(), size_t(MAX_RIGID_BODIES));
    EXPECT_EQ(snapshot->bones.size(), FrameSnapshot::kMaxBones);
    EXPECT_EQ(snapshot->bones.capacity(), reserve);
    ASSERT_EQ(snapshot->skeletons.size(), size_t(MAX_SKELETONS));
    const FrameSnapshot::Run& lastFull = snapshot->skeletons[FrameSnapshot::kMaxBones / 100 - 1];
    EXPECT_EQ(lastFull.count, 100u);
    EXPECT_EQ(snapshot->skeletons.back().count, 0u);
    EXPECT_EQ(snapshot->channels.size(), size_t(MAX_FORCE_PLATES * MAX_CHANNELS));
    for (const FrameSnapshot::Run& skeleton : snapshot->skeletons)
        EXPECT_LE(skeleton.first + skeleton.count, snapshot->bones.size());
}

TEST(BridgeOptions, MistakesInTheCommandLineAreTold) {
    const struct {
        std::vector<std::string> arguments;
        const char* told;
    } kCases[] = {
        {{}, "bridge needs an output: --dds, --mqtt HOST[:PORT] or both"},
        {{"--dds", "--domain", "233"}, "--domain takes a whole number from 0 to 232, not \"233\""},
        {{"--mqtt", "broker:0"}, "--mqtt port takes a whole number from 1 to 65535, not \"0\""},
        {{"--mqtt", ":1883"}, "--mqtt needs a value that is not empty"},
        {{"--dds", "--max-rate", "10"}, "--max-rate, --server-name and --mqtt-password-file go with --mqtt"},
        {{"--mqtt", "b", "--max-rate", "0"},
         "--max-rate takes a number of frames a second from 0.01 to 100000, not \"0\""},
        {{"--mqtt", "b", "--mqtt-password-file", "f"}, "--mqtt-password-file needs --mqtt-username"},
        {{"--mqtt-username", "u", "--dds"}, "the MQTT options need --mqtt HOST[:PORT]"},
        {{"--mqtt", "b", "--mqtt-certfile", "c", "--mqtt-keyfile", "k"},
         "--mqtt-certfile and --mqtt-keyfile need --mqtt-cafile or --mqtt-capath"},
        {{"--mqtt", "b", "--mqtt-cafile", "a", "--mqtt-certfile", "c"},
         "--mqtt-certfile and --mqtt-keyfile go together"},
        {{"--dds", "--password", "x"}, "unknown option \"--password\""},
        {{"--dds", "extra"}, "unexpected argument \"extra\""},
        {{"--dds", "--frame-id"}, "--frame-id needs a value"},
        {{"--dds=1"}, "--dds takes no value"},
        {{"--dds", "--address", "127.1"}, "--address: \"127.1\" is not an IPv4 address"},
    };
    for (const auto& test : kCases) {
        try {
            ParseBridgeOptions(test.arguments);
            ADD_FAILURE() << "accepted: " << test.told;
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), test.told);
        }
    }
}

TEST(BridgeOptions, TheBrokersPortFollowsTls) {
    EXPECT_EQ(ParseBridgeOptions({"--mqtt", "broker"}).mqtt->port, 1883);
    EXPECT_EQ(ParseBridgeOptions({"--mqtt", "broker", "--mqtt-cafile", "ca.pem"}).mqtt->port, 8883);
    const BridgeOptions given = ParseBridgeOptions({"--mqtt=broker:1999", "--dds", "--domain=3", "--frame-id", "map"});
    EXPECT_EQ(given.mqtt->host, "broker");
    EXPECT_EQ(given.mqtt->port, 1999);
    EXPECT_TRUE(given.dds);
    EXPECT_EQ(given.domain, 3u);
    EXPECT_EQ(given.frameId, "map");
}

}  // namespace
