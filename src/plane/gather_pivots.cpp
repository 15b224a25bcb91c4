#include "plane/gather_pivots.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/finite.hpp"
#include "plane/residuals.hpp"
#include "stats/median.hpp"

namespace korval {
namespace {

// The least sample the pivots come from: the median's own smallest.
constexpr std::size_t kLeastSample = 64;

double coordinate(const unsigned char* values, std::size_t i) {
    double v;
    std::memcpy(&v, values + i * sizeof(double), sizeof v);
    return v;
}

double residual_of(const RawPlane& p, double x, double y, double z) { return vertical_residual(p, x, y, z); }
double residual_of(const PlaneAtCentre& p, double x, double y, double z) { return residual_at_centre(p, x, y, z); }
double residual_of(const OrthogonalPlane& p, double x, double y, double z) { return orthogonal_residual(p, x, y, z); }

template <class Plane>
struct ResidualAt {
    const PointArrays& points;
    const Plane& plane;
    double operator()(std::size_t i) const {
        return residual_of(plane, coordinate(points.x, i), coordinate(points.y, i), coordinate(points.z, i));
    }
};

struct ValueAt {
    const unsigned char* values;
    double operator()(std::size_t i) const { return coordinate(values, i); }
};

// value(i) for the sampled points i of n whose flag byte is 1; with room
// for a ring, pivots for the deviations too, from the sample's deviations
// from the middle of its pivots.
template <class Value>
std::optional<GatherPivots> sampled_pivots(std::size_t n, const Value& value, const Flag* flags, std::span<double> room,
                                           std::span<double> ring) {
    using namespace median_detail;
    if (n < kSampledFrom) return std::nullopt;
    // A quarter of the median's own sample: a drawn point costs a read of
    // each coordinate and its flag, not one of a gathered value (measured
    // a few per cent faster at 10^6 points, the same at 10^7).
    const std::size_t draws = sample_size(n) / 4;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::size_t taken = 0;
    for (std::size_t j = 0; j < draws; ++j) {
        const std::size_t i = sample_position(state, n);
        if (flags[i] != 1) continue;
        const double v = value(i);
        // A NaN stays out of the ordering; the gather's count reports it.
        if (!is_nan(v)) room[taken++] = v;
    }
    if (taken < kLeastSample) return std::nullopt;
    const std::span<double> sample = room.first(taken);
    const Bracket pivots = middle_pivots(sample);
    GatherPivots out{pivots.lo, pivots.hi, room.data(), 0.0, 0.0, {}};
    if (const std::optional<RingPivots> deviations = deviation_ring_pivots(sample, pivots, n, ring)) {
        out.deviation_lo = deviations->lo;
        out.deviation_hi = deviations->hi;
        out.ring = ring;
    }
    return out;
}

}  // namespace

std::optional<GatherPivots> gather_pivots(const PointArrays& points, const RawPlane& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring) {
    return sampled_pivots(points.n, ResidualAt<RawPlane>{points, plane}, flags, room, ring);
}
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const OrthogonalPlane& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring) {
    return sampled_pivots(points.n, ResidualAt<OrthogonalPlane>{points, plane}, flags, room, ring);
}
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const PlaneAtCentre& plane, const Flag* flags,
                                          std::span<double> room, std::span<double> ring) {
    return sampled_pivots(points.n, ResidualAt<PlaneAtCentre>{points, plane}, flags, room, ring);
}
std::optional<GatherPivots> gather_pivots(const unsigned char* values, std::size_t n, const Flag* flags,
                                          std::span<double> room) {
    return sampled_pivots(n, ValueAt{values}, flags, room, {});
}

}  // namespace korval
