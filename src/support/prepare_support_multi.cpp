// The multi-radius forms for one candidate: the uncached one filters the
// neighbour list afresh for every radius, the cached one computes each
// neighbour's distance once.
#include "support/prepare_support.hpp"

#include <cmath>

#include "common/view_elements.hpp"
#include "support/point_cloud.hpp"
#include "support/radius_filter.hpp"
#include "support/select_support.hpp"

namespace korval {
namespace {

// The checked inputs of one candidate and its radii: views in the order x,
// y, z, ground, nbr_max, radii, then the length and candidate checks.
struct MultiRadiusCall {
    PointCloud cloud;
    Elements<std::int64_t> neighbors;
    Elements<double> radii;
    double xc, yc;
};

Expected<MultiRadiusCall> view_multi_radius_call(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
                                                 const ArrayView<double>& radii) {
    auto viewed = view_elements(x, y, z, ground, nbr_max, radii);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, gs, neighbors, rs] = *viewed;
    const PointCloud cloud{xs, ys, zs, gs};
    if (!cloud.lengths_agree()) return kLengthMismatch;
    if (!cloud.contains(point_id)) return kPointIdOutOfRange;
    const auto c = static_cast<std::size_t>(point_id);
    return MultiRadiusCall{cloud, neighbors, rs, cloud.x[c], cloud.y[c]};
}

}  // namespace

Expected<std::vector<SupportResult>> airborne_prepare_support_multi(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id, const ArrayView<double>& radii,
    double exclusion_radius_m, double scaffold_cell_m, std::uint64_t min_support_points,
    std::uint64_t min_support_sectors) {
    auto call = view_multi_radius_call(x, y, z, ground, nbr_max, point_id, radii);
    if (!call) return call.error();
    const auto& [cloud, neighbors, rs, xc, yc] = *call;
    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    SupportScratch scratch;
    std::vector<SupportResult> results;
    results.reserve(rs.size());
    // Each radius is checked when its turn comes, so a bad neighbour id found
    // in an earlier pass wins over a bad later radius.
    for (double r : rs) {
        if (!radius_accepted(r)) return kBadRadius;
        if (!filter_by_radius(cloud, neighbors, 0, neighbors.size(), point_id, xc, yc, r, exclusion_radius_m,
                              scratch.kept))
            return kNeighborOutOfRange;
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

Expected<std::vector<SupportResult>> airborne_prepare_support_multi_cached(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id, const ArrayView<double>& radii,
    double exclusion_radius_m, double scaffold_cell_m, std::uint64_t min_support_points,
    std::uint64_t min_support_sectors) {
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
            if (within_radius(distance[k], r, exclusion_radius_m) && is_support_point(cloud, id, point_id))
                scratch.kept.push_back(id);
        }
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

}  // namespace korval
