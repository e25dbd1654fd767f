#include "core/PredictionBank.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "RigidbodyPredictor.h"
#include "core/ClockEstimate.h"

using RigidBodyPredictor::PredictorParams;
using PredictorPose = RigidBodyPredictor::Pose<float>;
using Predictor = RigidBodyPredictor::cRigidbodyPredictor<float>;

namespace {

// The client-side command and the parameters it may change, tried in this order.
constexpr char kSetPredictionParameter[] = "SetPredictionParameter";
const struct PredictionKeyword {
    const char* name;
    double PredictorParams::*field;
} kPredictionKeywords[] = {
    {"smoothing", &PredictorParams::smoothing},
    {"velocityMeasurementNoise", &PredictorParams::velocityMeasurementNoise},
    {"velocityProcessNoise", &PredictorParams::velocityProcessNoise},
    {"angularMeasurementNoise", &PredictorParams::angularMeasurementNoise},
    {"angularProcessNoise", &PredictorParams::angularProcessNoise},
};

constexpr int16_t kTrackedFlag = 1;

}  // namespace

struct PredictionBank::State {
    // Makes the feeding of a frame, each pose request and each parameter change one step.
    // Never held while another lock is taken.
    mutable std::mutex mPredictionMutex;
    PredictorParams mPredictorParams;
    // The two prediction flags are atomic flags by the client's locking rules.
    std::atomic<bool> mPredictorParamsChanged{false};
    std::atomic<bool> mPredictionAllowed{true};
    std::map<int32_t, Predictor> mPredictors;
};

PredictionBank::PredictionBank() : mState(new State()) {}

PredictionBank::~PredictionBank() = default;

ErrorCode PredictionBank::GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval,
                                                    double nowSeconds) {
    // Written so that a NaN interval is refused too.
    if (!(interval >= 0.0)) return ErrorCode_InvalidArgument;

    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    const auto entry = mState->mPredictors.try_emplace(rigidBodyId, mState->mPredictorParams);
    if (entry.second) {
        mHasPredictors.store(true, std::memory_order_release);
        // A new predictor has seen no frame yet: its samples start with the next one.
        out.TrackingFlags = 0;
        return ErrorCode_Other;
    }
    PredictorPose pose;
    const bool posed = entry.first->second.GetPose(pose, nowSeconds + interval, mState->mPredictionAllowed);
    ToRigidBodyData(pose, rigidBodyId, out);
    out.TrackingFlags = posed ? kTrackedFlag : 0;
    return ErrorCode_OK;
}

bool PredictionBank::FilterClientCommand(const char* command, ErrorCode& result) {
    result = ErrorCode_OK;
    // The cheap test first: nearly every request is meant for the server.
    if (!command || std::strncmp(command, kSetPredictionParameter, sizeof(kSetPredictionParameter) - 1) != 0) {
        return false;
    }
    char keyword[128];
    double value = 0.0;
    if (std::sscanf(command, "SetPredictionParameter %127s %lf", keyword, &value) != 2) return false;
    // A token that begins with a keyword selects it.
    for (const PredictionKeyword& candidate : kPredictionKeywords) {
        if (std::strncmp(keyword, candidate.name, std::strlen(candidate.name)) == 0) {
            std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
            mState->mPredictorParams.*candidate.field = value;
            mState->mPredictorParamsChanged = true;
            return true;
        }
    }
    return false;
}

double PredictionBank::SampleSeconds(const sFrameOfMocapData& frame, const ClockEstimate& clock, uint64_t now,
                                     uint64_t hostFrequency) {
    const uint64_t referenceStamp =
        frame.CameraMidExposureTimestamp != 0 ? frame.CameraMidExposureTimestamp : frame.CameraDataReceivedTimestamp;
    double age = clock.SecondsSinceHostTimestamp(referenceStamp, now, hostFrequency);
    if (age == ClockEstimate::kNoClockEstimate) age = 0.0;
    return ClockEstimate::LocalSeconds(now) - age;
}

void PredictionBank::FeedPredictors(const sFrameOfMocapData& frame, double sampleSeconds) {
    // Extrapolating is allowed only from samples placed by the camera's mid-exposure stamp.
    const bool midExposure = frame.CameraMidExposureTimestamp != 0;

    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    if (mState->mPredictorParamsChanged) {
        for (auto& entry : mState->mPredictors) entry.second.SetParams(mState->mPredictorParams);
        mState->mPredictorParamsChanged = false;
    }
    if (mState->mPredictors.empty()) return;
    // One pass over the bodies, each handed to its predictor: every predictor gets the samples
    // of its own ID in index order, as a walk of the predictors would give it.
    for (int32_t index = 0; index < frame.nRigidBodies; ++index) {
        const sRigidBodyData& body = frame.RigidBodies[index];
        if (!(body.TrackingFlags & kTrackedFlag)) continue;
        const auto entry = mState->mPredictors.find(body.ID);
        if (entry == mState->mPredictors.end()) continue;
        if (mState->mPredictionAllowed != midExposure) mState->mPredictionAllowed = midExposure;
        PredictorPose sample;
        ToRigidBodyPredictorPose(body, sampleSeconds, sample);
        entry->second.AddSample(sample);
    }
}

void PredictionBank::ToRigidBodyPredictorPose(const sRigidBodyData& body, const double& time, PredictorPose& pose) {
    pose.position = PredictorPose::Vector3(body.x, body.y, body.z);
    pose.orientation = PredictorPose::Vector4(body.qw, body.qx, body.qy, body.qz);
    pose.time = time;
}

void PredictionBank::ToRigidBodyData(const PredictorPose& pose, const int& id, sRigidBodyData& body) {
    body.ID = id;
    body.x = pose.position(0);
    body.y = pose.position(1);
    body.z = pose.position(2);
    body.qw = pose.orientation(0);
    body.qx = pose.orientation(1);
    body.qy = pose.orientation(2);
    body.qz = pose.orientation(3);
    body.TrackingError = 0;
}

PredictorParams PredictionBank::Params() const {
    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    return mState->mPredictorParams;
}

bool PredictionBank::ParamsChanged() const {
    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    return mState->mPredictorParamsChanged;
}

bool PredictionBank::PredictionAllowed() const {
    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    return mState->mPredictionAllowed;
}

size_t PredictionBank::PredictorCount() const {
    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    return mState->mPredictors.size();
}

bool PredictionBank::CopyPredictor(int32_t rigidBodyId, Predictor& copy) const {
    std::lock_guard<std::mutex> lock(mState->mPredictionMutex);
    const auto entry = mState->mPredictors.find(rigidBodyId);
    if (entry == mState->mPredictors.end()) return false;
    copy = entry->second;
    return true;
}
