// The passes of plane_passes.hpp over a lane set V: the residual formulas and
// the band test of plane/residuals.hpp on V::width points at a time, with
// selection and gathering as lane masks, so every lane set gives the scalar
// code's values in the same order.
#pragma once

#include "common/vec_lanes.hpp"
#include "plane/plane_passes.hpp"
#include "plane/residuals.hpp"
#include "stats/ring_sort_impl.hpp"

namespace korval::plane_passes_detail {

// The residual of each plane form, by overload.
template <class V>
typename V::F residual_of(const RawPlane& p, typename V::F x, typename V::F y, typename V::F z) {
    return vertical_residual<V>(p, x, y, z);
}
template <class V>
typename V::F residual_of(const PlaneAtCentre& p, typename V::F x, typename V::F y, typename V::F z) {
    return residual_at_centre<V>(p, x, y, z);
}
template <class V>
typename V::F residual_of(const OrthogonalPlane& p, typename V::F x, typename V::F y, typename V::F z) {
    return orthogonal_residual<V>(p, x, y, z);
}

// The residuals from `plane` of the points of block i.
template <class V, class Plane>
struct ResidualAt {
    Plane plane;
    typename V::F operator()(const PointArrays& p, std::size_t i, std::size_t lanes) const {
        return residual_of<V>(plane, vec::load_at<V>(p.x, i, lanes), vec::load_at<V>(p.y, i, lanes),
                              vec::load_at<V>(p.z, i, lanes));
    }
};

// The ring pivots of a gather, or none (an empty ring, never added to).
inline RingPivots ring_pivots(const GatherPivots* p) {
    if (p == nullptr) return RingPivots{};
    return RingPivots{p->lo, p->hi, p->deviation_lo, p->deviation_hi, p->ring};
}

// Gathers residual(i) of the points whose flag is 1 (`only_ones`) or
// non-zero; with pivots, counts them against those as a median's bracket
// pass would (stats/stat_passes_impl.hpp: bracket_of), and with room for a
// ring puts them in it; without `selected`, only counts them; with
// `narrow`, stores every point's residual there rounded to float.
template <class V, class Residual>
Gathered gather(const PointArrays& points, const Residual& residual, const Flag* flags, bool only_ones,
                const GatherPivots* pivots, double* selected, unsigned char* narrow) {
    std::size_t count = 0;
    BracketCount counted{0, 0, false};
    const typename V::F low = V::set1(pivots != nullptr ? pivots->lo : 0.0);
    const typename V::F high = V::set1(pivots != nullptr ? pivots->hi : 0.0);
    const bool ringed = pivots != nullptr && !pivots->ring.empty();
    vec::RingSort<V> ring(ring_pivots(pivots));
    typename V::M rejected = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::F r = residual(points, i, lanes);
        if (narrow != nullptr) V::store_narrow(narrow + i * sizeof(float), r, lanes);
        const typename V::B bytes = vec::flags_at<V>(flags, i, lanes);
        const typename V::M chosen = only_ones ? V::is_one(bytes) : V::is_set(bytes);
        count += selected != nullptr ? vec::compress_at<V>(selected + count, r, chosen, lanes) : V::count(chosen);
        if (pivots == nullptr) continue;
        const typename V::M under = V::lt(r, low) & chosen;
        counted.below += V::count(under);
        counted.inside +=
            vec::compress_at<V>(pivots->inside + counted.inside, r, ~under & V::le(r, high) & chosen, lanes);
        rejected |= V::nan(r) & chosen;
        if (ringed) ring.add(r, chosen, lanes);
    }
    if (pivots == nullptr) return Gathered{count, std::nullopt, std::nullopt};
    counted.rejected = rejected != 0;
    return Gathered{count, counted, ringed ? ring.ring() : std::nullopt};
}

template <class V>
Gathered gather_vertical(const PointArrays& points, const RawPlane& plane, const Flag* keep, const GatherPivots* pivots,
                         double* selected, unsigned char* narrow) {
    return gather<V>(points, ResidualAt<V, RawPlane>{plane}, keep, true, pivots, selected, narrow);
}

template <class V>
Gathered gather_orthogonal(const PointArrays& points, const OrthogonalPlane& plane, const Flag* keep,
                           const GatherPivots* pivots, double* selected, unsigned char* narrow) {
    return gather<V>(points, ResidualAt<V, OrthogonalPlane>{plane}, keep, true, pivots, selected, narrow);
}

// out[i]: the residual inside the band and, with a gate, gate byte i set;
// decided on the residual rounded to float unless that equals an end of the
// narrow band (or is NaN), where the residual is recomputed.
template <class V, class Plane>
void mask_of(const PointArrays& points, const Plane& plane, const BandBounds& band, const NarrowBand& narrow_band,
             const Flag* gate, const unsigned char* narrow, Flag* out) {
    const ResidualAt<V, Plane> residual{plane};
    const typename V::F low = V::set1(narrow_band.lo);
    const typename V::F high = V::set1(narrow_band.hi);
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::M admitted =
            gate != nullptr ? V::is_set(vec::flags_at<V>(gate, i, lanes)) : vec::lane_mask<V>(lanes);
        const typename V::F rounded = V::load_narrow(narrow + i * sizeof(float), lanes);
        const typename V::M inside = V::lt(low, rounded) & V::lt(rounded, high);
        const typename V::M unsure = admitted & ~(inside | V::lt(rounded, low) | V::lt(high, rounded));
        typename V::M kept = inside & admitted;
        if (unsure != 0) kept |= band_keeps<V>(band, residual(points, i, lanes)) & unsure;
        vec::store_flags_at<V>(out + i, kept, lanes);
    }
}

template <class V>
void mask_vertical(const PointArrays& points, const RawPlane& plane, const BandBounds& band,
                   const NarrowBand& narrow_band, const Flag* gate, const unsigned char* narrow, Flag* out) {
    mask_of<V>(points, plane, band, narrow_band, gate, narrow, out);
}

template <class V>
void mask_orthogonal(const PointArrays& points, const OrthogonalPlane& plane, const BandBounds& band,
                     const NarrowBand& narrow_band, const unsigned char* narrow, Flag* out) {
    mask_of<V>(points, plane, band, narrow_band, nullptr, narrow, out);
}

template <class V>
Gathered gather_centred(const PointArrays& points, const PlaneAtCentre& plane, const Flag* mask,
                        const GatherPivots* pivots, double* selected) {
    return gather<V>(points, ResidualAt<V, PlaneAtCentre>{plane}, mask, false, pivots, selected, nullptr);
}

// The eight running sums of NormalSums in lanes, 8 / V::width vectors: a
// point's terms are formed side by side and added with one add per vector,
// so each sum still takes its terms one at a time, in point order. Lane j
// holds the sum of term j: dx·dx, dx·dy, dx·z, dx, dy·dy, dy·z, dy, z.
template <class V>
struct NormalSumLanes {
    using F = typename V::F;
    static constexpr std::size_t kVectors = 8 / V::width;
    // Of the eight lanes: those whose first factor is dy, or z (else dx);
    // whose second is dy, or z (else dx); and those taking the first alone.
    static constexpr unsigned kFirstY = 0b0111'0000u, kFirstZ = 0b1000'0000u;
    static constexpr unsigned kSecondY = 0b0001'0010u, kSecondZ = 0b0010'0100u;
    static constexpr unsigned kAlone = 0b1100'1000u;

    F sums[kVectors];

    NormalSumLanes() {
        for (F& s : sums) s = V::set1(0.0);
    }

    // The part of an eight-lane set that vector v holds.
    static typename V::M part(unsigned lanes, std::size_t v) {
        return (lanes >> (v * V::width)) & vec::lane_mask<V>(V::width);
    }

    void add(double dx, double dy, double z) {
        const F x = V::set1(dx), y = V::set1(dy), w = V::set1(z);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kVectors; ++v) {
            const F first = V::blend(part(kFirstZ, v), V::blend(part(kFirstY, v), x, y), w);
            const F second = V::blend(part(kSecondZ, v), V::blend(part(kSecondY, v), x, y), w);
            sums[v] = V::add(sums[v], V::blend(part(kAlone, v), V::mul(first, second), first));
        }
    }

    // The point in lane k of the block dx, dy, z (stored by `store`).
    struct Block {
        double dx[V::width], dy[V::width], z[V::width];

        void store(F x, F y, F w) {
            V::store(dx, x);
            V::store(dy, y);
            V::store(z, w);
        }
    };
    void add(const Block& b, std::size_t k) { add(b.dx[k], b.dy[k], b.z[k]); }

    NormalSums total() const {
        double lanes[8];
        for (std::size_t v = 0; v < kVectors; ++v) V::store(lanes + v * V::width, sums[v]);
        NormalSums out;
        out.sxx = lanes[0];
        out.sxy = lanes[1];
        out.sxz = lanes[2];
        out.sx = lanes[3];
        out.syy = lanes[4];
        out.syz = lanes[5];
        out.sy = lanes[6];
        out.sz = lanes[7];
        return out;
    }
};

// The offsets v − centre of block i of the coordinate `values`.
template <class V>
typename V::F offsets_at(const unsigned char* values, double centre, std::size_t i, std::size_t lanes) {
    return V::sub(vec::load_at<V>(values, i, lanes), V::set1(centre));
}

template <class V>
NormalSums sums_centred(const PointArrays& points, double cx, double cy, const Flag* mask) {
    NormalSumLanes<V> sums;
    typename NormalSumLanes<V>::Block block;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::M set = V::is_set(vec::flags_at<V>(mask, i, lanes));
        if (set == 0) continue;
        block.store(offsets_at<V>(points.x, cx, i, lanes), offsets_at<V>(points.y, cy, i, lanes),
                    vec::load_at<V>(points.z, i, lanes));
        for (typename V::M left = set; left != 0; left &= left - 1) {
            sums.add(block, static_cast<std::size_t>(__builtin_ctz(left)));
        }
    }
    return sums.total();
}

// The sums go lane by lane through the points of the old mask, lowest
// first: each takes its terms in point order.
template <class V>
Reselection reselect(const PointArrays& points, const PlaneAtCentre& plane, const BandBounds& band, const Flag* mask,
                     Flag* next) {
    NormalSumLanes<V> sums;
    typename NormalSumLanes<V>::Block block;
    double squares[V::width];
    // Local, not in the result: the flag stores may alias that.
    std::size_t count = 0;
    double squares_before = 0.0, squares_after = 0.0;
    typename V::M changed = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::M was = V::is_set(vec::flags_at<V>(mask, i, lanes));
        const typename V::F dx = offsets_at<V>(points.x, plane.cx, i, lanes);
        const typename V::F dy = offsets_at<V>(points.y, plane.cy, i, lanes);
        const typename V::F z = vec::load_at<V>(points.z, i, lanes);
        const typename V::F r = centred_residual<V>(plane.plane, dx, dy, z);
        const typename V::M kept = was & band_keeps<V>(band, r);
        vec::store_flags_at<V>(next + i, kept, lanes);
        count += V::count(kept);
        changed |= kept ^ was;
        if (was == 0) continue;
        block.store(dx, dy, z);
        V::store(squares, V::mul(r, r));
        if (kept == vec::lane_mask<V>(V::width)) {
            // The usual block, every point kept: lane by lane without the search.
#pragma GCC unroll 8
            for (std::size_t k = 0; k < V::width; ++k) {
                squares_before += squares[k];
                squares_after += squares[k];
                sums.add(block, k);
            }
            continue;
        }
        for (typename V::M left = was; left != 0; left &= left - 1) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(left));
            squares_before += squares[k];
            if ((kept >> k & 1u) == 0) continue;
            squares_after += squares[k];
            sums.add(block, k);
        }
    }
    return Reselection{count, changed == 0, sums.total(), squares_before, squares_after};
}

// out[i]: x, y and z of point i all finite; returns how many are.
template <class V>
std::size_t finite_points(const PointArrays& points, Flag* out) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::M bad = V::not_finite(vec::load_at<V>(points.x, i, lanes)) |
                                  V::not_finite(vec::load_at<V>(points.y, i, lanes)) |
                                  V::not_finite(vec::load_at<V>(points.z, i, lanes));
        const typename V::M finite = ~bad & vec::lane_mask<V>(lanes);
        vec::store_flags_at<V>(out + i, finite, lanes);
        count += V::count(finite);
    }
    return count;
}

// Stored values in the place of residuals, for gather().
template <class V>
struct ValuesAt {
    const unsigned char* values;
    typename V::F operator()(const PointArrays&, std::size_t i, std::size_t lanes) const {
        return vec::load_at<V>(values, i, lanes);
    }
};

template <class V>
Gathered gather_flagged(const unsigned char* values, std::size_t n, const Flag* flags, const GatherPivots* pivots,
                        double* selected) {
    // gather() takes only the count from the points.
    return gather<V>(PointArrays{values, values, values, n}, ValuesAt<V>{values}, flags, false, pivots, selected,
                     nullptr);
}

template <class V>
constexpr PlanePasses passes_for() {
    return PlanePasses{&gather_vertical<V>, &mask_vertical<V>,  &gather_orthogonal<V>,
                       &mask_orthogonal<V>, &gather_centred<V>, &sums_centred<V>,
                       &reselect<V>,        &finite_points<V>,  &gather_flagged<V>};
}

}  // namespace korval::plane_passes_detail
