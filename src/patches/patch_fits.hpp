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

// The ground of points under patches of four lattice cells each, decided
// by the patches' bands and tent-weighted votes. `cell` gives each point's
// cell (0 to `cells` - 1) on a lattice of `step` metres anchored at the
// origin, so that a point's cell lies at floor(x / step), floor(y / step)
// offset by the caller's margin; `quads` gives four cells per patch, its
// quarters (0, 0), (1, 0), (0, 1), (1, 1) of column and row about the
// patch's node; a cell is quarter q of at most one patch. A patch's points
// are its quarters' points, quarter after quarter, a cell's in point order.
// In each patch: a robust plane through its seeds
// (surface_robust_plane_experimental, asymmetric), the ULS terrain band of
// that plane over all the patch's points with the kept seeds as its
// statistics set (uls_terrain_plane_iteration), then the points whose
// residual from the plane lies within `below` robust scales under and
// `above` over the median residual of that band's points (robust_stats_mask
// with `scale_floor`) moved to the ground's own noise, read from below:
// the lowest finite residual r of the patch from that median to `above`
// scales over it with at least 30 residuals at or below it whose 10th
// percentile lies at most 1.6449 / 0.6745 (a half-normal's) times as far
// below r as their median, r and 1.4826 times that median's distance (at
// least `scale_floor`) as the centre and scale where one does; but where
// fewer than `least_cut_share` of the patch's `candidate` points lie above
// that band, the patch keeps exactly
// its candidates. A point's tent weight in the patch whose quarter
// (u, v) its cell is: (u ? 1 − fx : fx)·(v ? 1 − fy : fy), fx and fy its
// offsets x / step − floor(x / step) within the cell. `fitted` per patch
// (false where the seeds give no plane); per point `covered`, its weight
// in fitted patches, summed over the quarters in order, above zero, and
// `ground`, the weight of the patches keeping it at least half of that.
struct GroundBands {
    Buffer<Flag> fitted, covered, ground;
};

Expected<GroundBands> ground_band_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                          const ArrayView<double>& z, const ArrayView<Flag>& seed,
                                          const ArrayView<Flag>& candidate, const ArrayView<std::int64_t>& cell,
                                          std::uint64_t cells, const ArrayView<std::int64_t>& quads, double step,
                                          double below, double above, double scale_floor, double least_cut_share,
                                          std::uint64_t threads);

// The number of threads a batch can run on: the pool's workers and the caller.
std::uint64_t patch_threads();

}  // namespace korval
