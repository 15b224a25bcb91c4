// Robust statistics of residuals: their median, their median absolute
// deviation (MAD) and a floored scale from it, shared by the plane bands;
// and the general-purpose outlier filter built on them.
#pragma once

#include <optional>
#include <span>

#include "common/array_view.hpp"
#include "common/buffer.hpp"
#include "common/kernel_error.hpp"
#include "stats/median.hpp"
#include "stats/stat_passes.hpp"

namespace korval {

// Scales a MAD to an estimate of the standard deviation of normal data.
inline constexpr double kMadToSigma = 1.4826;

struct BandStats {
    double centre;  // median of the residuals
    double mad;     // median of their absolute deviations from the centre
    double scale;   // the floored, scaled MAD
};

struct ScaleRule {
    enum Kind { FloorAfterScaling, FloorBeforeScaling };
    Kind kind;
    double floor;

    // s = max(kMadToSigma·mad, floor)
    static ScaleRule floor_after_scaling(double floor) { return {FloorAfterScaling, floor}; }
    // s = kMadToSigma·max(mad, floor)
    static ScaleRule floor_before_scaling(double floor) { return {FloorBeforeScaling, floor}; }
};

// At least one residual, none NaN unless it is the only one (the median's
// precondition). `work`: room for as many doubles, apart from the residuals.
// When the pass that stored the residuals also counted them against pivots
// and gathered those between into `work` (`counted`; stats/median.hpp:
// median_after_bracket), the median starts from there.
BandStats band_stats(std::span<const double> residuals, const std::optional<BracketCount>& counted, ScaleRule rule,
                     std::span<double> work);
// As band_stats, of n residuals a pass counted against pivots (`counted`,
// the values between them in `work`) and put in a ring for their
// deviations, without reading the residuals themselves: nothing when the
// statistics need those (a set too small for sampling, a NaN, a median or
// MAD outside the pivots or exactly zero), which the plain band_stats then
// finds.
std::optional<BandStats> band_stats_from_counts(std::size_t n, const BracketCount& counted, const DeviationRing& ring,
                                                ScaleRule rule, std::span<double> work);
// The MAD of n values around their median m from their DeviationRing,
// when that decides it (stats/median.hpp: median_from_bracket); nothing when
// m lies outside the centres the ring was sorted for, or the ring's count
// misses.
std::optional<double> mad_from_ring(std::size_t n, double m, const DeviationRing& ring, std::span<double> work);
// Room for a ring of n values' deviations: at most half of them.
inline std::size_t ring_doubles(std::size_t n) { return n / 2 + 8; }
// The ring's pivots from a sample of a set of n values whose median lies in
// `centre` (the sample reordered and overwritten); nothing when the sample
// expects the ring to outgrow most of `room`, or has no finite middle.
std::optional<RingPivots> deviation_ring_pivots(std::span<double> sample, median_detail::Bracket centre, std::size_t n,
                                                std::span<double> room);
// As band_stats; nothing when a residual is not finite.
std::optional<BandStats> finite_band_stats(const Elements<double>& residuals, ScaleRule rule);

struct RobustStats {
    double median;
    double mad;    // not multiplied by kMadToSigma
    double scale;  // max(kMadToSigma·mad, mad_floor)
    Buffer<Flag> mask;
};

// The mask keeps the residuals inside [median − lower_mult·scale,
// upper_mult·scale + median], an (optionally asymmetric) band.
Expected<RobustStats> robust_stats_mask(const ArrayView<double>& residuals, double mad_floor, double lower_mult,
                                        double upper_mult);

}  // namespace korval
