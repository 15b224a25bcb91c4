// One re-selection step of a UAV terrain plane fit: the band comes from the
// residuals of `keep`, but is applied to every point that `finite` admits, so
// a point may enter or leave the selection. Tighter above the plane (1.8
// scales) than below it (4.0).
#pragma once

#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

Expected<std::vector<Flag>> uls_terrain_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                        const ArrayView<double>& z, const ArrayView<Flag>& finite,
                                                        const ArrayView<Flag>& keep,
                                                        const ArrayView<double>& coef);

}  // namespace korval
