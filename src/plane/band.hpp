// The robust residual band shared by the plane functions: centre and spread
// from the residuals of a statistics set (median and floored, scaled MAD), and
// a keep mask over all points. Bounds are inclusive; a NaN residual or bound
// fails every test.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "common/array_view.hpp"

namespace korval {

struct BandStats {
    double centre;  // median of the statistics set's residuals
    double mad;     // median of their absolute deviations from the centre
    double scale;   // the floored, scaled MAD
};

struct ScaleRule {
    enum Kind { FloorAfterScaling, FloorBeforeScaling };
    Kind kind;
    double floor;

    // s = max(1.4826·mad, 0.025): the floor is in the unit of z
    static ScaleRule floor_after_scaling() { return {FloorAfterScaling, 0.025}; }
    // s = 1.4826·max(mad, mad_floor)
    static ScaleRule floor_before_scaling(double mad_floor) { return {FloorBeforeScaling, mad_floor}; }
};

struct BandRule {
    enum Kind { Symmetric, Asymmetric };
    Kind kind;
    double factor;

    // kept when s·k >= |r − m|
    static BandRule symmetric(double k) { return {Symmetric, k}; }
    // kept when (s·−4.0) + m <= r <= (s·h) + m: the band reaches further below the centre
    static BandRule asymmetric(double h) { return {Asymmetric, h}; }
};

// Every point may be kept.
struct NoGate {
    Flag operator[](std::size_t) const { return 1; }
};

// `selected`: the residuals of the statistics set in point order, at least one.
BandStats band_stats(std::span<const double> selected, ScaleRule rule);

// One flag per residual; a point whose gate byte is 0 is never kept.
template <class Gate>
std::vector<Flag> band_mask(std::span<const double> residuals, const BandStats& stats, BandRule rule,
                            const Gate& gate) {
    const std::size_t n = residuals.size();
    const double m = stats.centre;
    const double s = stats.scale;
    std::vector<Flag> mask(n);
    if (rule.kind == BandRule::Symmetric) {
        const double limit = s * rule.factor;
        for (std::size_t i = 0; i < n; ++i) {
            mask[i] = gate[i] != 0 && limit >= std::fabs(residuals[i] - m);
        }
    } else {
        const double lo = (s * -4.0) + m;
        const double hi = (s * rule.factor) + m;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = residuals[i];
            mask[i] = gate[i] != 0 && r >= lo && r <= hi;
        }
    }
    return mask;
}

}  // namespace korval
