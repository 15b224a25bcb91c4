// The support of one candidate for several radii, each radius filtering the
// whole neighbour list afresh.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "support/point_cloud.hpp"
#include "support/support_result.hpp"

namespace korval {

// The checked inputs of one candidate and its radii, shared with the cached
// form: views in the order x, y, z, ground, nbr_max, radii, then the length
// and candidate checks.
struct MultiRadiusCall {
    PointCloud cloud;
    Elements<std::int64_t> neighbors;
    Elements<double> radii;
    double xc, yc;
};

Expected<MultiRadiusCall> view_multi_radius_call(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
                                                 const ArrayView<double>& radii);

Expected<std::vector<SupportResult>> airborne_prepare_support_multi(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z,
    const ArrayView<Flag>& ground, const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id,
    const ArrayView<double>& radii, double exclusion_radius_m, double scaffold_cell_m,
    std::uint64_t min_support_points, std::uint64_t min_support_sectors);

}  // namespace korval
