// The support functions: for a candidate point, the ground neighbours that
// may support it, at least the exclusion radius away (and within a radius for
// the multi-radius forms), thinned to the lowest point per scaffold cell and
// tested for coverage of the eight 45-degree sectors around it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "support/support_result.hpp"

namespace korval {

// One candidate, its whole neighbour list.
Expected<SupportResult> airborne_prepare_support(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr, std::int64_t point_id,
                                                 double exclusion_radius_m, double scaffold_cell_m,
                                                 std::uint64_t min_support_points, std::uint64_t min_support_sectors);

// One candidate for several radii, each radius filtering the whole neighbour
// list afresh.
Expected<std::vector<SupportResult>> airborne_prepare_support_multi(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id, const ArrayView<double>& radii,
    double exclusion_radius_m, double scaffold_cell_m, std::uint64_t min_support_points,
    std::uint64_t min_support_sectors);

// As above, each neighbour's distance computed once per call.
Expected<std::vector<SupportResult>> airborne_prepare_support_multi_cached(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& nbr_max, std::int64_t point_id, const ArrayView<double>& radii,
    double exclusion_radius_m, double scaffold_cell_m, std::uint64_t min_support_points,
    std::uint64_t min_support_sectors);

// Many candidates for several radii, their neighbour lists in compressed
// sparse rows, computed one candidate after another.
Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& candidate_ids, const ArrayView<std::int64_t>& neighbor_ids,
    const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii, double exclusion_radius_m,
    double scaffold_cell_m, std::uint64_t min_support_points, std::uint64_t min_support_sectors);

// As above, computed on the worker pool.
Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch_parallel(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& candidate_ids, const ArrayView<std::int64_t>& neighbor_ids,
    const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii, double exclusion_radius_m,
    double scaffold_cell_m, std::uint64_t min_support_points, std::uint64_t min_support_sectors);

}  // namespace korval
