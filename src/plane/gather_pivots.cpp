#include "plane/gather_pivots.hpp"

#include <cstdint>
#include <cstring>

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
std::optional<GatherPivots> sampled_pivots(const PointArrays& points, const Plane& plane, const Flag* flags,
                                           std::span<double> room) {
    using namespace median_detail;
    if (points.n < kSampledFrom) return std::nullopt;
    const std::size_t draws = sample_size(points.n);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::size_t taken = 0;
    for (std::size_t j = 0; j < draws; ++j) {
        const std::size_t i = sample_position(state, points.n);
        if (flags[i] != 1) continue;
        const double r =
            residual_of(plane, coordinate(points.x, i), coordinate(points.y, i), coordinate(points.z, i));
        // A NaN stays out of the ordering; the gather's count reports it.
        if (!is_nan(r)) room[taken++] = r;
    }
    if (taken < kLeastSample) return std::nullopt;
    const Bracket pivots = middle_pivots(room.first(taken));
    return GatherPivots{pivots.lo, pivots.hi, room.data()};
}

}  // namespace

std::optional<GatherPivots> gather_pivots(const PointArrays& points, const RawPlane& plane, const Flag* flags,
                                          std::span<double> room) {
    return sampled_pivots(points, plane, flags, room);
}
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const OrthogonalPlane& plane, const Flag* flags,
                                          std::span<double> room) {
    return sampled_pivots(points, plane, flags, room);
}
std::optional<GatherPivots> gather_pivots(const PointArrays& points, const PlaneAtCentre& plane, const Flag* flags,
                                          std::span<double> room) {
    return sampled_pivots(points, plane, flags, room);
}

}  // namespace korval
