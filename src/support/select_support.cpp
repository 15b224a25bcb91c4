// Thins the kept neighbours to the lowest point of every square scaffold cell
// and counts the eight 45-degree sectors around the candidate they cover.
// Cell keys wrap on overflow instead of failing: a degenerate cell size must
// still give an answer, so the key arithmetic runs in unsigned 64-bit.
#include "support/select_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/saturate.hpp"

namespace korval {
namespace {

constexpr int kSectors = 8;
constexpr double kSectorWidth = 0.7853981633974483;  // pi/4
constexpr double kFullTurn = 6.283185307179586;      // 2 pi

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

SupportResult empty_result(std::uint64_t sector_count) { return {{}, sector_count}; }

}  // namespace

SupportResult select_support(std::span<const std::int64_t> kept, const PointCloud& cloud, double xc, double yc,
                             const SupportParams& params, SupportScratch& scratch) {
    if (kept.size() < params.min_support_points) return empty_result(0);

    // NaN coordinates never win a comparison, so they leave the origin alone.
    double xmin = std::numeric_limits<double>::infinity();
    double ymin = std::numeric_limits<double>::infinity();
    for (std::int64_t id : kept) {
        const auto i = static_cast<std::size_t>(id);
        const double px = cloud.x[i];
        const double py = cloud.y[i];
        if (px < xmin) xmin = px;
        if (py < ymin) ymin = py;
    }

    // Cell indices first (kx is needed for the width), keys once it is known.
    auto& entries = scratch.entries;
    entries.resize(kept.size());
    std::int64_t kx_max = 0;
    for (std::size_t pos = 0; pos < kept.size(); ++pos) {
        const auto i = static_cast<std::size_t>(kept[pos]);
        const std::int64_t kx = saturating_int64(std::floor((cloud.x[i] - xmin) / params.scaffold_cell_m));
        const std::int64_t ky = saturating_int64(std::floor((cloud.y[i] - ymin) / params.scaffold_cell_m));
        if (kx > kx_max) kx_max = kx;
        entries[pos] = {kx, pos, ky};  // kx in `key`, ky in `id` until the width is known
    }
    const std::int64_t width = wrapping_add(kx_max, 1);
    for (std::size_t pos = 0; pos < kept.size(); ++pos) {
        ScaffoldEntry& e = entries[pos];
        e.key = wrapping_add(wrapping_mul(e.id, width), e.key);
        e.id = kept[pos];
    }

    // Positions are unique and ascend in kept-list order, so sorting by
    // (key, position) gives the stable order by key without the extra buffer
    // std::stable_sort would allocate.
    std::sort(entries.begin(), entries.end(), [](const ScaffoldEntry& a, const ScaffoldEntry& b) {
        return a.key < b.key || (a.key == b.key && a.position < b.position);
    });

    // Lowest point of every run of equal keys; the first of equal lowest
    // points wins, and a NaN elevation neither wins nor is replaced. Chosen
    // ids are compacted into the front of `entries` (slot `count` never lies
    // past the run being read).
    std::size_t count = 0;
    for (std::size_t run = 0; run < entries.size();) {
        std::int64_t chosen = entries[run].id;
        double chosen_z = cloud.z[static_cast<std::size_t>(chosen)];
        std::size_t next = run + 1;
        for (; next < entries.size() && entries[next].key == entries[run].key; ++next) {
            const double z = cloud.z[static_cast<std::size_t>(entries[next].id)];
            if (z < chosen_z) {
                chosen = entries[next].id;
                chosen_z = z;
            }
        }
        entries[count++].id = chosen;
        run = next;
    }
    if (count < params.min_support_points) return empty_result(0);

    std::array<bool, kSectors> covered{};
    for (std::size_t k = 0; k < count; ++k) {
        const auto i = static_cast<std::size_t>(entries[k].id);
        const double angle = std::atan2(cloud.y[i] - yc, cloud.x[i] - xc);
        const std::uint64_t sector =
            saturating_uint64(std::floor(std::fmod(angle + kFullTurn, kFullTurn) / kSectorWidth));
        if (sector < kSectors) covered[sector] = true;
    }
    const auto sector_count = static_cast<std::uint64_t>(std::count(covered.begin(), covered.end(), true));
    if (sector_count < params.min_support_sectors) return empty_result(sector_count);

    SupportResult result{Buffer<std::int64_t>(count), sector_count};
    for (std::size_t k = 0; k < count; ++k) result.ids[k] = entries[k].id;
    return result;
}

}  // namespace korval
