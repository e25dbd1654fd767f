// Library-wide definitions of the public records.
#include <cstring>

#include "VortanDataModel.h"

sFrameOfMocapData::sFrameOfMocapData() {
    // Every count, pointer, text and stamp zero; then the rigid bodies at their defaults.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    for (sRigidBodyData& body : RigidBodies) body = sRigidBodyData();
}
