/*
 * Runs one re-selection step for surface points: it turns the five array views into element
 * ranges, stopping at the first that fails, checks that the point arrays agree in length, picks
 * the band and leaves the arithmetic to raw_plane_step.
 */
#include "plane/surface_plane_iteration.hpp"

#include "plane/raw_plane_step.hpp"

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
    const BandRule band = asymmetric_high ? BandRule::asymmetric(2.25) : BandRule::symmetric(3.25);
    // `keep` goes in twice, as the statistics set and as the gate, so a dropped point cannot
    // return.
    return raw_plane_step(*xs, *ys, *zs, *kept, *c, band, *kept);
}

}  // namespace korval
