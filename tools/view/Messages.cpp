/*
 * Turns frame snapshots, client statistics and server descriptions into JSON text for the page.
 * The three message functions build a tree from small stateless helpers and end in Dump, so that a
 * badly encoded name is replaced and does not make serializing throw. A "type" field tells the
 * messages apart. Poses and markers of a frame go out as bare arrays whose order is the format,
 * while descriptions use named fields.
 */
#include "Messages.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Text from the server, which need not be UTF-8: what is not becomes U+FFFD.
std::string Dump(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

// A text field of the library's records, read no further than its array.
template <size_t N>
std::string Text(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to its last byte without a terminator is still read
    // correctly.
    return std::string(field, strnlen(field, N));
}

// One of the names a description holds on the heap, 256 characters each; null for none.
json Name(char* const* names, int32_t index) {
    // Becomes JSON null, which the page can tell from an empty name.
    if (!names || !names[index]) return nullptr;
    return std::string(names[index], strnlen(names[index], 256));
}

json Pose(const sRigidBodyData& body) {
    // Nine numbers by position: ID, x, y, z, the quaternion with w last, then the lowest bit of
    // TrackingFlags as 0 or 1. Changing the order changes the message format.
    return json::array({body.ID, body.x, body.y, body.z, body.qx, body.qy, body.qz, body.qw, body.TrackingFlags & 1});
}

std::string Dotted(const uint8_t (&bytes)[4]) {
    // to_string promotes each byte to int, so a 10 is written as "10" and not as a character.
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

json Server(const sServerDescription& server) {
    // Stays null when the server gives no connection info, so that "not told" differs from either
    // mode.
    json stream = nullptr;
    if (server.HasConnectionInfo) {
        stream = server.ServerMulticast ? "multicast " + Dotted(server.ServerMulticastAddress) + ":" +
                                              std::to_string(server.ServerDataPort)
                                        : "unicast from port " + std::to_string(server.ServerDataPort);
    }
    // nlohmann reads a braced list as an object when every element is a pair that begins with a
    // string, and as an array otherwise. The nested braces in the functions below rest on the same
    // rule.
    return {
        {"application", Text(server.HostAppName)},
        {"version", Dotted(server.HostApplicationVersion)},
        {"protocol", std::to_string(server.ProtocolVersion[0]) + "." + std::to_string(server.ProtocolVersion[1])},
        {"hostName", Text(server.HostName)},
        {"address", Dotted(server.HostAddress)},
        {"clockFrequency", server.HostClockFrequency},
        {"stream", stream},
    };
}

// Shared by skeleton bones, asset bodies and, as the base to which markers are added, rigid
// bodies. The offset becomes an array because its elements are plain numbers.
json Bone(const sRigidBodyDescription& body) {
    return {{"name", Text(body.szName)},
            {"id", body.ID},
            {"parent", body.ParentID},
            {"offset", {body.OffsetX, body.OffsetY, body.OffsetZ}}};
}

json RigidBody(const sRigidBodyDescription& body) {
    json description = Bone(body);
    json markers = json::array();
    // Positions and labels must both be there, or no marker is listed; nMarkers is taken as the
    // length of both. Names may be missing, and each marker's name is then null.
    const int32_t count = body.MarkerPositions && body.MarkerLabels ? std::max(body.nMarkers, 0) : 0;
    for (int32_t m = 0; m < count; ++m) {
        const MarkerPosition& at = body.MarkerPositions[m];
        markers.push_back({{"label", body.MarkerLabels[m]},
                           {"name", Name(body.szMarkerNames, m)},
                           {"position", {at[0], at[1], at[2]}}});
    }
    description["markers"] = std::move(markers);
    return description;
}

json Bones(const sRigidBodyDescription* bodies, int32_t count) {
    json bones = json::array();
    // The clamp holds the loop to the array's capacity, and a negative count gives an empty list.
    for (int32_t b = 0; b < std::clamp(count, 0, MAX_DESCRIPTION_BODIES); ++b) bones.push_back(Bone(bodies[b]));
    return bones;
}

json Channels(const char (*names)[256], int32_t count) {
    json channels = json::array();
    // The parameter keeps the row type char[256], from which Text learns where each name must end.
    for (int32_t c = 0; c < std::clamp(count, 0, MAX_CHANNELS); ++c) channels.push_back(Text(names[c]));
    return channels;
}

json Description(const sDataDescription& entry) {
    // An entry without data is still listed, with its type number, so the list keeps one element
    // for each description.
    if (!entry.Data) return {{"kind", "unknown"}, {"type", entry.type}};
    // The type alone decides how Data is cast, so each case must name the struct that belongs to
    // its descriptor.
    switch (entry.type) {
        case Descriptor_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.Data);
            json markers = json::array();
            // Without a name array the loop never starts and the set goes out with an empty list,
            // whatever its count.
            for (int32_t m = 0; m < std::max(set.nMarkers, 0) && set.szMarkerNames; ++m) {
                markers.push_back(Name(set.szMarkerNames, m));
            }
            return {{"kind", "markerSet"}, {"name", Text(set.szName)}, {"markers", std::move(markers)}};
        }
        case Descriptor_RigidBody: {
            json body = RigidBody(*static_cast<const sRigidBodyDescription*>(entry.Data));
            // Added afterwards because the object comes ready-made from RigidBody; the order does
            // not matter, as nlohmann's default json sorts its keys.
            body["kind"] = "rigidBody";
            return body;
        }
        case Descriptor_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
            return {{"kind", "skeleton"},
                    {"name", Text(skeleton.szName)},
                    {"id", skeleton.skeletonID},
                    {"bones", Bones(skeleton.RigidBodies, skeleton.nRigidBodies)}};
        }
        case Descriptor_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.Data);
            json corners = json::array();
            for (const auto& corner : plate.Corners) corners.push_back({corner[0], corner[1], corner[2]});
            return {{"kind", "forcePlate"},
                    {"id", plate.ID},
                    {"serial", Text(plate.szSerialNumber)},
                    {"width", plate.Width},
                    {"length", plate.Length},
                    {"origin", {plate.OriginX, plate.OriginY, plate.OriginZ}},
                    {"corners", std::move(corners)},
                    {"channels", Channels(plate.szChannelNames, plate.nChannels)}};
        }
        case Descriptor_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.Data);
            return {{"kind", "device"},
                    {"id", device.ID},
                    {"name", Text(device.szName)},
                    {"serial", Text(device.szSerialNumber)},
                    {"channels", Channels(device.szChannelNames, device.nChannels)}};
        }
        case Descriptor_Camera: {
            const auto& camera = *static_cast<const sCameraDescription*>(entry.Data);
            return {{"kind", "camera"},
                    {"name", Text(camera.szName)},
                    {"position", {camera.x, camera.y, camera.z}},
                    {"orientation", {camera.qx, camera.qy, camera.qz, camera.qw}}};
        }
        case Descriptor_Asset: {
            const auto& asset = *static_cast<const sAssetDescription*>(entry.Data);
            json markers = json::array();
            // These markers lie in a fixed array inside the struct, so the count is capped at its
            // capacity and no null check is needed.
            for (int32_t m = 0; m < std::clamp(asset.nMarkers, 0, MAX_ASSET_MARKERS); ++m) {
                const sMarkerDescription& marker = asset.Markers[m];
                markers.push_back(
                    {{"name", Text(marker.szName)}, {"id", marker.ID}, {"position", {marker.x, marker.y, marker.z}}});
            }
            return {{"kind", "asset"},
                    {"name", Text(asset.szName)},
                    {"id", asset.AssetID},
                    {"assetType", asset.AssetType},
                    {"bodies", Bones(asset.RigidBodies, asset.nRigidBodies)},
                    {"markers", std::move(markers)}};
        }
        default:
            // A type without a case above takes the same shape as an entry without data.
            return {{"kind", "unknown"}, {"type", entry.type}};
    }
}

// What the page shows: "waiting" until the first frame, then the client's state.
const char* StateName(const sVortanClientStatistics& statistics) {
    // Tested before the connection state, so a server lost before its first frame still reads
    // "waiting".
    if (statistics.framesDecoded == 0) return "waiting";
    // There is no default case, so a compiler that warns about switches can point out a newly
    // added state. A value outside the four reads as "connected".
    switch (statistics.connectionState) {
        case ConnectionState_Stalled:
            return "stalled";
        case ConnectionState_ServerLost:
            return "serverLost";
        case ConnectionState_Disconnected:
            return "disconnected";
        case ConnectionState_Connected:
            break;
    }
    return "connected";
}

}  // namespace

std::string FrameMessage(const FrameSnapshot& frame) {
    json bodies = json::array();
    // The loops here trust the snapshot's counts, which FrameFeed clamps as it copies; a snapshot
    // filled in another way must keep the same bounds.
    for (int32_t b = 0; b < frame.bodyCount; ++b) bodies.push_back(Pose(frame.bodies[b]));
    json markers = json::array();
    for (int32_t m = 0; m < frame.labeledCount; ++m) {
        const sMarker& marker = frame.labeled[m];
        // By position: ID, x, y, z, size.
        markers.push_back({marker.ID, marker.x, marker.y, marker.z, marker.size});
    }
    json unlabeled = json::array();
    for (int32_t m = 0; m < frame.unlabeledCount; ++m) unlabeled.push_back(frame.unlabeled[m]);
    json skeletons = json::array();
    for (int32_t s = 0; s < frame.skeletonCount; ++s) {
        const FrameSnapshot::Skeleton& skeleton = frame.skeletons[s];
        json bones = json::array();
        // Bones of all skeletons lie in one run: firstBone 21 with boneCount 3 reads entries 21,
        // 22 and 23.
        for (int32_t b = 0; b < skeleton.boneCount; ++b) bones.push_back(Pose(frame.bones[skeleton.firstBone + b]));
        skeletons.push_back({{"id", skeleton.id}, {"bones", std::move(bones)}});
    }
    json plates = json::array();
    for (int32_t p = 0; p < frame.plateCount; ++p) {
        const FrameSnapshot::Plate& plate = frame.plates[p];
        // JSON has no NaN, and nlohmann writes one as null, so a channel without samples reaches
        // the page as null.
        plates.push_back(
            {{"id", plate.id}, {"channels", std::vector<float>(plate.channels, plate.channels + plate.channelCount)}});
    }
    return Dump({{"type", "frame"},
                 {"frame", frame.frameNumber},
                 {"timestamp", frame.timestamp},
                 {"bodies", std::move(bodies)},
                 {"markers", std::move(markers)},
                 {"unlabeled", std::move(unlabeled)},
                 {"skeletons", std::move(skeletons)},
                 {"plates", std::move(plates)}});
}

std::string HealthMessage(const HealthReport& report) {
    // Until statistics are known the message holds just these three fields, and report.statistics
    // is not read.
    if (!report.known) return Dump({{"type", "health"}, {"seconds", report.seconds}, {"state", "waiting"}});
    const sVortanClientStatistics& statistics = report.statistics;
    // The clock figures are sent whether or not an estimate is valid; "estimate" says which. As in
    // the frame message, a number that is not finite arrives as null.
    return Dump({{"type", "health"},
                 {"seconds", report.seconds},
                 {"state", StateName(statistics)},
                 {"rate", statistics.frameRate},
                 {"frames", statistics.framesDecoded},
                 {"lost", statistics.framesLost},
                 {"duplicates", statistics.framesDuplicated},
                 {"restarts", statistics.frameRestarts},
                 {"latency", statistics.latencySeconds},
                 {"sinceLastFrame", statistics.secondsSinceLastFrame},
                 {"clock",
                  {{"estimate", statistics.clockEstimateValid},
                   {"roundTrip", statistics.roundTripSeconds},
                   {"offset", statistics.clockOffsetSeconds},
                   {"age", statistics.clockEstimateAgeSeconds}}},
                 {"drops",
                  {{"length disagreeing with header", statistics.droppedLengthMismatch},
                   {"sender not the server", statistics.droppedForeignSender},
                   {"failed read", statistics.droppedReadFailed},
                   {"out of memory", statistics.droppedOutOfMemory},
                   {"frame: count out of range", statistics.refusedCountOutOfRange},
                   {"frame: bytes exceeded", statistics.refusedBytesExceeded},
                   {"frame: no server version", statistics.refusedNoServerVersion}}}});
}

std::string ServerMessage(const sServerDescription* server, const sDataDescriptions* descriptions) {
    json list = json::array();
    // Null descriptions and an empty set both give an empty list, while a missing server is sent
    // as null. The message can therefore go out with either part absent.
    const int32_t count = descriptions ? std::clamp(descriptions->nDataDescriptions, 0, MAX_DESCRIPTIONS) : 0;
    for (int32_t d = 0; d < count; ++d) list.push_back(Description(descriptions->Descriptions[d]));
    return Dump(
        {{"type", "server"}, {"server", server ? Server(*server) : json(nullptr)}, {"descriptions", std::move(list)}});
}
