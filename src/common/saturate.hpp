// Saturating conversions of doubles to 64-bit integers, defined for every
// input: NaN becomes 0 and a value beyond the type's range its nearest bound.
// (A plain cast of an out-of-range double is undefined behaviour.)
#pragma once

#include <cstdint>
#include <limits>

namespace korval {

inline std::int64_t saturating_int64(double value) {
    if (value != value) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

inline std::uint64_t saturating_uint64(double value) {
    if (!(value > 0.0)) return 0;  // NaN and negative values
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace korval
