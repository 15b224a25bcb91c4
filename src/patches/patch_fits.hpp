// Plane fits of many small patches in one call: the points of all patches
// gathered patch after patch into flat x, y, z, and `offsets` (patches + 1
// entries, non-decreasing, from 0 to the number of points) marking where
// each patch starts and ends. Every patch is fitted exactly as a call of
// the single-patch function on its points would fit it; the patches are
// spread over the worker pool.
#pragma once

#include <cstdint>
#include <optional>

#include "common/array_view.hpp"
#include "common/buffer.hpp"
#include "common/kernel_error.hpp"
#include "plane/plane_forms.hpp"

namespace korval {

// One value per patch, for the plane z = b0·(x − cx) + b1·(y − cy) + b2 of
// each; NaN where a patch is not fitted.
struct PatchPlanes {
    Buffer<double> b0, b1, b2, cx, cy, rms;
    Buffer<Flag> fitted;
};

// surface_robust_plane_experimental of every patch: the plane, its rms, and
// the final selection per point (false throughout a patch not fitted).
struct SurfacePatchFits {
    PatchPlanes planes;
    Buffer<Flag> mask;
};

Expected<SurfacePatchFits> surface_robust_plane_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                                        const ArrayView<double>& z,
                                                        const ArrayView<std::int64_t>& offsets, bool asymmetric_high,
                                                        std::uint64_t threads);

// The iterated ULS terrain fit of one patch (docs/reference.md, "Patches"):
// a least-squares plane through the finite points centred on their median x
// and y, then up to `max_rounds` re-selections of uls_terrain_plane_iteration
// on the offsets from the centre, each new selection refitted, until the
// selection stops changing or would keep fewer than three points. The plane
// is always the least-squares plane of the returned selection.
struct TerrainFit {
    CentredPlane plane;
    double cx, cy, rms;
    std::uint64_t kept, rounds;
    bool converged;
};

// The fit, or nothing when fewer than three points are finite or a system
// cannot be solved; `keep` (room for the patch's points) receives the final
// selection, all false when there is no fit.
Expected<std::optional<TerrainFit>> uls_terrain_fit(const Elements<double>& x, const Elements<double>& y,
                                                    const Elements<double>& z, std::uint64_t max_rounds, Flag* keep);

struct TerrainPatchFits {
    PatchPlanes planes;
    Buffer<std::int64_t> kept, rounds;
    Buffer<Flag> converged;
    Buffer<Flag> mask;
};

Expected<TerrainPatchFits> uls_terrain_fit_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                                   const ArrayView<double>& z, const ArrayView<std::int64_t>& offsets,
                                                   std::uint64_t max_rounds, std::uint64_t threads);

// The number of threads a batch can run on: the pool's workers and the caller.
std::uint64_t patch_threads();

}  // namespace korval
