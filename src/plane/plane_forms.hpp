// The plane forms and the robust band's bounds as plain data, shared by the
// scalar code and the vector passes (plane/plane_passes.hpp).
#pragma once

#include <cstddef>

namespace korval {

// z = c0·x + c1·y + c2
struct RawPlane {
    double c0, c1, c2;
};

// z = b0·(x − cx) + b1·(y − cy) + b2, the centre held by the caller
struct CentredPlane {
    double b0, b1, b2;
};

// A centred plane with its centre, for points given by x and y.
struct PlaneAtCentre {
    CentredPlane plane;
    double cx, cy;
};

// A centred plane with its centre and the length of its normal,
// d = sqrt((b0·b0 + 1.0) + b1·b1), for perpendicular distances.
struct OrthogonalPlane {
    PlaneAtCentre at;
    double d;
};

// The band's bounds, formed once: symmetric, kept when limit >= |r − centre|;
// otherwise kept when lo <= r <= hi.
struct BandBounds {
    bool symmetric;
    double centre, limit, lo, hi;
};

// The residuals a band keeps, an interval [a, b], with a and b rounded to
// float: a residual whose float lies strictly between lo and hi is kept, one
// strictly outside is not (rounding never reorders values); one equal to lo
// or hi, or NaN, is decided by the band's own test (plane/band.hpp:
// narrow_band).
struct NarrowBand {
    double lo, hi;
};

// The normal equations' sums of a plane fit over dx = x − cx, dy = y − cy
// and z: plain running sums in point order.
struct NormalSums {
    double sxx = 0.0, sxy = 0.0, sx = 0.0, syy = 0.0, sy = 0.0, sxz = 0.0, syz = 0.0, sz = 0.0;

    void add(double x, double y, double z) {
        sxx += x * x;
        sxy += x * y;
        sx += x;
        syy += y * y;
        sy += y;
        sxz += x * z;
        syz += y * z;
        sz += z;
    }
};

// A re-selection of the robust fit: the new mask's count, whether it equals
// the old one, the next fit's sums over it, and the sums of the squared
// residuals from the plane re-selected around, in point order, over the old
// mask and over the new one (the fit's final figure whichever mask stays).
struct Reselection {
    std::size_t count;
    bool same;
    NormalSums sums;
    double squares_before, squares_after;
};

}  // namespace korval
