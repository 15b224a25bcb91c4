/*
 * Computes the outlier mask in two steps: finite_band_stats yields the centre, the MAD and the
 * floored scale, then the active set's `within` pass flags each residual against a closed band
 * built from them. Input is rejected in a fixed order: a view error, an empty array, a non-finite
 * parameter, a non-finite residual.
 */
#include "stats/robust_stats.hpp"

#include <cstddef>
#include <optional>

#include "common/finite.hpp"
#include "common/view_elements.hpp"
#include "stats/stat_passes.hpp"

namespace korval {

Expected<RobustStats> robust_stats_mask(const ArrayView<double>& residuals, double mad_floor, double lower_mult,
                                        double upper_mult) {
    auto viewed = view_elements(residuals);
    if (!viewed) return viewed.error();
    const auto& [r] = *viewed;
    const std::size_t n = r.size();
    if (n == 0) return value_error("residual array must not be empty");
    if (!is_finite(mad_floor) || !is_finite(lower_mult) || !is_finite(upper_mult)) {
        return value_error("robust-stat parameters must be finite");
    }
    // The finiteness check rides on the first median's pass: a non-finite
    // residual ends the call with this error before any result is formed.
    const std::optional<BandStats> finite_stats = finite_band_stats(r, ScaleRule::floor_after_scaling(mad_floor));
    if (!finite_stats) return value_error("residuals must be finite");
    const BandStats& stats = *finite_stats;
    const double m = stats.centre;
    const double s = stats.scale;
    // With m = 10, s = 2, lower_mult = 3 and upper_mult = 2.5 the band is [4, 15].
    const double lo = m - (lower_mult * s);
    const double hi = (upper_mult * s) + m;

    Buffer<Flag> mask(n);
    stat_passes().within(r.bytes(), n, lo, hi, mask.data());
    return RobustStats{m, stats.mad, s, std::move(mask)};
}

}  // namespace korval
