/*
 * Publishes frames and descriptions as DDS samples under the topic names and types that ROS 2
 * uses. The samples own no memory: their strings and sequences point into the snapshot, the
 * descriptions, the name table or this object's vectors, all of which must stay unchanged until
 * dds_write returns. PublishDescriptions drops the pose writers, and PublishFrame makes them again
 * as tracked bodies appear. The frame's vectors are members, so their capacity is reused from one
 * frame to the next.
 */
#include "DdsOutput.h"

#include <algorithm>
#include <stdexcept>

namespace VortanBridge {

namespace {

// ROS 2 puts "rt/" before a topic's name on DDS, so this is its /tf.
constexpr const char* kTfTopic = "rt/tf";
constexpr const char* kFrameTopic = "rt/vortan/frame";
constexpr const char* kDescriptionsTopic = "rt/vortan/descriptions";

// Sample strings are only read by a write, never freed or changed through these pointers.
char* Text(const std::string& text) { return const_cast<char*>(text.c_str()); }

// Lends a range of the vector to a sequence without copying. With 10 elements, first 8 and count 5
// give 2 elements; the default count takes everything from first on. first must not exceed the
// size, as the subtraction is unsigned. The vector must not grow between this call and the write,
// or the buffer pointer is left behind.
template <typename Sequence, typename T>
void Point(Sequence& sequence, std::vector<T>& elements, size_t first = 0, size_t count = SIZE_MAX) {
    count = std::min(count, elements.size() - first);
    sequence._buffer = count ? elements.data() + first : nullptr;
    sequence._length = sequence._maximum = uint32_t(count);
    // Tells Cyclone that the buffer is not its own to free.
    sequence._release = false;
}

geometry_msgs_msg_dds__Pose_ Pose(const sRigidBodyData& body) {
    return {{body.x, body.y, body.z}, {body.qx, body.qy, body.qz, body.qw}};
}

vortan_msg_dds__RigidBody_ Body(const sRigidBodyData& body) {
    return {body.ID, Pose(body), body.TrackingError, (body.TrackingFlags & 1) != 0};
}

// Only the lowest bit counts: flags of 3 mean tracked, flags of 2 do not.
bool Tracked(const sRigidBodyData& body) { return (body.TrackingFlags & 1) != 0; }

// A volatile sample that no reader matches would be made for nobody: writers without readers
// (most pose topics, often) cost only this look.
bool Read(dds_entity_t writer) {
    dds_publication_matched_status_t matched{};
    // If the status cannot be read, the answer is yes, so that a sample is written needlessly
    // rather than lost.
    return dds_get_publication_matched_status(writer, &matched) != DDS_RETCODE_OK || matched.current_count > 0;
}

std::runtime_error DdsFailure(const std::string& what, dds_return_t code) {
    return std::runtime_error(what + ": " + dds_strretcode(code));
}

}  // namespace

DdsOutput::DdsOutput(uint32_t domain, std::string frameId) : mFrameId(std::move(frameId)) {
    mParticipant = dds_create_participant(domain, nullptr, nullptr);
    if (mParticipant < 0) throw DdsFailure("cannot join DDS domain " + std::to_string(domain), mParticipant);
    // The destructor does not run for an object whose constructor throws, so the participant has
    // to be deleted here. Deleting it also deletes the writers already made under it.
    try {
        mTfWriter = Writer(tf2_msgs_msg_dds__TFMessage__desc, kTfTopic, true, false);
        mFrameWriter = Writer(vortan_msg_dds__Frame__desc, kFrameTopic, false, false);
        mDescriptionsWriter = Writer(vortan_msg_dds__Descriptions__desc, kDescriptionsTopic, true, true);
    } catch (...) {
        dds_delete(mParticipant);
        throw;
    }
}

DdsOutput::~DdsOutput() { dds_delete(mParticipant); }

dds_entity_t DdsOutput::Writer(const dds_topic_descriptor_t& type, const std::string& topic, bool reliable,
                               bool transientLocal) {
    const dds_entity_t created = dds_create_topic(mParticipant, &type, topic.c_str(), nullptr, nullptr);
    if (created < 0) throw DdsFailure("cannot make DDS topic " + topic, created);
    dds_qos_t* qos = dds_create_qos();
    // A reliable writer that keeps one sample never blocks: a slow reader only misses samples.
    dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_durability(qos, transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    const dds_entity_t writer = dds_create_writer(mParticipant, created, qos, nullptr);
    // Freed before the result is tested, so the failing path releases it too.
    dds_delete_qos(qos);
    if (writer < 0) throw DdsFailure("cannot make a DDS writer for " + topic, writer);
    return writer;
}

// Returns the writer for a body, made on first use, or 0 when the body has none. Callers must test
// for that before writing.
dds_entity_t DdsOutput::PoseWriter(int32_t id, const std::string& name) {
    const auto known = mPoseWriters.find(id);
    if (known != mPoseWriters.end()) return known->second;
    // A server that makes up new IDs gets no topic for each: past this many, a new body is
    // on rt/tf and the frame topic only.
    if (mPoseWriters.size() >= kMaxPoseTopics) return 0;
    dds_entity_t writer = 0;
    try {
        writer = Writer(geometry_msgs_msg_dds__PoseStamped__desc, "rt/vortan/" + name + "/pose", false, false);
    } catch (const std::runtime_error&) {
        writer = 0;  // the body goes without its pose topic; tf and the frame still have it
    }
    // A failure is stored as 0 as well, so it is not tried again on every frame, only after the
    // next descriptions have cleared the map.
    mPoseWriters.emplace(id, writer);
    return writer;
}

void DdsOutput::PublishDescriptions(const BridgeDescriptions& descriptions, NameTable& names) {
    // The bodies' topics follow their names.
    for (const auto& entry : mPoseWriters) {
        // Entries of 0 stand for bodies without a writer and have nothing to delete.
        if (entry.second > 0) dds_delete(entry.second);
    }
    mPoseWriters.clear();

    std::vector<std::string> topicNames;
    // The samples keep pointers to the characters of these strings, and a short string stores its
    // characters inside itself. Without the reserve, growing the vector would move the strings and
    // leave those pointers dangling.
    topicNames.reserve(descriptions.rigidBodies.size());
    const auto body = [](const BodyDescription& from, const std::string& topicName) {
        return vortan_msg_dds__RigidBodyDescription_{
            from.id, from.parentId, Text(from.name), Text(topicName), {from.offset[0], from.offset[1], from.offset[2]}};
    };
    std::vector<vortan_msg_dds__RigidBodyDescription_> bodies;
    for (const BodyDescription& from : descriptions.rigidBodies) {
        topicNames.push_back(names.Of(from.id));
        bodies.push_back(body(from, topicNames.back()));
    }
    // The bones have no topic of their own and all point at this one string, which therefore has
    // to live until the write.
    const std::string none;
    std::vector<std::vector<vortan_msg_dds__RigidBodyDescription_>> bones;
    std::vector<vortan_msg_dds__SkeletonDescription_> skeletons;
    for (const SkeletonDescription& from : descriptions.skeletons) {
        bones.emplace_back();
        for (const BodyDescription& bone : from.bones) bones.back().push_back(body(bone, none));
    }
    // A second pass, so that the sequences are pointed at the bones only when those vectors have
    // stopped growing.
    for (size_t s = 0; s < descriptions.skeletons.size(); ++s) {
        skeletons.push_back({descriptions.skeletons[s].id, Text(descriptions.skeletons[s].name), {}});
        Point(skeletons.back().bones, bones[s]);
    }
    std::vector<std::vector<char*>> channelNames;
    std::vector<vortan_msg_dds__ForcePlateDescription_> plates;
    for (const ForcePlateDescription& from : descriptions.forcePlates) {
        channelNames.emplace_back();
        for (const std::string& channel : from.channelNames) channelNames.back().push_back(Text(channel));
    }
    for (size_t p = 0; p < descriptions.forcePlates.size(); ++p) {
        plates.push_back({descriptions.forcePlates[p].id, Text(descriptions.forcePlates[p].serialNumber), {}});
        Point(plates.back().channel_names, channelNames[p]);
    }
    vortan_msg_dds__Descriptions_ sample{};
    sample.server = Text(descriptions.server);
    Point(sample.rigid_bodies, bodies);
    Point(sample.skeletons, skeletons);
    Point(sample.force_plates, plates);
    // Written without asking for readers first, as the transient local writer keeps the sample for
    // those that join later.
    dds_write(mDescriptionsWriter, &sample);
}

// Leaves mFrame pointing into the frame given and into the member vectors, so it is valid only
// until either changes. Each vector is filled completely before Point takes its address.
void DdsOutput::FillFrame(const FrameSnapshot& frame, const FrameStamp& stamp) {
    mFrame.header = {{stamp.Seconds(), stamp.Nanoseconds()}, Text(mFrameId)};
    mFrame.frame_number = frame.frameNumber;
    mFrame.timecode = frame.timecode;
    mFrame.timecode_subframe = frame.timecodeSubframe;
    mFrame.server_timestamp = frame.serverTimestamp;
    mFrame.camera_mid_exposure_timestamp = frame.cameraMidExposureTimestamp;
    mFrame.camera_data_received_timestamp = frame.cameraDataReceivedTimestamp;
    mFrame.transmit_timestamp = frame.transmitTimestamp;
    mFrame.stamp_from_exposure = stamp.fromExposure;

    mBodies.clear();
    for (const sRigidBodyData& body : frame.rigidBodies) mBodies.push_back(Body(body));
    Point(mFrame.rigid_bodies, mBodies);
    mMarkers.clear();
    for (const sMarker& marker : frame.labeledMarkers) {
        mMarkers.push_back(
            {marker.ID, {marker.x, marker.y, marker.z}, marker.size, marker.Residual, marker.MarkerFlags});
    }
    Point(mFrame.labeled_markers, mMarkers);

    mBones.clear();
    // The bones of all skeletons lie in one vector, and each skeleton takes its part: first 21 and
    // count 21 cover the bones 21 to 41.
    for (const sRigidBodyData& bone : frame.bones) mBones.push_back(Body(bone));
    mSkeletons.resize(frame.skeletons.size());
    for (size_t s = 0; s < frame.skeletons.size(); ++s) {
        mSkeletons[s].id = frame.skeletons[s].id;
        Point(mSkeletons[s].bones, mBones, frame.skeletons[s].first, frame.skeletons[s].count);
    }
    Point(mFrame.skeletons, mSkeletons);

    mChannels.resize(frame.channels.size());
    for (size_t c = 0; c < frame.channels.size(); ++c) {
        const sChannelData& channel = frame.channels[c];
        auto& values = mChannels[c].values;
        // The values are not copied but read straight from the snapshot; the const_cast only suits
        // the generated type.
        values._buffer = const_cast<float*>(channel.Values);
        // A negative count becomes 0, and one too large is cut to the array's capacity.
        values._length = values._maximum = uint32_t(std::clamp(channel.nFrames, 0, MAX_CHANNEL_FRAMES));
        values._release = false;
    }
    mPlates.resize(frame.forcePlates.size());
    for (size_t p = 0; p < frame.forcePlates.size(); ++p) {
        mPlates[p].id = frame.forcePlates[p].id;
        Point(mPlates[p].channels, mChannels, frame.forcePlates[p].first, frame.forcePlates[p].count);
    }
    Point(mFrame.force_plates, mPlates);
}

// Returns false when a transform or frame write fails. Failed pose writes are not counted, and a
// topic without readers counts as written.
bool DdsOutput::PublishFrame(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) {
    const std_msgs_msg_dds__Header_ header{{stamp.Seconds(), stamp.Nanoseconds()}, Text(mFrameId)};
    mTransforms.clear();
    for (const sRigidBodyData& body : frame.rigidBodies) {
        // An untracked body gets neither transform nor pose, but still appears in the frame sample
        // with its tracking flag off.
        if (!Tracked(body)) continue;
        const std::string& name = names.Of(body.ID);
        // Stores a pointer to the name's characters, so the string behind it has to stay in place
        // until the transforms are written after the loop.
        mTransforms.push_back({header, Text(name), {{body.x, body.y, body.z}, {body.qx, body.qy, body.qz, body.qw}}});
        const dds_entity_t writer = PoseWriter(body.ID, name);
        const geometry_msgs_msg_dds__PoseStamped_ pose{header, Pose(body)};
        if (writer > 0 && Read(writer)) dds_write(writer, &pose);
    }
    bool written = true;
    if (Read(mTfWriter)) {
        tf2_msgs_msg_dds__TFMessage_ tf{};
        Point(tf.transforms, mTransforms);
        written = dds_write(mTfWriter, &tf) == DDS_RETCODE_OK;
    }
    if (Read(mFrameWriter)) {
        FillFrame(frame, stamp);
        // The write comes before "&& written", so the frame is sent even when the transforms
        // failed.
        written = dds_write(mFrameWriter, &mFrame) == DDS_RETCODE_OK && written;
    }
    return written;
}

}  // namespace VortanBridge
