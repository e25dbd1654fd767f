// The library's records as the package's plain Python objects (the dataclasses of
// vortan._types). Called with the GIL held.
#pragma once

#include "FrameObjects.h"
#include "VortanDataModel.h"
#include "VortanServerDiscovery.h"
#include "VortanTypes.h"
#include <pybind11/pybind11.h>

namespace VortanPython {

pybind11::object ServerInfoObject(const sServerDescription& description);
pybind11::object DiscoveredServerObject(const sVortanDiscoveredServer& server);
// The descriptions, and their names by the IDs that frames carry into `names`.
pybind11::object DescriptionsObject(const sDataDescriptions& list, NameBook& names);

}  // namespace VortanPython
