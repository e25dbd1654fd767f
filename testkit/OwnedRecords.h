// Decoded records that a test or a benchmark owns: a frame record on the heap (it is large)
// whose arrays are released with it, and a description list released with all it points to.
#pragma once

#include <memory>

#include "VortanHelper.h"
#include "wire/FrameDecoder.h"

namespace TestKit {

struct FrameRelease {
    void operator()(sFrameOfMocapData* frame) const {
        VortanWire::ReleaseFrameArrays(frame);
        delete frame;
    }
};
using OwnedFrame = std::unique_ptr<sFrameOfMocapData, FrameRelease>;

inline OwnedFrame NewFrame() { return OwnedFrame(new sFrameOfMocapData()); }

struct DescriptionsRelease {
    void operator()(sDataDescriptions* list) const { VortanHelper::FreeDescriptions(list); }
};
using OwnedDescriptions = std::unique_ptr<sDataDescriptions, DescriptionsRelease>;

}  // namespace TestKit
