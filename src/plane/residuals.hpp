// The plane residuals and the band test, written once over a lane set V
// (common/vec_scalar.hpp: one value; the vector passes: 4 or 8). Each formula
// fixes its operation order: the two slope products first, their sum, then
// the offset, then the difference from z; the plane functions' band edges
// depend on it. Templates over V only, so that the *_avx2.cpp and
// *_avx512.cpp units may include this inside their target bracket.
#pragma once

#include "common/vec_scalar.hpp"
#include "plane/plane_forms.hpp"

namespace korval {

template <class V = vec::Scalar>
typename V::F vertical_residual(const RawPlane& p, typename V::F x, typename V::F y, typename V::F z) {
    return V::sub(z, V::add(V::add(V::mul(V::set1(p.c0), x), V::mul(V::set1(p.c1), y)), V::set1(p.c2)));
}

// dx, dy: offsets of the point from the plane's centre, computed once per call.
template <class V = vec::Scalar>
typename V::F centred_residual(const CentredPlane& p, typename V::F dx, typename V::F dy, typename V::F z) {
    return V::sub(z, V::add(V::add(V::mul(V::set1(p.b0), dx), V::mul(V::set1(p.b1), dy)), V::set1(p.b2)));
}

// The centred residual of a point given by x and y: its offsets first.
template <class V = vec::Scalar>
typename V::F residual_at_centre(const PlaneAtCentre& p, typename V::F x, typename V::F y, typename V::F z) {
    return centred_residual<V>(p.plane, V::sub(x, V::set1(p.cx)), V::sub(y, V::set1(p.cy)), z);
}

// Signed perpendicular distance to a centred plane, positive above it.
template <class V = vec::Scalar>
typename V::F orthogonal_residual(const OrthogonalPlane& o, typename V::F x, typename V::F y, typename V::F z) {
    return V::div(residual_at_centre<V>(o.at, x, y, z), V::set1(o.d));
}

// The lanes whose residual the band keeps; a NaN residual or bound fails.
template <class V = vec::Scalar>
typename V::M band_keeps(const BandBounds& b, typename V::F r) {
    if (b.symmetric) return V::le(V::abs(V::sub(r, V::set1(b.centre))), V::set1(b.limit));
    return V::ge(r, V::set1(b.lo)) & V::le(r, V::set1(b.hi));
}

}  // namespace korval
