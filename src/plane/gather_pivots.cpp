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
// The share of its room a ring is expected to fill at most.
constexpr double kRingFill = 0.75;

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
    const double centre = (pivots.lo + pivots.hi) * 0.5;
    // An infinite (or NaN) centre would leave NaN deviations, which have no
    // order to select from.
    if (ring.empty() || !is_finite(centre)) return out;
    for (double& v : sample) v = std::fabs(v - centre);
    const Bracket deviations = middle_pivots(sample);
    // The ring holds the values whose deviation lies within half the
    // pivots' spread of [deviation lo, deviation hi]; a ring the sample
    // expects to fill most of its room is not worth the risk of a second
    // gather (the sample is small below about 10^6 points, its pivots wide).
    const double spread = (pivots.hi - pivots.lo) * 0.5;
    std::size_t ringed = 0;
    for (const double v : sample) ringed += v >= deviations.lo - spread && v <= deviations.hi + spread;
    if (static_cast<double>(ringed) / static_cast<double>(taken) * static_cast<double>(n) >
        kRingFill * static_cast<double>(ring.size())) {
        return out;
    }
    out.deviation_lo = deviations.lo;
    out.deviation_hi = deviations.hi;
    out.ring = ring;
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
