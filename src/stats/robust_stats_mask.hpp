// The general-purpose outlier filter: median, median absolute deviation, a
// floored robust scale and the mask of residuals inside an (optionally
// asymmetric) band around the median.
#pragma once

#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

struct RobustStats {
    double median;
    double mad;    // not multiplied by 1.4826
    double scale;  // max(1.4826 * mad, mad_floor)
    std::vector<Flag> mask;
};

Expected<RobustStats> robust_stats_mask(const ArrayView<double>& residuals, double mad_floor, double lower_mult,
                                        double upper_mult);

}  // namespace korval
