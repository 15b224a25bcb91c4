// The support of one candidate from its neighbour list: ground neighbours at
// least the exclusion radius away, thinned and tested for sector coverage.
#pragma once

#include <cstdint>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "support/support_result.hpp"

namespace korval {

Expected<SupportResult> airborne_prepare_support(const ArrayView<double>& x, const ArrayView<double>& y,
                                                 const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                                 const ArrayView<std::int64_t>& nbr, std::int64_t point_id,
                                                 double exclusion_radius_m, double scaffold_cell_m,
                                                 std::uint64_t min_support_points,
                                                 std::uint64_t min_support_sectors);

}  // namespace korval
