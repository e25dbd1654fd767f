// The sample scene of the tests, the benchmarks and the fuzz seeds: a frame, and the data
// descriptions of what it holds, for the protocol writer to send at any version.
//
// Identifiers are distinct across the scene and large enough that their four bytes do not
// turn up elsewhere in a payload, so that a test can find a record by its ID. Frame values
// follow a seed: two frames of one scene have the same shape and differ in every field that
// some version leaves out.
#pragma once

#include <string>
#include <vector>

#include "ProtocolWriter.h"

namespace TestKit {

enum class Scene {
    // A few records of every kind, with markers on the rigid bodies for the versions that
    // send them, and a camera; the last marker set, rigid body and force plate hold no
    // markers or channels. The scene of the tests and the fuzz seeds.
    EveryKind,
    // The benchmarks' scenes. Small: 5 rigid bodies and 20 labeled markers. Medium: 50 rigid
    // bodies, 2 skeletons of 21 bones, 200 labeled markers, 4 force plates of 8 channels of 10
    // values and an asset of 5 bodies and 10 markers. Large: 1000 rigid bodies and 1000
    // labeled markers. Their rigid body descriptions have 4 markers each.
    Small,
    Medium,
    Large,
};

VortanProtocol::Frame SampleFrame(Scene scene = Scene::EveryKind, int seed = 1);

// The descriptions of SampleFrame(scene): marker sets, rigid bodies, skeletons, force
// plates, devices, cameras and assets, in that order.
std::vector<VortanProtocol::Description> SampleDescriptions(Scene scene = Scene::EveryKind);

// A rigid body description as the scene has them: no parent, and `markers` markers, each
// with a position, a label and a name.
VortanProtocol::RigidBodyDescription SampleBodyDescription(const std::string& name, int32_t id, int markers);

}  // namespace TestKit
