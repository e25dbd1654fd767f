// Log routing, version, timecode and identifier decoding, frame copy and release.
#include "VortanHelper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "DescriptionRelease.h"
#include "VortanLog.h"

namespace VortanHelper {

namespace {

// The one process-wide log route; read once per message, so a change made while other
// threads log takes effect for their later messages.
std::atomic<LogCallback> msUserLogCallback{nullptr};

constexpr size_t kLogBufferSize = 2048;

}  // namespace

ErrorCode SetErrorMsgHandlerFunc(LogCallback callback) {
    msUserLogCallback.store(callback);
    return ErrorCode_OK;
}

namespace {

// The limit of LogFloodLimit on one thread: a bucket of lines per kind, refilled at one line a
// second up to the burst, in a table of fixed size (a full table lets the least recently
// logged kind make room).
class FloodLimiter {
public:
    bool active = false;

    // True when a line of `kind` is shown now; `hidden` is then the count of lines of that kind
    // not shown before it.
    bool Admit(const char* kind, uint64_t& hidden) {
        const Clock::time_point now = Clock::now();
        Kind* entry = Find(kind, now);
        const double refill = std::chrono::duration<double>(now - entry->refilled).count() * kLinesPerSecond;
        entry->tokens = std::min(kBurst, entry->tokens + refill);
        entry->refilled = now;
        if (entry->tokens < 1.0) {
            ++entry->hidden;
            return false;
        }
        entry->tokens -= 1.0;
        hidden = entry->hidden;
        entry->hidden = 0;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBurst = 10.0;
    static constexpr double kLinesPerSecond = 1.0;

    struct Kind {
        const char* kind = nullptr;
        double tokens = kBurst;
        Clock::time_point refilled{};
        uint64_t hidden = 0;
    };

    Kind* Find(const char* kind, Clock::time_point now) {
        Kind* oldest = &mKinds[0];
        for (Kind& entry : mKinds) {
            if (entry.kind == kind) return &entry;
            if (entry.refilled < oldest->refilled) oldest = &entry;
        }
        *oldest = Kind{};
        oldest->kind = kind;
        oldest->refilled = now;
        return oldest;
    }

    Kind mKinds[16];
};

thread_local FloodLimiter tFloodLimiter;

void LogKind(Verbosity level, const char* kind, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

void LogKind(Verbosity level, const char* kind, const char* format, va_list args) {
    // Without a callback nobody reads the line: the listeners' lines cost nothing then.
    const LogCallback callback = msUserLogCallback.load();
    if (!callback) return;
    char buffer[kLogBufferSize];
    if (tFloodLimiter.active && level >= Verbosity_Warning) {
        uint64_t hidden = 0;
        if (!tFloodLimiter.Admit(kind, hidden)) return;
        if (hidden > 0) {
            std::snprintf(buffer, kLogBufferSize - 1, "[Client] %llu more lines like the next one were not shown.",
                          static_cast<unsigned long long>(hidden));
            callback(level, buffer);
        }
    }
    // One byte less than the buffer: at most 2046 characters and the terminator.
    if (std::vsnprintf(buffer, kLogBufferSize - 1, format, args) < 0) buffer[0] = '\0';
    callback(level, buffer);
}

// A line whose kind is not its format.
void LogKindF(Verbosity level, const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

void LogKindF(Verbosity level, const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogKind(level, kind, format, args);
    va_end(args);
}

}  // namespace

void LogMessageV(Verbosity level, const char* format, va_list args) { LogKind(level, format, format, args); }

void LogText(Verbosity level, const char* text) { LogKindF(level, text, "%s", text); }

LogFloodLimit::LogFloodLimit() { tFloodLimiter.active = true; }

LogFloodLimit::~LogFloodLimit() { tFloodLimiter.active = false; }

LogFloodLimit::ApplicationCode::ApplicationCode() : mWasLimited(tFloodLimiter.active) { tFloodLimiter.active = false; }

LogFloodLimit::ApplicationCode::~ApplicationCode() { tFloodLimiter.active = mWasLimited; }

void LogMessage(Verbosity level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(level, format, args);
    va_end(args);
}

ErrorCode VortanVersion(unsigned char version[4]) {
    version[0] = 4;
    version[1] = 1;
    version[2] = 0;
    version[3] = 0;
    return ErrorCode_OK;
}

bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                    int* frames, int* subframe) {
    if (hours) *hours = static_cast<int>(timecode >> 24);
    if (minutes) *minutes = static_cast<int>((timecode >> 16) & 255);
    if (seconds) *seconds = static_cast<int>((timecode >> 8) & 255);
    if (frames) *frames = static_cast<int>(timecode & 255);
    if (subframe) *subframe = static_cast<int>(timecodeSubframe);
    return true;
}

ErrorCode TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize) {
    if (bufferSize < 0) return ErrorCode_InvalidArgument;
    int hours, minutes, seconds, frames, subframe;
    DecodeTimecode(timecode, timecodeSubframe, &hours, &minutes, &seconds, &frames, &subframe);
    const int length = std::snprintf(buffer, static_cast<size_t>(bufferSize), "%02d:%02d:%02d:%02d.%d", hours,
                                     minutes, seconds, frames, subframe);
    if (length < 0) return ErrorCode_Internal;
    return length < bufferSize ? ErrorCode_OK : ErrorCode_InvalidArgument;
}

void DecodeID(int compositeId, int* entityId, int* memberId) {
    // Arithmetic shift keeps the sign of the entity part.
    if (entityId) *entityId = compositeId >> 16;
    if (memberId) *memberId = compositeId & 0xFFFF;
}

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
