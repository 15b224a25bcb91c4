// Sorting a pass's values into a DeviationRing (stats/stat_passes.hpp) on a
// lane set V, shared by the passes that count a first median's values.
#pragma once

#include <cstddef>
#include <optional>

#include "common/vec_lanes.hpp"
#include "stats/stat_passes.hpp"

namespace korval::vec {

// v − centre_lo and v − centre_hi bound v − m for every centre m in
// [centre_lo, centre_hi] (subtraction rounds monotonically), so a value
// whose bounds lie within (−lo, lo) is nearer than lo for every such m, one
// whose bounds lie beyond hi on one side is further, and only the others
// are kept.
template <class V>
struct RingSort {
    RingPivots pivots;
    typename V::F centre_lo, centre_hi, near, near_below, far, far_below;
    std::size_t count = 0, below = 0;
    bool overflowed = false;

    explicit RingSort(const RingPivots& p)
        : pivots(p),
          centre_lo(V::set1(p.centre_lo)),
          centre_hi(V::set1(p.centre_hi)),
          near(V::set1(p.lo)),
          near_below(V::set1(-p.lo)),
          far(V::set1(p.hi)),
          far_below(V::set1(-p.hi)) {}

    void add(typename V::F v, typename V::M chosen, std::size_t lanes) {
        const typename V::F from_lo = V::sub(v, centre_lo), from_hi = V::sub(v, centre_hi);
        const typename V::M nearer = V::lt(from_lo, near) & V::lt(near_below, from_hi);
        const typename V::M further = V::lt(far, from_hi) | V::lt(from_lo, far_below);
        below += V::count(nearer & chosen);
        // A full block stores all lanes: room for V::width more is needed.
        if (overflowed || count + V::width > pivots.room.size()) {
            overflowed = true;
            return;
        }
        count += compress_at<V>(pivots.room.data() + count, v, chosen & ~nearer & ~further, lanes);
    }

    std::optional<DeviationRing> ring() const {
        if (overflowed) return std::nullopt;
        return DeviationRing{pivots.centre_lo, pivots.centre_hi, pivots.lo, pivots.hi, below, pivots.room.first(count)};
    }
};

}  // namespace korval::vec
