/*
 * Walks the library's description list once and copies the rigid bodies, skeletons and force
 * plates into plain structs that own their strings. Nothing in the result points back into the
 * list, so the caller may free it afterwards. Counts and text lengths taken from the list are
 * limited to the size of their arrays before use.
 */
#include "BridgeDescriptions.h"

#include <algorithm>
#include <cstring>

namespace VortanBridge {

namespace {

// A text field of a record, read no further than its array.
template <size_t N>
std::string Text(const char (&field)[N]) {
    // A field filled to its last character has no terminating zero, and strnlen then stops at N.
    return std::string(field, strnlen(field, N));
}

// A count of -1 gives 0, and one above the capacity gives the capacity.
int32_t Bounded(int32_t count, int32_t capacity) { return std::clamp(count, 0, capacity); }

BodyDescription Body(const sRigidBodyDescription& body) {
    BodyDescription copy;
    copy.id = body.ID;
    copy.parentId = body.ParentID;
    copy.name = Text(body.szName);
    copy.offset[0] = body.OffsetX;
    copy.offset[1] = body.OffsetY;
    copy.offset[2] = body.OffsetZ;
    return copy;
}

}  // namespace

BridgeDescriptions BridgeDescriptions::From(const sDataDescriptions* list, std::string server) {
    BridgeDescriptions descriptions;
    descriptions.server = std::move(server);
    const int32_t count = list ? Bounded(list->nDataDescriptions, MAX_DESCRIPTIONS) : 0;
    for (int32_t i = 0; i < count; ++i) {
        const sDataDescription& entry = list->Descriptions[i];
        // The type decides which struct Data is cast to, so the two must agree; entries of other
        // types are passed over.
        if (!entry.Data) continue;
        if (entry.type == Descriptor_RigidBody) {
            descriptions.rigidBodies.push_back(Body(*static_cast<const sRigidBodyDescription*>(entry.Data)));
        } else if (entry.type == Descriptor_Skeleton) {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
            SkeletonDescription copy{skeleton.skeletonID, Text(skeleton.szName), {}};
            for (int32_t b = 0; b < Bounded(skeleton.nRigidBodies, MAX_DESCRIPTION_BODIES); ++b)
                copy.bones.push_back(Body(skeleton.RigidBodies[b]));
            descriptions.skeletons.push_back(std::move(copy));
        } else if (entry.type == Descriptor_ForcePlate) {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.Data);
            ForcePlateDescription copy{plate.ID, Text(plate.szSerialNumber), {}};
            for (int32_t c = 0; c < Bounded(plate.nChannels, MAX_CHANNELS); ++c)
                copy.channelNames.push_back(Text(plate.szChannelNames[c]));
            descriptions.forcePlates.push_back(std::move(copy));
        }
    }
    return descriptions;
}

}  // namespace VortanBridge
