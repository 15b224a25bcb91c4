// The 3×3 least-squares system of a centred plane fit and its solve: Gaussian
// elimination with partial pivoting and an absolute pivot tolerance of 1e-15
// (it does not scale with the data).
#pragma once

#include <cstddef>
#include <optional>

#include "plane/residuals.hpp"

namespace korval {

// Rows in the order (Σdx², Σdx·dy, Σdx | Σdx·z), (Σdx·dy, Σdy², Σdy | Σdy·z),
// (Σdx, Σdy, N | Σz), unknowns (b0, b1, b2).
struct PlaneNormalEquations {
    double a[3][3];
    double v[3];
};

// The system of a fit over `count` points whose sums are `s`.
inline PlaneNormalEquations normal_equations(const NormalSums& s, std::size_t count) {
    const double n = static_cast<double>(count);
    return PlaneNormalEquations{{{s.sxx, s.sxy, s.sx}, {s.sxy, s.syy, s.sy}, {s.sx, s.sy, n}}, {s.sxz, s.syz, s.sz}};
}

// The plane, or nothing when a pivot is not finite or its magnitude is at most
// 1e-15, or a coefficient is not finite.
std::optional<CentredPlane> solve_plane_normal_equations(PlaneNormalEquations eq);

}  // namespace korval
