// One pass over the points of a re-selection step: the residual of every
// point, and, in point order, the residuals of the statistics set, the points
// whose keep byte is exactly 1 (a gate admits any non-zero byte).
#pragma once

#include <cstddef>
#include <span>

#include "common/array_view.hpp"
#include "stats/scratch.hpp"

namespace korval {

struct SelectedResiduals {
    Scratch all;
    Scratch selected;  // the first `count` entries are set
    std::size_t count = 0;

    std::span<const double> residuals() const { return all.span(); }
    std::span<const double> statistics_set() const { return selected.first(count); }
};

// `residual(i)` gives the residual of point i.
template <class Residual>
SelectedResiduals select_residuals(std::size_t n, const Elements<Flag>& keep, Residual residual) {
    SelectedResiduals out{Scratch(n), Scratch(n)};
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = residual(i);
        out.all[i] = r;
        // Written always, advanced only for a selected point: no branch.
        out.selected[count] = r;
        count += keep[i] == 1;
    }
    out.count = count;
    return out;
}

}  // namespace korval
