// Winners are found in one pass in input order: a later point of a cell
// replaces the winner only when the winner's z is strictly greater, which is
// exactly what a stable sort by cell key followed by a walk of each run gives.
// The occupied cells are then emitted in key order, from a dense array of
// winner slots when the grid has at most a few cells per point (split into
// cache-sized ranges of keys when it has well over a cell per point),
// otherwise by a stable radix sort of the (key, position) pairs.
#include "scaffold/lower_scaffold.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/finite.hpp"
#include "common/view_elements.hpp"
#include "scaffold/scaffold_passes.hpp"
#include "stats/scratch.hpp"

namespace korval {
namespace {

constexpr KernelError kKeyOverflow = overflow_error("KORVAL scaffold key overflow");
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Cells per point up to which the dense array is used: a 4-byte slot each,
// so at most 16 bytes per point, half of what the radix sort needs.
constexpr std::uint64_t kDenseCellsPerPoint = 4;

struct Grid {
    double x0, y0, cell_m;

    double column(double x) const { return (x - x0) / cell_m; }
    double row(double y) const { return (y - y0) / cell_m; }
};

// floor, then the saturating conversion, for a finite quotient that is never
// negative (the origin is the minimum): truncation is the floor there, so no
// call to floor is needed.
std::int64_t cell_index(double q) { return q < 9223372036854775808.0 ? static_cast<std::int64_t>(q) : kInt64Max; }

bool checked_key(std::int64_t kx, std::int64_t ky, std::int64_t width, std::int64_t& key) {
    return !__builtin_mul_overflow(ky, width, &key) && !__builtin_add_overflow(key, kx, &key);
}

// Whether point i takes its cell's winner slot (0 for an empty cell, else
// the winner's position + 1) from the point that holds it. Without a branch:
// whether a point beats its cell's winner is as good as random.
template <class Slot>
void update_winner(Slot& slot, std::size_t i, const Elements<double>& z) {
    const Slot s = slot;
    const std::size_t held = s != 0 ? s - 1 : i;
    const bool take = (s == 0) | (z[held] > z[i]);
    slot = take ? static_cast<Slot>(i + 1) : s;
}

// Keys below cells <= 4n, far below 2^52: the vector pass computes them
// exactly, a chunk at a time, ahead of the loops that use them.
constexpr std::size_t kKeyChunk = 512;

struct KeyPass {
    const Elements<double>& x;
    const Elements<double>& y;
    SmallGrid grid;
    const ScaffoldPasses& passes = scaffold_passes();

    // keys[j] for the points begin + j, j < count <= kKeyChunk.
    void operator()(std::size_t begin, std::size_t count, std::uint64_t* keys) const {
        passes.cell_keys(x.bytes() + begin * sizeof(double), y.bytes() + begin * sizeof(double), count, grid, keys);
    }
};

KeyPass key_pass(const Elements<double>& x, const Elements<double>& y, const Grid& grid, std::int64_t width) {
    return KeyPass{x, y, SmallGrid{grid.x0, grid.y0, grid.cell_m, static_cast<double>(width)}};
}

// visit(i, key) for the points begin <= i < end, in input order, the keys
// coming a chunk at a time from `keys` (a KeyPass or StoredKeys).
template <class Keys, class Visit>
void for_each_key(const Keys& keys, std::size_t begin, std::size_t end, Visit visit) {
    std::uint64_t chunk[kKeyChunk];
    for (std::size_t start = begin; start < end; start += kKeyChunk) {
        const std::size_t count = std::min(kKeyChunk, end - start);
        keys(start, count, chunk);
        for (std::size_t j = 0; j < count; ++j) visit(start + j, chunk[j]);
    }
}

// The n points as kStretches consecutive stretches walked side by side:
// visit(stretch, i, key) sees each stretch in input order, and a counter
// per stretch makes independent chains of increments where a single one
// would wait on its own last store for every point.
constexpr std::size_t kStretches = 4;

template <class Keys, class Visit>
void for_each_key_by_stretch(std::size_t n, const Keys& keys, Visit visit) {
    const std::size_t length = n / kStretches;
    std::uint64_t chunks[kStretches][kKeyChunk];
    for (std::size_t start = 0; start < length; start += kKeyChunk) {
        const std::size_t count = std::min(kKeyChunk, length - start);
        for (std::size_t s = 0; s < kStretches; ++s) keys(s * length + start, count, chunks[s]);
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t s = 0; s < kStretches; ++s) visit(s, s * length + start + j, chunks[s][j]);
        }
    }
    // The last few points close the last stretch.
    for_each_key(keys, kStretches * length, n,
                 [&](std::size_t i, std::uint64_t key) { visit(kStretches - 1, i, key); });
}

// Cell keys below 2^32 kept from one pass to the next, 4 bytes each, in
// the calling thread's reused buffer (fresh pages would cost a fault per
// 4 KiB): reading them back moves a quarter of the bytes of x and y, and
// computes nothing.
class StoredKeys {
public:
    explicit StoredKeys(std::size_t n)
        : scratch_((n + 1) / 2), bytes_(reinterpret_cast<unsigned char*>(scratch_.span().data())) {}
    void store(std::size_t i, std::uint64_t key) {
        const auto k = static_cast<std::uint32_t>(key);
        std::memcpy(bytes_ + i * sizeof k, &k, sizeof k);
    }
    // keys[j] for the points begin + j, j < count.
    void operator()(std::size_t begin, std::size_t count, std::uint64_t* keys) const {
        for (std::size_t j = 0; j < count; ++j) {
            std::uint32_t k;
            std::memcpy(&k, bytes_ + (begin + j) * sizeof k, sizeof k);
            keys[j] = k;
        }
    }

private:
    ThreadScratch scratch_;
    unsigned char* bytes_;
};

// One winner slot per cell of the grid. Zeroed by calloc, which gets fresh
// pages for large blocks without writing them.
// The views come by value: local copies stay in registers across the stores.
template <class Slot>
Buffer<std::int64_t> dense_winners(const Elements<std::int64_t> ids, const Elements<double> x, const Elements<double> y,
                                   const Elements<double> z, const Grid grid, std::int64_t width, std::size_t cells) {
    std::unique_ptr<Slot, decltype(&std::free)> slots(static_cast<Slot*>(std::calloc(cells, sizeof(Slot))), &std::free);
    if (!slots) throw std::bad_alloc();
    Slot* const slot = slots.get();
    std::size_t occupied = 0;
    for_each_key(key_pass(x, y, grid, width), 0, x.size(), [&](std::size_t i, std::uint64_t key) {
        occupied += slot[key] == 0;
        update_winner(slot[key], i, z);
    });
    // Written for every cell, kept for an occupied one (again no branch);
    // the spare element takes the writes after the last winner.
    Buffer<std::int64_t> winners(occupied + 1);
    std::int64_t* const out = winners.data();
    std::size_t count = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        const Slot s = slot[c];
        out[count] = ids[s != 0 ? s - 1 : 0];
        count += s != 0;
    }
    winners.pop_back();
    return winners;
}

// Cells per bucket of the partitioned update: 2^18 four-byte slots, a
// megabyte, which stays in the second-level cache.
constexpr unsigned kBucketBits = 18;
constexpr std::size_t kBucketCells = std::size_t{1} << kBucketBits;
// Cells per point from which the partition pays for its two extra passes
// (measured: it loses at one cell per point, breaks even near 1.4, and takes
// about 40 % off at two and more).
constexpr double kBucketedCellsPerPoint = 1.5;

// The dense update for a grid of kBucketedCellsPerPoint cells per point or
// more, whose slot array would be too large for any cache (and costs a page
// fault per 4 KiB, twice: read, then written): the points are first put in
// buckets of kBucketCells consecutive keys, each bucket in input order, by a
// counting sort into the result's own buffer; then each bucket's winners are
// found in one cache-resident slot array and written over the bucket's
// consumed entries, in key order. Same updates in the same order per cell,
// so the same winners as dense_winners. Positions and keys below 2^32; the
// keys of the first pass are kept for the second.
Buffer<std::int64_t> bucketed_winners(const Elements<std::int64_t> ids, const Elements<double> x,
                                      const Elements<double> y, const Elements<double> z, const Grid grid,
                                      std::int64_t width, std::size_t cells) {
    const std::size_t n = x.size();
    const std::size_t buckets = ((cells - 1) >> kBucketBits) + 1;
    const KeyPass pass = key_pass(x, y, grid, width);
    // next[s * buckets + b]: where stretch s puts its next point of bucket b.
    std::vector<std::size_t> next(kStretches * buckets, 0);
    StoredKeys keys(n);
    for_each_key_by_stretch(n, pass, [&](std::size_t s, std::size_t i, std::uint64_t key) {
        ++next[s * buckets + (key >> kBucketBits)];
        keys.store(i, key);
    });
    std::vector<std::size_t> starts(buckets + 1);
    std::size_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = total;
        for (std::size_t s = 0; s < kStretches; ++s) total += std::exchange(next[s * buckets + b], total);
    }
    starts[buckets] = total;

    // Entry: position above the key within its bucket.
    Buffer<std::int64_t> winners(n);
    std::int64_t* const entries = winners.data();
    for_each_key_by_stretch(n, keys, [&](std::size_t s, std::size_t i, std::uint64_t key) {
        entries[next[s * buckets + (key >> kBucketBits)]++] =
            static_cast<std::int64_t>(i << kBucketBits | (key & (kBucketCells - 1)));
    });

    std::vector<std::uint32_t> slots(kBucketCells, 0);
    std::uint32_t* const slot = slots.data();
    std::size_t count = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        for (std::size_t e = starts[b]; e < starts[b + 1]; ++e) {
            const auto entry = static_cast<std::uint64_t>(entries[e]);
            update_winner(slot[entry & (kBucketCells - 1)], static_cast<std::size_t>(entry >> kBucketBits), z);
        }
        // The occupied slots moved to the front, in key order, then their
        // ids over the consumed entries: count stays at most starts[b + 1].
        const std::size_t span = std::min(kBucketCells, cells - (b << kBucketBits));
        std::size_t held = 0;
        for (std::size_t c = 0; c < span; ++c) {
            const std::uint32_t s = slot[c];
            slot[held] = s;
            held += s != 0;
        }
        for (std::size_t w = 0; w < held; ++w) entries[count + w] = ids[slot[w] - 1];
        count += held;
        std::fill(slot, slot + span, 0);
    }
    winners.resize(count);
    // A sparse grid leaves much of the buffer unused: give it back.
    if (count < n / 2) winners.shrink_to_fit();
    return winners;
}

// Stable LSD radix sort of `items` by key(item), one pass per byte in which
// the keys differ.
template <class Item, class Key>
void radix_sort(std::vector<Item>& items, Key key) {
    std::uint64_t varying = 0;
    for (const Item& item : items) varying |= key(item) ^ key(items[0]);
    std::vector<Item> scratch(items.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) continue;
        std::size_t offsets[256] = {};
        for (const Item& item : items) ++offsets[(key(item) >> shift) & 0xFF];
        std::size_t total = 0;
        for (std::size_t& offset : offsets) total += std::exchange(offset, total);
        for (const Item& item : items) scratch[offsets[(key(item) >> shift) & 0xFF]++] = item;
        items.swap(scratch);
    }
}

// Winners from entries sorted by key, stable: each run is one cell, its
// points in input order.
template <class Item, class Key, class Position>
Buffer<std::int64_t> winners_of_runs(const std::vector<Item>& entries, Key key, Position position,
                                     const Elements<std::int64_t>& ids, const Elements<double>& z) {
    Buffer<std::int64_t> winners;
    const std::size_t n = entries.size();
    for (std::size_t run = 0; run < n;) {
        std::size_t winner = position(entries[run]);
        std::size_t next = run + 1;
        for (; next < n && key(entries[next]) == key(entries[run]); ++next) {
            if (z[winner] > z[position(entries[next])]) winner = position(entries[next]);
        }
        winners.push_back(ids[winner]);
        run = next;
    }
    return winners;
}

}  // namespace

Expected<Buffer<std::int64_t>> lower_scaffold(const ArrayView<std::int64_t>& ids_view, const ArrayView<double>& x_view,
                                              const ArrayView<double>& y_view, const ArrayView<double>& z_view,
                                              double cell_m) {
    auto viewed = view_elements(ids_view, x_view, y_view, z_view);
    if (!viewed) return viewed.error();
    const auto& [ids, x, y, z] = *viewed;

    const std::size_t n = ids.size();
    if (x.size() != n || y.size() != n || z.size() != n) {
        return value_error("ids, x, y and z must have identical lengths");
    }
    if (n == 0) return Buffer<std::int64_t>();
    if (!(is_finite(cell_m) && cell_m > 0.0)) return value_error("cell_m must be finite and > 0");

    // Subtraction and division round monotonically, so the quotient of the
    // largest coordinate is the largest quotient: every quotient is finite
    // (its floor too) exactly when every coordinate is finite and the largest
    // quotients are finite, and the largest index is the largest quotient's.
    // One pass over x and y settles the grid; the sign of a zero origin moves
    // no index.
    const ScaffoldPasses& passes = scaffold_passes();
    const Extent ex = passes.extent(x.bytes(), n);
    const Extent ey = passes.extent(y.bytes(), n);
    const Grid grid{ex.least, ey.least, cell_m};
    const double qx_max = grid.column(ex.most);
    const double qy_max = grid.row(ey.most);
    if (!ex.finite || !ey.finite || !is_finite(qx_max) || !is_finite(qy_max)) {
        return value_error("non-finite scaffold coordinate");
    }
    const std::int64_t max_kx = cell_index(qx_max);
    const std::int64_t max_ky = cell_index(qy_max);
    std::int64_t width;
    if (__builtin_add_overflow(max_kx, std::int64_t{1}, &width)) return kKeyOverflow;

    // When the largest key fits, every key does.
    std::int64_t last_key = 0;
    const bool bounded = checked_key(max_kx, max_ky, width, last_key);
    if (bounded && static_cast<std::uint64_t>(last_key) < kDenseCellsPerPoint * static_cast<std::uint64_t>(n)) {
        const auto cells = static_cast<std::size_t>(last_key) + 1;
        if (cells > kBucketCells && static_cast<double>(cells) >= kBucketedCellsPerPoint * static_cast<double>(n) &&
            n < std::numeric_limits<std::uint32_t>::max() && cells <= std::numeric_limits<std::uint32_t>::max()) {
            return bucketed_winners(ids, x, y, z, grid, width, cells);
        }
        if (n < std::numeric_limits<std::uint32_t>::max()) {
            return dense_winners<std::uint32_t>(ids, x, y, z, grid, width, cells);
        }
        return dense_winners<std::uint64_t>(ids, x, y, z, grid, width, cells);
    }

    auto key_of = [&](std::size_t i, std::int64_t& key) {
        return checked_key(cell_index(grid.column(x[i])), cell_index(grid.row(y[i])), width, key);
    };
    // Keys below 2^32 and positions below 2^32 pack into one word, key above
    // position: sorting the key bits alone keeps each run in input order.
    if (bounded && static_cast<std::uint64_t>(last_key) < (std::uint64_t{1} << 32) && n < (std::uint64_t{1} << 32)) {
        std::vector<std::uint64_t> entries(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::int64_t key;
            key_of(i, key);  // cannot overflow: bounded by last_key
            entries[i] = static_cast<std::uint64_t>(key) << 32 | i;
        }
        auto key = [](std::uint64_t e) { return e >> 32; };
        radix_sort(entries, key);
        return winners_of_runs(
            entries, key, [](std::uint64_t e) { return static_cast<std::size_t>(e & 0xFFFFFFFFu); }, ids, z);
    }

    struct CellEntry {
        std::uint64_t key;  // keys are never negative
        std::uint64_t position;
    };
    std::vector<CellEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t key;
        if (!key_of(i, key)) return kKeyOverflow;
        entries[i] = CellEntry{static_cast<std::uint64_t>(key), i};
    }
    auto key = [](const CellEntry& e) { return e.key; };
    radix_sort(entries, key);
    return winners_of_runs(
        entries, key, [](const CellEntry& e) { return static_cast<std::size_t>(e.position); }, ids, z);
}

}  // namespace korval
