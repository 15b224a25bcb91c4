#include "stats/robust_stats.hpp"

#include <cmath>
#include <cstddef>

#include "common/finite.hpp"
#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {
namespace {

// The share of its room a ring is expected to fill at most.
constexpr double kRingFill = 0.75;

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
    if (!m) return std::nullopt;
    const std::optional<double> mad = mad_from_ring(n, *m, ring, work);
    if (!mad) return std::nullopt;
    return BandStats{*m, *mad, floored_scale(*mad, rule)};
}

std::optional<double> mad_from_ring(std::size_t n, double m, const DeviationRing& ring, std::span<double> work) {
    if (!(ring.centre_lo <= m && m <= ring.centre_hi)) return std::nullopt;
    // The ring's values alone are counted against the deviation pivots.
    BracketCount deviations =
        stat_passes().deviation_bracket(reinterpret_cast<const unsigned char*>(ring.values.data()), ring.values.size(),
                                        m, ring.lo, ring.hi, work.data());
    deviations.below += ring.below;
    return median_from_bracket(n, deviations, work);
}

std::optional<RingPivots> deviation_ring_pivots(std::span<double> sample, median_detail::Bracket centre, std::size_t n,
                                                std::span<double> room) {
    const double middle = (centre.lo + centre.hi) * 0.5;
    // An infinite (or NaN) middle would leave NaN deviations, which have no
    // order to select from.
    if (room.empty() || !is_finite(middle)) return std::nullopt;
    for (double& v : sample) v = std::fabs(v - middle);
    const median_detail::Bracket deviations = middle_pivots(sample);
    // The ring holds the values whose deviation lies within half the
    // pivots' spread of [deviation lo, deviation hi]; a ring the sample
    // expects to fill most of its room is not worth the risk of a second
    // pass (the sample is small below about 10^6 values, its pivots wide).
    const double spread = (centre.hi - centre.lo) * 0.5;
    std::size_t ringed = 0;
    for (const double v : sample) ringed += v >= deviations.lo - spread && v <= deviations.hi + spread;
    if (static_cast<double>(ringed) / static_cast<double>(sample.size()) * static_cast<double>(n) >
        kRingFill * static_cast<double>(room.size())) {
        return std::nullopt;
    }
    return RingPivots{centre.lo, centre.hi, deviations.lo, deviations.hi, room};
}

// One pass for both medians of a set large enough for sampling: it checks
// finiteness, counts the values against the median's pivots and sorts them
// into the ring the MAD is counted from; the deviations are read in full
// only when the ring cannot give the MAD. `sample` lies in `work`.
std::optional<BandStats> finite_band_stats(const Elements<double>& residuals, ScaleRule rule) {
    using namespace median_detail;
    const std::size_t n = residuals.size();
    ThreadScratch scratch(n + ring_doubles(n));
    const std::span<double> work = scratch.span().first(n);
    const FiniteValues value{{residuals.bytes()}};
    if (n >= kSampledFrom) {
        const std::span<double> sample = work.first(sample_size(n));
        if (!draw_sample(n, value, sample)) return std::nullopt;
        const Bracket centre = bracket_rank(sample, n, n / 2);
        const std::optional<RingPivots> ring =
            deviation_ring_pivots(sample, centre, n, scratch.span().subspan(n, ring_doubles(n)));
        if (ring) {
            const RingedCount counted =
                stat_passes().finite_bracket_ring(value.data, n, centre.lo, centre.hi, work.data(), *ring);
            if (counted.counted.rejected) return std::nullopt;
            const double m = median_after_bracket(n, value, counted.counted, work);
            const std::optional<double> mad = counted.ring ? mad_from_ring(n, m, *counted.ring, work) : std::nullopt;
            if (mad) return BandStats{m, *mad, floored_scale(*mad, rule)};
            return band_around(value.data, n, m, rule, work);
        }
    }
    const std::optional<double> m = finite_median(residuals, work);
    if (!m) return std::nullopt;
    return band_around(value.data, n, *m, rule, work);
}

}  // namespace korval
