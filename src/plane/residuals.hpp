// The plane forms and their point residuals. Each formula fixes its operation
// order: the two slope products first, their sum, then the offset, then the
// difference from z; the plane functions' band edges depend on it.
#pragma once

#include <cmath>

namespace korval {

// z = c0·x + c1·y + c2
struct RawPlane {
    double c0, c1, c2;
};

// z = b0·(x − cx) + b1·(y − cy) + b2, the centre held by the caller
struct CentredPlane {
    double b0, b1, b2;
};

inline double vertical_residual(const RawPlane& p, double x, double y, double z) {
    return z - ((p.c0 * x + p.c1 * y) + p.c2);
}

// dx, dy: offsets of the point from the plane's centre, computed once per call.
inline double centred_residual(const CentredPlane& p, double dx, double dy, double z) {
    return z - ((p.b0 * dx + p.b1 * dy) + p.b2);
}

// Signed perpendicular distance to a centred plane, positive above it; the
// normal's length is computed once per plane.
class OrthogonalResidual {
public:
    OrthogonalResidual(const CentredPlane& p, double cx, double cy)
        : p_(p), cx_(cx), cy_(cy), d_(std::sqrt((p.b0 * p.b0 + 1.0) + p.b1 * p.b1)) {}

    double operator()(double x, double y, double z) const {
        return (z - ((p_.b0 * (x - cx_) + p_.b1 * (y - cy_)) + p_.b2)) / d_;
    }

private:
    CentredPlane p_;
    double cx_, cy_, d_;
};

}  // namespace korval
