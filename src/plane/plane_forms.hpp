// The plane forms and the robust band's bounds as plain data, shared by the
// scalar code and the vector passes (plane/plane_passes.hpp).
#pragma once

namespace korval {

// z = c0·x + c1·y + c2
struct RawPlane {
    double c0, c1, c2;
};

// z = b0·(x − cx) + b1·(y − cy) + b2, the centre held by the caller
struct CentredPlane {
    double b0, b1, b2;
};

// A centred plane with its centre and the length of its normal,
// d = sqrt((b0·b0 + 1.0) + b1·b1), for perpendicular distances.
struct OrthogonalPlane {
    CentredPlane plane;
    double cx, cy, d;
};

// The band's bounds, formed once: symmetric, kept when limit >= |r − centre|;
// otherwise kept when lo <= r <= hi.
struct BandBounds {
    bool symmetric;
    double centre, limit, lo, hi;
};

}  // namespace korval
