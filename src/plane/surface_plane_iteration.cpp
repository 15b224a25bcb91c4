#include "plane/surface_plane_iteration.hpp"

#include "plane/band.hpp"
#include "plane/residuals.hpp"
#include "plane/selected_residuals.hpp"

namespace korval {

Expected<std::vector<Flag>> surface_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                    const ArrayView<double>& z, const ArrayView<Flag>& keep,
                                                    const ArrayView<double>& coef, bool asymmetric_high) {
    auto xs = xx.elements();
    if (!xs) return xs.error();
    auto ys = yy.elements();
    if (!ys) return ys.error();
    auto zs = z.elements();
    if (!zs) return zs.error();
    auto kept = keep.elements();
    if (!kept) return kept.error();
    auto c = coef.elements();
    if (!c) return c.error();
    const std::size_t n = xs->size();
    if (ys->size() != n || zs->size() != n || kept->size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    if (c->size() != 3) return value_error("coef must have length 3");

    const RawPlane plane{(*c)[0], (*c)[1], (*c)[2]};
    const Elements<double> px = *xs, py = *ys, pz = *zs;
    auto residual = [plane, px, py, pz](std::size_t i) { return vertical_residual(plane, px[i], py[i], pz[i]); };
    const SelectedResiduals r = select_residuals(n, *kept, residual);
    if (r.count == 0) return value_error("keep contains no selected values");

    const BandStats stats = band_stats(r.statistics_set(), ScaleRule::floor_after_scaling());
    const BandRule band = asymmetric_high ? BandRule::asymmetric(2.25) : BandRule::symmetric(3.25);
    return band_mask(n, residual, stats, band, *kept);
}

}  // namespace korval
