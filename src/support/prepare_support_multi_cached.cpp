/*
 * Measures one candidate's distance to each neighbour once, then reuses those distances for every
 * radius. Inputs are checked first, then a pass per radius rebuilds the kept list and hands it to
 * select_support. Results follow the order of the radii, and a failure returns only the error,
 * dropping the radii already done.
 */
#include "support/prepare_support_multi_cached.hpp"

#include <cmath>

#include "support/prepare_support_multi.hpp"
#include "support/radius_filter.hpp"
#include "support/select_support.hpp"

namespace korval {

Expected<std::vector<SupportResult>> airborne_prepare_support_multi_cached(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z,
    const ArrayView<Flag>& ground, const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
    const ArrayView<double>& radii, double exclusion_radius_m, double scaffold_cell_m,
    std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
    auto call = view_multi_radius_call(x, y, z, ground, nbr_max, point_id, radii);
    if (!call) return call.error();
    const auto& [cloud, neighbors, rs, xc, yc] = *call;

    // Every id is checked here, before any radius: unlike the uncached form,
    // a bad id wins over a bad first radius and fails even with no radii.
    std::vector<double> distance;
    distance.reserve(neighbors.size());
    for (std::int64_t id : neighbors) {
        if (!cloud.contains(id)) return kNeighborOutOfRange;
        const auto i = static_cast<std::size_t>(id);
        // Pushed for every id, the candidate and non-ground points included, so that distance[k]
        // stays paired with neighbors[k] in the loop below.
        distance.push_back(std::hypot(cloud.x[i] - xc, cloud.y[i] - yc));
    }

    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    SupportScratch scratch;
    scratch.kept.reserve(neighbors.size());
    std::vector<SupportResult> results;
    results.reserve(rs.size());
    for (double r : rs) {
        if (!radius_accepted(r)) return kBadRadius;
        scratch.kept.clear();
        for (std::size_t k = 0; k < neighbors.size(); ++k) {
            const std::int64_t id = neighbors[k];
            // With an exclusion radius of 1 and r = 5, distances 0.5, 1, 5 and 5.1 keep the second
            // and third, if those are ground points other than the candidate.
            if (within_radius(distance[k], r, exclusion_radius_m) && is_support_point(cloud, id, point_id))
                scratch.kept.push_back(id);
        }
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

}  // namespace korval
