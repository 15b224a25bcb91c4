/*
 * Rebuilds a candidate's kept list for one radius from a slice of neighbour ids.
 */
#include "support/radius_filter.hpp"

#include <cmath>

namespace korval {

bool filter_by_radius(const PointCloud& cloud, const Elements<std::int64_t>& ids, std::size_t begin, std::size_t end,
                      std::int64_t candidate, double xc, double yc, double r, double exclusion_radius_m,
                      std::vector<std::int64_t>& kept) {
    kept.clear();
    // begin must not exceed end: the unsigned difference would wrap to a huge size.
    kept.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
        const std::int64_t id = ids[k];
        // Has to come first, because is_support_point indexes the ground flags with this id.
        if (!cloud.contains(id)) return false;
        if (!is_support_point(cloud, id, candidate)) continue;
        const auto i = static_cast<std::size_t>(id);
        const double d = std::hypot(cloud.x[i] - xc, cloud.y[i] - yc);
        if (within_radius(d, r, exclusion_radius_m)) kept.push_back(id);
    }
    return true;
}

}  // namespace korval
