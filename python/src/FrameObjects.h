// A frame in Python: the Frame and the records it holds, read from its snapshot when they are
// asked for, and views of its arrays through the buffer protocol.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "FrameSnapshot.h"

namespace VortanPython {

// Names from the server's descriptions by the IDs that frames carry.
struct NameBook {
    using ById = std::unordered_map<int32_t, pybind11::object>;
    ById rigidBodies, skeletons, assets;
    // By BoneKey.
    std::unordered_map<int64_t, pybind11::object> bones;

    // A bone of a skeleton, by the bone's ID in the skeleton's description. Frames carry it
    // alone or, from most servers, combined with the skeleton's (in the upper 16 bits).
    static int64_t BoneKey(int32_t skeleton, int32_t bone);
    pybind11::object BoneName(int32_t skeleton, int32_t boneInFrame) const;

    // The name, or None.
    template <typename Key>
    static pybind11::object Find(const std::unordered_map<Key, pybind11::object>& names, Key key) {
        const auto found = names.find(key);
        return found == names.end() ? pybind11::none() : found->second;
    }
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
