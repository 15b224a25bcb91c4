/*
 * Computes the support of a single point from its whole neighbour list. The arrays are viewed and
 * checked, filter_by_radius writes the acceptable neighbours into scratch.kept, and select_support
 * reduces them to the result; the scratch lives for this call alone.
 */
#include "support/prepare_support.hpp"

#include <limits>

#include "common/view_elements.hpp"
#include "support/point_cloud.hpp"
#include "support/radius_filter.hpp"
#include "support/select_support.hpp"

namespace korval {

Expected<SupportResult> airborne_prepare_support(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr, std::int64_t point_id,
                                                 double exclusion_radius_m, double scaffold_cell_m,
                                                 std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
    auto viewed = view_elements(x, y, z, ground, nbr);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, gs, neighbors] = *viewed;
    const PointCloud cloud{xs, ys, zs, gs};
    // The id is tested against x only, so equal lengths must be established first for it to index
    // y, z and ground too.
    if (!cloud.lengths_agree()) return kLengthMismatch;
    if (!cloud.contains(point_id)) return kPointIdOutOfRange;

    const auto c = static_cast<std::size_t>(point_id);
    const double xc = cloud.x[c];
    const double yc = cloud.y[c];
    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    // No outer bound here: an infinite radius keeps every distance that is
    // not NaN, exactly like the single-radius rule.
    SupportScratch scratch;
    // The range 0 to neighbors.size() treats the full list as one row; a false return means a
    // neighbour id outside the cloud.
    if (!filter_by_radius(cloud, neighbors, 0, neighbors.size(), point_id, xc, yc,
                          std::numeric_limits<double>::infinity(), exclusion_radius_m, scratch.kept))
        return kNeighborOutOfRange;
    return select_support(scratch.kept, cloud, xc, yc, params, scratch);
}

}  // namespace korval
