// The bridge's DDS output read by a real Cyclone DDS participant with the generated types:
// rt/tf, the pose topics, the frame topic and the descriptions, each sample compared with the
// frame it came from. Discovery multicasts, so this binary first moves into a network
// namespace of its own with loopback alone, and skips itself where it cannot.
#include <gtest/gtest.h>

#include <dds/dds.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "BridgeKit.h"
#include "PrivateNetwork.h"
#include "VortanMessages.h"

namespace {

using namespace BridgeKit;

bool gPrivateNetwork = false;
constexpr uint32_t kDomain = 7;
// Cyclone on the namespace's loopback, multicast and all.
constexpr const char* kCycloneConfig =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/>"
    "</Interfaces></General></Domain></CycloneDDS>";

bool LoopbackMulticastOn() {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool on = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_MULTICAST;
    on = on && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    close(sock);
    return on;
}

// Reads one topic, keeping nothing: each sample goes to `check` while its loan lasts.
class Reader {
public:
    Reader(dds_entity_t participant, const dds_topic_descriptor_t& type, const std::string& topic, bool reliable,
           bool transientLocal) {
        const dds_entity_t made = dds_create_topic(participant, &type, topic.c_str(), nullptr, nullptr);
        EXPECT_GT(made, 0) << topic;
        dds_qos_t* qos = dds_create_qos();
        dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_SECS(1));
        dds_qset_durability(qos, transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
        dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
        mReader = dds_create_reader(participant, made, qos, nullptr);
        dds_delete_qos(qos);
        EXPECT_GT(mReader, 0) << topic;
    }

    // Takes what arrived; the number of samples.
    size_t Take(const std::function<void(const void*)>& check) {
        void* samples[32] = {};
        dds_sample_info_t infos[32];
        const dds_return_t taken = dds_take(mReader, samples, infos, 32, 32);
        size_t valid = 0;
        for (dds_return_t i = 0; i < taken; ++i) {
            if (!infos[i].valid_data) continue;
            check(samples[i]);
            ++valid;
        }
        if (taken > 0) dds_return_loan(mReader, samples, taken);
        count += valid;
        return valid;
    }

    size_t count = 0;

private:
    dds_entity_t mReader = 0;
};

double Seconds(const builtin_interfaces_msg_dds__Time_& stamp) { return stamp.sec + stamp.nanosec / 1e9; }

void ExpectHeader(const std_msgs_msg_dds__Header_& header, const std::string& where) {
    EXPECT_STREQ(header.frame_id, "map") << where;
    EXPECT_TRUE(NearNow(Seconds(header.stamp))) << where;
    EXPECT_LT(header.stamp.nanosec, 1000000000u) << where;
}

void ExpectPose(const geometry_msgs_msg_dds__Pose_& pose, int32_t frame, int32_t id, const std::string& where) {
    const VortanProtocol::RigidBody expected = BodyPose(frame, id);
    EXPECT_EQ(pose.position.x, expected.x) << where;
    EXPECT_EQ(pose.position.y, expected.y) << where;
    EXPECT_EQ(pose.position.z, expected.z) << where;
    EXPECT_EQ(pose.orientation.x, expected.qx) << where;
    EXPECT_EQ(pose.orientation.y, expected.qy) << where;
    EXPECT_EQ(pose.orientation.z, expected.qz) << where;
    EXPECT_EQ(pose.orientation.w, expected.qw) << where;
}

void ExpectBody(const vortan_msg_dds__RigidBody_& body, int32_t frame, int32_t id, const std::string& where) {
    EXPECT_EQ(body.id, id) << where;
    ExpectPose(body.pose, frame, id, where);
    EXPECT_EQ(body.tracking_error, BodyPose(frame, id).error) << where;
    EXPECT_EQ(body.tracked, (BodyPose(frame, id).flags & 1) != 0) << where;
}

// The frame a pose came from: its x is the frame number.
int32_t FrameOf(const geometry_msgs_msg_dds__Point_& position) { return int32_t(position.x); }
int32_t FrameOf(const geometry_msgs_msg_dds__Vector3_& translation) { return int32_t(translation.x); }

TEST(BridgeDds, EverySampleIsTheFrameItCameFrom) {
    if (!gPrivateNetwork) {
        GTEST_SKIP() << "no private network namespace here (unshare refused): DDS discovery would multicast on "
                        "this host's networks";
    }
    SceneServer server;
    const dds_entity_t participant = dds_create_participant(kDomain, nullptr, nullptr);
    ASSERT_GT(participant, 0) << dds_strretcode(participant);
    Reader frames(participant, vortan_msg_dds__Frame__desc, "rt/vortan/frame", false, false);
    Reader tf(participant, tf2_msgs_msg_dds__TFMessage__desc, "rt/tf", true, false);
    Reader descriptions(participant, vortan_msg_dds__Descriptions__desc, "rt/vortan/descriptions", true, true);
    std::map<int32_t, std::unique_ptr<Reader>> poses;
    for (const SceneBody& body : kBodies) {
        poses[body.id] = std::make_unique<Reader>(participant, geometry_msgs_msg_dds__PoseStamped__desc,
                                                  std::string("rt/vortan/") + body.topicName + "/pose", false, false);
    }

    BridgeProcess bridge(server, {"--dds", "--domain", std::to_string(kDomain), "--frame-id", "map"});
    ASSERT_TRUE(bridge.LineWith("; Ctrl-C stops")) << bridge.ErrorLine().value_or("it said nothing");
    bool fromExposure = false;
    std::set<std::string> childFrames;
    const auto readAll = [&] {
        frames.Take([&](const void* sample) {
            const auto& frame = *static_cast<const vortan_msg_dds__Frame_*>(sample);
            const int32_t n = frame.frame_number;
            const std::string where = "frame " + std::to_string(n);
            ExpectHeader(frame.header, where);
            fromExposure = fromExposure || frame.stamp_from_exposure;
            EXPECT_EQ(frame.server_timestamp, n / kRate) << where;
            EXPECT_EQ(frame.timecode, 0x01020304u) << where;
            EXPECT_EQ(frame.camera_data_received_timestamp, frame.camera_mid_exposure_timestamp + 10) << where;
            EXPECT_EQ(frame.transmit_timestamp, frame.camera_mid_exposure_timestamp + 20) << where;
            ASSERT_EQ(frame.rigid_bodies._length, std::size(kBodies)) << where;
            for (uint32_t b = 0; b < frame.rigid_bodies._length; ++b)
                ExpectBody(frame.rigid_bodies._buffer[b], n, kBodies[b].id, where);
            ASSERT_EQ(frame.labeled_markers._length, 3u) << where;
            for (uint32_t m = 0; m < 3; ++m) {
                const auto& marker = frame.labeled_markers._buffer[m];
                EXPECT_EQ(marker.id, int32_t(m + 1)) << where;
                EXPECT_EQ(marker.position.x, float(n)) << where;
                EXPECT_EQ(marker.size, 0.01f) << where;
                EXPECT_EQ(marker.residual, 0.002f) << where;
                EXPECT_EQ(marker.flags, 16) << where;
            }
            ASSERT_EQ(frame.skeletons._length, 1u) << where;
            const auto& skeleton = frame.skeletons._buffer[0];
            EXPECT_EQ(skeleton.id, kSkeletonId) << where;
            ASSERT_EQ(skeleton.bones._length, 2u) << where;
            ExpectBody(skeleton.bones._buffer[0], n, 101, where);
            ExpectBody(skeleton.bones._buffer[1], n, 102, where);
            ASSERT_EQ(frame.force_plates._length, 1u) << where;
            const auto& plate = frame.force_plates._buffer[0];
            EXPECT_EQ(plate.id, kPlateId) << where;
            ASSERT_EQ(plate.channels._length, 2u) << where;
            const float values[2][3] = {{float(n), 1, 2}, {float(-n), 3, 4}};
            for (uint32_t c = 0; c < 2; ++c) {
                ASSERT_EQ(plate.channels._buffer[c].values._length, 3u) << where;
                for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(plate.channels._buffer[c].values._buffer[v], values[c][v]);
            }
        });
        tf.Take([&](const void* sample) {
            const auto& message = *static_cast<const tf2_msgs_msg_dds__TFMessage_*>(sample);
            ASSERT_GT(message.transforms._length, 0u);
            const int32_t n = FrameOf(message.transforms._buffer[0].transform.translation);
            // Body 4 is tracked in even frames only, and only tracked bodies have a transform.
            EXPECT_EQ(message.transforms._length, std::size(kBodies) - n % 2) << n;
            for (uint32_t t = 0; t < message.transforms._length; ++t) {
                const auto& transform = message.transforms._buffer[t];
                const std::string where = "tf " + std::to_string(n) + " " + transform.child_frame_id;
                ExpectHeader(transform.header, where);
                const SceneBody* body = BodyNamed(transform.child_frame_id);
                ASSERT_TRUE(body) << where;
                childFrames.insert(transform.child_frame_id);
                const auto& moved = transform.transform;
                ExpectPose({{moved.translation.x, moved.translation.y, moved.translation.z}, moved.rotation}, n,
                           body->id, where);
            }
        });
        for (const SceneBody& body : kBodies) {
            poses[body.id]->Take([&](const void* sample) {
                const auto& pose = *static_cast<const geometry_msgs_msg_dds__PoseStamped_*>(sample);
                const int32_t n = FrameOf(pose.pose.position);
                const std::string where = std::string("pose of ") + body.topicName + " " + std::to_string(n);
                ExpectHeader(pose.header, where);
                ExpectPose(pose.pose, n, body.id, where);
                EXPECT_TRUE(body.id != 4 || n % 2 == 0) << "an untracked pose was published: " << where;
            });
        }
        descriptions.Take([&](const void* sample) {
            const auto& list = *static_cast<const vortan_msg_dds__Descriptions_*>(sample);
            EXPECT_STREQ(list.server, "server_127_0_0_1");
            ASSERT_EQ(list.rigid_bodies._length, 4u);
            for (uint32_t b = 0; b < 4; ++b) {
                EXPECT_EQ(list.rigid_bodies._buffer[b].id, kBodies[b].id);
                EXPECT_STREQ(list.rigid_bodies._buffer[b].name, kBodies[b].name);
                EXPECT_STREQ(list.rigid_bodies._buffer[b].topic_name, kBodies[b].topicName);
            }
            ASSERT_EQ(list.skeletons._length, 1u);
            EXPECT_STREQ(list.skeletons._buffer[0].bones._buffer[1].name, "Bone102");
            ASSERT_EQ(list.force_plates._length, 1u);
            ASSERT_EQ(list.force_plates._buffer[0].channel_names._length, 2u);
            EXPECT_STREQ(list.force_plates._buffer[0].channel_names._buffer[1], "Fy");
        });
    };
    const auto enough = [&] {
        bool all = frames.count >= 100 && tf.count >= 100 && descriptions.count >= 1 && fromExposure;
        for (const auto& pose : poses) all = all && pose.second->count >= 20;
        return all;
    };
    const auto deadline = steady_clock::now() + kArrival * 2;
    while (!enough() && !testing::Test::HasFatalFailure() && steady_clock::now() < deadline) {
        readAll();
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(enough()) << frames.count << " frames, " << tf.count << " tf messages, " << descriptions.count
                          << " descriptions, stamps from the exposure: " << fromExposure;
    EXPECT_EQ(childFrames.size(), std::size(kBodies));
    EXPECT_EQ(descriptions.count, 1u);
    bridge.StopCleanly();
    dds_delete(participant);
}

}  // namespace

int main(int argc, char** argv) {
    gPrivateNetwork = EnterPrivateNetwork() && LoopbackMulticastOn();
    if (gPrivateNetwork) setenv("CYCLONEDDS_URI", kCycloneConfig, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
