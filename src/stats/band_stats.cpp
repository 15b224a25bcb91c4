#include "stats/robust_stats.hpp"

#include <cmath>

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

template <class Residuals>
BandStats band_stats_of(const Residuals& r, ScaleRule rule) {
    // One working buffer serves both medians; the deviations are read straight
    // from the residuals, in the same order, and never stored.
    const std::size_t n = r.size();
    Scratch work(n);
    const double m = median(r, work.span());
    const double mad = median_of(n, [&r, m](std::size_t i) { return std::fabs(r[i] - m); }, work.span());
    return BandStats{m, mad, floored_scale(mad, rule)};
}

}  // namespace

BandStats band_stats(std::span<const double> residuals, ScaleRule rule) { return band_stats_of(residuals, rule); }

BandStats band_stats(const Elements<double>& residuals, ScaleRule rule) { return band_stats_of(residuals, rule); }

}  // namespace korval
