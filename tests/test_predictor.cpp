// Tests of the rigid-body predictor filter.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>

#include "RigidbodyPredictor.h"

// ---------------------------------------------------------------------------------------------
// Allocation counter: the global operator new of this test binary counts while armed, so that
// the tests can show that AddSample and GetPose allocate nothing.
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocationCount{0};
}  // namespace

void* operator new(std::size_t size) {
    if (gCountAllocations.load()) {
        ++gAllocationCount;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* p) noexcept { std::free(p); }

void operator delete[](void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Every member of both instantiations is compiled, also the ones no test calls.
template class RigidBodyPredictor::cRigidbodyPredictor<float>;
template class RigidBodyPredictor::cRigidbodyPredictor<double>;

namespace {

using RigidBodyPredictor::PredictorParams;
typedef RigidBodyPredictor::Pose<float> Posef;
typedef RigidBodyPredictor::cRigidbodyPredictor<float> Predictor;
typedef Eigen::Vector3f Vec3;
typedef Eigen::Vector4f Vec4;
typedef Eigen::Quaternionf Quat;

const float kPi = 3.14159265358979f;
const float kSqrtHalf = 0.70710678f;

static_assert(!std::is_polymorphic<Predictor>::value, "no virtual operations");
static_assert(std::is_copy_constructible<Predictor>::value, "value type");
static_assert(std::is_copy_assignable<Predictor>::value, "value type");
static_assert(std::is_move_constructible<Predictor>::value, "value type");
static_assert(std::is_move_assignable<Predictor>::value, "value type");
static_assert(std::is_default_constructible<Predictor>::value, "default construction");
static_assert(std::is_same<decltype(Predictor::ComputeAngularVelocity(Quat(), Quat(), 0.0)), Vec3>::value,
              "ComputeAngularVelocity returns a 3-vector");
static_assert(std::is_same<decltype(Predictor::IntegrateAngularVelocity(Vec3(), 0.0)), Quat>::value,
              "IntegrateAngularVelocity returns a quaternion");

// Identity orientation (w, x, y, z).
Vec4 Identity() { return Vec4(1.0f, 0.0f, 0.0f, 0.0f); }

// Rotation by `angle` about the unit axis, as a pose orientation (w, x, y, z).
Vec4 AxisAngleWxyz(float angle, const Vec3& axis) {
    const float s = std::sin(angle / 2.0f);
    return Vec4(std::cos(angle / 2.0f), axis(0) * s, axis(1) * s, axis(2) * s);
}

Quat ToQuat(const Vec4& wxyz) { return Quat(wxyz(0), wxyz(1), wxyz(2), wxyz(3)); }

Posef MakePose(double time, float x, float y = 0.0f, float z = 0.0f,
               const Vec4& orientation = Vec4(1.0f, 0.0f, 0.0f, 0.0f)) {
    return Posef(Vec3(x, y, z), orientation, time);
}

void ExpectSamePose(const Posef& a, const Posef& b) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.position(i), b.position(i)) << "position " << i;
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.orientation(i), b.orientation(i)) << "orientation " << i;
    }
    EXPECT_EQ(a.time, b.time);
}

// Exact comparison of the whole filter state (the parameters are not compared).
void ExpectSameState(const Predictor& a, const Predictor& b) {
    EXPECT_EQ(a.hasPose, b.hasPose);
    EXPECT_EQ(a.hasVelocity, b.hasVelocity);
    ExpectSamePose(a.lastPose, b.lastPose);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.velocity(i), b.velocity(i)) << "velocity " << i;
        EXPECT_EQ(a.angularVelocity(i), b.angularVelocity(i)) << "angularVelocity " << i;
    }
    EXPECT_EQ(a.velocityVariance, b.velocityVariance);
    EXPECT_EQ(a.angularVelocityVariance, b.angularVelocityVariance);
}

// A predictor fed with a five-sample sequence: identity orientation, (time, x) =
// (0, 0), (0.01, 0.01), ..., (0.04, 0.04).
Predictor FiveSamplePredictor() {
    Predictor p;
    const double times[5] = {0.0, 0.01, 0.02, 0.03, 0.04};
    const float xs[5] = {0.0f, 0.01f, 0.02f, 0.03f, 0.04f};
    for (int i = 0; i < 5; ++i) {
        p.AddSample(MakePose(times[i], xs[i]));
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Data model

TEST(PredictorParams, Defaults) {
    const PredictorParams p;
    EXPECT_EQ(p.velocityMeasurementNoise, 0.1);
    EXPECT_EQ(p.velocityProcessNoise, 0.1);
    EXPECT_EQ(p.angularMeasurementNoise, 10.0);
    EXPECT_EQ(p.angularProcessNoise, 0.1);
    EXPECT_EQ(p.maxVelocityInnovation, 10.0);
    EXPECT_EQ(p.maxAngularInnovation, 1.0);
    EXPECT_EQ(p.maxPredictionInterval, 0.1);
    EXPECT_EQ(p.maxSampleInterval, 0.1);
    EXPECT_EQ(p.maxPositionJump, 1.0);
    EXPECT_EQ(p.smoothing, 0.5);
    EXPECT_TRUE(p.predictionEnabled);
}

TEST(PredictorParams, CopyCopiesEveryField) {
    PredictorParams a;
    a.velocityMeasurementNoise = 1.0;
    a.velocityProcessNoise = 2.0;
    a.angularMeasurementNoise = 3.0;
    a.angularProcessNoise = 4.0;
    a.maxVelocityInnovation = 5.0;
    a.maxAngularInnovation = 6.0;
    a.maxPredictionInterval = 7.0;
    a.maxSampleInterval = 8.0;
    a.maxPositionJump = 9.0;
    a.smoothing = 0.125;
    a.predictionEnabled = false;

    const PredictorParams b(a);
    PredictorParams c;
    c = a;
    const PredictorParams* copies[2] = {&b, &c};
    for (const PredictorParams* p : copies) {
        EXPECT_EQ(p->velocityMeasurementNoise, 1.0);
        EXPECT_EQ(p->velocityProcessNoise, 2.0);
        EXPECT_EQ(p->angularMeasurementNoise, 3.0);
        EXPECT_EQ(p->angularProcessNoise, 4.0);
        EXPECT_EQ(p->maxVelocityInnovation, 5.0);
        EXPECT_EQ(p->maxAngularInnovation, 6.0);
        EXPECT_EQ(p->maxPredictionInterval, 7.0);
        EXPECT_EQ(p->maxSampleInterval, 8.0);
        EXPECT_EQ(p->maxPositionJump, 9.0);
        EXPECT_EQ(p->smoothing, 0.125);
        EXPECT_FALSE(p->predictionEnabled);
    }
}

TEST(Pose, DefaultIsIdentityAtOrigin) {
    const Posef p;
    EXPECT_EQ(p.position, Vec3(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(p.orientation, Vec4(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(p.time, 0.0);
}

TEST(Pose, ConstructAndAssign) {
    const Posef a(Vec3(1.0f, 2.0f, 3.0f), Vec4(0.5f, 0.5f, 0.5f, 0.5f), 4.5);
    EXPECT_EQ(a.position, Vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(a.orientation, Vec4(0.5f, 0.5f, 0.5f, 0.5f));
    EXPECT_EQ(a.time, 4.5);

    Posef b;
    b = a;
    ExpectSamePose(a, b);
}

// ---------------------------------------------------------------------------------------------
// Construction, Reset, SetParams

TEST(Predictor, ConstructionIsEmpty) {
    PredictorParams params;
    params.smoothing = 0.25;
    const Predictor p(params);
    EXPECT_FALSE(p.hasPose);
    EXPECT_FALSE(p.hasVelocity);
    EXPECT_EQ(p.velocityVariance, 1.0);
    EXPECT_EQ(p.angularVelocityVariance, 1.0);
    EXPECT_EQ(p.predictorParams.smoothing, 0.25);
    ExpectSamePose(p.lastPose, Posef());

    const Predictor d;
    EXPECT_FALSE(d.hasPose);
    EXPECT_FALSE(d.hasVelocity);
    EXPECT_EQ(d.velocityVariance, 1.0);
    EXPECT_EQ(d.angularVelocityVariance, 1.0);
    EXPECT_EQ(d.predictorParams.smoothing, 0.5);
}

TEST(Predictor, GetPoseWithoutPoseFailsAndLeavesOutput) {
    const Predictor p;
    Posef out(Vec3(7.0f, 8.0f, 9.0f), Vec4(0.0f, 1.0f, 0.0f, 0.0f), 42.0);
    const Posef before = out;
    EXPECT_FALSE(p.GetPose(out, 1.0, true));
    EXPECT_FALSE(p.GetPose(out, 1.0, false));
    ExpectSamePose(out, before);
}

TEST(Predictor, ResetEmptiesButKeepsValues) {
    Predictor p = FiveSamplePredictor();
    const Posef stored = p.lastPose;
    const Vec3 velocity = p.velocity;
    const Vec3 angularVelocity = p.angularVelocity;

    p.Reset();
    EXPECT_FALSE(p.hasPose);
    EXPECT_FALSE(p.hasVelocity);
    EXPECT_EQ(p.velocityVariance, 1.0);
    EXPECT_EQ(p.angularVelocityVariance, 1.0);
    ExpectSamePose(p.lastPose, stored);
    EXPECT_EQ(p.velocity, velocity);
    EXPECT_EQ(p.angularVelocity, angularVelocity);

    Posef out;
    EXPECT_FALSE(p.GetPose(out, 0.05, true));

    // After a reset the next sample is stored as it came.
    const Posef sample = MakePose(0.05, 0.7f);
    p.AddSample(sample);
    EXPECT_TRUE(p.hasPose);
    EXPECT_FALSE(p.hasVelocity);
    ExpectSamePose(p.lastPose, sample);
}

TEST(Predictor, SetParamsKeepsStateAndAppliesNext) {
    Predictor p = FiveSamplePredictor();
    const Predictor before = p;

    PredictorParams params;
    params.predictionEnabled = false;
    params.maxPredictionInterval = 0.2;
    p.SetParams(params);
    ExpectSameState(p, before);
    EXPECT_FALSE(p.predictorParams.predictionEnabled);
    EXPECT_EQ(p.predictorParams.maxPredictionInterval, 0.2);

    // Prediction switched off: the stored pose with its own time.
    Posef out;
    ASSERT_TRUE(p.GetPose(out, 0.09, true));
    ExpectSamePose(out, p.lastPose);

    // Switched on again with a longer prediction limit: extrapolation by 0.2 s.
    params.predictionEnabled = true;
    p.SetParams(params);
    ASSERT_TRUE(p.GetPose(out, 1.0, true));
    EXPECT_NEAR(out.position(0), 0.03 + 0.2 * 0.9301075, 1e-5);
    EXPECT_EQ(out.time, 1.0);
}

TEST(Predictor, CopyIsIndependentValue) {
    Predictor a = FiveSamplePredictor();
    Predictor b(a);
    ExpectSameState(a, b);

    b.AddSample(MakePose(0.05, 0.05f));
    EXPECT_EQ(a.lastPose.time, 0.04);
    EXPECT_EQ(b.lastPose.time, 0.05);

    Predictor c;
    c = a;
    ExpectSameState(a, c);

    Predictor m(std::move(c));
    ExpectSameState(a, m);
}

// ---------------------------------------------------------------------------------------------
// AddSample

TEST(Predictor, FirstSampleStoredUnchanged) {
    Predictor p;
    const Posef sample(Vec3(0.1f, -0.2f, 0.3f), AxisAngleWxyz(0.4f, Vec3(0.0f, 1.0f, 0.0f)), 5.0);
    p.AddSample(sample);
    EXPECT_TRUE(p.hasPose);
    EXPECT_FALSE(p.hasVelocity);
    ExpectSamePose(p.lastPose, sample);

    // GetPose returns exactly the sample with its own time, whatever the requested time.
    for (double t : {0.0, 4.99, 5.0, 5.05, 6.0, 100.0}) {
        for (bool allow : {true, false}) {
            Posef out;
            ASSERT_TRUE(p.GetPose(out, t, allow));
            ExpectSamePose(out, sample);
        }
    }
}

TEST(Predictor, SecondSampleOnlyZeroesVelocitiesThirdMeasuredAgainstFirst) {
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    // Non-zero leftovers, to show that the second accepted sample sets the velocities.
    p.velocity = Vec3(1.0f, 2.0f, 3.0f);
    p.angularVelocity = Vec3(4.0f, 5.0f, 6.0f);

    p.AddSample(MakePose(0.01, 0.01f, 0.0f, 0.0f, AxisAngleWxyz(0.01f, Vec3(0, 0, 1))));
    EXPECT_TRUE(p.hasVelocity);
    EXPECT_EQ(p.velocity, Vec3::Zero());
    EXPECT_EQ(p.angularVelocity, Vec3::Zero());
    EXPECT_EQ(p.velocityVariance, 1.0);
    EXPECT_EQ(p.angularVelocityVariance, 1.0);
    ExpectSamePose(p.lastPose, MakePose(0.0, 0.0f));  // stored pose not replaced

    // Third sample at 0.03, x 0.05: candidate x 0.025, dt 0.03 from the first sample, measured
    // 0.8333 per second; gain 1.1 / 1.2.
    p.AddSample(MakePose(0.03, 0.05f));
    EXPECT_EQ(p.lastPose.time, 0.03);
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.025f);
    EXPECT_NEAR(p.velocity(0), (1.1 / 1.2) * (0.025 / 0.03), 1e-5);
    EXPECT_NEAR(p.velocityVariance, (1.0 - 1.1 / 1.2) * 1.1, 1e-12);
}

TEST(Predictor, FiveSampleSequence) {
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    EXPECT_TRUE(p.hasPose);
    EXPECT_FALSE(p.hasVelocity);

    p.AddSample(MakePose(0.01, 0.01f));
    EXPECT_TRUE(p.hasVelocity);
    EXPECT_EQ(p.lastPose.time, 0.0);
    EXPECT_EQ(p.lastPose.position(0), 0.0f);

    p.AddSample(MakePose(0.02, 0.02f));
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.01f);
    EXPECT_EQ(p.lastPose.time, 0.02);
    EXPECT_NEAR(p.velocity(0), 0.4583, 1e-4);
    EXPECT_NEAR(p.velocityVariance, 0.09167, 1e-5);

    p.AddSample(MakePose(0.03, 0.03f));
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.02f);
    EXPECT_EQ(p.lastPose.time, 0.03);
    EXPECT_NEAR(p.velocity(0), 0.8143, 1e-4);

    p.AddSample(MakePose(0.04, 0.04f));
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.03f);
    EXPECT_EQ(p.lastPose.time, 0.04);
    EXPECT_NEAR(p.velocity(0), 0.9301, 1e-4);
    EXPECT_NEAR(p.velocityVariance, 0.06237, 1e-5);

    // Nothing moved off the x axis and nothing rotated.
    EXPECT_EQ(p.velocity(1), 0.0f);
    EXPECT_EQ(p.velocity(2), 0.0f);
    EXPECT_EQ(p.angularVelocity, Vec3::Zero());
    EXPECT_EQ(p.lastPose.orientation, Identity());

    Posef out;
    ASSERT_TRUE(p.GetPose(out, 0.09, true));
    EXPECT_NEAR(out.position(0), 0.0765, 1e-4);
    EXPECT_EQ(out.position(1), 0.0f);
    EXPECT_EQ(out.position(2), 0.0f);
    EXPECT_EQ(out.time, 0.09);
    EXPECT_NEAR(out.orientation(0), 1.0f, 1e-7);
}

TEST(Predictor, GainsSettle) {
    Predictor p;
    for (int i = 0; i < 500; ++i) {
        p.AddSample(MakePose(0.01 * i, 0.0f));
    }
    const double varV = p.velocityVariance;
    const double varW = p.angularVelocityVariance;
    EXPECT_NEAR(varV, 0.0618, 1e-4);
    EXPECT_NEAR(varW, 0.951, 1e-3);
    // Gains of the next update.
    EXPECT_NEAR((varV + 0.1) / (0.1 + varV + 0.1), 0.618, 1e-3);
    EXPECT_NEAR((varW + 0.1) / (10.0 + varW + 0.1), 0.095, 1e-3);
}

TEST(Predictor, SubMillisecondSampleDroppedMillisecondAccepted) {
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));

    // Pose only: 0.5 ms is dropped, exactly 1 ms is accepted (dt is exact: stored time 0).
    Predictor before = p;
    p.AddSample(MakePose(0.0005, 0.0001f));
    ExpectSameState(p, before);
    p.AddSample(MakePose(0.001, 0.0001f));
    EXPECT_TRUE(p.hasVelocity);
    ExpectSamePose(p.lastPose, MakePose(0.0, 0.0f));

    // Tracking (stored pose still at time 0): the same two dt values.
    before = p;
    p.AddSample(MakePose(0.0005, 0.0001f));
    ExpectSameState(p, before);
    p.AddSample(MakePose(0.001, 0.0002f));
    EXPECT_EQ(p.lastPose.time, 0.001);
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.0001f);
    EXPECT_NEAR(p.velocityVariance, (1.0 - 1.1 / 1.2) * 1.1, 1e-12);
    EXPECT_NEAR(p.velocity(0), (1.1 / 1.2) * 0.1, 1e-5);
}

TEST(Predictor, SameOrEarlierTimeChangesNothing) {
    Predictor p;
    p.AddSample(MakePose(1.0, 0.0f));
    Predictor before = p;
    p.AddSample(MakePose(1.0, 0.1f));
    ExpectSameState(p, before);
    p.AddSample(MakePose(0.99, 0.1f));
    ExpectSameState(p, before);
    p.AddSample(MakePose(0.5, 0.1f));  // far earlier: no restart either
    ExpectSameState(p, before);

    Predictor t = FiveSamplePredictor();
    before = t;
    t.AddSample(MakePose(0.04, 0.05f));
    ExpectSameState(t, before);
    t.AddSample(MakePose(0.03, 0.02f));
    ExpectSameState(t, before);
    t.AddSample(MakePose(-1.0, 0.02f));
    ExpectSameState(t, before);
}

// A sample too long after the stored pose, or too far from it, is stored unsmoothed and
// takes the filter back to the pose only; the next accepted sample again only zeroes the
// velocities.
TEST(Predictor, SampleGapOrPositionJumpRestarts) {
    const Vec4 turned = AxisAngleWxyz(0.3f, Vec3(1, 0, 0));
    const struct {
        const char* name;
        Posef sample;
        Posef next;
    } cases[] = {
        {"0.15 s after the stored pose", Posef(Vec3(0.2f, 0.1f, 0.0f), turned, 0.19),
         Posef(Vec3(0.21f, 0.1f, 0.0f), turned, 0.20)},
        {"1.5 units away at a regular time", MakePose(0.05, 0.03f, 1.5f, 0.0f), MakePose(0.06, 0.04f, 1.5f, 0.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Predictor p = FiveSamplePredictor();
        ASSERT_GT(p.velocity(0), 0.5f);
        p.AddSample(c.sample);
        EXPECT_TRUE(p.hasPose);
        EXPECT_FALSE(p.hasVelocity);
        EXPECT_EQ(p.velocityVariance, 1.0);
        EXPECT_EQ(p.angularVelocityVariance, 1.0);
        ExpectSamePose(p.lastPose, c.sample);

        Posef out;
        ASSERT_TRUE(p.GetPose(out, c.sample.time + 0.06, true));
        ExpectSamePose(out, c.sample);

        p.AddSample(c.next);
        EXPECT_TRUE(p.hasVelocity);
        EXPECT_EQ(p.velocity, Vec3::Zero());
        EXPECT_EQ(p.angularVelocity, Vec3::Zero());
        ExpectSamePose(p.lastPose, c.sample);
    }
}

// From one stored pose at time 0 the second sample restarts the filter only beyond a limit:
// more than maxSampleInterval later, or more than maxPositionJump away.
TEST(Predictor, SecondSampleRestartsOnlyBeyondTheLimits) {
    const struct {
        const char* name;
        Posef second;
        bool restarts;
    } cases[] = {
        {"0.15 s later", MakePose(0.15, 0.3f), true},
        {"exactly maxSampleInterval later (0.1, exact with stored time 0)", MakePose(0.1, 0.01f), false},
        {"1.2 away, although its blended candidate is only 0.6 away", MakePose(0.01, 1.2f), true},
        {"exactly maxPositionJump away", MakePose(0.01, 1.0f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Predictor p;
        p.AddSample(MakePose(0.0, 0.0f));
        p.AddSample(c.second);
        EXPECT_TRUE(p.hasPose);
        EXPECT_EQ(p.hasVelocity, !c.restarts);
        ExpectSamePose(p.lastPose, c.restarts ? c.second : MakePose(0.0, 0.0f));
    }
}

TEST(Predictor, VelocityInnovationLimited) {
    // Stored pose at the origin, time 0; velocities zeroed by a sample at 0.005.
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    p.AddSample(MakePose(0.005, 0.0f));
    ASSERT_TRUE(p.hasVelocity);

    // Sample (0.36, 0.48, 0) at 0.01: candidate (0.18, 0.24, 0), measured (18, 24, 0), a change
    // of 30 per second, applied as (6, 8, 0) before the gain 1.1 / 1.2.
    p.AddSample(MakePose(0.01, 0.36f, 0.48f, 0.0f));
    const double kv = 1.1 / 1.2;
    EXPECT_NEAR(p.velocity(0), kv * 6.0, 1e-4);
    EXPECT_NEAR(p.velocity(1), kv * 8.0, 1e-4);
    EXPECT_EQ(p.velocity(2), 0.0f);
    EXPECT_NEAR(p.velocity.norm(), kv * 10.0, 1e-4);
    EXPECT_NEAR(p.velocityVariance, (1.0 - kv) * 1.1, 1e-12);
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.18f);
    EXPECT_FLOAT_EQ(p.lastPose.position(1), 0.24f);
}

TEST(Predictor, VelocityInnovationBelowLimitNotScaled) {
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    p.AddSample(MakePose(0.005, 0.0f));
    // Measured 5 per second along x.
    p.AddSample(MakePose(0.01, 0.1f));
    EXPECT_NEAR(p.velocity(0), (1.1 / 1.2) * 5.0, 1e-4);
}

TEST(Predictor, AngularInnovationLimited) {
    PredictorParams params;
    params.smoothing = 0.0;  // the candidate is the sample itself
    Predictor p(params);
    p.AddSample(MakePose(0.0, 0.0f));
    p.AddSample(MakePose(0.005, 0.0f));

    // 0.1 rad about z in 0.01 s: measured 10 rad/s, limited to 1 rad/s before the gain.
    const Vec4 turned = AxisAngleWxyz(0.1f, Vec3(0, 0, 1));
    p.AddSample(MakePose(0.01, 0.0f, 0.0f, 0.0f, turned));
    const double kw = 1.1 / 11.1;
    EXPECT_NEAR(p.angularVelocity(0), 0.0f, 1e-6);
    EXPECT_NEAR(p.angularVelocity(1), 0.0f, 1e-6);
    EXPECT_NEAR(p.angularVelocity(2), kw * 1.0, 1e-5);
    EXPECT_NEAR(p.angularVelocityVariance, (1.0 - kw) * 1.1, 1e-12);
    ExpectSamePose(p.lastPose, MakePose(0.01, 0.0f, 0.0f, 0.0f, turned));
}

TEST(Predictor, OrientationSmoothingTakesShorterArc) {
    const Vec4 quarter = AxisAngleWxyz(kPi / 2.0f, Vec3(0, 0, 1));
    const Vec4 eighth = AxisAngleWxyz(kPi / 4.0f, Vec3(0, 0, 1));

    // Smoothing 0.5 between identity and a quarter turn about z: an eighth turn.
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    p.AddSample(MakePose(0.01, 0.0f));
    p.AddSample(MakePose(0.02, 0.0f, 0.0f, 0.0f, quarter));
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(p.lastPose.orientation(i), eighth(i), 1e-6) << i;
    }
    // Measured pi/4 / 0.02 rad/s about +z, limited to 1 before the gain.
    EXPECT_NEAR(p.angularVelocity(2), 1.1 / 11.1, 1e-5);

    // The same rotation given by the negated quaternion: still the eighth turn (as a rotation).
    Predictor n;
    n.AddSample(MakePose(0.0, 0.0f));
    n.AddSample(MakePose(0.01, 0.0f));
    n.AddSample(MakePose(0.02, 0.0f, 0.0f, 0.0f, -quarter));
    EXPECT_NEAR(std::fabs(n.lastPose.orientation.dot(eighth)), 1.0f, 1e-6);
    // The measured angular velocity has no sign correction: the relative rotation has a
    // negative w, an angle above pi about -z, so the (limited) correction points along -z.
    EXPECT_LT(n.lastPose.orientation(0), 0.0f);
    EXPECT_NEAR(n.angularVelocity(2), -1.1 / 11.1, 1e-5);
}

TEST(Predictor, NegatedIdentityDroppedAndProcessGoesOn) {
    // Pose only: stored identity, a sample with (-1, 0, 0, 0) yields a NaN angular velocity.
    Predictor p;
    p.AddSample(MakePose(0.0, 0.0f));
    Predictor before = p;
    p.AddSample(MakePose(0.01, 0.01f, 0.0f, 0.0f, Vec4(-1.0f, 0.0f, 0.0f, 0.0f)));
    ExpectSameState(p, before);

    // Tracking: the same.
    p = FiveSamplePredictor();
    before = p;
    p.AddSample(MakePose(0.05, 0.05f, 0.0f, 0.0f, Vec4(-1.0f, 0.0f, 0.0f, 0.0f)));
    ExpectSameState(p, before);

    // The process goes on: the next regular sample is accepted.
    p.AddSample(MakePose(0.05, 0.04f));
    EXPECT_EQ(p.lastPose.time, 0.05);
    EXPECT_FLOAT_EQ(p.lastPose.position(0), 0.035f);
    EXPECT_FALSE(p.velocity.hasNaN());
    EXPECT_FALSE(p.angularVelocity.hasNaN());
}

TEST(Predictor, NaNPositionDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Predictor p = FiveSamplePredictor();
    const Predictor before = p;
    p.AddSample(MakePose(0.05, nan));
    ExpectSameState(p, before);
    p.AddSample(MakePose(std::numeric_limits<double>::quiet_NaN(), 0.05f));
    ExpectSameState(p, before);
}

// ---------------------------------------------------------------------------------------------
// GetPose

TEST(Predictor, PredictionLimitedButReportsRequestedTime) {
    const Predictor p = FiveSamplePredictor();
    Posef out;
    ASSERT_TRUE(p.GetPose(out, 0.54, true));
    EXPECT_NEAR(out.position(0), 0.03 + 0.1 * 0.9301075, 1e-5);
    EXPECT_EQ(out.time, 0.54);

    // At the limit exactly and below it.
    ASSERT_TRUE(p.GetPose(out, 0.14, true));
    EXPECT_NEAR(out.position(0), 0.03 + 0.1 * 0.9301075, 1e-5);
    ASSERT_TRUE(p.GetPose(out, 0.06, true));
    EXPECT_NEAR(out.position(0), 0.03 + 0.02 * 0.9301075, 1e-5);
    EXPECT_EQ(out.time, 0.06);

    // At the stored time: no extrapolation, the requested (equal) time.
    ASSERT_TRUE(p.GetPose(out, 0.04, true));
    EXPECT_FLOAT_EQ(out.position(0), 0.03f);
    EXPECT_EQ(out.time, 0.04);
}

TEST(Predictor, NoPredictionCasesReturnStoredPose) {
    Predictor p = FiveSamplePredictor();
    const Posef stored = p.lastPose;
    Posef out;

    // Earlier than the stored pose.
    ASSERT_TRUE(p.GetPose(out, 0.035, true));
    ExpectSamePose(out, stored);

    // Prediction not allowed by the caller.
    ASSERT_TRUE(p.GetPose(out, 0.09, false));
    ExpectSamePose(out, stored);

    // Prediction disabled by the parameters.
    PredictorParams params;
    params.predictionEnabled = false;
    p.SetParams(params);
    ASSERT_TRUE(p.GetPose(out, 0.09, true));
    ExpectSamePose(out, stored);
}

TEST(Predictor, PredictionAppliesAngularVelocityOnBodySide) {
    // A hand-made tracking state: body turned a quarter about z, turning about its own x axis
    // at pi rad/s, moving along y at 1 unit per second.
    Predictor p;
    p.hasPose = true;
    p.hasVelocity = true;
    p.lastPose = Posef(Vec3(1.0f, 2.0f, 3.0f), AxisAngleWxyz(kPi / 2.0f, Vec3(0, 0, 1)), 10.0);
    p.velocity = Vec3(0.0f, 1.0f, 0.0f);
    p.angularVelocity = Vec3(kPi, 0.0f, 0.0f);

    Posef out;
    ASSERT_TRUE(p.GetPose(out, 10.05, true));
    EXPECT_EQ(out.time, 10.05);

    const float angle = kPi * 0.05f;  // turned during h = 0.05 s
    const Quat dq(std::cos(angle / 2.0f), std::sin(angle / 2.0f), 0.0f, 0.0f);
    const Quat expected = ToQuat(p.lastPose.orientation) * dq;  // body side
    const Quat predicted = ToQuat(out.orientation);
    EXPECT_NEAR(std::fabs(predicted.dot(expected)), 1.0f, 1e-6);
    EXPECT_NEAR(out.orientation(0), expected.w(), 1e-6);
    EXPECT_NEAR(out.orientation(1), expected.x(), 1e-6);
    EXPECT_NEAR(out.orientation(2), expected.y(), 1e-6);
    EXPECT_NEAR(out.orientation(3), expected.z(), 1e-6);
    // Not the world-side product.
    const Quat worldSide = dq * ToQuat(p.lastPose.orientation);
    EXPECT_LT(std::fabs(predicted.dot(worldSide)), 0.999f);

    // The velocity is rotated by dq: (0, cos, sin) of the turned angle.
    EXPECT_NEAR(out.position(0), 1.0f, 1e-6);
    EXPECT_NEAR(out.position(1), 2.0f + 0.05f * std::cos(angle), 1e-6);
    EXPECT_NEAR(out.position(2), 3.0f + 0.05f * std::sin(angle), 1e-6);

    // Far ahead: limited to h = 0.1.
    ASSERT_TRUE(p.GetPose(out, 11.0, true));
    const float angle2 = kPi * 0.1f;
    EXPECT_NEAR(out.position(1), 2.0f + 0.1f * std::cos(angle2), 1e-6);
    EXPECT_NEAR(out.position(2), 3.0f + 0.1f * std::sin(angle2), 1e-6);
    EXPECT_NEAR(out.orientation.norm(), 1.0f, 1e-6);
    EXPECT_EQ(out.time, 11.0);
}

// ---------------------------------------------------------------------------------------------
// ComputeAngularVelocity, IntegrateAngularVelocity

TEST(ComputeAngularVelocity, QuarterTurnAboutZ) {
    const Quat s = Quat::Identity();
    const Quat e(kSqrtHalf, 0.0f, 0.0f, kSqrtHalf);
    const Vec3 w = Predictor::ComputeAngularVelocity(s, e, 0.5);
    EXPECT_NEAR(w(0), 0.0f, 1e-6);
    EXPECT_NEAR(w(1), 0.0f, 1e-6);
    EXPECT_NEAR(w(2), kPi, 1e-5);

    EXPECT_EQ(Predictor::ComputeAngularVelocity(s, e, -0.5), Vec3::Zero());
    EXPECT_EQ(Predictor::ComputeAngularVelocity(s, e, 0.0), Vec3::Zero());
    EXPECT_EQ(Predictor::ComputeAngularVelocity(s, e, 1e-10), Vec3::Zero());
    EXPECT_EQ(Predictor::ComputeAngularVelocity(s, s, 0.5), Vec3::Zero());
}

TEST(ComputeAngularVelocity, BodyFrame) {
    // Start turned a quarter about z, end = start followed by a quarter about the body x axis.
    const Quat s(kSqrtHalf, 0.0f, 0.0f, kSqrtHalf);
    const Quat r(kSqrtHalf, kSqrtHalf, 0.0f, 0.0f);
    const Vec3 w = Predictor::ComputeAngularVelocity(s, s * r, 0.5);
    EXPECT_NEAR(w(0), kPi, 1e-5);
    EXPECT_NEAR(w(1), 0.0f, 1e-5);
    EXPECT_NEAR(w(2), 0.0f, 1e-5);
}

TEST(ComputeAngularVelocity, NoSignCorrection) {
    // Three quarter turn about z: w = cos(135 deg) < 0. The angle stays 3 pi / 2.
    const Quat e(std::cos(3.0f * kPi / 4.0f), 0.0f, 0.0f, std::sin(3.0f * kPi / 4.0f));
    const Vec3 w = Predictor::ComputeAngularVelocity(Quat::Identity(), e, 1.0);
    EXPECT_NEAR(w(2), 3.0f * kPi / 2.0f, 1e-5);
}

TEST(ComputeAngularVelocity, NegatedIdentityIsNaN) {
    const Vec3 w = Predictor::ComputeAngularVelocity(Quat::Identity(), Quat(-1.0f, 0.0f, 0.0f, 0.0f), 0.01);
    EXPECT_TRUE(w.hasNaN());
}

TEST(ComputeAngularVelocity, NormalisesRelativeRotation) {
    // A non-unit end quaternion gives the same result as its unit version.
    const Quat e(kSqrtHalf, 0.0f, 0.0f, kSqrtHalf);
    const Quat e2(2.0f * kSqrtHalf, 0.0f, 0.0f, 2.0f * kSqrtHalf);
    const Vec3 a = Predictor::ComputeAngularVelocity(Quat::Identity(), e, 0.5);
    const Vec3 b = Predictor::ComputeAngularVelocity(Quat::Identity(), e2, 0.5);
    EXPECT_NEAR((a - b).norm(), 0.0f, 1e-5);
}

TEST(IntegrateAngularVelocity, QuarterTurnAboutZ) {
    const Quat q = Predictor::IntegrateAngularVelocity(Vec3(0.0f, 0.0f, kPi), 0.5);
    EXPECT_NEAR(q.w(), 0.7071, 1e-4);
    EXPECT_NEAR(q.x(), 0.0f, 1e-7);
    EXPECT_NEAR(q.y(), 0.0f, 1e-7);
    EXPECT_NEAR(q.z(), 0.7071, 1e-4);
}

TEST(IntegrateAngularVelocity, ZeroAndTinyGiveIdentity) {
    for (const Vec3& w : {Vec3(0.0f, 0.0f, 0.0f), Vec3(1e-9f, 0.0f, 0.0f)}) {
        const Quat q = Predictor::IntegrateAngularVelocity(w, 0.5);
        EXPECT_EQ(q.w(), 1.0f);
        EXPECT_EQ(q.x(), 0.0f);
        EXPECT_EQ(q.y(), 0.0f);
        EXPECT_EQ(q.z(), 0.0f);
    }
}

TEST(IntegrateAngularVelocity, InvertsComputeAngularVelocity) {
    const Vec3 omega(0.3f, -0.7f, 1.1f);
    const double dt = 0.25;
    const Quat s = ToQuat(AxisAngleWxyz(0.8f, Vec3(1, 2, 3).normalized()));
    const Quat e = s * Predictor::IntegrateAngularVelocity(omega, dt);
    const Vec3 back = Predictor::ComputeAngularVelocity(s, e, dt);
    EXPECT_NEAR((back - omega).norm(), 0.0f, 1e-4);
}

// ---------------------------------------------------------------------------------------------
// Other scalar types and allocation

TEST(Predictor, DoublePrecisionInstantiation) {
    typedef RigidBodyPredictor::cRigidbodyPredictor<double> PredictorD;
    typedef RigidBodyPredictor::Pose<double> PoseD;
    PredictorD p;
    for (int i = 0; i < 5; ++i) {
        p.AddSample(PoseD(Eigen::Vector3d(0.01 * i, 0.0, 0.0), Eigen::Vector4d(1, 0, 0, 0), 0.01 * i));
    }
    EXPECT_NEAR(p.velocity(0), 0.9301, 1e-4);
    PoseD out;
    ASSERT_TRUE(p.GetPose(out, 0.09, true));
    EXPECT_NEAR(out.position(0), 0.0765, 1e-4);
}

TEST(Predictor, AddSampleAndGetPoseDoNotAllocate) {
    Predictor p;
    Posef out;
    gAllocationCount = 0;
    gCountAllocations = true;
    for (int i = 0; i < 100; ++i) {
        p.AddSample(MakePose(0.01 * i, 0.01f * static_cast<float>(i), 0.0f, 0.0f,
                             AxisAngleWxyz(0.01f * static_cast<float>(i), Vec3(0, 0, 1))));
        (void)p.GetPose(out, 0.01 * i + 0.02, true);
    }
    gCountAllocations = false;
    EXPECT_EQ(gAllocationCount.load(), 0);
    EXPECT_TRUE(p.hasVelocity);
}

}  // namespace
