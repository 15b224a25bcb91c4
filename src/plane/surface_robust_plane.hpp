// A self-contained robust plane fit over surface points: least squares on the
// finite points, centred on their median x and y, alternated with the robust
// band re-selection for at most five fits. The selection only shrinks.
#pragma once

#include <optional>
#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

// The centred plane z = b0·(x − cx) + b1·(y − cy) + b2, the RMS vertical
// residual over the final selection, and that selection.
struct RobustPlaneFit {
    double b0, b1, b2;
    double cx, cy;
    double rms;
    std::vector<Flag> mask;
};

// Nothing when fewer than three points are finite or a fit's normal
// equations cannot be solved.
Expected<std::optional<RobustPlaneFit>> surface_robust_plane_experimental(const ArrayView<double>& x,
                                                                          const ArrayView<double>& y,
                                                                          const ArrayView<double>& z,
                                                                          bool asymmetric_high);

}  // namespace korval
