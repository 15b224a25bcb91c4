"""Ground under dense vegetation from robust local planes.

Where a cloud is dense enough to see the ground itself, the classifier's
band around its terrain (wide on slopes) still lets in understory and grass
a few decimetres up. `refined_ground` takes the classifier's ground mask
and, in square patches of a few metres, fits a robust plane to the ground
candidates with the native plane kernels: a least-squares plane, the
residuals' median and scaled MAD, an asymmetric band that cuts points above
the plane sooner than below (1.8 scales above, 4 below), refit, repeat
until the selection holds. The final band then decides every point of the
patch, ground-labelled or not. Patches overlap by half their side and each
point takes the tent-weighted vote of the four patches over it, so that
the decision has no step at a patch's edge.

The patch side follows the density of candidates the stage measures, so
that a patch holds about PATCH_CANDIDATES of them; where that side would
exceed PATCH_SIDE_M's upper bound (sparse airborne clouds) the stage
changes nothing, and a patch with fewer than LEAST_CANDIDATES keeps the
classifier's labels.
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

import _korval_native

from .errors import InputError

# Ground candidates a patch aims to hold: its side is chosen from the
# measured density of candidates so that it holds about this many.
PATCH_CANDIDATES = 64
# A patch with fewer ground candidates than this keeps the classifier's labels.
LEAST_CANDIDATES = 24
# Bounds of a patch's side in metres: below, a plane would follow the
# ground's noise; above, it would cut across the terrain's bends (and the
# stage is off: too few points to see the ground itself).
PATCH_SIDE_M = (1.5, 6.0)
# The density is measured over cells of this side in metres: wide enough
# that a sparse cloud still fills most of them.
DENSITY_CELL_M = 4.0
# The first fit of a patch starts from the lowest point of cells that hold
# about this many points.
SEED_POINTS = 8
# The final band of a patch, in robust scales (1.4826 MAD of the residuals
# of the terrain band's points, at least SCALE_FLOOR_M metres) below and
# above their median: that band cuts at 1.8 scales above the seeds, below
# the ground's noise; the decision admits the noise's upper tail.
BELOW, ABOVE = 4.0, 3.0
SCALE_FLOOR_M = 0.025


def occupied_area_m2(x: NDArray[np.float64], y: NDArray[np.float64]) -> float:
    """The area of the cells of DENSITY_CELL_M that hold a point, in m²."""
    columns = np.floor(x / DENSITY_CELL_M).astype(np.int64)
    rows = np.floor(y / DENSITY_CELL_M).astype(np.int64)
    return float(np.unique(rows * (int(columns.max()) + 1) + columns).size * DENSITY_CELL_M**2) if x.size else 0.0


def patch_side_m(x: NDArray[np.float64], y: NDArray[np.float64], candidate: NDArray[np.bool_]) -> float | None:
    """The patch side for these points, from the density of candidates over
    the occupied cells; None when the cloud is too sparse for the stage."""
    area = occupied_area_m2(x[candidate], y[candidate])
    if area == 0:
        return None
    side = math.sqrt(PATCH_CANDIDATES * area / np.count_nonzero(candidate))
    if side > PATCH_SIDE_M[1]:
        return None
    return max(side, PATCH_SIDE_M[0])


def lowest_candidates(x, y, z, candidate, kernels=_korval_native) -> NDArray[np.bool_]:
    """The candidates that are the lowest point of their cell, in cells
    holding about SEED_POINTS points: the first fit starts from them, below
    grass and understory wherever some ground shows through."""
    cell = math.sqrt(SEED_POINTS * occupied_area_m2(x, y) / x.size)
    ids = np.arange(x.size, dtype=np.int64)
    seed = np.zeros(x.size, dtype=bool)
    seed[kernels.lower_scaffold(ids, x, y, z, cell)] = True
    return seed & candidate


def patches(x: NDArray[np.float64], y: NDArray[np.float64], side: float):
    """Each point in the four patches over it: patches of `side` metres on a
    lattice of half that step. Returns the members (point indices grouped by
    patch, as compressed rows), the row starts, and each member's tent
    weight (the four of a point add up to 1)."""
    step = side / 2
    gx, gy = x / step, y / step
    ix, iy = np.floor(gx).astype(np.int64), np.floor(gy).astype(np.int64)
    fx, fy = gx - ix, gy - iy
    columns = int(ix.max()) + 2
    cell = iy * columns + ix
    by_cell = np.argsort(cell, kind="stable")
    cell, fx, fy = cell[by_cell], fx[by_cell], fy[by_cell]
    keys, weights = [], []
    for dx in (0, 1):
        for dy in (0, 1):
            # The patch whose centre is the lattice node (ix + dx, iy + dy).
            keys.append(cell + (dy * columns + dx))
            weights.append((fx if dx else 1 - fx) * (fy if dy else 1 - fy))
    key = np.concatenate(keys)
    order = np.argsort(key, kind="stable")  # four sorted runs: a merge
    members = np.tile(by_cell, 4)[order]
    sorted_keys = key[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1], True])
    return members, starts, np.concatenate(weights)[order]


def patch_bands(x, y, z, candidate, seed, members, starts, kernels=_korval_native) -> NDArray[np.int8]:
    """Per member (compressed rows of patches): 1 where the patch's final
    band keeps it, 0 where it does not, -1 where the patch holds too few
    candidates to be fitted. In each patch: a robust plane through its
    seeds (surface_robust_plane_experimental fits, re-selects and refits
    until its selection holds), the terrain band of that plane over all the
    patch's points with the seeds' statistics (uls_terrain_plane_iteration),
    and the final band, BELOW and ABOVE scales about the median of the
    residuals of that band's points (robust_stats_mask's statistics). One
    patch at a time: the loop a batched entry point replaces. `kernels`
    holds the plane functions: the native module, or a twin of it."""
    result = np.full(members.size, -1, dtype=np.int8)
    plane = np.empty(3)
    # The members' coordinates and flags gathered once: a patch is then a
    # slice of each, and the patches too poor to fit are known beforehand.
    mx, my, mz, seeds = x[members], y[members], z[members], seed[members]
    every = np.ones(members.size, dtype=bool)
    bounds = starts[:-1]
    candidates = np.add.reduceat(candidate[members], bounds, dtype=np.int64)
    fitted = (candidates >= LEAST_CANDIDATES) & (np.add.reduceat(seeds, bounds, dtype=np.int64) >= 3)
    for row in np.flatnonzero(fitted):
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
        centre, _, scale, _ = kernels.robust_stats_mask(residual[band], SCALE_FLOOR_M, BELOW, ABOVE)
        result[begin:end] = (residual >= centre - BELOW * scale) & (residual <= centre + ABOVE * scale)
    return result


def refined_ground(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    ground: NDArray[np.bool_],
    kernels=_korval_native,
) -> NDArray[np.bool_]:
    """The classifier's `ground` mask refined where the cloud is dense: each
    point's label is the tent-weighted vote of the fitted patches over it
    (ground when at least half their weight keeps it); points under no
    fitted patch keep their label. Coordinates in metres; arrays of
    different lengths or a coordinate that is not finite raise InputError. `kernels`: the
    module of the numerical kernels (the native one; a twin for the
    benchmark)."""
    x, y, z = (np.ascontiguousarray(a, dtype=np.float64) for a in (x, y, z))
    ground = np.asarray(ground, dtype=bool)
    if any(a.ndim != 1 for a in (x, y, z, ground)) or len({a.size for a in (x, y, z, ground)}) != 1:
        shapes = ", ".join(str(a.shape) for a in (x, y, z, ground))
        raise InputError(f"x, y, z and ground must be 1-D arrays of one length (got shapes {shapes})")
    finite = np.isfinite(x) & np.isfinite(y) & np.isfinite(z)
    if not finite.all():
        raise InputError(f"{np.count_nonzero(~finite):,} of {x.size:,} points have a NaN or infinite coordinate")
    if x.size == 0 or not ground.any():
        return ground.copy()
    # Local coordinates: the planes are solved near the origin.
    x, y = x - math.floor(x.min()), y - math.floor(y.min())
    side = patch_side_m(x, y, ground)
    if side is None:
        return ground.copy()
    members, starts, weight = patches(x, y, side)
    seed = lowest_candidates(x, y, z, ground, kernels)
    kept = patch_bands(x, y, z, ground, seed, members, starts, kernels)
    fitted = kept >= 0
    votes = np.bincount(members[fitted], weights=weight[fitted] * kept[fitted], minlength=x.size)
    covered = np.bincount(members[fitted], weights=weight[fitted], minlength=x.size)
    return np.where(covered > 0, votes >= 0.5 * covered, ground)
