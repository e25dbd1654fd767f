// RigidbodyPredictor.h: the rigid-body predictor filter.
//
// Header-only. A per-body filter that smooths a stream of measured poses, estimates a linear
// and a body-frame angular velocity with two scalar-variance Kalman filters, and extrapolates
// the smoothed pose a short time ahead.
//
// Numeric conventions: vectors and quaternions are in the scalar type T; variances,
// gains, times and parameters are double. A double scalar that multiplies or divides a vector
// is rounded to T first. Vector lengths are computed in T and compared against the double
// parameters.
//
// Orientation storage: Pose::orientation is a 4-vector in the order (w, x, y, z), scalar FIRST.
// Use index access (orientation(0) is w). Do not use the Eigen 4-vector accessors .x()/.w() on
// it: on an Eigen 4-vector .x() is element 0 (here w) and .w() is element 3 (here z).
//
// The predictor is a plain value type: no heap storage, no threads, no I/O, no exceptions.
// It is not thread-safe; its owner serialises AddSample, SetParams and GetPose.

#ifndef VORTAN_RIGIDBODYPREDICTOR_H
#define VORTAN_RIGIDBODYPREDICTOR_H

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace RigidBodyPredictor {

// Tuning parameters of one predictor. Construction gives the defaults; copying copies every
// field.
struct PredictorParams {
    double velocityMeasurementNoise = 0.1;  // measurement noise of the velocity filter
    double velocityProcessNoise = 0.1;      // added to the velocity variance at each update
    double angularMeasurementNoise = 10.0;  // measurement noise of the angular-velocity filter
    double angularProcessNoise = 0.1;       // added to the angular-velocity variance at each update
    double maxVelocityInnovation = 10.0;    // longest velocity correction, position units / s
    double maxAngularInnovation = 1.0;      // longest angular-velocity correction, rad / s
    double maxPredictionInterval = 0.1;     // longest extrapolation, s
    double maxSampleInterval = 0.1;         // a later sample restarts the filter, s
    double maxPositionJump = 1.0;           // a farther sample restarts the filter, position units
    double smoothing = 0.5;                 // weight of the stored pose when blending a sample
    bool predictionEnabled = true;          // extrapolation switch
};

// One pose of a body.
template <typename T>
struct Pose {
    typedef Eigen::Matrix<T, 3, 1> Vector3;
    typedef Eigen::Matrix<T, 4, 1> Vector4;

    Vector3 position;     // position, in the units of the rigid-body data
    Vector4 orientation;  // unit quaternion as (w, x, y, z): scalar part first
    double time;          // seconds on the caller's time base

    // Position (0, 0, 0), identity orientation (1, 0, 0, 0), time 0.
    Pose() : position(Vector3::Zero()), orientation(T(1), T(0), T(0), T(0)), time(0.0) {}

    Pose(const Vector3& position_, const Vector4& orientation_, double time_)
        : position(position_), orientation(orientation_), time(time_) {}

    Pose(const Pose&) = default;
    Pose& operator=(const Pose&) = default;
};

// The filter state of one rigid body.
template <typename T>
class cRigidbodyPredictor {
public:
    typedef T Scalar;
    typedef Eigen::Matrix<T, 3, 1> Vector3;
    typedef Eigen::Matrix<T, 4, 1> Vector4;
    typedef Eigen::Quaternion<T> Quaternion;
    typedef RigidBodyPredictor::Pose<T> PoseType;

    // State. Public so that owners and tests can inspect it; only
    // the operations below change it.
    PredictorParams predictorParams;  // the predictor's own copy of the parameters
    bool hasPose;                     // a pose is stored
    bool hasVelocity;                 // the two velocity estimates are initialised
    PoseType lastPose;                // first sample as it came, later the last smoothed sample
    Vector3 velocity;                 // filtered linear velocity, in the frame of the positions
    double velocityVariance;          // scalar error variance of velocity
    Vector3 angularVelocity;          // filtered angular velocity, rad / s, body axes
    double angularVelocityVariance;   // scalar error variance of angularVelocity

    cRigidbodyPredictor() : cRigidbodyPredictor(PredictorParams()) {}

    // Empty state with both variances 1.0. The velocities are not meaningful until the second
    // accepted sample sets them; they are zero-initialised so that copies never read
    // indeterminate values.
    explicit cRigidbodyPredictor(const PredictorParams& params)
        : predictorParams(params),
          hasPose(false),
          hasVelocity(false),
          lastPose(),
          velocity(Vector3::Zero()),
          velocityVariance(1.0),
          angularVelocity(Vector3::Zero()),
          angularVelocityVariance(1.0) {
        Reset();
    }

    cRigidbodyPredictor(const cRigidbodyPredictor&) = default;
    cRigidbodyPredictor(cRigidbodyPredictor&&) noexcept = default;
    cRigidbodyPredictor& operator=(const cRigidbodyPredictor&) = default;
    cRigidbodyPredictor& operator=(cRigidbodyPredictor&&) noexcept = default;
    ~cRigidbodyPredictor() = default;

    // Replaces all parameters; the filter state is unchanged.
    void SetParams(const PredictorParams& params) { predictorParams = params; }

    // Back to the empty state. The stored pose and the velocities keep their values but are no
    // longer used.
    void Reset() {
        velocityVariance = 1.0;
        angularVelocityVariance = 1.0;
        hasPose = false;
        hasVelocity = false;
    }

    // Feeds one measured pose.
    void AddSample(const PoseType& sample) {
        const PredictorParams& p = predictorParams;

        // 1. A gap longer than maxSampleInterval restarts the filter.
        if (hasPose && (sample.time - lastPose.time) > p.maxSampleInterval) {
            Reset();
        }

        // 2. The first sample is stored as it came.
        if (!hasPose) {
            lastPose = sample;
            hasPose = true;
            return;
        }

        // 3. Candidate: the sample blended with the stored pose.
        const Quaternion storedQ = ToQuaternion(lastPose.orientation);
        const Quaternion sampleQ = ToQuaternion(sample.orientation);

        PoseType candidate;
        candidate.position =
            static_cast<T>(1.0 - p.smoothing) * sample.position + static_cast<T>(p.smoothing) * lastPose.position;
        const Quaternion candidateQ = sampleQ.slerp(static_cast<T>(p.smoothing), storedQ);
        candidate.orientation = FromQuaternion(candidateQ);
        candidate.time = sample.time;

        // 4. - 6. Measured velocities against the stored pose.
        const double dt = sample.time - lastPose.time;
        const Vector3 measuredVelocity = (candidate.position - lastPose.position) * static_cast<T>(1.0 / dt);
        const Vector3 measuredAngularVelocity = ComputeAngularVelocity(storedQ, candidateQ, dt);

        // 7. Drop unusable samples, leaving every member unchanged.
        if (dt == 0.0 || measuredVelocity.hasNaN() || measuredAngularVelocity.hasNaN()) {
            return;
        }
        if (dt < 0.0) {
            return;
        }
        if (dt < 0.001) {
            return;
        }

        // 8. A jump of the sample's own position restarts the filter with the sample.
        const T jump = (sample.position - lastPose.position).norm();
        if (static_cast<double>(jump) > p.maxPositionJump) {
            Reset();
            lastPose = sample;
            hasPose = true;
            return;
        }

        // 9. The second accepted sample only initialises the velocities; the stored pose stays.
        if (!hasVelocity) {
            velocity = Vector3::Zero();
            angularVelocity = Vector3::Zero();
            hasVelocity = true;
            return;
        }

        // 10. Filter update.
        Vector3 iv = measuredVelocity - velocity;
        Vector3 iw = measuredAngularVelocity - angularVelocity;

        const T ivLength = iv.norm();
        if (static_cast<double>(ivLength) > p.maxVelocityInnovation) {
            iv = iv / ivLength * static_cast<T>(p.maxVelocityInnovation);
        }
        const T iwLength = iw.norm();
        if (static_cast<double>(iwLength) > p.maxAngularInnovation) {
            iw = iw / iwLength * static_cast<T>(p.maxAngularInnovation);
        }

        velocityVariance += p.velocityProcessNoise;
        angularVelocityVariance += p.angularProcessNoise;

        const double kv = velocityVariance / (p.velocityMeasurementNoise + velocityVariance);
        velocity += static_cast<T>(kv) * iv;
        velocityVariance = (1.0 - kv) * velocityVariance;

        const double kw = angularVelocityVariance / (p.angularMeasurementNoise + angularVelocityVariance);
        angularVelocity += static_cast<T>(kw) * iw;
        angularVelocityVariance = (1.0 - kw) * angularVelocityVariance;

        lastPose = candidate;
    }

    // Writes the pose for the given time. Returns false, leaving the output untouched, only
    // when no pose is stored.
    bool GetPose(PoseType& out, double time, bool allowPrediction) const {
        if (!hasPose) {
            return false;
        }

        if (lastPose.time > time || !hasVelocity || !predictorParams.predictionEnabled || !allowPrediction) {
            out = lastPose;
            return true;
        }

        double h = time - lastPose.time;
        if (h > predictorParams.maxPredictionInterval) {
            h = predictorParams.maxPredictionInterval;
        }

        const Quaternion dq = IntegrateAngularVelocity(angularVelocity, h);
        const Quaternion storedQ = ToQuaternion(lastPose.orientation);

        const Vector3 position = lastPose.position + static_cast<T>(h) * (dq.normalized() * velocity);
        const Quaternion orientation = (storedQ * dq).normalized();

        out.position = position;
        out.orientation = FromQuaternion(orientation);
        out.time = time;
        return true;
    }

    // The constant body-frame angular velocity that turns `start` into `end` in dt seconds.
    // No check of the result: it can hold NaN; AddSample drops such samples.
    static Vector3 ComputeAngularVelocity(const Quaternion& start, const Quaternion& end, double dt) {
        if (std::fabs(dt) < 1e-9) {
            return Vector3::Zero();
        }

        const Quaternion d = (start.inverse() * end).normalized();

        // acos of the single-precision w; the product in double. No sign correction.
        const T halfAngle = std::acos(d.w());
        const double rate = static_cast<double>(halfAngle) * (2.0 / dt);
        if (rate < 1e-9) {
            return Vector3::Zero();
        }

        const Vector3 axis = d.vec();
        return static_cast<T>(rate) * (axis / axis.norm());
    }

    // The rotation produced by the angular velocity `omega` acting for dt seconds.
    static Quaternion IntegrateAngularVelocity(const Vector3& omega, double dt) {
        const T n = omega.norm();
        if (static_cast<double>(n) < 1e-8) {
            return Quaternion::Identity();
        }

        const T half = static_cast<T>(0.5) * (static_cast<T>(dt) * n);
        const Vector3 v = omega * (static_cast<T>(1) / n) * std::sin(half);
        return Quaternion(std::cos(half), v(0), v(1), v(2));
    }

private:
    // Pose orientation (w, x, y, z) to quaternion, and back.
    static Quaternion ToQuaternion(const Vector4& wxyz) { return Quaternion(wxyz(0), wxyz(1), wxyz(2), wxyz(3)); }

    static Vector4 FromQuaternion(const Quaternion& q) { return Vector4(q.w(), q.x(), q.y(), q.z()); }
};

}  // namespace RigidBodyPredictor

#endif  // VORTAN_RIGIDBODYPREDICTOR_H
