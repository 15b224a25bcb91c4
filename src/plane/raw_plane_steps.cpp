// The surface and ULS steps: re-selection around a caller's raw plane
// z = c0·x + c1·y + c2, with the band of the kept points' vertical residuals.
#include "plane/plane_fit.hpp"

#include "common/view_elements.hpp"
#include "plane/band.hpp"
#include "plane/residuals.hpp"
#include "plane/selected_residuals.hpp"

namespace korval {
namespace {

// Once the views are taken and their lengths agree: the length of coef, the
// residuals, the band and the new mask, which only points admitted by `gate`
// can enter.
Expected<std::vector<Flag>> raw_plane_step(const Elements<double>& x, const Elements<double>& y,
                                           const Elements<double>& z, const Elements<Flag>& keep,
                                           const Elements<double>& coef, BandRule band, const Elements<Flag>& gate) {
    if (coef.size() != 3) return value_error("coef must have length 3");

    const RawPlane plane{coef[0], coef[1], coef[2]};
    const Elements<double> px = x, py = y, pz = z;
    auto residual = [plane, px, py, pz](std::size_t i) { return vertical_residual(plane, px[i], py[i], pz[i]); };
    const std::size_t n = x.size();
    const SelectedResiduals r = select_residuals(n, keep, residual);
    if (r.count == 0) return value_error("keep contains no selected values");

    const BandStats stats = band_stats(r.statistics_set(), plane_scale_rule());
    return band_mask(n, residual, stats, band, gate);
}

}  // namespace

Expected<std::vector<Flag>> surface_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                    const ArrayView<double>& z, const ArrayView<Flag>& keep,
                                                    const ArrayView<double>& coef, bool asymmetric_high) {
    auto viewed = view_elements(xx, yy, z, keep, coef);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, kept, c] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n || kept.size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    return raw_plane_step(xs, ys, zs, kept, c, surface_band(asymmetric_high), kept);
}

Expected<std::vector<Flag>> uls_terrain_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                        const ArrayView<double>& z, const ArrayView<Flag>& finite,
                                                        const ArrayView<Flag>& keep, const ArrayView<double>& coef) {
    auto viewed = view_elements(xx, yy, z, finite, keep, coef);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, admitted, kept, c] = *viewed;
    const std::size_t n = xs.size();
    // One message for all four arrays, `finite` included.
    if (ys.size() != n || zs.size() != n || admitted.size() != n || kept.size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    return raw_plane_step(xs, ys, zs, kept, c, BandRule::asymmetric(kTerrainUpperFactor), admitted);
}

}  // namespace korval
