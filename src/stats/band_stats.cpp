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

// One working buffer serves both medians; the deviations are read straight
// from the residuals, in the same order, and never stored.
BandStats band_around(const unsigned char* r, std::size_t n, double m, ScaleRule rule, std::span<double> work) {
    const double mad = median_of(n, AbsoluteDeviations{r, m}, work);
    return BandStats{m, mad, floored_scale(mad, rule)};
}

}  // namespace

BandStats band_stats(std::span<const double> residuals, const std::optional<BracketCount>& counted, ScaleRule rule,
                     std::span<double> work) {
    const auto* r = reinterpret_cast<const unsigned char*>(residuals.data());
    return band_around(r, residuals.size(), median(residuals, counted, work), rule, work);
}

std::optional<BandStats> band_stats_from_counts(std::size_t n, const BracketCount& counted, const DeviationRing& ring,
                                                ScaleRule rule, std::span<double> work) {
    const std::optional<double> m = median_from_bracket(n, counted, work);
    if (!m || !(ring.centre_lo <= *m && *m <= ring.centre_hi)) return std::nullopt;
    // The ring's values alone are counted against the deviation pivots.
    BracketCount deviations =
        stat_passes().deviation_bracket(reinterpret_cast<const unsigned char*>(ring.values.data()), ring.values.size(),
                                        *m, ring.lo, ring.hi, work.data());
    deviations.below += ring.below;
    const std::optional<double> mad = median_from_bracket(n, deviations, work);
    if (!mad) return std::nullopt;
    return BandStats{*m, *mad, floored_scale(*mad, rule)};
}

std::optional<BandStats> finite_band_stats(const Elements<double>& residuals, ScaleRule rule) {
    Scratch work(residuals.size());
    const std::optional<double> m = finite_median(residuals, work.span());
    if (!m) return std::nullopt;
    return band_around(residuals.bytes(), residuals.size(), *m, rule, work.span());
}

}  // namespace korval
