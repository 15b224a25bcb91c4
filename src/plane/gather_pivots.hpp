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
#include "stats/robust_stats.hpp"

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

// The band statistics of the residuals of the points whose flag byte is 1
// (or, for the robust fit's mask, non-zero), which gather(pivots, selected,
// narrow) (a PlanePasses gather) selects; nothing when it selects none.
// With pivots, the gather does the first median's bracket pass; with a ring
// as well, it stores the residuals only when the statistics turn out to
// need them all, in a second gather.
template <class Plane, class Gather>
std::optional<BandStats> gathered_band_stats(const PointArrays& points, const Plane& plane, const Flag* flags,
                                             const PlaneRoom& room, ScaleRule rule, const Gather& gather) {
    const std::optional<GatherPivots> pivots = gather_pivots(points, plane, flags, room.work, room.ring);
    const bool ringed = pivots && !pivots->ring.empty();
    const Gathered gathered = gather(pivots_or_none(pivots), ringed ? nullptr : room.selected.data(), room.narrow);
    if (gathered.count == 0) return std::nullopt;
    if (!ringed) return band_stats(room.selected.first(gathered.count), gathered.bracket, rule, room.work);
    if (gathered.ring) {
        const std::optional<BandStats> stats =
            band_stats_from_counts(gathered.count, *gathered.bracket, *gathered.ring, rule, room.work);
        if (stats) return stats;
    }
    gather(nullptr, room.selected.data(), nullptr);
    return band_stats(room.selected.first(gathered.count), std::nullopt, rule, room.work);
}

}  // namespace korval
