// One re-selection step of an iterative plane fit over surface points: the
// points of `keep` whose vertical residual from the caller's plane lies inside
// the robust band of the kept points' residuals.
#pragma once

#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

Expected<std::vector<Flag>> surface_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                    const ArrayView<double>& z, const ArrayView<Flag>& keep,
                                                    const ArrayView<double>& coef, bool asymmetric_high);

}  // namespace korval
