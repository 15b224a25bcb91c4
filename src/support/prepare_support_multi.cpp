#include "support/prepare_support_multi.hpp"

#include "support/radius_filter.hpp"
#include "support/select_support.hpp"

namespace korval {

Expected<MultiRadiusCall> view_multi_radius_call(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
                                                 const ArrayView<double>& radii) {
    auto cloud = view_point_cloud(x, y, z, ground);
    if (!cloud) return cloud.error();
    auto neighbors = nbr_max.elements();
    if (!neighbors) return neighbors.error();
    auto rs = radii.elements();
    if (!rs) return rs.error();
    if (!cloud->lengths_agree()) return kLengthMismatch;
    if (!cloud->contains(point_id)) return kPointIdOutOfRange;
    const auto c = static_cast<std::size_t>(point_id);
    return MultiRadiusCall{*cloud, *neighbors, *rs, cloud->x[c], cloud->y[c]};
}

Expected<std::vector<SupportResult>> airborne_prepare_support_multi(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z,
    const ArrayView<Flag>& ground, const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
    const ArrayView<double>& radii, double exclusion_radius_m, double scaffold_cell_m,
    std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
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
        if (!filter_by_radius(cloud, neighbors, 0, neighbors.size(), point_id, xc, yc, r,
                              exclusion_radius_m, scratch.kept))
            return kNeighborOutOfRange;
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

}  // namespace korval
