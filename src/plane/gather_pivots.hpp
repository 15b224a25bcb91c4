// Pivots for the median of the residuals (or values) a gather is about to select, so
// that the gather itself does the median's bracket pass (plane_passes.hpp:
// GatherPivots): from a sample of the points, drawn over all of them as the
// median draws its own, keeping those whose flag byte is 1, their residuals
// computed as the passes compute them. The pivots steer the selection's
// work, never its result.
#pragma once

#include <optional>
#include <span>

#include "plane/plane_forms.hpp"
#include "plane/plane_passes.hpp"

namespace korval {

// Nothing when there are too few points for the median to sample, or too
// few of the sample flagged; the sample goes into `room` (as many doubles as
// points), which then receives the values between the pivots. With a
// non-empty `ring` (plane_passes.hpp: PlaneRoom), the gather also sorts the
// residuals for their deviation median (stats/stat_passes.hpp:
// DeviationRing).
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const RawPlane& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring);
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const OrthogonalPlane& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring);
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const PlaneAtCentre& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring);
// Of the n doubles at `values` themselves, without a ring.
std::optional<GatherPivots> gather_pivots(const unsigned char* values, std::size_t n, const Flag* flags,
                                          std::span<double> room);

// The pivots' address, or none.
inline const GatherPivots* pivots_or_none(const std::optional<GatherPivots>& pivots) {
    return pivots ? &*pivots : nullptr;
}

}  // namespace korval
