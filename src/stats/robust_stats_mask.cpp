#include "stats/robust_stats_mask.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {

Expected<RobustStats> robust_stats_mask(const ArrayView<double>& residuals, double mad_floor, double lower_mult,
                                        double upper_mult) {
    auto viewed = residuals.elements();
    if (!viewed) return viewed.error();
    const Elements<double>& r = *viewed;
    const std::size_t n = r.size();
    if (n == 0) return value_error("residual array must not be empty");
    if (!std::isfinite(mad_floor) || !std::isfinite(lower_mult) || !std::isfinite(upper_mult)) {
        return value_error("robust-stat parameters must be finite");
    }
    // From the bits, without a branch: an exponent of all ones is an
    // infinity or a NaN.
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        finite &= (std::bit_cast<std::uint64_t>(r[i]) & 0x7FF0000000000000u) != 0x7FF0000000000000u;
    }
    if (!finite) return value_error("residuals must be finite");

    // One working buffer serves both medians; the deviations are never stored,
    // the second median reads them straight from the residuals.
    Scratch work(n);
    const double m = median(r, work.span());
    const double mad = median_of(n, [&r, m](std::size_t i) { return std::fabs(r[i] - m); }, work.span());
    const double t = mad * 1.4826;
    const double s = t > mad_floor ? t : mad_floor;
    const double lo = m - (lower_mult * s);
    const double hi = (upper_mult * s) + m;

    std::vector<Flag> mask(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = r[i];
        mask[i] = lo <= v && v <= hi;
    }
    return RobustStats{m, mad, s, std::move(mask)};
}

}  // namespace korval
