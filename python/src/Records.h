// The library's records as the package's plain Python objects (the dataclasses of
// vortan._types). Called with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include "FrameObjects.h"
#include "VortanDataModel.h"
#include "VortanHealth.h"
#include "VortanServerDiscovery.h"
#include "VortanTypes.h"

namespace VortanPython {

pybind11::object ServerInfoObject(const sServerDescription& description);
pybind11::object DiscoveredServerObject(const sVortanDiscoveredServer& server);
// The library's counters, with the package's own of its queues (a QueueStats).
pybind11::object StatisticsObject(const sVortanClientStatistics& statistics, const pybind11::object& queue);
// The descriptions, and their names by the IDs that frames carry into `names`.
pybind11::object DescriptionsObject(const sDataDescriptions& list, NameBook& names);

}  // namespace VortanPython
