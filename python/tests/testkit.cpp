// vortan_testkit: what the package's tests need beside the package, as a test-only extension
// module: the scriptable fake server on loopback with a frame of every kind and descriptions
// of every kind, and a reference client that receives through the library's C++ interface
// alone and gives each frame and description list as plain Python values.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeServer.h"
#include "ProtocolWriter.h"
#include "VortanClient.h"
#include "VortanHelper.h"
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using namespace VortanProtocol;

int32_t Combined(int32_t owner, int32_t member) { return owner << 16 | member; }

RigidBody Body(int32_t id, uint64_t index, bool tracked) {
    const float t = 0.01f * static_cast<float>(index);
    RigidBody body;
    body.id = id;
    body.x = 0.1f * static_cast<float>(id) + t;
    body.y = 1.5f - t;
    body.z = -0.25f * static_cast<float>(id);
    body.qx = 0.1f;
    body.qy = 0.2f + t;
    body.qz = 0.3f;
    body.qw = 0.9f;
    body.error = 0.0005f * static_cast<float>(id);
    body.flags = tracked ? 1 : 0;
    body.legacyMarkers = {{1, 2, 3}};
    return body;
}

Marker KitMarker(int32_t id, uint64_t index) {
    Marker marker;
    marker.id = id;
    marker.x = 0.5f * static_cast<float>(id);
    marker.y = 0.001f * static_cast<float>(index);
    marker.z = -1.0f;
    marker.size = 0.012f;
    marker.flags = static_cast<int16_t>(id & 3);
    marker.residual = 0.0002f * static_cast<float>(id);
    return marker;
}

Analog KitAnalog(int32_t id, size_t channels, size_t values, uint64_t index) {
    Analog analog;
    analog.id = id;
    for (size_t c = 0; c < channels; ++c) {
        std::vector<float> samples;
        for (size_t v = 0; v < values; ++v)
            samples.push_back(static_cast<float>(index) + 0.25f * static_cast<float>(c * 10 + v));
        analog.channels.push_back(samples);
    }
    return analog;
}

// Frame `index` of every kind of data; a server sends of it what its version carries.
Frame KitFrame(int32_t number, uint64_t index) {
    Frame frame;
    frame.frameNumber = number;
    frame.markerSets = {{"set_a", {{1, 2, 3}, {4, 5, 6}, {7, 8, static_cast<float>(index)}}}, {"set_b", {}}};
    frame.otherMarkers = {{0.5f, 0.25f, static_cast<float>(index)}, {-1, -2, -3}};
    frame.rigidBodies = {Body(1, index, true), Body(2, index, true), Body(3, index, false)};
    Skeleton skeleton;
    skeleton.id = 7;
    for (int32_t bone = 1; bone <= 3; ++bone) skeleton.bones.push_back(Body(Combined(7, bone), index, true));
    frame.skeletons = {skeleton};
    Asset asset;
    asset.id = 9;
    asset.bodies = {Body(Combined(9, 1), index, true), Body(Combined(9, 2), index, false)};
    asset.markers = {KitMarker(Combined(9, 1), index), KitMarker(Combined(9, 2), index)};
    frame.assets = {asset};
    for (int32_t id = 1; id <= 4; ++id) frame.labeledMarkers.push_back(KitMarker(Combined(1, id), index));
    frame.forcePlates = {KitAnalog(1, 3, 4, index), KitAnalog(2, 3, 4, index)};
    frame.devices = {KitAnalog(5, 2, 2, index)};
    frame.latency = 0.004f;
    frame.timecode = 0x01020300u | static_cast<uint32_t>(index % 30);
    frame.timecodeSubframe = static_cast<uint32_t>(index % 4);
    frame.timestamp = 0.01 * static_cast<double>(index) + 0.5;
    frame.cameraMidExposureTimestamp = 1000000 + index * 100;
    frame.cameraDataReceivedTimestamp = 1000040 + index * 100;
    frame.transmitTimestamp = 1000080 + index * 100;
    frame.preciseTimeSeconds = 1700000000u + static_cast<uint32_t>(index);
    frame.preciseTimeFraction = 12345;
    frame.frameFlags = 2;
    return frame;
}

RigidBodyDescription BodyDescription(const std::string& name, int32_t id, int32_t parent) {
    RigidBodyDescription body;
    body.name = name;
    body.id = id;
    body.parentId = parent;
    body.offsetX = 0.1f * static_cast<float>(id);
    body.offsetY = 0.2f;
    body.offsetZ = -0.3f;
    for (int m = 0; m < 2; ++m) {
        body.markerPositions.push_back({0.01f * static_cast<float>(m), 0.02f, 0.03f});
        body.markerLabels.push_back(m + 1);
        body.markerNames.push_back(name + "_m" + std::to_string(m + 1));
    }
    return body;
}

std::vector<Description> KitDescriptions() {
    std::vector<Description> list;
    list.push_back(MarkerSetDescription{"set_a", {"a1", "a2", "a3"}});
    list.push_back(BodyDescription("Body1", 1, -1));
    list.push_back(BodyDescription("Body2", 2, 1));
    list.push_back(BodyDescription("Body3", 3, -1));
    SkeletonDescription skeleton;
    skeleton.name = "Walker";
    skeleton.id = 7;
    skeleton.bones = {BodyDescription("Hips", 1, -1), BodyDescription("Spine", 2, 1), BodyDescription("Head", 3, 2)};
    list.push_back(skeleton);
    for (int32_t id = 1; id <= 2; ++id) {
        ForcePlateDescription plate;
        plate.id = id;
        plate.serialNumber = "FP-" + std::to_string(id);
        plate.width = 0.6f;
        plate.length = 0.4f;
        plate.originX = static_cast<float>(id);
        plate.calibrationMatrix[1][2] = 3.5f;
        plate.corners[3][1] = -0.5f;
        plate.plateType = 1;
        plate.channelDataType = 2;
        plate.channelNames = {"Fx", "Fy", "Fz"};
        list.push_back(plate);
    }
    list.push_back(DeviceDescription{5, "EMG", "DEV-5", 3, 1, {"left", "right"}});
    list.push_back(CameraDescription{"Camera1", 1, 2, 3, 0, 0, 0.6f, 0.8f});
    AssetDescription asset;
    asset.name = "Prop";
    asset.assetType = 1;
    asset.assetId = 9;
    asset.bodies = {BodyDescription("PropBody1", 1, -1), BodyDescription("PropBody2", 2, 1)};
    asset.markers = {MarkerDescription{"p1", 1, 0.1f, 0.2f, 0.3f, 0.01f, 1}};
    list.push_back(asset);
    return list;
}

class Server {
public:
    Server(std::pair<int, int> version, bool multicast, bool describe, std::map<std::string, py::bytes> responses,
           bool answerRequests) {
        VortanServer::ServerConfig config;
        config.info.protocolVersion = {static_cast<uint8_t>(version.first), static_cast<uint8_t>(version.second), 0, 0};
        config.info.multicast = multicast;
        config.answerRequests = answerRequests;
        for (const auto& [text, bytes] : responses) {
            const std::string payload = bytes;
            config.responses[text] = std::vector<uint8_t>(payload.begin(), payload.end());
        }
        if (describe) config.descriptions = KitDescriptions();
        mServer = std::make_unique<VortanServer::FakeServer>(config);
        if (!mServer->Start()) throw std::runtime_error("the fake server did not start: " + mServer->Error());
    }

    uint16_t CommandPort() const { return mServer->CommandPort(); }
    uint16_t DataPort() const { return mServer->DataPort(); }
    std::string MulticastGroup() const { return mServer->MulticastDestination().address; }
    size_t Count(uint16_t message) const { return mServer->Count(message); }

    // Sends `count` kit frames numbered from `first`, `rate` a second; the frames sent.
    size_t SendFrames(size_t count, double rate, int32_t first) {
        py::gil_scoped_release release;
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(i) / rate)));
            if (mServer->SendFrame(KitFrame(first + static_cast<int32_t>(i), i))) ++sent;
        }
        return sent;
    }

    void Stop() {
        py::gil_scoped_release release;
        mServer->Stop();
    }

private:
    std::unique_ptr<VortanServer::FakeServer> mServer;
};

// ---- The reference client ----

py::tuple BodyRecord(const sRigidBodyData& b) {
    return py::make_tuple(b.ID, b.x, b.y, b.z, b.qx, b.qy, b.qz, b.qw, b.TrackingError, b.TrackingFlags);
}

py::tuple MarkerRecord(const sMarker& m) {
    return py::make_tuple(m.ID, m.x, m.y, m.z, m.size, m.MarkerFlags, m.Residual);
}

py::list PositionRecords(const MarkerPosition* positions, int32_t count) {
    py::list list;
    for (int32_t i = 0; i < count; ++i) list.append(py::make_tuple(positions[i][0], positions[i][1], positions[i][2]));
    return list;
}

template <typename Analog>
py::list AnalogRecords(const Analog* sources, int32_t count) {
    py::list list;
    for (int32_t i = 0; i < count; ++i) {
        py::list channels;
        for (int32_t c = 0; c < sources[i].nChannels; ++c) {
            py::list values;
            for (int32_t v = 0; v < sources[i].Channels[c].nFrames; ++v)
                values.append(sources[i].Channels[c].Values[v]);
            channels.append(py::tuple(values));
        }
        list.append(py::make_tuple(sources[i].ID, channels));
    }
    return list;
}

// A frame as plain values, read straight from the library's record.
py::dict FrameRecord(const sFrameOfMocapData& f) {
    py::list markerSets, bodies, skeletons, assets, labeled;
    for (int32_t i = 0; i < f.nMarkerSets; ++i) {
        markerSets.append(py::make_tuple(std::string(f.MarkerSets[i].szName),
                                         PositionRecords(f.MarkerSets[i].Markers, f.MarkerSets[i].nMarkers)));
    }
    for (int32_t i = 0; i < f.nRigidBodies; ++i) bodies.append(BodyRecord(f.RigidBodies[i]));
    for (int32_t i = 0; i < f.nSkeletons; ++i) {
        py::list bones;
        for (int32_t b = 0; b < f.Skeletons[i].nRigidBodies; ++b)
            bones.append(BodyRecord(f.Skeletons[i].RigidBodies[b]));
        skeletons.append(py::make_tuple(f.Skeletons[i].skeletonID, bones));
    }
    for (int32_t i = 0; i < f.nAssets; ++i) {
        py::list assetBodies, assetMarkers;
        for (int32_t b = 0; b < f.Assets[i].nRigidBodies; ++b)
            assetBodies.append(BodyRecord(f.Assets[i].RigidBodies[b]));
        for (int32_t m = 0; m < f.Assets[i].nMarkers; ++m) assetMarkers.append(MarkerRecord(f.Assets[i].Markers[m]));
        assets.append(py::make_tuple(f.Assets[i].assetID, assetBodies, assetMarkers));
    }
    for (int32_t i = 0; i < f.nLabeledMarkers; ++i) labeled.append(MarkerRecord(f.LabeledMarkers[i]));
    return py::dict(
        "frame_number"_a = f.iFrameNumber, "timestamp"_a = f.fFrameTimestamp,
        "raw_timecode"_a = py::make_tuple(f.Timecode, f.TimecodeSubframe),
        "stamps"_a = py::make_tuple(f.CameraMidExposureTimestamp, f.CameraDataReceivedTimestamp, f.TransmitTimestamp),
        "precise_time"_a = py::make_tuple(f.PreciseTimeSeconds, f.PreciseTimeFraction), "flags"_a = f.FrameFlags,
        "marker_sets"_a = markerSets, "other_markers"_a = PositionRecords(f.OtherMarkers, f.nOtherMarkers),
        "rigid_bodies"_a = bodies, "skeletons"_a = skeletons, "assets"_a = assets, "labeled_markers"_a = labeled,
        "force_plates"_a = AnalogRecords(f.ForcePlates, f.nForcePlates),
        "devices"_a = AnalogRecords(f.Devices, f.nDevices));
}

struct FrameCopy {
    sFrameOfMocapData frame;
    ~FrameCopy() { VortanHelper::FreeFrame(&frame); }
};

class ReferenceClient {
public:
    ReferenceClient() { mClient.SetFrameReceivedCallback(&ReferenceClient::OnFrame, this); }
    ~ReferenceClient() { Close(); }

    void Connect(uint16_t commandPort, uint16_t dataPort, bool unicast, const std::string& group) {
        sVortanClientConnectParams params;
        params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
        params.commandPort = commandPort;
        params.dataPort = dataPort;
        params.hostAddress = "127.0.0.1";
        params.localInterface = "127.0.0.1";
        params.multicastGroup = group.c_str();
        ErrorCode result;
        {
            py::gil_scoped_release release;
            result = mClient.Connect(params);
        }
        if (result != ErrorCode_OK)
            throw std::runtime_error("the reference client did not connect: " + std::to_string(result));
    }

    size_t Received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames.size();
    }

    py::list Frames() {
        std::lock_guard<std::mutex> lock(mMutex);
        py::list frames;
        for (const auto& copy : mFrames) frames.append(FrameRecord(copy->frame));
        return frames;
    }

    void Close() {
        py::gil_scoped_release release;
        mClient.Disconnect();
    }

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context) {
        auto& self = *static_cast<ReferenceClient*>(context);
        auto copy = std::make_unique<FrameCopy>();
        VortanHelper::CopyFrame(frame, &copy->frame);
        std::lock_guard<std::mutex> lock(self.mMutex);
        self.mFrames.push_back(std::move(copy));
    }

    std::mutex mMutex;  // guards mFrames
    std::vector<std::unique_ptr<FrameCopy>> mFrames;
    VortanClient mClient;
};

}  // namespace

PYBIND11_MODULE(vortan_testkit, module) {
    module.doc() = "Test-only: a fake tracking server and a reference client on loopback.";
    py::class_<Server>(module, "Server")
        .def(py::init<std::pair<int, int>, bool, bool, std::map<std::string, py::bytes>, bool>(),
             py::arg("version") = std::make_pair(4, 1), py::arg("multicast") = true, py::arg("describe") = true,
             py::arg("responses") = std::map<std::string, py::bytes>{}, py::arg("answer_requests") = true)
        .def_property_readonly("command_port", &Server::CommandPort)
        .def_property_readonly("data_port", &Server::DataPort)
        .def_property_readonly("multicast_group", &Server::MulticastGroup)
        .def("count", &Server::Count, py::arg("message"))
        .def("send_frames", &Server::SendFrames, py::arg("count"), py::arg("rate"), py::arg("first") = 1)
        .def("stop", &Server::Stop);
    py::class_<ReferenceClient>(module, "ReferenceClient")
        .def(py::init<>())
        .def("connect", &ReferenceClient::Connect, py::arg("command_port"), py::arg("data_port"), py::arg("unicast"),
             py::arg("multicast_group"))
        .def_property_readonly("received", &ReferenceClient::Received)
        .def("frames", &ReferenceClient::Frames)
        .def("close", &ReferenceClient::Close);
    module.def("free_udp_port", &VortanServer::FreeUdpPort);
}
