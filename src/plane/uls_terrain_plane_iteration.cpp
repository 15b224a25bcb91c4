/*
 * Runs one re-selection step for terrain points with two separate flag arrays: `keep` supplies the
 * residuals behind the band, `finite` says which points the band may admit. Views are resolved and
 * lengths compared first, then raw_plane_step does the work.
 */
#include "plane/uls_terrain_plane_iteration.hpp"

#include "plane/raw_plane_step.hpp"

namespace korval {

Expected<std::vector<Flag>> uls_terrain_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                        const ArrayView<double>& z, const ArrayView<Flag>& finite,
                                                        const ArrayView<Flag>& keep,
                                                        const ArrayView<double>& coef) {
    auto xs = xx.elements();
    if (!xs) return xs.error();
    auto ys = yy.elements();
    if (!ys) return ys.error();
    auto zs = z.elements();
    if (!zs) return zs.error();
    auto admitted = finite.elements();
    if (!admitted) return admitted.error();
    auto kept = keep.elements();
    if (!kept) return kept.error();
    auto c = coef.elements();
    if (!c) return c.error();
    const std::size_t n = xs->size();
    // One message for all four arrays, `finite` included.
    if (ys->size() != n || zs->size() != n || admitted->size() != n || kept->size() != n) {
        return value_error("xx, yy, z, keep length mismatch");
    }
    // The gate is `finite`, not `keep`: a point with keep 0 and finite 1 is still tested and can
    // come back in.
    return raw_plane_step(*xs, *ys, *zs, *kept, *c, BandRule::asymmetric(1.8), *admitted);
}

}  // namespace korval
