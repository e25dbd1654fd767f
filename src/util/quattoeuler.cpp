// Euler angles in all 24 axis orders. Every order reduces to an inner axis i with its two
// followers j and k, a parity, a repetition flag and a frame, so one set of formulas per
// direction serves them all: an odd order is an even one with negated angles, a rotating
// order the static one read backwards.
#include "quattoeuler.h"

#include <cmath>
#include <utility>

#include "VortanHelper.h"

namespace {

// At or below this the middle angle is at gimbal lock, where the first and third angles
// turn about one axis and only their sum is known; the third is then set to 0. Sixteen
// times the float epsilon, as the input usually comes from single-precision quaternions.
constexpr double kGimbalLockThreshold = 1.0 / 524288.0;  // 2^-19

struct OrderCode {
    bool rotating;
    bool repeats;
    bool odd;
    int i, j, k;
};

// Bit 0 frame, bit 1 repetition, bit 2 parity, bits 3-4 inner axis. Only those five bits
// are read, so any int unpacks to one of the defined orders.
OrderCode UnpackOrder(int code) {
    static constexpr int kInnerAxis[4] = {0, 1, 2, 0};
    static constexpr int kNextAxis[4] = {1, 2, 0, 1};
    OrderCode order;
    order.rotating = (code & 1) != 0;
    order.repeats = (code & 2) != 0;
    order.odd = (code & 4) != 0;
    order.i = kInnerAxis[(code >> 3) & 3];
    const int n = order.odd ? 1 : 0;
    order.j = kNextAxis[order.i + n];
    order.k = kNextAxis[order.i + 1 - n];
    return order;
}

// The code travels in w through single precision, which is exact for every defined code.
double StoredCode(int code) { return static_cast<double>(static_cast<float>(code)); }

// A w that holds no int (NaN, huge) would make the truncation undefined; it reads as 0.
int CodeOf(const EulerAngles& angles) {
    const double w = angles.w;
    return (w > -2147483649.0 && w < 2147483648.0) ? static_cast<int>(w) : 0;
}

void SetHomogeneousBorder(HMatrix matrix) {
    for (int n = 0; n < 3; ++n) matrix[n][3] = matrix[3][n] = 0.0;
    matrix[3][3] = 1.0;
}

}  // namespace

EulerAngles Eul_(float first, float second, float third, int code) {
    return EulerAngles{first, second, third, StoredCode(code)};
}

Quat Eul_ToQuat(EulerAngles angles) {
    const OrderCode order = UnpackOrder(CodeOf(angles));
    if (order.rotating) std::swap(angles.x, angles.z);
    // Negating y here and a[j] below negates all three angles in the quaternion's terms.
    if (order.odd) angles.y = -angles.y;
    const double ti = angles.x * 0.5, tj = angles.y * 0.5, th = angles.z * 0.5;
    const double ci = std::cos(ti), cj = std::cos(tj), ch = std::cos(th);
    const double si = std::sin(ti), sj = std::sin(tj), sh = std::sin(th);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    double a[3];
    double w;
    if (order.repeats) {
        a[order.i] = cj * (cs + sc);
        a[order.j] = sj * (cc + ss);
        a[order.k] = sj * (cs - sc);
        w = cj * (cc - ss);
    } else {
        a[order.i] = cj * sc - sj * cs;
        a[order.j] = cj * ss + sj * cc;
        a[order.k] = cj * cs - sj * sc;
        w = cj * cc + sj * ss;
    }
    if (order.odd) a[order.j] = -a[order.j];
    return Quat{a[0], a[1], a[2], w};
}

void Eul_ToHMatrix(EulerAngles angles, HMatrix matrix) {
    const OrderCode order = UnpackOrder(CodeOf(angles));
    const int i = order.i, j = order.j, k = order.k;
    if (order.rotating) std::swap(angles.x, angles.z);
    if (order.odd) {
        angles.x = -angles.x;
        angles.y = -angles.y;
        angles.z = -angles.z;
    }
    const double ti = angles.x, tj = angles.y, th = angles.z;
    const double ci = std::cos(ti), cj = std::cos(tj), ch = std::cos(th);
    const double si = std::sin(ti), sj = std::sin(tj), sh = std::sin(th);
    const double cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
    if (order.repeats) {
        matrix[i][i] = cj;
        matrix[i][j] = sj * si;
        matrix[i][k] = sj * ci;
        matrix[j][i] = sj * sh;
        matrix[j][j] = -cj * ss + cc;
        matrix[j][k] = -cj * cs - sc;
        matrix[k][i] = -sj * ch;
        matrix[k][j] = cj * sc + cs;
        matrix[k][k] = cj * cc - ss;
    } else {
        matrix[i][i] = cj * ch;
        matrix[i][j] = sj * sc - cs;
        matrix[i][k] = sj * cc + ss;
        matrix[j][i] = cj * sh;
        matrix[j][j] = sj * ss + cc;
        matrix[j][k] = sj * cs - sc;
        matrix[k][i] = -sj;
        matrix[k][j] = cj * si;
        matrix[k][k] = cj * ci;
    }
    SetHomogeneousBorder(matrix);
}

EulerAngles Eul_FromHMatrix(HMatrix matrix, int code) {
    const OrderCode order = UnpackOrder(code);
    const int i = order.i, j = order.j, k = order.k;
    double a, b, c;
    if (order.repeats) {
        const double sy = std::sqrt(matrix[i][j] * matrix[i][j] + matrix[i][k] * matrix[i][k]);
        b = std::atan2(sy, matrix[i][i]);
        if (sy > kGimbalLockThreshold) {
            a = std::atan2(matrix[i][j], matrix[i][k]);
            c = std::atan2(matrix[j][i], -matrix[k][i]);
        } else {
            a = std::atan2(-matrix[j][k], matrix[j][j]);
            c = 0.0;
        }
    } else {
        const double cy = std::sqrt(matrix[i][i] * matrix[i][i] + matrix[j][i] * matrix[j][i]);
        b = std::atan2(-matrix[k][i], cy);
        if (cy > kGimbalLockThreshold) {
            a = std::atan2(matrix[k][j], matrix[k][k]);
            c = std::atan2(matrix[j][i], matrix[i][i]);
        } else {
            a = std::atan2(-matrix[j][k], matrix[j][j]);
            c = 0.0;
        }
    }
    if (order.odd) {
        a = -a;
        b = -b;
        c = -c;
    }
    if (order.rotating) std::swap(a, c);
    return EulerAngles{a, b, c, StoredCode(code)};
}

EulerAngles Eul_FromQuat(Quat quaternion, int code) {
    const double x = quaternion.x, y = quaternion.y, z = quaternion.z, w = quaternion.w;
    // Dividing by the squared length makes any nonzero quaternion act as its unit form.
    const double nq = x * x + y * y + z * z + w * w;
    const double s = nq > 0.0 ? 2.0 / nq : 0.0;
    const double xs = x * s, ys = y * s, zs = z * s;
    const double wx = w * xs, wy = w * ys, wz = w * zs;
    const double xx = x * xs, xy = x * ys, xz = x * zs;
    const double yy = y * ys, yz = y * zs, zz = z * zs;
    HMatrix matrix;
    matrix[0][0] = 1.0 - (yy + zz);
    matrix[0][1] = xy - wz;
    matrix[0][2] = xz + wy;
    matrix[1][0] = xy + wz;
    matrix[1][1] = 1.0 - (xx + zz);
    matrix[1][2] = yz - wx;
    matrix[2][0] = xz - wy;
    matrix[2][1] = yz + wx;
    matrix[2][2] = 1.0 - (xx + yy);
    SetHomogeneousBorder(matrix);
    return Eul_FromHMatrix(matrix, code);
}

namespace VortanHelper {

void QuatToEuler(const float* quaternion, VortanEulerOrder order, float& first, float& second, float& third) {
    // Read as int: a caller, C in particular, can pass any value in the enum's storage.
    const int value = static_cast<int>(order);
    if (value < EulerOrder_XYZs || value > EulerOrder_ZYZr) {
        first = second = third = 0.0f;
        return;
    }
    // Static orders take the even codes, rotating orders the odd ones, each in code order.
    const int code = value <= EulerOrder_ZYZs ? 2 * value : 2 * (value - EulerOrder_ZYXr) + 1;
    const Quat q{quaternion[0], quaternion[1], quaternion[2], quaternion[3]};
    const EulerAngles angles = Eul_FromQuat(q, code);
    first = static_cast<float>(angles.x);
    second = static_cast<float>(angles.y);
    third = static_cast<float>(angles.z);
}

}  // namespace VortanHelper
