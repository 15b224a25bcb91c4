// The support of one candidate for one radius, and the four numbers every
// support call takes.
#pragma once

#include <cstdint>

#include "common/buffer.hpp"

namespace korval {

struct SupportResult {
    Buffer<std::int64_t> ids;    // selected ground points, ascending cell key
    std::uint64_t sector_count;  // covered 45-degree sectors, 0..8
};

struct SupportParams {
    double exclusion_radius_m;
    double scaffold_cell_m;
    std::uint64_t min_support_points;
    std::uint64_t min_support_sectors;
};

}  // namespace korval
