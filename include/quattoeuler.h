/** @file
 * Euler angle conversion for all 24 axis orders, in double precision (after Shoemake,
 * "Euler Angle Conversion", Graphics Gems IV). Valid C and C++. The functions keep no state
 * and may be called from any thread. */
#ifndef VORTAN_QUATTOEULER_H
#define VORTAN_QUATTOEULER_H

#include "VortanTypes.h"

/** A quaternion x, y, z, w (scalar last). The same record carries a set of Euler angles:
 * x, y, z the three angles in radians, w the order code. */
typedef struct Quat {
    /** x, y, z the vector part and w the scalar part; or x, y, z three angles in radians and w
     * the order code. @{ */
    double x, y, z, w;
    /** @} */
} Quat;
/** A set of Euler angles: x, y, z in radians, w the order code (see Eul_()). */
typedef Quat EulerAngles;

/** Homogeneous rotation matrix, [row][column]; the rotation fills the upper 3x3 block. */
typedef double HMatrix[4][4];

/** Axis orders: the letters name the axes in the order of the angles, s static axes,
 * r rotating axes. */
typedef enum VortanEulerOrder {
    EulerOrder_XYZs = 0, /**< X, Y, Z about static axes. */
    EulerOrder_XYXs,     /**< X, Y, X about static axes. */
    EulerOrder_XZYs,     /**< X, Z, Y about static axes. */
    EulerOrder_XZXs,     /**< X, Z, X about static axes. */
    EulerOrder_YZXs,     /**< Y, Z, X about static axes. */
    EulerOrder_YZYs,     /**< Y, Z, Y about static axes. */
    EulerOrder_YXZs,     /**< Y, X, Z about static axes. */
    EulerOrder_YXYs,     /**< Y, X, Y about static axes. */
    EulerOrder_ZXYs,     /**< Z, X, Y about static axes. */
    EulerOrder_ZXZs,     /**< Z, X, Z about static axes. */
    EulerOrder_ZYXs,     /**< Z, Y, X about static axes. */
    EulerOrder_ZYZs,     /**< Z, Y, Z about static axes. */
    EulerOrder_ZYXr,     /**< Z, Y, X about rotating axes. */
    EulerOrder_XYXr,     /**< X, Y, X about rotating axes. */
    EulerOrder_YZXr,     /**< Y, Z, X about rotating axes. */
    EulerOrder_XZXr,     /**< X, Z, X about rotating axes. */
    EulerOrder_XZYr,     /**< X, Z, Y about rotating axes. */
    EulerOrder_YZYr,     /**< Y, Z, Y about rotating axes. */
    EulerOrder_ZXYr,     /**< Z, X, Y about rotating axes. */
    EulerOrder_YXYr,     /**< Y, X, Y about rotating axes. */
    EulerOrder_YXZr,     /**< Y, X, Z about rotating axes. */
    EulerOrder_ZXZr,     /**< Z, X, Z about rotating axes. */
    EulerOrder_XYZr,     /**< X, Y, Z about rotating axes. */
    EulerOrder_ZYZr      /**< Z, Y, Z about rotating axes. */
} VortanEulerOrder;

/** Builds an angle set from three angles in radians and an order code (Shoemake's packed code,
 * not a VortanEulerOrder value). */
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_(float first, float second, float third, int code);
/** The quaternion of an angle set. */
VORTAN_EXTERN_C VORTAN_API Quat Eul_ToQuat(EulerAngles angles);
/** The rotation matrix of an angle set. */
VORTAN_EXTERN_C VORTAN_API void Eul_ToHMatrix(EulerAngles angles, HMatrix matrix);
/** The angles, in radians, of the rotation in `matrix` for the order `code`. */
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_FromHMatrix(HMatrix matrix, int code);
/** The angles, in radians, of a quaternion of any nonzero length for the order `code`; the zero
 * quaternion gives three zero angles. */
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_FromQuat(Quat quaternion, int code);

#endif
