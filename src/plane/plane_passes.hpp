// The full passes of the plane functions, compiled for every instruction set
// (common/isa.hpp) from one source (plane_passes_impl.hpp); plane_passes() is
// the active set's. Arrays of doubles come as bytes at any alignment; the
// band test is that of plane/residuals.hpp.
#pragma once

#include <cstddef>
#include <optional>

#include "common/array_view.hpp"
#include "plane/plane_forms.hpp"
#include "stats/stat_passes.hpp"

namespace korval {

// The coordinates of n points.
struct PointArrays {
    const unsigned char* x;
    const unsigned char* y;
    const unsigned char* z;
    std::size_t n;
};

// Pivots for a gather to count its values against, and room for those
// between them (as many as the points).
struct GatherPivots {
    double lo, hi;
    double* inside;
};

// A gather's count and, with pivots, its values counted against them (those
// below lo, those in [lo, hi] stored in order, and whether one was NaN).
struct Gathered {
    std::size_t count;
    std::optional<BracketCount> bracket;
};

struct PlanePasses {
    // Gathers, in point order, the vertical residuals of the points whose
    // keep byte is exactly 1 into `selected` (room for n), counted against
    // the pivots when there are any.
    Gathered (*gather_vertical)(const PointArrays& points, const RawPlane& plane, const Flag* keep,
                                const GatherPivots* pivots, double* selected);
    // out[i]: gate byte non-zero and the vertical residual inside the band.
    void (*mask_vertical)(const PointArrays& points, const RawPlane& plane, const BandBounds& band, const Flag* gate,
                          Flag* out);
    // As mask_vertical with keep as the gate, after gather_vertical put the
    // residuals of keep byte 1 in `selected`: a block whose set keep bytes
    // are all 1 reads its residuals from there, not from x, y and z.
    void (*mask_vertical_kept)(const PointArrays& points, const RawPlane& plane, const BandBounds& band,
                               const Flag* keep, const double* selected, Flag* out);
    // The perpendicular distances of keep byte 1, gathered as above.
    Gathered (*gather_orthogonal)(const PointArrays& points, const OrthogonalPlane& plane, const Flag* keep,
                                  const GatherPivots* pivots, double* selected);
    // out[i]: the perpendicular distance inside the band.
    void (*mask_orthogonal)(const PointArrays& points, const OrthogonalPlane& plane, const BandBounds& band, Flag* out);
    // Gathers the centred residuals of the points whose mask byte is
    // non-zero.
    Gathered (*gather_centred)(const PointArrays& points, const PlaneAtCentre& plane, const Flag* mask,
                               const GatherPivots* pivots, double* selected);
    // The sums of the normal equations over the points whose mask byte is
    // non-zero, dx = x − cx and dy = y − cy, in point order.
    NormalSums (*sums_centred)(const PointArrays& points, double cx, double cy, const Flag* mask);
    // next[i]: mask byte non-zero (the mask holds 0 and 1 only) and the
    // centred residual inside the band; with the count, the comparison with
    // the mask, the sums over the new mask and the squared residuals over
    // both masks, in point order.
    Reselection (*reselect)(const PointArrays& points, const PlaneAtCentre& plane, const BandBounds& band,
                            const Flag* mask, Flag* next);
    // out[i]: x, y and z of point i all finite; returns how many are.
    std::size_t (*finite_points)(const PointArrays& points, Flag* out);
    // Gathers, in order, the n doubles at `values` whose flag byte is
    // non-zero into `selected` (room for n), counted against the pivots
    // when there are any.
    Gathered (*gather_flagged)(const unsigned char* values, std::size_t n, const Flag* flags,
                               const GatherPivots* pivots, double* selected);
};

const PlanePasses& plane_passes();

extern const PlanePasses kPlanePassesAvx2;
extern const PlanePasses kPlanePassesAvx512;

}  // namespace korval
