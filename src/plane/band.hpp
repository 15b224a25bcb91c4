// The robust residual band shared by the plane functions: centre and scale
// from the residuals of a statistics set (median and floored, scaled MAD,
// stats/robust_stats.hpp), and a keep mask over all points. Bounds are
// inclusive; a NaN residual or bound fails every test.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/array_view.hpp"
#include "stats/robust_stats.hpp"

namespace korval {

// The band's factors. The scale floor is in the unit of z, the others in
// scales.
inline constexpr double kPlaneScaleFloor = 0.025;    // floor after scaling
inline constexpr double kSymmetricFactor = 3.25;     // |r − m| <= 3.25·s
inline constexpr double kLowerFactor = -4.0;         // asymmetric: r >= (s·−4.0) + m
inline constexpr double kSurfaceUpperFactor = 2.25;  // asymmetric surface bands: r <= (s·2.25) + m
inline constexpr double kTerrainUpperFactor = 1.8;   // the ULS terrain band: r <= (s·1.8) + m

inline ScaleRule plane_scale_rule() { return ScaleRule::floor_after_scaling(kPlaneScaleFloor); }

struct BandRule {
    enum Kind { Symmetric, Asymmetric };
    Kind kind;
    double factor;

    // kept when s·k >= |r − m|
    static BandRule symmetric(double k) { return {Symmetric, k}; }
    // kept when (s·kLowerFactor) + m <= r <= (s·h) + m: the band reaches further below the centre
    static BandRule asymmetric(double h) { return {Asymmetric, h}; }
};

// The band of the surface functions: tighter above the plane when asked.
inline BandRule surface_band(bool asymmetric_high) {
    return asymmetric_high ? BandRule::asymmetric(kSurfaceUpperFactor) : BandRule::symmetric(kSymmetricFactor);
}

// Every point may be kept.
struct NoGate {
    Flag operator[](std::size_t) const { return 1; }
};

// The band test of one residual, its bounds formed once.
class BandTest {
public:
    BandTest(const BandStats& stats, BandRule rule)
        : symmetric_(rule.kind == BandRule::Symmetric),
          m_(stats.centre),
          limit_(stats.scale * rule.factor),
          lo_((stats.scale * kLowerFactor) + stats.centre),
          hi_((stats.scale * rule.factor) + stats.centre) {}

    bool operator()(double r) const { return symmetric_ ? limit_ >= std::fabs(r - m_) : (r >= lo_) & (r <= hi_); }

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
