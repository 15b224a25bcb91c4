// Winners are found in one pass in input order: a later point of a cell
// replaces the winner only when the winner's z is strictly greater, which is
// exactly what a stable sort by cell key followed by a walk of each run gives.
// The occupied cells are then emitted in key order, from a dense cell array
// when the grid is small next to n, otherwise by a stable radix sort of the
// (key, position) pairs.
#include "scaffold/lower_scaffold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/saturate.hpp"

namespace korval {
namespace {

constexpr KernelError kKeyOverflow = overflow_error("KORVAL scaffold key overflow");

struct Grid {
    double x0, y0, cell_m;

    double column(double x) const { return std::floor((x - x0) / cell_m); }
    double row(double y) const { return std::floor((y - y0) / cell_m); }
};

double running_min(const Elements<double>& values) {
    double least = values[0];
    for (double v : values) {
        if (v < least) least = v;
    }
    return least;
}

bool checked_key(std::int64_t kx, std::int64_t ky, std::int64_t width, std::int64_t& key) {
    return !__builtin_mul_overflow(ky, width, &key) && !__builtin_add_overflow(key, kx, &key);
}

struct CellEntry {
    std::uint64_t key;  // keys are never negative
    std::uint64_t position;
};

// Stable LSD radix sort by key, one pass per byte in which the keys differ.
void radix_sort(std::vector<CellEntry>& entries) {
    std::uint64_t varying = 0;
    for (const CellEntry& e : entries) varying |= e.key ^ entries[0].key;
    std::vector<CellEntry> scratch(entries.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) continue;
        std::size_t offsets[256] = {};
        for (const CellEntry& e : entries) ++offsets[(e.key >> shift) & 0xFF];
        std::size_t total = 0;
        for (std::size_t& offset : offsets) total += std::exchange(offset, total);
        for (const CellEntry& e : entries) scratch[offsets[(e.key >> shift) & 0xFF]++] = e;
        entries.swap(scratch);
    }
}

}  // namespace

Expected<std::vector<std::int64_t>> lower_scaffold(const ArrayView<std::int64_t>& ids_view,
                                                   const ArrayView<double>& x_view,
                                                   const ArrayView<double>& y_view,
                                                   const ArrayView<double>& z_view, double cell_m) {
    auto ids = ids_view.elements();
    if (!ids) return ids.error();
    auto x = x_view.elements();
    if (!x) return x.error();
    auto y = y_view.elements();
    if (!y) return y.error();
    auto z = z_view.elements();
    if (!z) return z.error();

    const std::size_t n = ids->size();
    if (x->size() != n || y->size() != n || z->size() != n) {
        return value_error("ids, x, y and z must have identical lengths");
    }
    std::vector<std::int64_t> winners;
    if (n == 0) return winners;
    if (!(std::isfinite(cell_m) && cell_m > 0.0)) return value_error("cell_m must be finite and > 0");

    const Grid grid{running_min(*x), running_min(*y), cell_m};
    std::int64_t max_kx = 0;
    std::int64_t max_ky = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double gx = grid.column((*x)[i]);
        double gy = grid.row((*y)[i]);
        if (!std::isfinite(gx) || !std::isfinite(gy)) return value_error("non-finite scaffold coordinate");
        max_kx = std::max(max_kx, saturating_int64(gx));
        max_ky = std::max(max_ky, saturating_int64(gy));
    }
    std::int64_t width;
    if (__builtin_add_overflow(max_kx, std::int64_t{1}, &width)) return kKeyOverflow;

    // Column and row are recomputed below rather than stored: the same
    // arithmetic gives the same values, and n fewer index pairs are kept.
    auto key_of = [&](std::size_t i, std::int64_t& key) {
        return checked_key(saturating_int64(grid.column((*x)[i])), saturating_int64(grid.row((*y)[i])), width, key);
    };

    std::int64_t last_key;
    const bool dense = checked_key(max_kx, max_ky, width, last_key) &&
                       static_cast<std::uint64_t>(last_key) < 2 * static_cast<std::uint64_t>(n);
    if (dense) {
        // The winner's z sits beside its position, so a point is compared
        // without a random read of z.
        struct Cell {
            double z;
            std::size_t position;
        };
        constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
        std::vector<Cell> cells(static_cast<std::size_t>(last_key) + 1, Cell{0.0, kEmpty});
        for (std::size_t i = 0; i < n; ++i) {
            std::int64_t key;
            key_of(i, key);  // cannot overflow: bounded by last_key
            Cell& cell = cells[static_cast<std::size_t>(key)];
            const double zi = (*z)[i];
            if (cell.position == kEmpty || cell.z > zi) cell = Cell{zi, i};
        }
        for (const Cell& cell : cells) {
            if (cell.position != kEmpty) winners.push_back((*ids)[cell.position]);
        }
        return winners;
    }

    std::vector<CellEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t key;
        if (!key_of(i, key)) return kKeyOverflow;
        entries[i] = CellEntry{static_cast<std::uint64_t>(key), i};
    }
    radix_sort(entries);
    for (std::size_t run = 0; run < n;) {
        std::size_t winner = entries[run].position;
        std::size_t next = run + 1;
        for (; next < n && entries[next].key == entries[run].key; ++next) {
            if ((*z)[winner] > (*z)[entries[next].position]) winner = entries[next].position;
        }
        winners.push_back((*ids)[winner]);
        run = next;
    }
    return winners;
}

}  // namespace korval
