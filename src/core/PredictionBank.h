// The client's rigid-body prediction: one predictor per body that the application asked for,
// fed with the tracked bodies of every completely decoded frame, and the client-side command
// that tunes them. The filter itself (and Eigen) stays inside PredictionBank.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "VortanDataModel.h"
#include "VortanTypes.h"

class ClockEstimate;

namespace RigidBodyPredictor {
struct PredictorParams;
template <typename T>
struct Pose;
template <typename T>
class cRigidbodyPredictor;
}  // namespace RigidBodyPredictor

class PredictionBank {
public:
    PredictionBank();
    ~PredictionBank();
    PredictionBank(const PredictionBank&) = delete;
    PredictionBank& operator=(const PredictionBank&) = delete;

    // The body's pose predicted `interval` seconds after the local time `nowSeconds`. The first
    // request for a body only starts its predictor: ErrorCode_Other, with nothing but
    // TrackingFlags (0) written. ErrorCode_InvalidArgument for an interval below zero or NaN.
    ErrorCode GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& out, double interval, double nowSeconds);
    // True when `command` is a prediction-parameter change, applied here and never sent.
    // `result` is ErrorCode_OK either way.
    bool FilterClientCommand(const char* command, ErrorCode& result);

    // True once any body has a predictor: only then is a frame's sample time worth working out.
    bool HasPredictors() const { return mHasPredictors.load(std::memory_order_acquire); }
    // Where the samples of `frame` lie on the local time line, in seconds: its mid-exposure
    // stamp (else its data-received stamp) placed through the clock estimate; a stamp that
    // cannot be placed, for want of an estimate or of the server's clock rate, is taken as `now`.
    static double SampleSeconds(const sFrameOfMocapData& frame, const ClockEstimate& clock, uint64_t now,
                                uint64_t hostFrequency);
    // Hands the tracked bodies of a completely decoded frame to their predictors, each in index
    // order, as samples at `sampleSeconds`; applies a pending parameter change first.
    void FeedPredictors(const sFrameOfMocapData& frame, double sampleSeconds);

    static void ToRigidBodyPredictorPose(const sRigidBodyData& body, const double& time,
                                         RigidBodyPredictor::Pose<float>& pose);
    // Writes ID, position, orientation and a TrackingError of 0; TrackingFlags is the caller's.
    static void ToRigidBodyData(const RigidBodyPredictor::Pose<float>& pose, const int& id, sRigidBodyData& body);

    // What the bank holds, copied out under its lock.
    RigidBodyPredictor::PredictorParams Params() const;
    bool ParamsChanged() const;
    bool PredictionAllowed() const;
    size_t PredictorCount() const;
    // False when the body has no predictor.
    bool CopyPredictor(int32_t rigidBodyId, RigidBodyPredictor::cRigidbodyPredictor<float>& copy) const;

private:
    struct State;
    const std::unique_ptr<State> mState;
    std::atomic<bool> mHasPredictors{false};
};
