/*
 * Takes one band from the kept points' residuals, then tests the residuals of all points against
 * it under the gate, so a point outside `keep` can enter if the gate admits it.
 */
#include "plane/raw_plane_step.hpp"

#include "plane/residuals.hpp"
#include "plane/selected_residuals.hpp"

namespace korval {

Expected<std::vector<Flag>> raw_plane_step(const Elements<double>& x, const Elements<double>& y,
                                           const Elements<double>& z, const Elements<Flag>& keep,
                                           const Elements<double>& coef, BandRule band,
                                           const Elements<Flag>& gate) {
    if (coef.size() != 3) return value_error("coef must have length 3");

    const RawPlane plane{coef[0], coef[1], coef[2]};
    const Elements<double> px = x, py = y, pz = z;
    // Selection and mask share this one formula, so a point's residual is the same in both.
    auto residual = [plane, px, py, pz](std::size_t i) { return vertical_residual(plane, px[i], py[i], pz[i]); };
    // Only x sets the point count; the other arrays must already match it.
    const std::size_t n = x.size();
    const SelectedResiduals r = select_residuals(n, keep, residual);
    // Returns before the band statistics, which need at least one residual.
    if (r.count == 0) return value_error("keep contains no selected values");

    const BandStats stats = band_stats(r.statistics_set(), ScaleRule::floor_after_scaling());
    return band_mask(n, residual, stats, band, gate);
}

}  // namespace korval
