#include "plane/plane_fit.hpp"

#include <cmath>
#include <cstddef>

#include "common/view_elements.hpp"
#include "plane/band.hpp"
#include "plane/gather_pivots.hpp"
#include "plane/plane_normal_equations.hpp"
#include "plane/plane_passes.hpp"
#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {
namespace {

constexpr int kMaxFits = 5;
constexpr std::size_t kMinPoints = 3;

// Median of the flagged values. With pivots the gather only counts them (the
// median's bracket pass); only when the counts cannot give the median does
// a second gather store them, in point order, into `gathered`.
double median_of_flagged(const Elements<double>& values, const Buffer<Flag>& flags, std::span<double> gathered,
                         std::span<double> work) {
    const PlanePasses& passes = plane_passes();
    const std::optional<GatherPivots> pivots = gather_pivots(values.bytes(), values.size(), flags.data(), work);
    if (pivots) {
        const Gathered counted = passes.gather_flagged(values.bytes(), values.size(), flags.data(), &*pivots, nullptr);
        const std::optional<double> m = median_from_bracket(counted.count, *counted.bracket, work);
        if (m) return *m;
    }
    const Gathered g =
        passes.gather_flagged(values.bytes(), values.size(), flags.data(), pivots_or_none(pivots), gathered.data());
    return median(gathered.first(g.count), g.bracket, work);
}

}  // namespace

Expected<std::optional<RobustPlaneFit>> surface_robust_plane_experimental(const ArrayView<double>& x,
                                                                          const ArrayView<double>& y,
                                                                          const ArrayView<double>& z,
                                                                          bool asymmetric_high) {
    auto viewed = view_elements(x, y, z);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n) return value_error("x, y and z must have equal length");

    const PlanePasses& passes = plane_passes();
    const PointArrays points{xs.bytes(), ys.bytes(), zs.bytes(), n};
    Buffer<Flag> mask(n);
    std::size_t count = passes.finite_points(points, mask.data());
    if (count < kMinPoints) return std::optional<RobustPlaneFit>();

    // `room.selected` holds the current mask's residuals, in point order,
    // `room.work` the statistics' working copy and `room.ring` the residuals
    // the gather sets aside for the MAD; `next` takes each re-selection.
    // All outlive the fits. The offsets from the centre are recomputed
    // wherever they are used (the same subtraction, so the same values),
    // which costs less than writing and reading them.
    ThreadScratch scratch(plane_room_doubles(n, false));
    const PlaneRoom room = plane_room(scratch.span(), n);
    const double cx = median_of_flagged(xs, mask, room.selected, room.work);
    const double cy = median_of_flagged(ys, mask, room.selected, room.work);
    NormalSums sums = passes.sums_centred(points, cx, cy, mask.data());  // of the first fit
    Buffer<Flag> next(n);

    const BandRule band = surface_band(asymmetric_high);
    PlaneAtCentre plane{CentredPlane{}, cx, cy};
    double squares = 0.0;  // of the residuals from the last plane, over the final mask
    for (int fit = 1; fit <= kMaxFits; ++fit) {
        const std::optional<CentredPlane> solved = solve_plane_normal_equations(normal_equations(sums, count));
        // A failed solve ends the call, even after earlier fits succeeded.
        if (!solved) return std::optional<RobustPlaneFit>();
        plane.plane = *solved;

        // Residuals are gathered for the statistics (the gather does the
        // first median's bracket pass and sets aside the MAD's ring), then
        // recomputed by the band test: the same arithmetic, so the same
        // values. The mask is the gate, so the selection only shrinks; the
        // next fit's sums and the squared residuals for the final figure are
        // taken in the same pass.
        // The mask holds at least kMinPoints points: there are statistics.
        const BandStats stats =
            *gathered_band_stats(points, plane, mask.data(), room, plane_scale_rule(),
                                 [&](const GatherPivots* pivots, double* selected, unsigned char*) {
                                     return passes.gather_centred(points, plane, mask.data(), pivots, selected);
                                 });
        const BandBounds keeps = band_bounds(stats, band);
        const Reselection reselected = passes.reselect(points, plane, keeps, mask.data(), next.data());
        // Too few left, or nothing dropped: the fit stands on the current mask.
        if (reselected.count < kMinPoints || reselected.same) {
            squares = reselected.squares_before;
            break;
        }
        mask.swap(next);
        count = reselected.count;
        sums = reselected.sums;
        squares = reselected.squares_after;
    }

    const double rms = std::sqrt(squares / static_cast<double>(count));
    const CentredPlane& b = plane.plane;
    return std::optional<RobustPlaneFit>(RobustPlaneFit{b.b0, b.b1, b.b2, cx, cy, rms, std::move(mask)});
}

}  // namespace korval
