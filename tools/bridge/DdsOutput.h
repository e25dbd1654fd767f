// The frames on DDS with Eclipse Cyclone DDS, under the names that ROS 2 gives its topics and
// types (the ROS topic /x is the DDS topic rt/x), so that ROS 2 nodes read them with no
// package of ours:
// - rt/tf (tf2_msgs/msg/TFMessage): a transform per tracked rigid body, reliable like tf's
//   own listeners, keeping the last frame only;
// - rt/vortan/<body>/pose (geometry_msgs/msg/PoseStamped) per tracked rigid body, and
//   rt/vortan/frame (vortan/msg/Frame), the whole frame: best effort, keep last 1, as ROS 2
//   publishes sensor streams;
// - rt/vortan/descriptions (vortan/msg/Descriptions): reliable and transient local, so that
//   a reader that joins late still gets them.
// Cyclone reads its own configuration from CYCLONEDDS_URI (interfaces, discovery peers).
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FrameOutput.h"
#include "VortanMessages.h"

namespace VortanBridge {

class DdsOutput : public FrameOutput {
public:
    // Throws std::runtime_error when the participant or a writer cannot be made.
    DdsOutput(uint32_t domain, std::string frameId);
    ~DdsOutput() override;
    DdsOutput(const DdsOutput&) = delete;
    DdsOutput& operator=(const DdsOutput&) = delete;

    const char* Name() const override { return "dds"; }
    void PublishDescriptions(const BridgeDescriptions& descriptions, NameTable& names) override;
    bool PublishFrame(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) override;

private:
    static constexpr size_t kMaxPoseTopics = 2 * MAX_RIGID_BODIES;

    dds_entity_t Writer(const dds_topic_descriptor_t& type, const std::string& topic, bool reliable,
                        bool transientLocal);
    dds_entity_t PoseWriter(int32_t id, const std::string& name);
    void FillFrame(const FrameSnapshot& frame, const FrameStamp& stamp);

    const std::string mFrameId;
    dds_entity_t mParticipant = 0;
    dds_entity_t mTfWriter = 0;
    dds_entity_t mFrameWriter = 0;
    dds_entity_t mDescriptionsWriter = 0;
    std::map<int32_t, dds_entity_t> mPoseWriters;

    // Samples kept between frames, so that their arrays are not made anew for each one.
    std::vector<geometry_msgs_msg_dds__TransformStamped_> mTransforms;
    vortan_msg_dds__Frame_ mFrame{};
    std::vector<vortan_msg_dds__RigidBody_> mBodies;
    std::vector<vortan_msg_dds__Marker_> mMarkers;
    std::vector<vortan_msg_dds__Skeleton_> mSkeletons;
    std::vector<vortan_msg_dds__RigidBody_> mBones;
    std::vector<vortan_msg_dds__ForcePlate_> mPlates;
    std::vector<vortan_msg_dds__Channel_> mChannels;
};

}  // namespace VortanBridge
