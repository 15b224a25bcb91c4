"""Lowest surface: the lowest point of every grid cell (`cell_m`); cells
without a point are filled from coarser levels of the grid (push-pull, up
to `cell_m * 2**fill_levels` away).

Before it, far outliers are set aside (`far_outliers`): a multipath echo
metres below the ground (far below, or alone in a pit of its own), or a
bird or a stray echo far above it, would become its cell's lowest point,
and the fill's means would carry it across a block; a point high above its
cell's lowest one gives it vertical structure.
They are never ground, and no stage sees them."""

import math

import numpy as np
from scipy import ndimage

from ..errors import InputError
from ..parameters import Parameters
from .grid import fill
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    grid, points = state.grid, state.points
    lowest = grid.lowest(points["x"], points["y"], points["z"])
    occupied = np.isfinite(lowest)
    if occupied.sum() < params.least_occupied_cells:
        raise InputError(
            f"too few points to model the terrain: {points['x'].size:,} points fill {occupied.sum()} grid cell(s) "
            f"of {params.cell_m:g} m, at least {params.least_occupied_cells} are needed"
        )
    state.rasters.update(lowest=lowest, occupied=occupied, surface=fill(lowest, occupied, params.fill_levels))
    return (f"{grid.rows:,} x {grid.cols:,} cells of {params.cell_m:g} m, {occupied.sum():,} occupied, "
            f"{state.set_aside:,} far outliers set aside")  # fmt: skip


def far_outliers(grid, x, y, z, params: Parameters):
    """The points far below or above everything around them: more than
    `far_below_m` below the cells' lowest points within `far_reach_m`, or
    more than `far_above_m` above their highest ones, all but those of
    the few cells (`far_cluster_m2`) lying farthest off, where the outliers
    themselves are: a cluster that small never moves the level another
    point is compared with. A narrow street between roofs, a ditch, a
    canopy gap holds more cells than that. Where fewer cells within the
    reach hold points, nothing is tested.

    A point less far below is set aside when it lies alone in its pit
    (`alone_in_pits`)."""
    size = 2 * max(1, int(round(params.far_reach_m / params.cell_m))) + 1
    skipped = math.ceil(params.far_cluster_m2 / params.cell_m**2)
    cells = grid.cell_of(x, y)
    lowest = grid.lowest(x, y, z)
    highest = -grid.lowest(x, y, -z)
    with np.errstate(invalid="ignore"):
        low = ndimage.rank_filter(lowest, skipped, size, mode="constant", cval=np.inf).ravel()[cells]
        high = ndimage.rank_filter(highest, -1 - skipped, size, mode="constant", cval=-np.inf).ravel()[cells]
        below = np.isfinite(low) & (z < low - params.far_below_m)
        above = np.isfinite(high) & (z > high + params.far_above_m)
        if params.alone_below_m > 0:
            below |= alone_in_pits(lowest, cells, z, np.isfinite(low) & (z < low - params.alone_below_m), params)
    return below | above


# Pits whose windows are gathered at a time: well under a MB.
PITS_AT_A_TIME = 256


def alone_in_pits(lowest, cells, z, candidates, params: Parameters):
    """Of the `candidates` (points more than `alone_below_m` below the far
    test's level), those alone in their pit: more than `alone_below_m` below
    every other cell within `alone_reach_m`, and below the level of the
    cells within `alone_level_reach_m` (all but the `far_cluster_m2` lying
    lowest). The first keeps a pit of two cells or more (a ditch, a
    stairwell) and a slope; the second, wider than a tree crown, a lone
    ground return under one. Either alone takes real ground: the level,
    ground between roofs that few cells reach; the cells around, the foot
    of a sparsely sampled steep slope. Worked out at the candidates' cells
    only: they are few."""
    points = np.flatnonzero(candidates)
    pits, pit_of = np.unique(cells[points], return_inverse=True)
    rows, cols = np.divmod(pits, lowest.shape[1])
    near = max(1, int(round(params.alone_reach_m / params.cell_m)))
    wide = max(near, int(round(params.alone_level_reach_m / params.cell_m)))
    skipped = math.ceil(params.far_cluster_m2 / params.cell_m**2)
    offsets = np.arange(-wide, wide + 1)
    around = (np.abs(offsets)[:, None] <= near) & (np.abs(offsets)[None, :] <= near)
    around[wide, wide] = False  # the pit's own cell
    bound = np.empty(pits.size)
    for start in range(0, pits.size, PITS_AT_A_TIME):
        part = slice(start, start + PITS_AT_A_TIME)
        r, c = rows[part, None, None] + offsets[:, None], cols[part, None, None] + offsets
        inside = (r >= 0) & (r < lowest.shape[0]) & (c >= 0) & (c < lowest.shape[1])
        windows = np.where(inside, lowest[r.clip(0, lowest.shape[0] - 1), c.clip(0, lowest.shape[1] - 1)], np.inf)
        level = np.partition(windows.reshape(windows.shape[0], -1), skipped, axis=1)[:, skipped]
        others = windows[:, around].min(axis=1)
        # A pit without another occupied cell around is not judged.
        bound[part] = np.where(np.isfinite(others), np.minimum(level, others), -np.inf)
    alone = np.zeros(z.size, dtype=bool)
    alone[points] = z[points] < bound[pit_of] - params.alone_below_m
    return alone


def reach_m(params: Parameters) -> float:
    """A fill block of `cell_m * 2**fill_levels` and the bilinear read of
    its neighbour's; the far outliers' cells within `far_reach_m` (and,
    with the test of points alone in a pit, `alone_level_reach_m`)."""
    far = max(params.far_reach_m, params.alone_level_reach_m if params.alone_below_m > 0 else 0.0)
    return 2 * params.cell_m * 2**params.fill_levels + far + params.cell_m


STAGE = Stage(
    name="lowest surface",
    description="lowest point per cell, fill",
    reads=("x", "y", "z"),
    writes=("lowest", "occupied", "surface"),
    run=run,
    reach_m=reach_m,
)
