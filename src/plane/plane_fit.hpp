// The plane functions: re-selection steps around a caller's plane, and a
// self-contained robust plane fit. Each keeps the points whose residual lies
// inside the robust band (plane/band.hpp) of a statistics set's residuals.
#pragma once

#include <optional>

#include "common/array_view.hpp"
#include "common/buffer.hpp"
#include "common/kernel_error.hpp"

namespace korval {

// One step of an iterative plane fit over surface points: the points of
// `keep` whose vertical residual from the plane `coef` lies inside the band
// of the kept points' residuals.
Expected<Buffer<Flag>> surface_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                               const ArrayView<double>& z, const ArrayView<Flag>& keep,
                                               const ArrayView<double>& coef, bool asymmetric_high);

// One step of a UAV terrain plane fit: the band comes from the residuals of
// `keep`, but is applied to every point that `finite` admits, so a point may
// enter or leave the selection. Tighter above the plane (1.8 scales) than
// below it (4.0).
Expected<Buffer<Flag>> uls_terrain_plane_iteration(const ArrayView<double>& xx, const ArrayView<double>& yy,
                                                   const ArrayView<double>& z, const ArrayView<Flag>& finite,
                                                   const ArrayView<Flag>& keep, const ArrayView<double>& coef);

// The final pass of a TLS plane fit: perpendicular distances to the caller's
// centred plane, a band of `robust_z` scales around the kept points' median
// distance, MAD floored before scaling. Any point inside the band is kept,
// whether it was kept before or not.
Expected<Buffer<Flag>> tls_final_plane_iteration(const ArrayView<double>& px, const ArrayView<double>& py_coord,
                                                 const ArrayView<double>& pz, const ArrayView<Flag>& keep,
                                                 const ArrayView<double>& beta, double cx, double cy, double robust_z,
                                                 double mad_floor);

// The centred plane z = b0·(x − cx) + b1·(y − cy) + b2, the RMS vertical
// residual over the final selection, and that selection.
struct RobustPlaneFit {
    double b0, b1, b2;
    double cx, cy;
    double rms;
    Buffer<Flag> mask;
};

// Least squares on the finite points, centred on their median x and y,
// alternated with the band re-selection for at most five fits; the selection
// only shrinks. Nothing when fewer than three points are finite or a fit's
// normal equations cannot be solved.
Expected<std::optional<RobustPlaneFit>> surface_robust_plane_experimental(const ArrayView<double>& x,
                                                                          const ArrayView<double>& y,
                                                                          const ArrayView<double>& z,
                                                                          bool asymmetric_high);

}  // namespace korval
