// The passes of stat_passes.hpp over a lane set V. Each value is compared,
// counted and moved as it is (a deviation is one subtraction and a sign
// clear, as in the scalar code), so every lane set gives the same counts and
// the same gathered values in the same order.
#pragma once

#include "common/vec_lanes.hpp"
#include "stats/ring_sort_impl.hpp"
#include "stats/stat_passes.hpp"

namespace korval::stat_passes_detail {

template <class V>
struct AsStored {
    typename V::F operator()(typename V::F v) const { return v; }
};

// A NaN in either the value or the centre survives the subtraction and the sign clear, so the
// rejection test still sees it.
template <class V>
struct DeviationFrom {
    typename V::F centre;
    typename V::F operator()(typename V::F v) const { return V::abs(V::sub(v, centre)); }
};

template <class V>
struct IsNan {
    typename V::M operator()(typename V::F v) const { return V::nan(v); }
};

template <class V>
struct IsNotFinite {
    typename V::M operator()(typename V::F v) const { return V::not_finite(v); }
};

// A pass that sorts no value into a ring.
template <class V>
struct NoRing {
    void add(typename V::F, typename V::M, std::size_t) {}
};

// The one loop behind the bracket passes: `transform` maps a block, `rejects` marks lanes that
// spoil the result, and `ring` may collect the same values. A rejected value does not stop the
// loop, so the caller must look at `rejected` before using the counts. Ring&& binds to a caller's
// ring by reference, so what it accumulates outlives the call, while the default is a stateless
// temporary.
template <class V, class Transform, class Rejects, class Ring = NoRing<V>>
BracketCount bracket_of(const unsigned char* values, std::size_t n, const Transform& transform, const Rejects& rejects,
                        double lo, double hi, double* gathered, Ring&& ring = Ring{}) {
    const typename V::F low = V::set1(lo), high = V::set1(hi);
    std::size_t below = 0, inside = 0;
    typename V::M rejected = 0;
    for (std::size_t i = 0; i < n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, n);
        // With n = 10 and four lanes the blocks start at 0, 4 and 8, and the last has two valid
        // lanes; the mask keeps the others out of the counts.
        const typename V::M valid = vec::lane_mask<V>(lanes);
        const typename V::F v = transform(vec::load_at<V>(values, i, lanes));
        const typename V::M under = V::lt(v, low) & valid;
        below += V::count(under);
        // With lo = 2 and hi = 5, the values 1, 2, 5, 7 give below = 1 and gather 2 and 5. A NaN
        // passes ~under but fails the upper comparison, so it is not gathered.
        inside += vec::compress_at<V>(gathered + inside, v, ~under & V::le(v, high) & valid, lanes);
        rejected |= rejects(v) & valid;
        ring.add(v, valid, lanes);
    }
    return BracketCount{below, inside, rejected != 0};
}

template <class V>
BracketCount bracket(const unsigned char* values, std::size_t n, double lo, double hi, double* gathered) {
    return bracket_of<V>(values, n, AsStored<V>{}, IsNan<V>{}, lo, hi, gathered);
}

template <class V>
BracketCount finite_bracket(const unsigned char* values, std::size_t n, double lo, double hi, double* gathered) {
    return bracket_of<V>(values, n, AsStored<V>{}, IsNotFinite<V>{}, lo, hi, gathered);
}

template <class V>
RingedCount finite_bracket_ring(const unsigned char* values, std::size_t n, double lo, double hi, double* gathered,
                                const RingPivots& pivots) {
    vec::RingSort<V> ring(pivots);
    const BracketCount counted = bracket_of<V>(values, n, AsStored<V>{}, IsNotFinite<V>{}, lo, hi, gathered, ring);
    // A ring that overflowed leaves `counted` usable, since the two accumulate separately.
    return RingedCount{counted, ring.ring()};
}

template <class V>
BracketCount deviation_bracket(const unsigned char* values, std::size_t n, double centre, double lo, double hi,
                               double* gathered) {
    return bracket_of<V>(values, n, DeviationFrom<V>{V::set1(centre)}, IsNan<V>{}, lo, hi, gathered);
}

// Reads through to the end even after a bad value; zero values give true.
template <class V>
bool all_finite(const unsigned char* values, std::size_t n) {
    typename V::M bad = 0;
    for (std::size_t i = 0; i < n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, n);
        bad |= V::not_finite(vec::load_at<V>(values, i, lanes)) & vec::lane_mask<V>(lanes);
    }
    return bad == 0;
}

template <class V>
void within(const unsigned char* values, std::size_t n, double lo, double hi, Flag* out) {
    const typename V::F low = V::set1(lo), high = V::set1(hi);
    for (std::size_t i = 0; i < n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, n);
        const typename V::F v = vec::load_at<V>(values, i, lanes);
        vec::store_flags_at<V>(out + i, V::ge(v, low) & V::le(v, high), lanes);
    }
}

// The order must follow the fields of StatPasses: bracket and finite_bracket have the same type,
// so swapping them would compile and silently change which values are rejected.
template <class V>
constexpr StatPasses passes_for() {
    return StatPasses{&bracket<V>,           &finite_bracket<V>, &finite_bracket_ring<V>,
                      &deviation_bracket<V>, &all_finite<V>,     &within<V>};
}

}  // namespace korval::stat_passes_detail
