// The robust residual band shared by the plane functions: centre and scale
// from the residuals of a statistics set (median and floored, scaled MAD,
// stats/robust_stats.hpp), and a keep mask over all points. Bounds are
// inclusive; a NaN residual or bound fails every test.
#pragma once

#include "plane/plane_forms.hpp"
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

// The band's bounds from its statistics, formed once.
inline BandBounds band_bounds(const BandStats& stats, BandRule rule) {
    return BandBounds{rule.kind == BandRule::Symmetric, stats.centre, stats.scale * rule.factor,
                      (stats.scale * kLowerFactor) + stats.centre, (stats.scale * rule.factor) + stats.centre};
}

// The band as an interval of residuals, for tests on residuals rounded to
// float; bounds it cannot order (a NaN or infinite centre or limit) give NaN
// ends, which leave every residual to the band's own test.
NarrowBand narrow_band(const BandBounds& bounds);

}  // namespace korval
