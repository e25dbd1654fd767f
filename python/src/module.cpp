// The extension module vortan._vortan: the native half of the package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ClientBinding.h"
#include "FrameObjects.h"
#include "LogRoute.h"
#include "Records.h"
#include "VortanHelper.h"
#include "VortanServerDiscovery.h"

namespace py = pybind11;

namespace {

using namespace VortanPython;

// The longest single sleep of Discover, and so roughly how long Ctrl+C can go unnoticed.
constexpr std::chrono::milliseconds kSignalSlice{50};
constexpr int kEulerOrders = 24;

// Blocks the caller for about `seconds` while other Python threads run, since the GIL is released
// around the library calls and the sleeps. A failed start gives an empty list, just like a search
// that found nothing. With zero or negative seconds the wait loop is skipped.
py::list Discover(double seconds, uint16_t port) {
    VortanServerDiscovery discovery;
    bool started = false;
    {
        py::gil_scoped_release release;
        started = discovery.StartDiscovery(port);
    }
    if (!started) return py::list();
    // The cast is needed because a duration counted in double does not convert implicitly to the
    // clock's integer ticks.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < deadline) {
        {
            py::gil_scoped_release release;
            const auto left = deadline - std::chrono::steady_clock::now();
            // The last slice is cut to the time left: 0.12 seconds become sleeps of about 50, 50
            // and 20 ms.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSignalSlice));
        }
        // Needs the GIL, so it stands outside the released scope. A signal handler that raises, as
        // for Ctrl+C, ends the search with that exception.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    std::vector<sVortanDiscoveredServer> servers;
    {
        py::gil_scoped_release release;
        discovery.EndDiscovery();
        // Copied into plain C++ records while the GIL is released; the Python objects are built
        // from them only after it is held again.
        servers = discovery.GetAllDiscoveredServers();
    }
    py::list found;
    for (const sVortanDiscoveredServer& server : servers) found.append(DiscoveredServerObject(server));
    return found;
}

py::tuple QuaternionToEuler(const std::array<float, 4>& quaternion, int order) {
    // Checked before the cast, so that only numbers from 0 to 23 become a VortanEulerOrder.
    if (order < 0 || order >= kEulerOrders) {
        throw py::value_error("order must be one of the 24 EulerOrder values, not " + std::to_string(order));
    }
    float first = 0, second = 0, third = 0;
    VortanHelper::QuatToEuler(quaternion.data(), static_cast<VortanEulerOrder>(order), first, second, third);
    return py::make_tuple(first, second, third);
}

py::tuple DecodeId(int64_t combined) {
    // Accepts the 32 bits read as signed or as unsigned: -1 and 4294967295 are the same ID. The
    // int64_t parameter lets both forms arrive intact, and the cast to uint32_t below brings them
    // to the same bits.
    if (combined < INT32_MIN || combined > UINT32_MAX) {
        throw py::value_error("a combined ID has 32 bits, not " + std::to_string(combined));
    }
    int entity = 0, member = 0;
    VortanHelper::DecodeID(static_cast<int>(static_cast<uint32_t>(combined)), &entity, &member);
    return py::make_tuple(entity, member);
}

py::tuple DecodeTimecode(uint32_t timecode, uint32_t subframe) {
    int hours = 0, minutes = 0, seconds = 0, frames = 0, sub = 0;
    VortanHelper::DecodeTimecode(timecode, subframe, &hours, &minutes, &seconds, &frames, &sub);
    return py::make_tuple(hours, minutes, seconds, frames, sub);
}

std::string TimecodeString(uint32_t timecode, uint32_t subframe) {
    char text[32];
    VortanHelper::TimecodeStringify(timecode, subframe, text, sizeof(text));
    return text;
}

py::tuple LibraryVersion() {
    unsigned char version[4] = {};
    VortanHelper::VortanVersion(version);
    return py::make_tuple(version[0], version[1], version[2], version[3]);
}

}  // namespace

PYBIND11_MODULE(_vortan, module) {
    module.doc() = "The native half of the vortan package; use the package, not this module.";
    BindFrames(module);
    BindClient(module);
    module.def("library_version", &LibraryVersion);
    module.def("discover", &Discover, py::arg("seconds"), py::arg("command_port"));
    module.def("quaternion_to_euler", &QuaternionToEuler, py::arg("quaternion"), py::arg("order"));
    module.def("decode_id", &DecodeId, py::arg("combined_id"));
    module.def("decode_timecode", &DecodeTimecode, py::arg("timecode"), py::arg("subframe"));
    module.def("timecode_string", &TimecodeString, py::arg("timecode"), py::arg("subframe"));
    module.def("set_log_handler", &LogRoute::SetHandler, py::arg("handler"));
    module.def("shutdown", &LogRoute::Shutdown);
    // The library's defaults, so that the package's signatures name the same ones.
    module.attr("DEFAULT_COMMAND_PORT") = VORTAN_DEFAULT_COMMAND_PORT;
    module.attr("DEFAULT_DATA_PORT") = VORTAN_DEFAULT_DATA_PORT;
    module.attr("DEFAULT_MULTICAST_GROUP") = VORTAN_DEFAULT_MULTICAST_GROUP;
}
