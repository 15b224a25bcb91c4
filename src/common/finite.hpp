// The one finiteness test of the kernels: neither NaN nor an infinity.
// Decided on the bits (an exponent of all ones is an infinity or a NaN), with
// no branch, so that a loop over many values stays a plain pass.
#pragma once

#include <bit>
#include <cstdint>

namespace korval {

inline bool is_finite(double v) {
    return (std::bit_cast<std::uint64_t>(v) & 0x7FF0000000000000u) != 0x7FF0000000000000u;
}

}  // namespace korval
