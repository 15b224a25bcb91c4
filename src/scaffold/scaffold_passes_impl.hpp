// The passes of scaffold_passes.hpp over a lane set V.
#pragma once

#include "common/vec_lanes.hpp"
#include "scaffold/scaffold_passes.hpp"

namespace korval::scaffold_passes_detail {

// Running minima and maxima from values[0], one per lane, each replaced
// only by a strictly smaller (larger) value, then over the lanes and the
// last short block by the same rule: a NaN never replaces a number, and the
// extremes are the scalar order's up to the sign of a zero.
template <class V>
Extent extent(const unsigned char* values, std::size_t n) {
    double first;
    std::memcpy(&first, values, sizeof first);
    typename V::F least = V::set1(first), most = least;
    typename V::M bad = 0;
    const std::size_t blocks = n - n % V::width;
    for (std::size_t i = 0; i < blocks; i += V::width) {
        const typename V::F v = V::load(values + i * sizeof(double));
        least = V::min(v, least);
        most = V::max(v, most);
        bad |= V::not_finite(v);
    }
    double lanes_least[V::width], lanes_most[V::width];
    V::store(lanes_least, least);
    V::store(lanes_most, most);
    Extent e{first, first, bad == 0};
    for (std::size_t lane = 0; lane < V::width; ++lane) {
        e.least = vec::Scalar::min(lanes_least[lane], e.least);
        e.most = vec::Scalar::max(lanes_most[lane], e.most);
    }
    for (std::size_t i = blocks; i < n; ++i) {
        const double v = vec::Scalar::load(values + i * sizeof(double));
        e.least = vec::Scalar::min(v, e.least);
        e.most = vec::Scalar::max(v, e.most);
        e.finite &= is_finite(v);
    }
    return e;
}

template <class V>
void keys_of(const unsigned char* x, const unsigned char* y, std::size_t i, const SmallGrid& grid,
             std::uint64_t* keys) {
    const typename V::F cell = V::set1(grid.cell_m);
    const typename V::F column = V::trunc(V::div(V::sub(V::load(x + i * sizeof(double)), V::set1(grid.x0)), cell));
    const typename V::F row = V::trunc(V::div(V::sub(V::load(y + i * sizeof(double)), V::set1(grid.y0)), cell));
    V::store_whole(keys + i, V::add(V::mul(row, V::set1(grid.width)), column));
}

template <class V>
void cell_keys(const unsigned char* x, const unsigned char* y, std::size_t n, const SmallGrid& grid,
               std::uint64_t* keys) {
    const std::size_t blocks = n - n % V::width;
    for (std::size_t i = 0; i < blocks; i += V::width) keys_of<V>(x, y, i, grid, keys);
    for (std::size_t i = blocks; i < n; ++i) keys_of<vec::Scalar>(x, y, i, grid, keys);
}

template <class V>
constexpr ScaffoldPasses passes_for() {
    return ScaffoldPasses{&extent<V>, &cell_keys<V>};
}

}  // namespace korval::scaffold_passes_detail
