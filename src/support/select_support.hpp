// Scaffold thinning and sector coverage of one candidate's kept neighbours:
// the one routine behind every support function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/point_cloud.hpp"
#include "support/support_result.hpp"

namespace korval {

struct ScaffoldEntry {
    std::int64_t key;
    std::size_t position;  // in the kept list; breaks key ties
    std::int64_t id;
};

// Working storage of one caller (one call, or one worker's run of
// candidates): buffers keep their capacity from radius to radius, so a job
// allocates only while its lists grow. Never shared between threads.
struct SupportScratch {
    std::vector<std::int64_t> kept;
    std::vector<ScaffoldEntry> entries;
};

// `kept` holds ids known to lie in 0..cloud.size()-1; (xc, yc) is the
// candidate. Reads only its arguments; may use scratch.entries but not
// scratch.kept, so `kept` may be scratch.kept itself.
SupportResult select_support(std::span<const std::int64_t> kept, const PointCloud& cloud, double xc, double yc,
                             const SupportParams& params, SupportScratch& scratch);

}  // namespace korval
