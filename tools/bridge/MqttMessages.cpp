/*
 * Turns snapshots and descriptions into JSON text. Write goes over a frame once, overwriting the
 * whole-frame document and one document per rigid body, and serialises them into the strings that
 * Frame and Bodies return, which hold until the next Write. Since the documents are reused, the
 * code that fills a node must set the same keys each time, or a value of an earlier frame would
 * stay in it. DescriptionsMessage keeps no state and builds its document anew.
 */
#include "MqttMessages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace VortanBridge {

namespace {

using nlohmann::json;

// Server texts need not be UTF-8: what is not is replaced rather than refused.
std::string Dump(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

json Position(float x, float y, float z) { return json::array({x, y, z}); }

// The writers below overwrite a document in place: where the last frame had the same shape,
// every node exists already and only numbers change, which allocates nothing.

json::array_t& Array(json& slot, size_t size) {
    // A node just made by operator[] or resize is null and becomes an array here. The resize below
    // drops elements past the new size and adds null ones, which the caller must fill.
    if (!slot.is_array()) slot = json::array();
    json::array_t& array = slot.get_ref<json::array_t&>();
    array.resize(size);
    return array;
}

template <typename T>
void Numbers(json& slot, std::initializer_list<T> values) {
    json::array_t& array = Array(slot, values.size());
    size_t i = 0;
    for (const T value : values) array[i++] = value;
}

void Text(json& slot, const std::string& text) {
    // Comparing first spares the string copy when the name has not changed.
    if (!slot.is_string() || slot.get_ref<const std::string&>() != text) slot = text;
}

// Bones go through here too, so the name is left to the caller. Only the lowest bit of
// TrackingFlags counts: 3 gives true, 2 gives false. The library writes a NaN coordinate as null,
// JSON having no number for it.
void PutBody(json& slot, const sRigidBodyData& body) {
    slot["id"] = body.ID;
    Numbers(slot["position"], {body.x, body.y, body.z});
    Numbers(slot["orientation"], {body.qx, body.qy, body.qz, body.qw});
    slot["error"] = body.TrackingError;
    slot["tracked"] = (body.TrackingFlags & 1) != 0;
}

json Described(const BodyDescription& body) {
    return {{"id", body.id},
            {"name", body.name},
            {"parent_id", body.parentId},
            {"offset", Position(body.offset[0], body.offset[1], body.offset[2])}};
}

}  // namespace

struct FrameMessages::Documents {
    json frame;
    std::vector<json> bodies;
};

FrameMessages::FrameMessages() : mDocuments(std::make_unique<Documents>()) {}

// Defined here because destroying the unique_ptr needs the complete Documents, which the header
// only declares.
FrameMessages::~FrameMessages() = default;

void FrameMessages::Write(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names) {
    json& whole = mDocuments->frame;
    whole["frame"] = frame.frameNumber;
    whole["time"] = stamp.InSeconds();
    whole["stamp_from_exposure"] = stamp.fromExposure;
    Numbers(whole["timecode"], {frame.timecode, frame.timecodeSubframe});
    whole["server_timestamp"] = frame.serverTimestamp;
    whole["camera_mid_exposure_timestamp"] = frame.cameraMidExposureTimestamp;
    whole["camera_data_received_timestamp"] = frame.cameraDataReceivedTimestamp;
    whole["transmit_timestamp"] = frame.transmitTimestamp;

    json::array_t& bodies = Array(whole["rigid_bodies"], frame.rigidBodies.size());
    mDocuments->bodies.resize(frame.rigidBodies.size());
    // Three lists run in step with frame.rigidBodies: element b of each belongs to body b, and
    // MqttOutput picks the message for a topic by that index.
    mBodies.resize(frame.rigidBodies.size());
    for (size_t b = 0; b < bodies.size(); ++b) {
        const sRigidBodyData& body = frame.rigidBodies[b];
        PutBody(bodies[b], body);
        // The name goes into the whole frame alone; a body's own message has it in its topic.
        Text(bodies[b]["name"], names.Of(body.ID));
        json& message = mDocuments->bodies[b];
        PutBody(message, body);
        message["frame"] = frame.frameNumber;
        message["time"] = stamp.InSeconds();
        mBodies[b] = Dump(message);
    }
    json::array_t& markers = Array(whole["labeled_markers"], frame.labeledMarkers.size());
    for (size_t m = 0; m < markers.size(); ++m) {
        const sMarker& marker = frame.labeledMarkers[m];
        markers[m]["id"] = marker.ID;
        Numbers(markers[m]["position"], {marker.x, marker.y, marker.z});
        markers[m]["size"] = marker.size;
        markers[m]["residual"] = marker.Residual;
        markers[m]["flags"] = marker.MarkerFlags;
    }
    json::array_t& skeletons = Array(whole["skeletons"], frame.skeletons.size());
    for (size_t s = 0; s < skeletons.size(); ++s) {
        const FrameSnapshot::Run& skeleton = frame.skeletons[s];
        skeletons[s]["id"] = skeleton.id;
        json::array_t& bones = Array(skeletons[s]["bones"], skeleton.count);
        for (uint32_t b = 0; b < skeleton.count; ++b) PutBody(bones[b], frame.bones[skeleton.first + b]);
    }
    json::array_t& plates = Array(whole["force_plates"], frame.forcePlates.size());
    for (size_t p = 0; p < plates.size(); ++p) {
        const FrameSnapshot::Run& plate = frame.forcePlates[p];
        plates[p]["id"] = plate.id;
        json::array_t& channels = Array(plates[p]["channels"], plate.count);
        for (uint32_t c = 0; c < plate.count; ++c) {
            const sChannelData& channel = frame.channels[plate.first + c];
            // The clamp bounds the index into Values: a count of -1 gives an empty array, and one
            // past MAX_CHANNEL_FRAMES is cut to it.
            json::array_t& values = Array(channels[c], size_t(std::clamp(channel.nFrames, 0, MAX_CHANNEL_FRAMES)));
            for (size_t v = 0; v < values.size(); ++v) values[v] = channel.Values[v];
        }
    }
    mFrame = Dump(whole);
}

std::string DescriptionsMessage(const BridgeDescriptions& descriptions, NameTable& names) {
    // Starting from json::array() makes an empty list come out as [] rather than null.
    json bodies = json::array();
    for (const BodyDescription& body : descriptions.rigidBodies) {
        json entry = Described(body);
        // The topics are built from the same table, so this tells a reader which topic carries the
        // body.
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
    // A list of pairs that start with a string becomes an object, and the moved arrays are taken
    // over without a copy.
    return Dump({{"server", descriptions.server},
                 {"rigid_bodies", std::move(bodies)},
                 {"skeletons", std::move(skeletons)},
                 {"force_plates", std::move(plates)}});
}

}  // namespace VortanBridge
