#include "MqttMessages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace VortanBridge {

namespace {

using nlohmann::json;

// Server texts need not be UTF-8: what is not is replaced rather than refused.
std::string Dump(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

json Position(float x, float y, float z) { return json::array({x, y, z}); }

json Body(const sRigidBodyData& body) {
    return {{"id", body.ID},
            {"position", Position(body.x, body.y, body.z)},
            {"orientation", json::array({body.qx, body.qy, body.qz, body.qw})},
            {"error", body.TrackingError},
            {"tracked", (body.TrackingFlags & 1) != 0}};
}

json Described(const BodyDescription& body) {
    return {{"id", body.id},
            {"name", body.name},
            {"parent_id", body.parentId},
            {"offset", Position(body.offset[0], body.offset[1], body.offset[2])}};
}

}  // namespace

std::string FrameMessages(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names,
                          std::vector<std::string>& bodyMessages) {
    const json time = stamp.InSeconds();
    bodyMessages.clear();
    json bodies = json::array();
    for (const sRigidBodyData& body : frame.rigidBodies) {
        json entry = Body(body);
        entry["frame"] = frame.frameNumber;
        entry["time"] = time;
        bodyMessages.push_back(Dump(entry));
        entry.erase("frame");
        entry.erase("time");
        entry["name"] = names.Of(body.ID);
        bodies.push_back(std::move(entry));
    }
    json markers = json::array();
    for (const sMarker& marker : frame.labeledMarkers) {
        markers.push_back({{"id", marker.ID},
                           {"position", Position(marker.x, marker.y, marker.z)},
                           {"size", marker.size},
                           {"residual", marker.Residual},
                           {"flags", marker.MarkerFlags}});
    }
    json skeletons = json::array();
    for (const FrameSnapshot::Run& skeleton : frame.skeletons) {
        json bones = json::array();
        for (uint32_t b = 0; b < skeleton.count; ++b) bones.push_back(Body(frame.bones[skeleton.first + b]));
        skeletons.push_back({{"id", skeleton.id}, {"bones", std::move(bones)}});
    }
    json plates = json::array();
    for (const FrameSnapshot::Run& plate : frame.forcePlates) {
        json channels = json::array();
        for (uint32_t c = 0; c < plate.count; ++c) {
            const sChannelData& channel = frame.channels[plate.first + c];
            const int32_t values = std::clamp(channel.nFrames, 0, MAX_CHANNEL_FRAMES);
            channels.push_back(json(std::vector<float>(channel.Values, channel.Values + values)));
        }
        plates.push_back({{"id", plate.id}, {"channels", std::move(channels)}});
    }
    return Dump({{"frame", frame.frameNumber},
                 {"time", time},
                 {"stamp_from_exposure", stamp.fromExposure},
                 {"timecode", json::array({frame.timecode, frame.timecodeSubframe})},
                 {"server_timestamp", frame.serverTimestamp},
                 {"camera_mid_exposure_timestamp", frame.cameraMidExposureTimestamp},
                 {"camera_data_received_timestamp", frame.cameraDataReceivedTimestamp},
                 {"transmit_timestamp", frame.transmitTimestamp},
                 {"rigid_bodies", std::move(bodies)},
                 {"labeled_markers", std::move(markers)},
                 {"skeletons", std::move(skeletons)},
                 {"force_plates", std::move(plates)}});
}

std::string DescriptionsMessage(const BridgeDescriptions& descriptions, NameTable& names) {
    json bodies = json::array();
    for (const BodyDescription& body : descriptions.rigidBodies) {
        json entry = Described(body);
        entry["topic_name"] = names.Of(body.id);
        bodies.push_back(std::move(entry));
    }
    json skeletons = json::array();
    for (const SkeletonDescription& skeleton : descriptions.skeletons) {
        json bones = json::array();
        for (const BodyDescription& bone : skeleton.bones) bones.push_back(Described(bone));
        skeletons.push_back({{"id", skeleton.id}, {"name", skeleton.name}, {"bones", std::move(bones)}});
    }
    json plates = json::array();
    for (const ForcePlateDescription& plate : descriptions.forcePlates) {
        plates.push_back(
            {{"id", plate.id}, {"serial_number", plate.serialNumber}, {"channel_names", plate.channelNames}});
    }
    return Dump({{"server", descriptions.server},
                 {"rigid_bodies", std::move(bodies)},
                 {"skeletons", std::move(skeletons)},
                 {"force_plates", std::move(plates)}});
}

}  // namespace VortanBridge
