// vortan_testkit: what the package's tests need beside the package, as a test-only extension
// module: the scriptable fake server on loopback, sending the test kit's sample scene of
// every kind of record, and a reference client that receives through the library's C++
// interface alone and gives each frame as plain Python values.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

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
#include "SampleScene.h"
#include "VortanClient.h"
#include "VortanHelper.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using TestKit::SampleDescriptions;
using TestKit::SampleFrame;
using TestKit::Scene;

// Starts the server in its constructor, so an object that exists has its sockets bound and its
// ports known. It sets no callback in the config, so the server's threads are given no Python code
// to run.
class Server {
public:
    Server(std::pair<int, int> version, bool multicast, bool describe,
           const std::map<std::string, py::bytes>& responses, bool answerRequests) {
        VortanServer::ServerConfig config;
        // (4, 1) becomes {4, 1, 0, 0}; the fake server writes its records in the version given by
        // the first two bytes.
        config.info.protocolVersion = {static_cast<uint8_t>(version.first), static_cast<uint8_t>(version.second), 0, 0};
        config.info.multicast = multicast;
        config.answerRequests = answerRequests;
        for (const auto& [text, bytes] : responses) {
            // py::bytes converts to a std::string with its length kept, so zero bytes inside a
            // payload survive the copy into the vector.
            const std::string payload = bytes;
            config.responses[text] = std::vector<uint8_t>(payload.begin(), payload.end());
        }
        if (describe) config.descriptions = SampleDescriptions();
        mServer = std::make_unique<VortanServer::FakeServer>(config);
        // When this throws, mServer is already a complete member, so unwinding destroys the
        // FakeServer and its destructor stops it.
        if (!mServer->Start()) throw std::runtime_error("the fake server did not start: " + mServer->Error());
    }

    uint16_t CommandPort() const { return mServer->CommandPort(); }
    uint16_t DataPort() const { return mServer->DataPort(); }
    std::string MulticastGroup() const { return mServer->MulticastDestination().address; }
    size_t Count(uint16_t message) const { return mServer->Count(message); }

    // Sends `count` sample frames numbered from `first` (each also its seed), `rate` a second;
    // the frames sent.
    size_t SendFrames(size_t count, double rate, int32_t first) {
        // The loop touches no Python object, so other Python threads can run while this one sleeps
        // and sends.
        py::gil_scoped_release release;
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (size_t i = 0; i < count; ++i) {
            // Frame i is due i / rate seconds after the start: at a rate of 100, frame 5 goes out
            // at 50 ms. A late frame does not shift the ones after it. `rate` must be above zero.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(i) / rate)));
            // With `first` 10 and `count` 3 the numbers are 10, 11 and 12. A frame that could not
            // be sent uses up its number but is not counted.
            if (mServer->SendFrame(SampleFrame(Scene::EveryKind, first + static_cast<int>(i)))) ++sent;
        }
        return sent;
    }

    void Stop() {
        // Stopping joins the server's threads, which takes until the receive loop next looks at
        // its stop flag.
        py::gil_scoped_release release;
        mServer->Stop();
    }

private:
    std::unique_ptr<VortanServer::FakeServer> mServer;
};

// ---- The reference client ----

py::tuple BodyRecord(const sRigidBodyData& b) {
    // The values carry no names on the Python side, so their order is part of the interface; the
    // same holds for the other tuples here.
    return py::make_tuple(b.ID, b.x, b.y, b.z, b.qx, b.qy, b.qz, b.qw, b.TrackingError, b.TrackingFlags);
}

py::tuple MarkerRecord(const sMarker& m) {
    return py::make_tuple(m.ID, m.x, m.y, m.z, m.size, m.MarkerFlags, m.Residual);
}

// A count of 0 gives an empty list, and `positions` is not read.
py::list PositionRecords(const MarkerPosition* positions, int32_t count) {
    py::list list;
    for (int32_t i = 0; i < count; ++i) list.append(py::make_tuple(positions[i][0], positions[i][1], positions[i][2]));
    return list;
}

// Serves force plates and devices alike, as both record types have the members used here. A source
// with two channels of three values becomes (ID, [(a, b, c), (d, e, f)]).
template <typename Analog>
py::list AnalogRecords(const Analog* sources, int32_t count) {
    py::list list;
    for (int32_t i = 0; i < count; ++i) {
        py::list channels;
        for (int32_t c = 0; c < sources[i].nChannels; ++c) {
            py::list values;
            // A channel has its own number of values within the one mocap frame, so channels may
            // differ in length.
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
    // The loops go by the record's own counts; entries past a count are not read.
    py::list markerSets, bodies, skeletons, assets, labeled;
    for (int32_t i = 0; i < f.nMarkerSets; ++i) {
        markerSets.append(py::make_tuple(std::string(f.MarkerSets[i].szName),
                                         PositionRecords(f.MarkerSets[i].Markers, f.MarkerSets[i].nMarkers)));
    }
    for (int32_t i = 0; i < f.nRigidBodies; ++i) bodies.append(BodyRecord(f.RigidBodies[i]));
    // Bones are rigid body records too, so they come out in the same form as the top-level bodies.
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
    // Numbers go out as the client stored them: the timecode words stay undecoded and the precise
    // time stays split into seconds and fraction, so a comparison sees no rounding from a
    // conversion here.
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

// Pairs FreeFrame with the CopyFrame call in OnFrame. It is held through unique_ptr, so a growing
// vector moves pointers and not frames.
struct FrameCopy {
    sFrameOfMocapData frame;
    ~FrameCopy() { VortanHelper::FreeFrame(&frame); }
};

// Collects frames as C++ copies and turns them into Python values when asked: OnFrame stores,
// Frames converts. Nothing here removes a stored frame, so they add up over the object's life,
// across reconnects too.
class ReferenceClient {
public:
    // Registered before Connect can be called, so the callback is in place for the first frame.
    ReferenceClient() { mClient.SetFrameReceivedCallback(&ReferenceClient::OnFrame, this); }
    ~ReferenceClient() { Close(); }

    void Connect(uint16_t commandPort, uint16_t dataPort, bool unicast, const std::string& group) {
        sVortanClientConnectParams params;
        params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
        params.commandPort = commandPort;
        params.dataPort = dataPort;
        params.hostAddress = "127.0.0.1";
        params.localInterface = "127.0.0.1";
        // A borrowed pointer, good for as long as `group` lives, which covers the Connect call
        // below.
        params.multicastGroup = group.c_str();
        ErrorCode result;
        {
            // The GIL is free during the connect; the inner scope ends, and takes it back, before
            // the result is checked.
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
        // Held through the whole conversion, so the list is one consistent snapshot. OnFrame waits
        // for this lock without needing the GIL, so the two cannot block each other.
        std::lock_guard<std::mutex> lock(mMutex);
        py::list frames;
        for (const auto& copy : mFrames) frames.append(FrameRecord(copy->frame));
        return frames;
    }

    // Stored frames are kept, so Received and Frames still answer after a close.
    void Close() {
        py::gil_scoped_release release;
        mClient.Disconnect();
    }

private:
    // Static because the client takes a plain function with a context pointer; the context is the
    // `this` given in the constructor. It uses no Python object, so it needs no GIL.
    static void OnFrame(sFrameOfMocapData* frame, void* context) {
        auto& self = *static_cast<ReferenceClient*>(context);
        auto copy = std::make_unique<FrameCopy>();
        // Copied before the lock is taken, so mMutex is held just for the push_back.
        VortanHelper::CopyFrame(frame, &copy->frame);
        std::lock_guard<std::mutex> lock(self.mMutex);
        self.mFrames.push_back(std::move(copy));
    }

    std::mutex mMutex;  // guards mFrames
    std::vector<std::unique_ptr<FrameCopy>> mFrames;
    // Declared last and so destroyed first, while the mutex and the frames its callback uses still
    // exist.
    VortanClient mClient;
};

}  // namespace

PYBIND11_MODULE(vortan_testkit, module) {
    module.doc() = "Test-only: a fake tracking server and a reference client on loopback.";
    // The types in py::init and the py::arg names match the constructor by position, so the three
    // change together.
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
    // The arguments of connect are what a Server reports as command_port, data_port and
    // multicast_group. None has a default, so the group is passed for unicast too.
    py::class_<ReferenceClient>(module, "ReferenceClient")
        .def(py::init<>())
        .def("connect", &ReferenceClient::Connect, py::arg("command_port"), py::arg("data_port"), py::arg("unicast"),
             py::arg("multicast_group"))
        .def_property_readonly("received", &ReferenceClient::Received)
        .def("frames", &ReferenceClient::Frames)
        .def("close", &ReferenceClient::Close);
    module.def("free_udp_port", &VortanServer::FreeUdpPort);
}
