// The multi-radius support of many candidates whose neighbour lists come as
// compressed sparse rows, computed on the worker pool.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "support/support_result.hpp"

namespace korval {

Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch_parallel(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z,
    const ArrayView<Flag>& ground, const ArrayView<std::int64_t>& candidate_ids,
    const ArrayView<std::int64_t>& neighbor_ids, const ArrayView<std::int64_t>& offsets,
    const ArrayView<double>& radii, double exclusion_radius_m, double scaffold_cell_m,
    std::uint64_t min_support_points, std::uint64_t min_support_sectors);

}  // namespace korval
