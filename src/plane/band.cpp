#include "plane/band.hpp"

#include <ranges>

#include "stats/median.hpp"
#include "stats/scratch.hpp"

namespace korval {

BandStats band_stats(std::span<const double> selected, ScaleRule rule) {
    // One working copy serves both medians; the deviations are read straight
    // from the selected residuals, in the same order, and never stored.
    Scratch work(selected.size());
    const double m = median(selected, work.span());
    const double mad =
        median(selected | std::views::transform([m](double r) { return std::fabs(r - m); }), work.span());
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
