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
constexpr ScaffoldPasses passes_for() {
    return ScaffoldPasses{&extent<V>};
}

}  // namespace korval::scaffold_passes_detail
