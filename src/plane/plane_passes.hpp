// The full passes of the plane functions, compiled for every instruction set
// (common/isa.hpp) from one source (plane_passes_impl.hpp); plane_passes() is
// the active set's. Arrays of doubles come as bytes at any alignment; the
// band test is that of plane/residuals.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/array_view.hpp"
#include "common/isa.hpp"
#include "plane/plane_forms.hpp"
#include "stats/robust_stats.hpp"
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
// between them (as many as the points); with room for a ring, pivots for
// the deviations from a centre between lo and hi too (DeviationRing).
struct GatherPivots {
    double lo, hi;
    double* inside;
    double deviation_lo, deviation_hi;
    std::span<double> ring;
};

// A gather's count and, with pivots, its values counted against them (those
// below lo, those in [lo, hi] stored in order, and whether one was NaN);
// with room for a ring that held every value it needed, their ring.
struct Gathered {
    std::size_t count;
    std::optional<BracketCount> bracket;
    std::optional<DeviationRing> ring;
};

// A plane function's working memory, carved from one buffer of
// plane_room_doubles(n, narrow): the statistics set's residuals and the
// medians' working copy (n doubles each), room for a deviation ring (half
// that), and, when asked for, every point's residual rounded to float (4
// bytes a point).
struct PlaneRoom {
    std::span<double> selected, work, ring;
    unsigned char* narrow;
};
inline std::size_t plane_room_doubles(std::size_t n, bool narrow) {
    return 2 * n + ring_doubles(n) + (narrow ? (n + 1) / 2 : 0);
}
inline PlaneRoom plane_room(std::span<double> buffer, std::size_t n) {
    const std::size_t rest = 2 * n + ring_doubles(n);
    unsigned char* narrow = buffer.size() > rest ? reinterpret_cast<unsigned char*>(buffer.data() + rest) : nullptr;
    return {buffer.first(n), buffer.subspan(n, n), buffer.subspan(2 * n, ring_doubles(n)), narrow};
}

struct PlanePasses {
    // Gathers, in point order, the vertical residuals of the points whose
    // keep byte is exactly 1 into `selected` (room for n; none: only their
    // count), counted against the pivots when there are any; every point's
    // residual, rounded to float, goes to `narrow` (4 bytes a point, when
    // given) for the mask.
    Gathered (*gather_vertical)(const PointArrays& points, const RawPlane& plane, const Flag* keep,
                                const GatherPivots* pivots, double* selected, unsigned char* narrow);
    // out[i]: gate byte non-zero and the vertical residual inside the band,
    // from the residuals gather_vertical rounded (`narrow`) and, where those
    // cannot tell, the residual itself.
    void (*mask_vertical)(const PointArrays& points, const RawPlane& plane, const BandBounds& band,
                          const NarrowBand& narrow_band, const Flag* gate, const unsigned char* narrow, Flag* out);
    // The perpendicular distances of keep byte 1, gathered as above.
    Gathered (*gather_orthogonal)(const PointArrays& points, const OrthogonalPlane& plane, const Flag* keep,
                                  const GatherPivots* pivots, double* selected, unsigned char* narrow);
    // out[i]: the perpendicular distance inside the band, as mask_vertical.
    void (*mask_orthogonal)(const PointArrays& points, const OrthogonalPlane& plane, const BandBounds& band,
                            const NarrowBand& narrow_band, const unsigned char* narrow, Flag* out);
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

#if KORVAL_WIDER_ISAS
extern const PlanePasses kPlanePassesAvx2;
extern const PlanePasses kPlanePassesAvx512;
#endif

}  // namespace korval
