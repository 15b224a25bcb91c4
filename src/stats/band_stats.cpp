#include "stats/robust_stats.hpp"

#include <cstddef>

#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {
namespace {

double floored_scale(double mad, ScaleRule rule) {
    if (rule.kind == ScaleRule::FloorAfterScaling) {
        const double t = mad * kMadToSigma;
        return t > rule.floor ? t : rule.floor;
    }
    const double u = mad > rule.floor ? mad : rule.floor;
    return u * kMadToSigma;
}

BandStats band_stats_of(const unsigned char* r, std::size_t n, ScaleRule rule) {
    // One working buffer serves both medians; the deviations are read straight
    // from the residuals, in the same order, and never stored.
    Scratch work(n);
    const double m = median_of(n, StoredValues{r}, work.span());
    const double mad = median_of(n, AbsoluteDeviations{r, m}, work.span());
    return BandStats{m, mad, floored_scale(mad, rule)};
}

}  // namespace

BandStats band_stats(std::span<const double> residuals, ScaleRule rule) {
    return band_stats_of(reinterpret_cast<const unsigned char*>(residuals.data()), residuals.size(), rule);
}

BandStats band_stats(const Elements<double>& residuals, ScaleRule rule) {
    return band_stats_of(residuals.bytes(), residuals.size(), rule);
}

}  // namespace korval
