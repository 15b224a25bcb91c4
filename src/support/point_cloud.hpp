// The four point arrays of a support call as plain element sequences.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

inline constexpr KernelError kLengthMismatch = value_error("x, y, z, ground length mismatch");
inline constexpr KernelError kPointIdOutOfRange = value_error("point_id out of range");

struct PointCloud {
    Elements<double> x;
    Elements<double> y;
    Elements<double> z;
    Elements<Flag> ground;

    std::size_t size() const { return x.size(); }
    bool lengths_agree() const { return y.size() == x.size() && z.size() == x.size() && ground.size() == x.size(); }
    // Meaningful once lengths_agree(): then every id it accepts indexes all four.
    bool contains(std::int64_t id) const { return id >= 0 && static_cast<std::uint64_t>(id) < x.size(); }
};

}  // namespace korval
