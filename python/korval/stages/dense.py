"""Dense ground: where a cloud is dense enough to see the ground itself,
the band of the labels around the terrain model (wide on slopes) still lets
in understory and grass a few decimetres up. This stage takes the ground
mask and, in square patches of a few metres, fits a robust plane to the
ground candidates with the native plane kernels: a least-squares plane, the
residuals' median and scaled MAD, an asymmetric band that cuts points above
the plane sooner than below (1.8 scales above, 4 below), refit, repeat
until the selection holds. The final band then decides every point of the
patch, ground-labelled or not. Patches overlap by half their side and each
point takes the tent-weighted vote of the four patches over it, so that
the decision has no step at a patch's edge.

The patch side follows the density of ground the stage measures, so that a
patch holds about `dense_patch_candidates` ground points; where that side
would exceed `dense_max_side_m` (sparse airborne clouds) the stage changes
nothing, and a patch with fewer than `dense_least_candidates` keeps its
labels. The patches are fitted in one call of `korval._patches` on the
native pool; `patch_bands` is the same procedure one patch at a time on
per-patch kernel calls, the reference the batch is held to.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

import _korval_native

from .. import _patches
from ..errors import InputError
from ..parameters import DENSE_PARAMETERS, Parameters
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    points = state.points
    before = points["ground"]
    points["ground"] = _refined(points["x"], points["y"], points["z"], before, params, None)
    gained = np.count_nonzero(points["ground"] & ~before)
    lost = np.count_nonzero(before & ~points["ground"])
    return f"{lost:,} ground points above the local ground planes leave the ground, {gained:,} join it"


def reach_m(params: Parameters) -> float:
    """A label takes the votes of the patches over its point (within a side
    of it along each axis), whose seeds are the lowest points of cells
    narrower than a side: within 2·√2 sides, bounded by three."""
    return 3.0 * params.dense_max_side_m


STAGE = Stage(
    name="dense ground",
    description="ground refined by robust local planes where points are dense",
    reads=("x", "y", "z", "ground"),
    writes=("ground",),
    run=run,
    reach_m=reach_m,
    runs=lambda params: params.dense_max_side_m > 0,
    refines_ground=True,
)


def occupied_area_m2(x: NDArray[np.float64], y: NDArray[np.float64], cell_m: float) -> float:
    """The area of the square cells of `cell_m` that hold a point, in m²
    (coordinates from the origin, not below it)."""
    if not x.size:
        return 0.0
    columns = np.floor(x / cell_m).astype(np.int64)
    rows = np.floor(y / cell_m).astype(np.int64)
    return float(np.count_nonzero(np.bincount(rows * (int(columns.max()) + 1) + columns)) * cell_m**2)


def patch_side_m(x, y, candidate, params: Parameters) -> float | None:
    """The patch side for these points, from the density of candidates over
    the occupied cells; None when the cloud is too sparse for the stage."""
    area = occupied_area_m2(x[candidate], y[candidate], params.dense_density_cell_m)
    if area == 0:
        return None
    side = math.sqrt(params.dense_patch_candidates * area / np.count_nonzero(candidate))
    if side > params.dense_max_side_m:
        return None
    return max(side, params.dense_min_side_m)


def lowest_candidates(x, y, z, candidate, params: Parameters, kernels=_korval_native) -> NDArray[np.bool_]:
    """The candidates that are the lowest point of their cell, in cells
    holding about `dense_seed_points` points: the first fit starts from
    them, below grass and understory wherever some ground shows through."""
    cell = math.sqrt(params.dense_seed_points * occupied_area_m2(x, y, params.dense_density_cell_m) / x.size)
    ids = np.arange(x.size, dtype=np.int64)
    seed = np.zeros(x.size, dtype=bool)
    seed[kernels.lower_scaffold(ids, x, y, z, cell)] = True
    return seed & candidate


@dataclass(frozen=True)
class Lattice:
    """The patches to fit: squares of two cells of a lattice of `step`
    metres, each centred on a node of the lattice and made of the four
    cells around it (its quarters (0, 0), (1, 0), (0, 1), (1, 1) of column
    and row). `cell`: each point's cell, 0 to `cells` - 1, with a margin of
    one cell all round; `quads`: per patch its four cells."""

    step: float
    cell: NDArray[np.int64]
    cells: int
    quads: NDArray[np.int64]


# The quarters of a patch: the (column, row) offsets of its cells.
QUARTERS = ((0, 0), (1, 0), (0, 1), (1, 1))


def lattice(x, y, side: float, candidate, seed, params: Parameters) -> Lattice:
    """The lattice of patches of `side` metres over the points, the patches
    kept where they hold at least `dense_least_candidates` candidates and
    three seeds: counts per cell, no sort."""
    step = side / 2
    ix, iy = np.floor(x / step).astype(np.int64), np.floor(y / step).astype(np.int64)
    columns, rows = int(ix.max()) + 3, int(iy.max()) + 3
    cell = (iy + 1) * columns + (ix + 1)

    def per_patch(points):
        # The patch at (row r, column c) holds the cells (r + v, c + u).
        grid = np.bincount(cell[points], minlength=rows * columns).reshape(rows, columns)
        return sum(grid[v : rows - 1 + v, u : columns - 1 + u] for u, v in QUARTERS).ravel()

    fitted = (per_patch(candidate) >= params.dense_least_candidates) & (per_patch(seed) >= 3)
    r, c = np.divmod(np.flatnonzero(fitted), columns - 1)
    quads = np.stack([(r + v) * columns + (c + u) for u, v in QUARTERS], axis=1)
    return Lattice(step, cell, rows * columns, quads)


def band_patches(x, y, z, seed, grid: Lattice, params: Parameters):
    """Per point, whether fitted patches cover it and whether their vote
    keeps it, from one call of `korval._patches` on `dense_threads` threads
    of the native pool."""
    _, covered, ground = _patches.ground_band_patches(
        x, y, z, seed, grid.cell, grid.cells, grid.quads.ravel(), grid.step, params.dense_below_scales,
        params.dense_above_scales, params.dense_scale_floor_m, params.dense_threads,
    )  # fmt: skip
    return covered, ground


def patch_bands(x, y, z, seed, grid: Lattice, params: Parameters, kernels=_korval_native):
    """What `band_patches` gives, one patch at a time on per-patch kernel
    calls: its reference. `kernels` holds the plane functions: the native
    module, or a twin of it. In each patch (its quarters' points, quarter
    after quarter, a cell's in point order): a robust plane through its
    seeds (surface_robust_plane_experimental fits, re-selects and refits
    until its selection holds), the terrain band of that plane over all the
    patch's points with the seeds' statistics (uls_terrain_plane_iteration),
    and the final band, `dense_below_scales` and `dense_above_scales` about
    the median of the residuals of that band's points (robust_stats_mask's
    statistics). Then each point's tent-weighted vote of the fitted patches
    over it."""
    below, above = params.dense_below_scales, params.dense_above_scales
    n = x.size
    order = np.argsort(grid.cell, kind="stable")
    offsets = np.concatenate(([0], np.cumsum(np.bincount(grid.cell, minlength=grid.cells))))
    cells = grid.quads.ravel()
    lengths = offsets[cells + 1] - offsets[cells]
    ends = np.cumsum(lengths)
    starts = np.concatenate(([0], ends[3::4]))
    # Per member of a patch: its slot (quarter q, sorted position j) at q·n + j.
    position = np.arange(int(ends[-1]) if ends.size else 0) + np.repeat(offsets[cells] - (ends - lengths), lengths)
    slots = np.repeat(np.tile(np.arange(4), grid.quads.shape[0]), lengths) * n + position
    at = order[position]
    kept = np.full(4 * n, -1, dtype=np.int8)
    plane = np.empty(3)
    mx, my, mz, seeds = x[at], y[at], z[at], seed[at]
    every = np.ones(at.size, dtype=bool)
    for row in range(starts.size - 1):
        begin, end = starts[row], starts[row + 1]
        px, py, pz = mx[begin:end], my[begin:end], mz[begin:end]
        lows = seeds[begin:end].copy()
        fit = kernels.surface_robust_plane_experimental(px[lows], py[lows], pz[lows], True)
        if fit is None:  # the seeds on one line
            continue
        b0, b1, b2, cx, cy, _, mask = fit
        lows[lows] = mask
        plane[:] = (b0, b1, b2 - b0 * cx - b1 * cy)
        band = kernels.uls_terrain_plane_iteration(px, py, pz, every[begin:end], lows, plane)
        residual = pz - ((plane[0] * px + plane[1] * py) + plane[2])
        centre, _, scale, _ = kernels.robust_stats_mask(residual[band], params.dense_scale_floor_m, below, above)
        kept[slots[begin:end]] = (residual >= centre - below * scale) & (residual <= centre + above * scale)
    kept = kept.reshape(4, n)[:, np.argsort(order)]  # back in point order
    gx, gy = x / grid.step, y / grid.step
    fx, fy = gx - np.floor(gx), gy - np.floor(gy)
    weight = np.zeros(n)
    keeping = np.zeros(n)
    for quarter, (u, v) in enumerate(QUARTERS):
        w = np.where(kept[quarter] >= 0, (1 - fx if u else fx) * (1 - fy if v else fy), 0.0)
        weight += w
        keeping += np.where(kept[quarter] == 1, w, 0.0)
    return weight > 0, keeping >= 0.5 * weight


def refined_ground(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    ground: NDArray[np.bool_],
    params: Parameters | None = None,
    kernels=None,
) -> NDArray[np.bool_]:
    """The `ground` mask refined where the cloud is dense: each point's
    label is the tent-weighted vote of the fitted patches over it (ground
    when at least half their weight keeps it); points under no fitted patch
    keep their label. `params` defaults to `DENSE_PARAMETERS` (the stage
    on). Coordinates in metres; arrays of different lengths or
    a coordinate that is not finite raise InputError. `kernels`: None for
    the batched native call, or a module of per-patch kernels (the native
    one, or a twin of it) for the patch-by-patch loop."""
    x, y, z = (np.ascontiguousarray(a, dtype=np.float64) for a in (x, y, z))
    ground = np.asarray(ground, dtype=bool)
    if any(a.ndim != 1 for a in (x, y, z, ground)) or len({a.size for a in (x, y, z, ground)}) != 1:
        shapes = ", ".join(str(a.shape) for a in (x, y, z, ground))
        raise InputError(f"x, y, z and ground must be 1-D arrays of one length (got shapes {shapes})")
    finite = np.isfinite(x) & np.isfinite(y) & np.isfinite(z)
    if not finite.all():
        raise InputError(f"{np.count_nonzero(~finite):,} of {x.size:,} points have a NaN or infinite coordinate")
    return _refined(x, y, z, ground, DENSE_PARAMETERS if params is None else params, kernels)


def _refined(x, y, z, ground, params: Parameters, kernels) -> NDArray[np.bool_]:
    if x.size == 0 or not ground.any() or params.dense_max_side_m == 0:
        return ground.copy()
    # Local coordinates: the planes are solved near the origin.
    x, y = x - math.floor(x.min()), y - math.floor(y.min())
    side = patch_side_m(x, y, ground, params)
    if side is None:
        return ground.copy()
    seed = lowest_candidates(x, y, z, ground, params, _korval_native if kernels is None else kernels)
    grid = lattice(x, y, side, ground, seed, params)
    if kernels is None:
        covered, kept = band_patches(x, y, z, seed, grid, params)
    else:
        covered, kept = patch_bands(x, y, z, seed, grid, params, kernels)
    return np.where(covered, kept, ground)
