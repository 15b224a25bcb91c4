#include "plane/plane_fit.hpp"

#include "common/view_elements.hpp"
#include "plane/band.hpp"
#include "plane/residuals.hpp"
#include "plane/selected_residuals.hpp"

namespace korval {

Expected<std::vector<Flag>> tls_final_plane_iteration(const ArrayView<double>& px, const ArrayView<double>& py_coord,
                                                      const ArrayView<double>& pz, const ArrayView<Flag>& keep,
                                                      const ArrayView<double>& beta, double cx, double cy,
                                                      double robust_z, double mad_floor) {
    auto viewed = view_elements(px, py_coord, pz, keep, beta);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, kept, b] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n || kept.size() != n) {
        return value_error("px, py, pz, keep length mismatch");
    }
    if (b.size() != 3) return value_error("beta must have length 3");

    const OrthogonalResidual distance(CentredPlane{b[0], b[1], b[2]}, cx, cy);
    auto residual = [distance, x = xs, y = ys, z = zs](std::size_t i) { return distance(x[i], y[i], z[i]); };
    Scratch all(n);
    const SelectedResiduals r = select_and_store_residuals(n, kept, residual, all);
    if (r.count == 0) return value_error("keep contains no selected values");

    const BandStats stats = band_stats(r.statistics_set(), ScaleRule::floor_before_scaling(mad_floor));
    return band_mask(n, [&all](std::size_t i) { return all[i]; }, stats, BandRule::symmetric(robust_z), NoGate{});
}

}  // namespace korval
