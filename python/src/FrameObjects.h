// A frame in Python: the Frame and the records it holds, read from its snapshot when they are
// asked for, and views of its arrays through the buffer protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "FrameSnapshot.h"
#include <pybind11/pybind11.h>

namespace VortanPython {

// Names from the server's descriptions by the IDs that frames carry; skeleton bones by their
// combined ID (the skeleton's ID in the upper 16 bits, the bone's in the lower).
struct NameBook {
    using ById = std::unordered_map<int32_t, pybind11::object>;
    ById rigidBodies, skeletons, bones, assets;

    // The name, or None.
    static pybind11::object Find(const ById& names, int32_t id);
};

using Names = std::shared_ptr<const NameBook>;
using Snapshot = std::shared_ptr<const FrameSnapshot>;

struct RigidBody {
    sRigidBodyData data;
    pybind11::object name;
};

struct Marker {
    sMarker data;
};

struct Frame {
    Snapshot snapshot;
    Names names;
};

// Defines Frame, RigidBody, Marker, MarkerSet, Skeleton, Asset, Analog and ArrayView.
void BindFrames(pybind11::module_& module);

}  // namespace VortanPython
