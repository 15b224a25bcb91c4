#include "plane/plane_normal_equations.hpp"

#include <cmath>
#include <utility>

#include "common/finite.hpp"

namespace korval {
namespace {

constexpr double kPivotTolerance = 1e-15;

// Also false for NaN.
bool usable_pivot(double magnitude) { return is_finite(magnitude) && magnitude > kPivotTolerance; }

void swap_rows(PlaneNormalEquations& eq, int r, int s) {
    std::swap(eq.a[r], eq.a[s]);
    std::swap(eq.v[r], eq.v[s]);
}

}  // namespace

std::optional<CentredPlane> solve_plane_normal_equations(PlaneNormalEquations eq) {
    auto& a = eq.a;
    auto& v = eq.v;

    // Column 0: a later row wins only when strictly larger, so ties keep the
    // earlier row; a NaN magnitude never wins after the first row.
    int pivot = 0;
    double largest = std::fabs(a[0][0]);
    for (int r = 1; r < 3; ++r) {
        if (std::fabs(a[r][0]) > largest) {
            largest = std::fabs(a[r][0]);
            pivot = r;
        }
    }
    if (!usable_pivot(largest)) return std::nullopt;
    if (pivot != 0) swap_rows(eq, 0, pivot);
    for (int r = 1; r < 3; ++r) {
        const double f = a[r][0] / a[0][0];
        a[r][1] = a[r][1] - f * a[0][1];
        a[r][2] = a[r][2] - f * a[0][2];
        v[r] = v[r] - f * v[0];
        a[r][0] = 0.0;
    }

    // Column 1. After the swap a[1][1] holds the larger magnitude; when one
    // of the two is NaN the elimination below yields a NaN a[2][2] (or keeps
    // a NaN a[1][1]), and the check after it fails either way.
    if (std::fabs(a[2][1]) > std::fabs(a[1][1])) swap_rows(eq, 1, 2);
    if (!usable_pivot(std::fabs(a[1][1]))) return std::nullopt;
    const double g = a[2][1] / a[1][1];
    a[2][2] = a[2][2] - a[1][2] * g;
    v[2] = v[2] - g * v[1];

    if (!usable_pivot(std::fabs(a[2][2])) || !usable_pivot(std::fabs(a[1][1])) || !usable_pivot(std::fabs(a[0][0]))) {
        return std::nullopt;
    }
    const double b2 = v[2] / a[2][2];
    const double b1 = (v[1] - a[1][2] * b2) / a[1][1];
    const double b0 = ((v[0] - a[0][1] * b1) - a[0][2] * b2) / a[0][0];
    if (!is_finite(b0) || !is_finite(b1) || !is_finite(b2)) return std::nullopt;
    return CentredPlane{b0, b1, b2};
}

}  // namespace korval
