// The public records' constructor, and the copy and release of frames and descriptions.
#include <algorithm>
#include <cstring>

#include "VortanDataModel.h"
#include "VortanHelper.h"
#include "wire/DescriptionDecoder.h"

sFrameOfMocapData::sFrameOfMocapData() {
    // Every count, pointer, text and stamp zero; then the rigid bodies at their defaults.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    for (sRigidBodyData& body : RigidBodies) body = sRigidBodyData();
}

namespace VortanHelper {

namespace {

// A new heap array holding a copy of `count` elements of `source` (constructed first, then
// assigned, so records with defaults get them before being overwritten).
template <typename T>
T* CopyArray(const T* source, int count) {
    T* copy = new T[count > 0 ? count : 0];
    if (count > 0) std::copy(source, source + count, copy);
    return copy;
}

MarkerPosition* CopyPositions(const MarkerPosition* source, int count) {
    auto* copy = new MarkerPosition[count];
    std::memcpy(copy, source, sizeof(MarkerPosition) * static_cast<size_t>(count));
    return copy;
}

}  // namespace

namespace {

// The heap arrays below the counts, which a copy gets of its own, set to none.
void ForgetArrays(sFrameOfMocapData& frame) {
    for (int i = 0; i < frame.nMarkerSets; ++i) frame.MarkerSets[i].Markers = nullptr;
    for (int i = 0; i < frame.nSkeletons; ++i) frame.Skeletons[i].RigidBodies = nullptr;
    for (int i = 0; i < frame.nAssets; ++i) {
        frame.Assets[i].RigidBodies = nullptr;
        frame.Assets[i].Markers = nullptr;
    }
    frame.OtherMarkers = nullptr;
}

}  // namespace

void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    *destination = *source;
    ForgetArrays(*destination);
    try {
        for (int i = 0; i < source->nMarkerSets; ++i) {
            const sMarkerSetData& set = source->MarkerSets[i];
            if (set.nMarkers > 0) destination->MarkerSets[i].Markers = CopyPositions(set.Markers, set.nMarkers);
        }
        for (int i = 0; i < source->nSkeletons; ++i) {
            const sSkeletonData& skeleton = source->Skeletons[i];
            destination->Skeletons[i].RigidBodies = CopyArray(skeleton.RigidBodies, skeleton.nRigidBodies);
        }
        for (int i = 0; i < source->nAssets; ++i) {
            const sAssetData& asset = source->Assets[i];
            destination->Assets[i].RigidBodies = CopyArray(asset.RigidBodies, asset.nRigidBodies);
            destination->Assets[i].Markers = CopyArray(asset.Markers, asset.nMarkers);
        }
        if (source->nOtherMarkers > 0) {
            destination->OtherMarkers = CopyPositions(source->OtherMarkers, source->nOtherMarkers);
        }
    } catch (...) {
        // What was copied goes again, and the copy holds no array: releasing it is harmless.
        FreeFrame(destination);
        ForgetArrays(*destination);
        throw;
    }
}

void FreeFrame(sFrameOfMocapData* frame) {
    for (int i = 0; i < frame->nMarkerSets; ++i) {
        sMarkerSetData& set = frame->MarkerSets[i];
        if (set.nMarkers > 0) delete[] set.Markers;
    }
    for (int i = 0; i < frame->nSkeletons; ++i) delete[] frame->Skeletons[i].RigidBodies;
    for (int i = 0; i < frame->nAssets; ++i) {
        delete[] frame->Assets[i].RigidBodies;
        delete[] frame->Assets[i].Markers;
    }
    if (frame->nOtherMarkers > 0) {
        delete[] frame->OtherMarkers;
        frame->OtherMarkers = nullptr;
        frame->nOtherMarkers = 0;
    }
}

ErrorCode FreeDescriptions(sDataDescriptions* descriptions) {
    VortanWire::ReleaseDataDescriptions(descriptions);
    return ErrorCode_OK;
}

}  // namespace VortanHelper
