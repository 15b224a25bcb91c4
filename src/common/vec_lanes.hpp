// Blocks of a lane set V (common/vec_scalar.hpp and its wider siblings): a
// pass steps i = 0, W, 2W, ... over its n elements, each block holding
// block_lanes(i, n) of them, W but for a last, shorter block whose missing
// lanes read as zero and are masked off. Templates over V only, so that a
// *_avx2.cpp or *_avx512.cpp unit may include it inside its target bracket
// (common/isa.hpp). No lambdas in code over V: GCC compiles a lambda taking
// or returning a vector without the bracket's target.
#pragma once

#include "common/vec_prelude.hpp"

namespace korval::vec {

template <class V>
std::size_t block_lanes(std::size_t i, std::size_t n) {
    return n - i < V::width ? n - i : V::width;
}

template <class V>
typename V::M lane_mask(std::size_t lanes) {
    return lanes == V::width ? (typename V::M{1} << (V::width - 1) << 1) - 1 : (typename V::M{1} << lanes) - 1;
}

// The doubles at element i of `base` (any alignment).
template <class V>
typename V::F load_at(const unsigned char* base, std::size_t i, std::size_t lanes) {
    const unsigned char* at = base + i * sizeof(double);
    if constexpr (V::width > 1) {
        if (lanes < V::width) return V::load_first(at, lanes);
    }
    return V::load(at);
}

// The flag bytes at element i of `base`, for V::is_one or V::is_set; bytes
// past `lanes` read as 0.
template <class V>
typename V::B flags_at(const unsigned char* base, std::size_t i, std::size_t lanes) {
    if constexpr (V::width > 1) {
        if (lanes < V::width) return V::flags_first(base + i, lanes);
    }
    return V::flags(base + i);
}

// V::compress_store that writes no more than the lanes selected.
template <class V>
std::size_t compress_at(double* out, typename V::F v, typename V::M m, std::size_t lanes) {
    if constexpr (V::width > 1) {
        if (lanes < V::width) return V::compress_store_first(out, v, m);
    }
    return V::compress_store(out, v, m);
}

template <class V>
void store_at(double* base, std::size_t i, typename V::F v, std::size_t lanes) {
    if constexpr (V::width > 1) {
        if (lanes < V::width) return V::store_first(base + i, v, lanes);
    }
    V::store(base + i, v);
}

template <class V>
void store_flags_at(Flag* out, typename V::M m, std::size_t lanes) {
    if constexpr (V::width > 1) {
        if (lanes < V::width) return V::store_flags_first(out, m, lanes);
    }
    V::store_flags(out, m);
}

}  // namespace korval::vec
