// The residuals of a re-selection step's statistics set: the points whose
// keep byte is exactly 1 (a gate admits any non-zero byte), in point order.
// Only these are stored; the band test recomputes every point's residual with
// the same arithmetic, which costs less than writing and reading all of them.
#pragma once

#include <cstddef>
#include <span>

#include "common/array_view.hpp"
#include "stats/scratch.hpp"

namespace korval {

struct SelectedResiduals {
    Scratch selected;  // the first `count` entries are set
    std::size_t count = 0;

    std::span<const double> statistics_set() const { return selected.first(count); }
};

// `residual(i)` gives the residual of point i.
template <class Residual>
SelectedResiduals select_residuals(std::size_t n, const Elements<Flag> keep, const Residual& residual) {
    SelectedResiduals out{Scratch(n)};
    double* const selected = out.selected.span().data();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Written always, advanced only for a selected point: no branch.
        selected[count] = residual(i);
        count += keep[i] == 1;
    }
    out.count = count;
    return out;
}

// As above, every residual also kept in `all`: for a residual that costs more
// to recompute than to load (one with a division).
template <class Residual>
SelectedResiduals select_and_store_residuals(std::size_t n, const Elements<Flag> keep, const Residual& residual,
                                             Scratch& all) {
    SelectedResiduals out{Scratch(n)};
    double* const selected = out.selected.span().data();
    double* const stored = all.span().data();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = residual(i);
        stored[i] = r;
        selected[count] = r;
        count += keep[i] == 1;
    }
    out.count = count;
    return out;
}

}  // namespace korval
