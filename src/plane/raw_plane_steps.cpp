// The surface and ULS steps: re-selection around a caller's raw plane
// z = c0·x + c1·y + c2, with the band of the kept points' vertical residuals.
#include "plane/plane_fit.hpp"

#include "common/view_elements.hpp"
#include "plane/band.hpp"
#include "plane/gather_pivots.hpp"
#include "plane/plane_passes.hpp"
#include "stats/scratch.hpp"

namespace korval {
namespace {

// Once the views are taken and their lengths agree: the length of coef, the
// residuals, the band and the new mask, which only points admitted by `gate`
// can enter (keep itself for the surface step).
Expected<Buffer<Flag>> raw_plane_step(const Elements<double>& x, const Elements<double>& y, const Elements<double>& z,
                                      const Elements<Flag>& keep, const Elements<double>& coef, BandRule band,
                                      const Elements<Flag>& gate) {
    if (coef.size() != 3) return value_error("coef must have length 3");

    // The band test reads the residuals the gather rounded to float, and
    // recomputes (with the same arithmetic) only those the rounding leaves
    // undecided.
    const RawPlane plane{coef[0], coef[1], coef[2]};
    const PointArrays points{x.bytes(), y.bytes(), z.bytes(), x.size()};
    const PlanePasses& passes = plane_passes();
    ThreadScratch scratch(plane_room_doubles(points.n, true));
    const PlaneRoom room = plane_room(scratch.span(), points.n);
    const std::optional<BandStats> stats =
        gathered_band_stats(points, plane, keep.bytes(), room, plane_scale_rule(),
                            [&](const GatherPivots* pivots, double* selected, unsigned char* narrow) {
                                return passes.gather_vertical(points, plane, keep.bytes(), pivots, selected, narrow);
                            });
    if (!stats) return value_error("keep contains no selected values");

    Buffer<Flag> mask(points.n);
    const BandBounds bounds = band_bounds(*stats, band);
    passes.mask_vertical(points, plane, bounds, narrow_band(bounds), gate.bytes(), room.narrow, mask.data());
    return mask;
}

}  // namespace

Expected<Buffer<Flag>> surface_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                               const ArrayView<double>& z, const ArrayView<Flag>& keep,
                                               const ArrayView<double>& coef, bool asymmetric_high) {
    auto viewed = view_elements(xx, yy, z, keep, coef);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, kept, c] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n || kept.size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    return raw_plane_step(xs, ys, zs, kept, c, surface_band(asymmetric_high), kept);
}

Expected<Buffer<Flag>> uls_terrain_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                   const ArrayView<double>& z, const ArrayView<Flag>& finite,
                                                   const ArrayView<Flag>& keep, const ArrayView<double>& coef) {
    auto viewed = view_elements(xx, yy, z, finite, keep, coef);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, admitted, kept, c] = *viewed;
    const std::size_t n = xs.size();
    // One message for all four arrays, `finite` included.
    if (ys.size() != n || zs.size() != n || admitted.size() != n || kept.size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    return raw_plane_step(xs, ys, zs, kept, c, BandRule::asymmetric(kTerrainUpperFactor), admitted);
}

}  // namespace korval
