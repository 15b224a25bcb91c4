// The radius check and the per-radius neighbour filter shared by every
// support function.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/finite.hpp"
#include "common/kernel_error.hpp"
#include "support/point_cloud.hpp"

namespace korval {

inline constexpr KernelError kBadRadius = value_error("radii must be finite and non-negative");
inline constexpr KernelError kNeighborOutOfRange = value_error("neighbor id out of range");

// Finite and not negative, the sign decided on the bits so that -0.0 passes
// (and then acts as 0) while every other value with the sign bit set fails.
inline bool radius_accepted(double r) {
    const auto bits = std::bit_cast<std::uint64_t>(r);
    const bool negative_nonzero = (bits >> 63) != 0 && (bits << 1) != 0;
    return is_finite(r) && !negative_nonzero;
}

// The radius filter, in two halves so that the distance is computed only for
// ids that can be support points at all. `id` lies in the cloud.
inline bool is_support_point(const PointCloud& cloud, std::int64_t id, std::int64_t candidate) {
    return id != candidate && cloud.ground[static_cast<std::size_t>(id)] != 0;
}

// Both bounds inclusive; a NaN on either side keeps nothing.
inline bool within_radius(double d, double r, double exclusion_radius_m) { return d <= r && d >= exclusion_radius_m; }

// Appends to `kept` the ids of ids[begin, end), in order, that the filter
// keeps for the candidate at (xc, yc). Returns false at the first id outside
// the cloud, leaving `kept` partly filled. An infinite r bounds only from
// below: that is the single-radius filter.
bool filter_by_radius(const PointCloud& cloud, const Elements<std::int64_t>& ids, std::size_t begin, std::size_t end,
                      std::int64_t candidate, double xc, double yc, double r, double exclusion_radius_m,
                      std::vector<std::int64_t>& kept);

}  // namespace korval
