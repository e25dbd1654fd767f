// Euler conversion in all 24 orders, checked against rotations composed from the order's
// name rather than against the conversion's own formulas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "VortanHelper.h"
#include "quattoeuler.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Q {
    double x, y, z, w;
};

// Hamilton product with w last. Read as a turn, a * b applies b first and then a; Compose depends
// on this, as swapped operands give another rotation.
Q operator*(const Q& a, const Q& b) {
    return Q{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
             a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Q AxisTurn(char axis, double angle) {
    // A quaternion holds half the angle: AxisTurn('Z', kPi / 2) gives {0, 0, 0.7071, 0.7071}. Any
    // letter other than X and Y counts as Z.
    const double s = std::sin(angle / 2), c = std::cos(angle / 2);
    switch (axis) {
        case 'X':
            return Q{s, 0, 0, c};
        case 'Y':
            return Q{0, s, 0, c};
        default:
            return Q{0, 0, s, c};
    }
}

Q QX(double angle) { return AxisTurn('X', angle); }
Q QY(double angle) { return AxisTurn('Y', angle); }
Q QZ(double angle) { return AxisTurn('Z', angle); }

using Angles = std::array<double, 3>;

// "XYZs" turns first about the fixed X, then the fixed Y, then the fixed Z; "ZYXr" turns
// about Z, then the turned Y, then the twice-turned X.
Q Compose(const std::string& name, const Angles& t) {
    const Q first = AxisTurn(name[0], t[0]), second = AxisTurn(name[1], t[1]), third = AxisTurn(name[2], t[2]);
    // A turn about a fixed axis goes to the left of the earlier ones, a turn about a carried axis
    // to the right. So "XYZs" with {0.1, 0.2, 0.3} and "ZYXr" with {0.3, 0.2, 0.1} both give
    // QZ(0.3) * QY(0.2) * QX(0.1).
    return name[3] == 'r' ? first * second * third : third * second * first;
}

std::array<float, 4> ToFloats(const Q& q) {
    return {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z), static_cast<float>(q.w)};
}

Angles ToHelper(const std::array<float, 4>& q, VortanEulerOrder order) {
    // No angle expected here is as large as 7, so an output that the helper leaves unwritten fails
    // the comparison, even where zeros are expected.
    float first = 7, second = 7, third = 7;
    VortanHelper::QuatToEuler(q.data(), order, first, second, third);
    return {first, second, third};
}

// The cast to float changes the angles: 0.4 becomes about 0.400000006. Tests with tight tolerances
// must therefore compare with Stored(angles), not with the doubles they started from.
EulerAngles MakeAngles(const Angles& t, int code) {
    return Eul_(static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]), code);
}

Angles Stored(const EulerAngles& angles) { return {angles.x, angles.y, angles.z}; }

void ExpectAngles(const Angles& expected, const EulerAngles& actual, double tolerance) {
    EXPECT_NEAR(expected[0], actual.x, tolerance);
    EXPECT_NEAR(expected[1], actual.y, tolerance);
    EXPECT_NEAR(expected[2], actual.z, tolerance);
}

void ExpectAngles(const Angles& expected, const Angles& actual, double tolerance) {
    ExpectAngles(expected, EulerAngles{actual[0], actual[1], actual[2], 0}, tolerance);
}

struct OrderCase {
    VortanEulerOrder order;
    const char* name;
    int code;
};

// Fixed-axis orders have even codes. The odd code after each belongs to the same axes read
// backwards, turned about carried axes: XYZs is 0 and ZYXr is 1. Among the codes, bit 2 marks a
// repeated axis and bit 4 an odd axis sequence, which InRange relies on.
const OrderCase kOrders[] = {
    {EulerOrder_XYZs, "XYZs", 0},  {EulerOrder_XYXs, "XYXs", 2},  {EulerOrder_XZYs, "XZYs", 4},
    {EulerOrder_XZXs, "XZXs", 6},  {EulerOrder_YZXs, "YZXs", 8},  {EulerOrder_YZYs, "YZYs", 10},
    {EulerOrder_YXZs, "YXZs", 12}, {EulerOrder_YXYs, "YXYs", 14}, {EulerOrder_ZXYs, "ZXYs", 16},
    {EulerOrder_ZXZs, "ZXZs", 18}, {EulerOrder_ZYXs, "ZYXs", 20}, {EulerOrder_ZYZs, "ZYZs", 22},
    {EulerOrder_ZYXr, "ZYXr", 1},  {EulerOrder_XYXr, "XYXr", 3},  {EulerOrder_YZXr, "YZXr", 5},
    {EulerOrder_XZXr, "XZXr", 7},  {EulerOrder_XZYr, "XZYr", 9},  {EulerOrder_YZYr, "YZYr", 11},
    {EulerOrder_ZXYr, "ZXYr", 13}, {EulerOrder_YXYr, "YXYr", 15}, {EulerOrder_YXZr, "YXZr", 17},
    {EulerOrder_ZXZr, "ZXZr", 19}, {EulerOrder_XYZr, "XYZr", 21}, {EulerOrder_ZYZr, "ZYZr", 23},
};

// Away from gimbal lock in every order: the middle angle within (0, pi/2), the outer ones
// within (-pi, pi).
const Angles kRegularAngles[] = {{0.4, 0.7, -1.1}, {-2.5, 1.2, 3.0}, {1.0, 0.05, -0.3}, {3.1, 1.5, -3.1}};

class EulerOrderTest : public ::testing::TestWithParam<OrderCase> {
protected:
    bool Repeats() const { return GetParam().name[0] == GetParam().name[2]; }
    // XZX, YXY and ZYZ report their middle angle within (-pi, 0], the other repeated orders
    // within [0, pi]; the angles are moved into that range to come back unchanged.
    EulerAngles InRange(const Angles& t) const {
        // ZYZs has code 22, which is 16 + 4 + 2, so a middle angle of 0.7 becomes -0.7. XYXs has
        // code 2 and keeps 0.7. XZYs has code 4 but repeats no axis, so it keeps its sign too.
        const bool odd = (GetParam().code & 4) != 0;
        return MakeAngles({t[0], Repeats() && odd ? -t[1] : t[1], t[2]}, GetParam().code);
    }
};

TEST_P(EulerOrderTest, IdentityAndZeroQuaternionGiveZeroAngles) {
    for (const auto& q : {std::array<float, 4>{0, 0, 0, 1}, std::array<float, 4>{0, 0, 0, 0}}) {
        SCOPED_TRACE(q[3]);
        // The tolerance of zero demands exact zeros and also fails on NaN, which dividing by the
        // length of the zero quaternion would give.
        ExpectAngles({0, 0, 0}, ToHelper(q, GetParam().order), 0.0);
    }
}

TEST_P(EulerOrderTest, AnglesTurnAboutTheNamedAxes) {
    for (const Angles& given : kRegularAngles) {
        SCOPED_TRACE(testing::Message() << given[0] << ", " << given[1] << ", " << given[2]);
        const EulerAngles angles = InRange(given);
        const Q expected = Compose(GetParam().name, Stored(angles));
        ExpectAngles(Stored(angles), ToHelper(ToFloats(expected), GetParam().order), 2e-6);

        const Quat q = Eul_ToQuat(angles);
        // q and -q are the same rotation, so the conversion may return either. A negative dot
        // product means the two point opposite ways, and the sign turns q over before the
        // components are compared.
        const double sign = q.w * expected.w + q.x * expected.x + q.y * expected.y + q.z * expected.z < 0 ? -1 : 1;
        EXPECT_NEAR(expected.x, sign * q.x, 1e-12);
        EXPECT_NEAR(expected.y, sign * q.y, 1e-12);
        EXPECT_NEAR(expected.z, sign * q.z, 1e-12);
        EXPECT_NEAR(expected.w, sign * q.w, 1e-12);
    }
}

TEST_P(EulerOrderTest, RoundTripsThroughQuaternionAndMatrix) {
    for (const Angles& given : kRegularAngles) {
        SCOPED_TRACE(testing::Message() << given[0] << ", " << given[1] << ", " << given[2]);
        const EulerAngles angles = InRange(given);
        const Angles t = Stored(angles);

        const EulerAngles viaQuat = Eul_FromQuat(Eul_ToQuat(angles), GetParam().code);
        ExpectAngles(t, viaQuat, 1e-10);
        EXPECT_EQ(GetParam().code, viaQuat.w);

        HMatrix m;
        Eul_ToHMatrix(angles, m);
        const EulerAngles viaMatrix = Eul_FromHMatrix(m, GetParam().code);
        ExpectAngles(t, viaMatrix, 1e-10);
        EXPECT_EQ(GetParam().code, viaMatrix.w);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(0.0, m[n][3]);
            EXPECT_EQ(0.0, m[3][n]);
        }
        EXPECT_EQ(1.0, m[3][3]);
    }
}

// At gimbal lock only the sum (or difference) of the outer angles is known: the third
// computed angle becomes 0 and the others still describe the same rotation.
TEST_P(EulerOrderTest, GimbalLockKeepsTheRotationWithThirdAngleZero) {
    for (double middle : Repeats() ? std::array<double, 2>{0, kPi} : std::array<double, 2>{kPi / 2, -kPi / 2}) {
        SCOPED_TRACE(middle);
        HMatrix expected, actual;
        // MakeAngles rounds to float, so a middle angle of kPi / 2 is off by about 4e-8. The lock
        // is thus met only nearly, and the conversion has to recognise it all the same.
        Eul_ToHMatrix(MakeAngles({0.3, middle, 0.5}, GetParam().code), expected);
        const EulerAngles angles = Eul_FromHMatrix(expected, GetParam().code);
        // For odd codes the angles are stored in reverse order of computation, so the one set to
        // zero is found in x instead of z.
        EXPECT_EQ(0.0, GetParam().code & 1 ? angles.x : angles.z);
        // The outer angles do not come back as 0.3 and 0.5: for XYXs with middle angle 0 they
        // merge into 0.8 and 0. Only the matrices can be compared.
        Eul_ToHMatrix(angles, actual);
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column) EXPECT_NEAR(expected[row][column], actual[row][column], 1e-6);
    }
}

TEST_P(EulerOrderTest, ScaledQuaternionGivesTheSameAngles) {
    // The angles are not moved into range here. For ZYZ, for example, they come back as another
    // triple, which does no harm because both sides of the comparison come from the helper.
    const auto unit = ToFloats(Compose(GetParam().name, {0.4, 0.7, -1.1}));
    for (float scale : {2.0f, 0.01f}) {
        SCOPED_TRACE(scale);
        const std::array<float, 4> scaled{unit[0] * scale, unit[1] * scale, unit[2] * scale, unit[3] * scale};
        ExpectAngles(ToHelper(unit, GetParam().order), ToHelper(scaled, GetParam().order), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(AllOrders, EulerOrderTest, ::testing::ValuesIn(kOrders),
                         [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

struct HelperCase {
    const char* name;
    std::array<float, 4> quaternion;
    VortanEulerOrder order;
    Angles expected;
};

// The two FixedAxesTurn rows share one quaternion and expect mirrored angles. In the GimbalLock
// row Z is the middle axis, so a quarter turn about it is exactly the lock, and the outer angles
// are settled only by the rule that the third is zero.
const HelperCase kHelperCases[] = {
    {"QuarterTurnAboutZ_XYZs", {0, 0, 0.7071068f, 0.7071068f}, EulerOrder_XYZs, {0, 0, kPi / 2}},
    {"QuarterTurnAboutZ_ZYXr", {0, 0, 0.7071068f, 0.7071068f}, EulerOrder_ZYXr, {kPi / 2, 0, 0}},
    {"QuarterTurnAboutZ_XZYs_GimbalLock", {0, 0, 0.7071068f, 0.7071068f}, EulerOrder_XZYs, {0, kPi / 2, 0}},
    {"ScaledQuarterTurnAboutZ_XYZs", {0, 0, 1.4142136f, 1.4142136f}, EulerOrder_XYZs, {0, 0, kPi / 2}},
    {"FixedAxesTurn_XYZs", ToFloats(QZ(0.3) * QY(0.2) * QX(0.1)), EulerOrder_XYZs, {0.1, 0.2, 0.3}},
    {"FixedAxesTurn_ZYXr", ToFloats(QZ(0.3) * QY(0.2) * QX(0.1)), EulerOrder_ZYXr, {0.3, 0.2, 0.1}},
};

class QuatToEulerCaseTest : public ::testing::TestWithParam<HelperCase> {};

TEST_P(QuatToEulerCaseTest, GivesTheExpectedRadians) {
    ExpectAngles(GetParam().expected, ToHelper(GetParam().quaternion, GetParam().order), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuatToEulerCaseTest, ::testing::ValuesIn(kHelperCases),
                         [](const testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

TEST(QuatToEulerTest, UndefinedOrderGivesZeroAngles) {
    const auto turn = ToFloats(QZ(0.3) * QY(0.2) * QX(0.1));
    for (int value : {24, 31}) {
        SCOPED_TRACE(value);
        ExpectAngles({0, 0, 0}, ToHelper(turn, static_cast<VortanEulerOrder>(value)), 0.0);
    }
}

// A w that holds no int must not make the code conversion undefined; it reads as code 0.
TEST(EulerAnglesTest, UnreadableCodeReadsAsStaticXYZ) {
    const Quat expected = Eul_ToQuat(Eul_(0.1f, 0.2f, 0.3f, 0));
    for (double w : {std::nan(""), 1e30, -1e30}) {
        SCOPED_TRACE(w);
        // Float literals give the same stored values as the call to Eul_ above, so the results can
        // be compared for exact equality.
        const Quat q = Eul_ToQuat(EulerAngles{0.1f, 0.2f, 0.3f, w});
        EXPECT_EQ(expected.x, q.x);
        EXPECT_EQ(expected.y, q.y);
        EXPECT_EQ(expected.z, q.z);
        EXPECT_EQ(expected.w, q.w);
    }
}

}  // namespace
