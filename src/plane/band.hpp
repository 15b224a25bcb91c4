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

// The band test of one residual, its bounds formed once.
class BandTest {
public:
    BandTest(const BandStats& stats, BandRule rule)
        : symmetric_(rule.kind == BandRule::Symmetric),
          m_(stats.centre),
          limit_(stats.scale * rule.factor),
          lo_((stats.scale * -4.0) + stats.centre),
          hi_((stats.scale * rule.factor) + stats.centre) {}

    bool operator()(double r) const {
        return symmetric_ ? limit_ >= std::fabs(r - m_) : (r >= lo_) & (r <= hi_);
    }

private:
    bool symmetric_;
    double m_, limit_, lo_, hi_;
};

// One flag per point, from its residual `residual(i)`; a point whose gate
// byte is 0 is never kept.
template <class Residual, class Gate>
std::vector<Flag> band_mask(std::size_t n, const Residual& residual, const BandStats& stats, BandRule rule,
                            const Gate& gate) {
    const BandTest keeps(stats, rule);
    std::vector<Flag> mask(n);
    Flag* const out = mask.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = (gate[i] != 0) & keeps(residual(i));
    return mask;
}

}  // namespace korval
