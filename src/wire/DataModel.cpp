// The public records' constructor, and the copy and release of frames and descriptions.
#include <algorithm>
#include <cstring>

#include "VortanDataModel.h"
#include "VortanHelper.h"
#include "wire/DescriptionRelease.h"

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

// A heap array of `count` names, each a heap buffer of its own (null entries allowed).
void ReleaseNames(char**& names, int count) {
    if (!names) return;
    for (int i = 0; i < count; ++i) delete[] names[i];
    delete[] names;
    names = nullptr;
}

void ReleaseMarkerArrays(sRigidBodyDescription& body) {
    delete[] body.MarkerPositions;
    body.MarkerPositions = nullptr;
    delete[] body.MarkerLabels;
    body.MarkerLabels = nullptr;
    ReleaseNames(body.szMarkerNames, body.nMarkers);
}

template <typename Record>
void ReleaseBodiesAndRecord(Record* record) {
    if (!record) return;
    for (int i = 0; i < record->nRigidBodies && i < MAX_DESCRIPTION_BODIES; ++i)
        ReleaseMarkerArrays(record->RigidBodies[i]);
    delete record;
}

}  // namespace

void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    *destination = *source;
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
    if (source->nOtherMarkers > 0)
        destination->OtherMarkers = CopyPositions(source->OtherMarkers, source->nOtherMarkers);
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

void ReleaseDescription(sDataDescription& entry) {
    switch (entry.type) {
        case Descriptor_MarkerSet: {
            auto* set = static_cast<sMarkerSetDescription*>(entry.Data);
            if (set) ReleaseNames(set->szMarkerNames, set->nMarkers);
            delete set;
            break;
        }
        case Descriptor_RigidBody: {
            auto* body = static_cast<sRigidBodyDescription*>(entry.Data);
            if (body) ReleaseMarkerArrays(*body);
            delete body;
            break;
        }
        case Descriptor_Skeleton:
            ReleaseBodiesAndRecord(static_cast<sSkeletonDescription*>(entry.Data));
            break;
        case Descriptor_Asset:
            ReleaseBodiesAndRecord(static_cast<sAssetDescription*>(entry.Data));
            break;
        case Descriptor_ForcePlate:
            delete static_cast<sForcePlateDescription*>(entry.Data);
            break;
        case Descriptor_Device:
            delete static_cast<sDeviceDescription*>(entry.Data);
            break;
        case Descriptor_Camera:
            delete static_cast<sCameraDescription*>(entry.Data);
            break;
        default:
            break;
    }
    entry.Data = nullptr;
}

ErrorCode FreeDescriptions(sDataDescriptions* descriptions) {
    if (!descriptions) return ErrorCode_OK;
    for (int i = 0; i < descriptions->nDataDescriptions && i < MAX_DESCRIPTIONS; ++i)
        ReleaseDescription(descriptions->Descriptions[i]);
    delete descriptions;
    return ErrorCode_OK;
}

}  // namespace VortanHelper
