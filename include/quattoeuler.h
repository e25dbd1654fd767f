/* Euler angle conversion for all 24 axis orders, in double precision (after Shoemake,
 * "Euler Angle Conversion", Graphics Gems IV). Valid C and C++. */
#ifndef VORTAN_QUATTOEULER_H
#define VORTAN_QUATTOEULER_H

#include "VortanTypes.h"

/* A quaternion x, y, z, w (scalar last). The same record carries a set of Euler angles:
 * x, y, z the three angles in radians, w the order code. */
typedef struct Quat {
    double x, y, z, w;
} Quat;
typedef Quat EulerAngles;

/* Homogeneous rotation matrix, [row][column]. */
typedef double HMatrix[4][4];

/* Axis orders: the letters name the axes in the order of the angles, s static axes,
 * r rotating axes. */
typedef enum VortanEulerOrder {
    EulerOrder_XYZs = 0,
    EulerOrder_XYXs,
    EulerOrder_XZYs,
    EulerOrder_XZXs,
    EulerOrder_YZXs,
    EulerOrder_YZYs,
    EulerOrder_YXZs,
    EulerOrder_YXYs,
    EulerOrder_ZXYs,
    EulerOrder_ZXZs,
    EulerOrder_ZYXs,
    EulerOrder_ZYZs,
    EulerOrder_ZYXr,
    EulerOrder_XYXr,
    EulerOrder_YZXr,
    EulerOrder_XZXr,
    EulerOrder_XZYr,
    EulerOrder_YZYr,
    EulerOrder_ZXYr,
    EulerOrder_YXYr,
    EulerOrder_YXZr,
    EulerOrder_ZXZr,
    EulerOrder_XYZr,
    EulerOrder_ZYZr
} VortanEulerOrder;

/* Builds an angle set from three angles and an order code. */
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_(float first, float second, float third, int code);
VORTAN_EXTERN_C VORTAN_API Quat Eul_ToQuat(EulerAngles angles);
VORTAN_EXTERN_C VORTAN_API void Eul_ToHMatrix(EulerAngles angles, HMatrix matrix);
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_FromHMatrix(HMatrix matrix, int code);
VORTAN_EXTERN_C VORTAN_API EulerAngles Eul_FromQuat(Quat quaternion, int code);

#endif
