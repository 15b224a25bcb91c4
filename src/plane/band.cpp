#include "plane/band.hpp"

#include <cmath>

#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {

BandStats band_stats(std::span<const double> selected, ScaleRule rule) {
    // One working buffer serves both medians; the deviations are read straight
    // from the selected residuals, in the same order, and never stored.
    Scratch work(selected.size());
    const double m = median(selected, work.span());
    const double mad =
        median_of(selected.size(), [selected, m](std::size_t i) { return std::fabs(selected[i] - m); }, work.span());
    double s;
    if (rule.kind == ScaleRule::FloorAfterScaling) {
        const double t = mad * 1.4826;
        s = t > rule.floor ? t : rule.floor;
    } else {
        const double u = mad > rule.floor ? mad : rule.floor;
        s = u * 1.4826;
    }
    return BandStats{m, mad, s};
}

}  // namespace korval
