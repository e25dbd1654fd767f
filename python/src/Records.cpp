/*
 * Converts the library's C structs into Python objects by calling the classes of vortan._types
 * with keyword arguments, so the keywords written here must match the parameters those classes
 * accept. Small helpers turn char fields, addresses and coordinates into str and tuples, and the
 * larger converters nest their results. Counts read from a record pass through Bounded before they
 * drive a loop. DescriptionsObject walks the tagged description list once, building the Python
 * lists and filling the caller's NameBook in the same pass. A Python error at any step leaves as a
 * C++ exception, and the result under construction is dropped.
 */
#include "Records.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "PythonText.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace VortanPython {

namespace {

// Looks the class up on each call instead of caching it in a static, so no Python reference
// outlives the interpreter. After the first import the module comes from sys.modules, which keeps
// the repeated lookup cheap.
py::object Type(const char* name) { return py::module_::import("vortan._types").attr(name); }

// Takes the field by reference to an array so that N is deduced from its declaration. The read
// limit thus follows the struct if a field's size changes; a plain char pointer does not match
// this template.
template <size_t N>
py::str Text(const char (&field)[N]) {
    return TextOfField(field, N);
}

std::string Dotted(const uint8_t (&address)[4]) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

py::tuple Bytes4(const uint8_t (&bytes)[4]) { return py::make_tuple(bytes[0], bytes[1], bytes[2], bytes[3]); }

py::tuple Triple(float x, float y, float z) { return py::make_tuple(x, y, z); }

// A count of the library's records, kept within the array it counts.
size_t Bounded(int32_t count, size_t capacity) {
    // The sign is tested before the cast, since -1 as size_t would become the largest value and
    // pass for a huge count. With a capacity of 10, -1 gives 0, 7 gives 7 and 12 gives 10. A
    // capacity of SIZE_MAX only removes negative counts, for heap arrays that have no fixed limit.
    return count > 0 ? std::min(static_cast<size_t>(count), capacity) : 0;
}

// `count` heap names, any of which may be missing.
py::list NameList(char* const* names, size_t count, size_t capacity) {
    py::list list;
    if (!names) return list;
    // A missing name is appended as an empty string and not left out, so index i of the list still
    // belongs to marker i. `count` must already be bounded, as nothing here checks it against the
    // array.
    for (size_t i = 0; i < count; ++i) list.append(TextOfField(names[i], capacity));
    return list;
}

py::object RigidBodyDescription(const sRigidBodyDescription& body) {
    // Without positions the marker count is taken as 0, which empties the labels and names as
    // well, whatever nMarkers says.
    const size_t markers = body.MarkerPositions ? Bounded(body.nMarkers, SIZE_MAX) : 0;
    py::list positions, labels;
    for (size_t m = 0; m < markers; ++m) {
        positions.append(Triple(body.MarkerPositions[m][0], body.MarkerPositions[m][1], body.MarkerPositions[m][2]));
        // Labels are optional on their own: without their array the list stays empty while
        // positions are still filled, so its length is either 0 or the number of markers.
        if (body.MarkerLabels) labels.append(body.MarkerLabels[m]);
    }
    return Type("RigidBodyDescription")("name"_a = Text(body.szName), "id"_a = body.ID, "parent_id"_a = body.ParentID,
                                        "offset"_a = Triple(body.OffsetX, body.OffsetY, body.OffsetZ),
                                        "marker_positions"_a = positions, "marker_labels"_a = labels,
                                        "marker_names"_a = NameList(body.szMarkerNames, markers, 256));
}

// Serves both skeletons and assets, whose body arrays share the limit MAX_DESCRIPTION_BODIES.
py::list RigidBodyDescriptions(const sRigidBodyDescription* bodies, int32_t count) {
    py::list list;
    for (size_t b = 0; b < Bounded(count, MAX_DESCRIPTION_BODIES); ++b) list.append(RigidBodyDescription(bodies[b]));
    return list;
}

// The parameter points to rows of 256 characters, so Text still deduces the row size. The number
// of rows is lost in the pointer, which is why MAX_CHANNELS is applied here.
py::list ChannelNames(const char (*names)[256], int32_t count) {
    py::list list;
    for (size_t c = 0; c < Bounded(count, MAX_CHANNELS); ++c) list.append(Text(names[c]));
    return list;
}

py::object ForcePlateDescription(const sForcePlateDescription& plate) {
    // Rows are gathered in lists because a tuple cannot grow, then frozen: the matrix arrives as a
    // tuple of row tuples and the corners as a tuple of (x, y, z) tuples.
    py::list matrix, corners;
    for (const auto& row : plate.CalibrationMatrix) {
        py::list values;
        for (float value : row) values.append(value);
        matrix.append(py::tuple(values));
    }
    for (const auto& corner : plate.Corners) corners.append(Triple(corner[0], corner[1], corner[2]));
    return Type("ForcePlateDescription")(
        "id"_a = plate.ID, "serial_number"_a = Text(plate.szSerialNumber), "width"_a = plate.Width,
        "length"_a = plate.Length, "origin"_a = Triple(plate.OriginX, plate.OriginY, plate.OriginZ),
        "calibration_matrix"_a = py::tuple(matrix), "corners"_a = py::tuple(corners), "plate_type"_a = plate.PlateType,
        "channel_data_type"_a = plate.ChannelDataType,
        "channel_names"_a = ChannelNames(plate.szChannelNames, plate.nChannels));
}

py::object DeviceDescription(const sDeviceDescription& device) {
    return Type("DeviceDescription")(
        "id"_a = device.ID, "name"_a = Text(device.szName), "serial_number"_a = Text(device.szSerialNumber),
        "device_type"_a = device.DeviceType, "channel_data_type"_a = device.ChannelDataType,
        "channel_names"_a = ChannelNames(device.szChannelNames, device.nChannels));
}

// Bodies and markers are bounded separately, each by the size of its own array. The bodies become
// the same RigidBodyDescription objects that skeletons use for their bones.
py::object AssetDescription(const sAssetDescription& asset) {
    py::list markers;
    for (size_t m = 0; m < Bounded(asset.nMarkers, MAX_ASSET_MARKERS); ++m) {
        const sMarkerDescription& marker = asset.Markers[m];
        markers.append(Type("MarkerDescription")("name"_a = Text(marker.szName), "id"_a = marker.ID,
                                                 "position"_a = Triple(marker.x, marker.y, marker.z),
                                                 "size"_a = marker.size, "flags"_a = marker.MarkerFlags));
    }
    return Type("AssetDescription")("name"_a = Text(asset.szName), "type"_a = asset.AssetType, "id"_a = asset.AssetID,
                                    "rigid_bodies"_a = RigidBodyDescriptions(asset.RigidBodies, asset.nRigidBodies),
                                    "markers"_a = markers);
}

// None for a time that is not known.
py::object Seconds(double seconds) { return std::isnan(seconds) ? py::none() : py::object(py::float_(seconds)); }

}  // namespace

py::object StatisticsObject(const sVortanClientStatistics& s, const py::object& queue) {
    // The connection state crosses as its number, so the Python ConnectionState has to use the
    // same values as the library's enum. Times that may be unknown go through Seconds and can
    // arrive as None, while frame_rate and the counters are passed as they are. `queue` is handed
    // on untouched.
    return Type("Statistics")(
        "connection_state"_a = Type("ConnectionState")(static_cast<int>(s.connectionState)),
        "command_datagrams"_a = s.commandDatagrams, "data_datagrams"_a = s.dataDatagrams,
        "dropped_length_mismatch"_a = s.droppedLengthMismatch, "dropped_foreign_sender"_a = s.droppedForeignSender,
        "dropped_read_failed"_a = s.droppedReadFailed, "dropped_out_of_memory"_a = s.droppedOutOfMemory,
        "frames_decoded"_a = s.framesDecoded, "frames_refused"_a = s.framesRefused,
        "refused_count_out_of_range"_a = s.refusedCountOutOfRange, "refused_bytes_exceeded"_a = s.refusedBytesExceeded,
        "refused_no_server_version"_a = s.refusedNoServerVersion, "frames_delivered"_a = s.framesDelivered,
        "frames_lost"_a = s.framesLost, "frame_restarts"_a = s.frameRestarts,
        "frames_duplicated"_a = s.framesDuplicated, "requests_sent"_a = s.requestsSent,
        "requests_answered"_a = s.requestsAnswered, "requests_timed_out"_a = s.requestsTimedOut,
        "requests_refused"_a = s.requestsRefused, "echo_requests_sent"_a = s.echoRequestsSent,
        "echo_responses"_a = s.echoResponses, "echo_responses_ignored"_a = s.echoResponsesIgnored,
        "clock_estimate_valid"_a = s.clockEstimateValid, "round_trip_seconds"_a = Seconds(s.roundTripSeconds),
        "clock_offset_seconds"_a = Seconds(s.clockOffsetSeconds),
        "clock_estimate_age_seconds"_a = Seconds(s.clockEstimateAgeSeconds),
        "seconds_since_last_frame"_a = Seconds(s.secondsSinceLastFrame), "frame_rate"_a = s.frameRate,
        "latency_seconds"_a = Seconds(s.latencySeconds), "queue"_a = queue);
}

py::object ServerInfoObject(const sServerDescription& d) {
    return Type("ServerInfo")(
        "present"_a = d.HostPresent, "host_name"_a = Text(d.HostName), "address"_a = Dotted(d.HostAddress),
        "app_name"_a = Text(d.HostAppName), "app_version"_a = Bytes4(d.HostApplicationVersion),
        "protocol_version"_a = Bytes4(d.ProtocolVersion), "clock_frequency"_a = d.HostClockFrequency,
        "has_connection_info"_a = d.HasConnectionInfo, "data_port"_a = d.ServerDataPort,
        "multicast"_a = d.ServerMulticast, "multicast_group"_a = Dotted(d.ServerMulticastAddress));
}

py::object DiscoveredServerObject(const sVortanDiscoveredServer& server) {
    return Type("DiscoveredServer")(
        "local_address"_a = Text(server.localAddress), "server_address"_a = Text(server.serverAddress),
        "command_port"_a = server.serverCommandPort, "server"_a = ServerInfoObject(server.serverDescription));
}

// Entries are assigned into `names` by ID, so a repeated ID keeps the last name, and names already
// in the book under other IDs stay. If a conversion throws, the entries made up to then remain in
// it.
py::object DescriptionsObject(const sDataDescriptions& list, NameBook& names) {
    py::list markerSets, rigidBodies, skeletons, forcePlates, devices, cameras, assets;
    for (size_t i = 0; i < Bounded(list.nDataDescriptions, MAX_DESCRIPTIONS); ++i) {
        const sDataDescription& entry = list.Descriptions[i];
        // The cases below dereference Data at once, so an entry without it has to be skipped
        // first.
        if (!entry.Data) continue;
        // The type tag alone decides what Data is cast to; a new case must pair the tag with the
        // struct the library stores under it.
        switch (entry.type) {
            case Descriptor_MarkerSet: {
                const auto& set = *static_cast<const sMarkerSetDescription*>(entry.Data);
                markerSets.append(Type("MarkerSetDescription")(
                    "name"_a = Text(set.szName),
                    "marker_names"_a = NameList(set.szMarkerNames, Bounded(set.nMarkers, SIZE_MAX), 256)));
                break;
            }
            case Descriptor_RigidBody: {
                const auto& body = *static_cast<const sRigidBodyDescription*>(entry.Data);
                rigidBodies.append(RigidBodyDescription(body));
                names.rigidBodies[body.ID] = Text(body.szName);
                break;
            }
            case Descriptor_Skeleton: {
                const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
                skeletons.append(Type("SkeletonDescription")(
                    "name"_a = Text(skeleton.szName), "id"_a = skeleton.skeletonID,
                    "bones"_a = RigidBodyDescriptions(skeleton.RigidBodies, skeleton.nRigidBodies)));
                names.skeletons[skeleton.skeletonID] = Text(skeleton.szName);
                // Uses the same bound as RigidBodyDescriptions, so the bones entered in the book
                // are exactly those in the skeleton's list.
                for (size_t b = 0; b < Bounded(skeleton.nRigidBodies, MAX_DESCRIPTION_BODIES); ++b) {
                    const sRigidBodyDescription& bone = skeleton.RigidBodies[b];
                    // The key is made from both IDs because bone IDs can repeat between skeletons:
                    // bone 1 of skeleton 1 and bone 1 of skeleton 2 need separate names.
                    names.bones[NameBook::BoneKey(skeleton.skeletonID, bone.ID)] = Text(bone.szName);
                }
                break;
            }
            case Descriptor_ForcePlate:
                forcePlates.append(ForcePlateDescription(*static_cast<const sForcePlateDescription*>(entry.Data)));
                break;
            case Descriptor_Device:
                devices.append(DeviceDescription(*static_cast<const sDeviceDescription*>(entry.Data)));
                break;
            case Descriptor_Camera: {
                const auto& camera = *static_cast<const sCameraDescription*>(entry.Data);
                cameras.append(Type("CameraDescription")(
                    "name"_a = Text(camera.szName), "position"_a = Triple(camera.x, camera.y, camera.z),
                    "orientation"_a = py::make_tuple(camera.qx, camera.qy, camera.qz, camera.qw)));
                break;
            }
            case Descriptor_Asset: {
                const auto& asset = *static_cast<const sAssetDescription*>(entry.Data);
                assets.append(AssetDescription(asset));
                // Only the asset's own name enters the book, not those of its bodies or markers.
                names.assets[asset.AssetID] = Text(asset.szName);
                break;
            }
            // A type without a case is passed over, and the remaining entries are still converted.
            default:
                break;
        }
    }
    return Type("Descriptions")("marker_sets"_a = markerSets, "rigid_bodies"_a = rigidBodies, "skeletons"_a = skeletons,
                                "force_plates"_a = forcePlates, "devices"_a = devices, "cameras"_a = cameras,
                                "assets"_a = assets);
}

}  // namespace VortanPython
