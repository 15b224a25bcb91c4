// The passes of plane_passes.hpp over a lane set V: the residual formulas and
// the band test of plane/residuals.hpp on V::width points at a time, with
// selection and gathering as lane masks, so every lane set gives the scalar
// code's values in the same order.
#pragma once

#include "common/vec_lanes.hpp"
#include "plane/plane_passes.hpp"
#include "plane/residuals.hpp"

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

// Gathers residual(i) of the points whose flag is 1 (`only_ones`) or
// non-zero; with `all`,
// stores every residual there too.
template <class V, class Residual>
std::size_t gather(const PointArrays& points, const Residual& residual, const Flag* flags, bool only_ones, double* all,
                   double* selected) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::F r = residual(points, i, lanes);
        if (all != nullptr) vec::store_at<V>(all, i, r, lanes);
        const typename V::B bytes = vec::flags_at<V>(flags, i, lanes);
        count += vec::compress_at<V>(selected + count, r, only_ones ? V::is_one(bytes) : V::is_set(bytes), lanes);
    }
    return count;
}

template <class V>
std::size_t gather_vertical(const PointArrays& points, const RawPlane& plane, const Flag* keep, double* selected) {
    return gather<V>(points, ResidualAt<V, RawPlane>{plane}, keep, true, nullptr, selected);
}

// out[i]: the residual inside the band and, with a gate, gate byte i set.
template <class V, class Plane>
void mask_of(const PointArrays& points, const Plane& plane, const BandBounds& band, const Flag* gate, Flag* out) {
    const ResidualAt<V, Plane> residual{plane};
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        typename V::M kept = band_keeps<V>(band, residual(points, i, lanes));
        if (gate != nullptr) kept &= V::is_set(vec::flags_at<V>(gate, i, lanes));
        vec::store_flags_at<V>(out + i, kept, lanes);
    }
}

template <class V>
void mask_vertical(const PointArrays& points, const RawPlane& plane, const BandBounds& band, const Flag* gate,
                   Flag* out) {
    mask_of<V>(points, plane, band, gate, out);
}

// The same residuals, gathered ones read back in point order: the same
// values, so the same mask.
template <class V>
void mask_vertical_kept(const PointArrays& points, const RawPlane& plane, const BandBounds& band, const Flag* keep,
                        const double* selected, Flag* out) {
    const ResidualAt<V, RawPlane> residual{plane};
    std::size_t read = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::B bytes = vec::flags_at<V>(keep, i, lanes);
        const typename V::M set = V::is_set(bytes);
        const typename V::M ones = V::is_one(bytes);
        const typename V::F r = set == ones ? V::expand_load(selected + read, ones) : residual(points, i, lanes);
        read += V::count(ones);
        vec::store_flags_at<V>(out + i, band_keeps<V>(band, r) & set, lanes);
    }
}

template <class V>
void mask_orthogonal(const PointArrays& points, const OrthogonalPlane& plane, const BandBounds& band, Flag* out) {
    mask_of<V>(points, plane, band, nullptr, out);
}

template <class V>
std::size_t gather_orthogonal(const PointArrays& points, const OrthogonalPlane& plane, const Flag* keep,
                              double* selected) {
    return gather<V>(points, ResidualAt<V, OrthogonalPlane>{plane}, keep, true, nullptr, selected);
}

template <class V>
std::size_t gather_centred(const PointArrays& points, const PlaneAtCentre& plane, const Flag* mask, double* selected) {
    return gather<V>(points, ResidualAt<V, PlaneAtCentre>{plane}, mask, false, nullptr, selected);
}

// The sums stay scalar and in point order: the lanes a block keeps are added
// one by one, lowest first.
template <class V>
Reselection reselect(const PointArrays& points, const PlaneAtCentre& plane, const BandBounds& band, const Flag* mask,
                     Flag* next) {
    const ResidualAt<V, PlaneAtCentre> residual{plane};
    Reselection out{0, true, NormalSums{}};
    typename V::M changed = 0;
    for (std::size_t i = 0; i < points.n; i += V::width) {
        const std::size_t lanes = vec::block_lanes<V>(i, points.n);
        const typename V::M was = V::is_set(vec::flags_at<V>(mask, i, lanes));
        const typename V::M kept = was & band_keeps<V>(band, residual(points, i, lanes));
        vec::store_flags_at<V>(next + i, kept, lanes);
        out.count += V::count(kept);
        changed |= kept ^ was;
        for (typename V::M left = kept; left != 0; left &= left - 1) {
            const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(left));
            double x, y, z;
            std::memcpy(&x, points.x + k * sizeof(double), sizeof x);
            std::memcpy(&y, points.y + k * sizeof(double), sizeof y);
            std::memcpy(&z, points.z + k * sizeof(double), sizeof z);
            out.sums.add(x - plane.cx, y - plane.cy, z);
        }
    }
    out.same = changed == 0;
    return out;
}

template <class V>
constexpr PlanePasses passes_for() {
    return PlanePasses{&gather_vertical<V>,   &mask_vertical<V>,   &mask_vertical_kept<V>,
                       &gather_orthogonal<V>, &mask_orthogonal<V>, &gather_centred<V>,
                       &reselect<V>};
}

}  // namespace korval::plane_passes_detail
