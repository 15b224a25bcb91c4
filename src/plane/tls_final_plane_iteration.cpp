/*
 * Re-selects points by their distance to a given plane in two passes. The first gathers the kept
 * points' distances, from which the band is derived, and fills the narrow scratch array; the
 * second tests the points against that band and reads the narrow array, so the order is fixed.
 */
#include "plane/plane_fit.hpp"

#include <cmath>

#include "common/view_elements.hpp"
#include "plane/band.hpp"
#include "plane/gather_pivots.hpp"
#include "plane/plane_passes.hpp"
#include "stats/scratch.hpp"

namespace korval {

Expected<Buffer<Flag>> tls_final_plane_iteration(const ArrayView<double>& px, const ArrayView<double>& py_coord,
                                                 const ArrayView<double>& pz, const ArrayView<Flag>& keep,
                                                 const ArrayView<double>& beta, double cx, double cy, double robust_z,
                                                 double mad_floor) {
    auto viewed = view_elements(px, py_coord, pz, keep, beta);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, kept, b] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n || kept.size() != n) {
        return value_error("px, py, pz, keep length mismatch");
    }
    // Must come before the reads of b[0] to b[2] below.
    if (b.size() != 3) return value_error("beta must have length 3");

    const double b0 = b[0], b1 = b[1];
    // The divisor is the length of the normal (-b0, -b1, 1), at least 1 for finite slopes, so
    // never zero: slopes 2 and 2 give sqrt(9) = 3, and a vertical residual of 6 becomes a distance
    // of 2.
    const OrthogonalPlane plane{{CentredPlane{b0, b1, b[2]}, cx, cy}, std::sqrt((b0 * b0 + 1.0) + b1 * b1)};
    // The mask reads the distances the gather rounded to float and divides
    // again only where those leave the band test undecided.
    const PlanePasses& passes = plane_passes();
    const PointArrays points{xs.bytes(), ys.bytes(), zs.bytes(), n};
    ThreadScratch scratch(plane_room_doubles(n, true));
    const PlaneRoom room = plane_room(scratch.span(), n);
    const std::optional<BandStats> stats =
        gathered_band_stats(points, plane, kept.bytes(), room, ScaleRule::floor_before_scaling(mad_floor),
                            [&](const GatherPivots* pivots, double* selected, unsigned char* narrow) {
                                return passes.gather_orthogonal(points, plane, kept.bytes(), pivots, selected, narrow);
                            });
    // Without statistics there is no band to apply, so an empty selection is an error and not an
    // empty mask.
    if (!stats) return value_error("keep contains no selected values");

    Buffer<Flag> mask(n);
    const BandBounds bounds = band_bounds(*stats, BandRule::symmetric(robust_z));
    passes.mask_orthogonal(points, plane, bounds, narrow_band(bounds), room.narrow, mask.data());
    return mask;
}

}  // namespace korval
