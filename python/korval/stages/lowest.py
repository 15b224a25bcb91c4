"""Lowest surface: the lowest point of every grid cell (`cell_m`); cells
without a point are filled from coarser levels of the grid (push-pull, up
to `cell_m * 2**fill_levels` away).

Before it, far outliers are set aside (`far_outliers`): a multipath echo
metres below the ground (far below, or, with `alone_below_m`, alone in a
pit of its own), or a bird or a stray echo far above it, would become its
cell's lowest point, and the fill's means would carry it across a block; a
point high above its cell's lowest one gives it vertical structure.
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

    With `alone_below_m`, a point less far below is set aside when it lies
    alone in its pit: more than that below the level and below the second
    lowest cell within `alone_reach_m` (its own cell the lowest). Either
    test alone takes real ground: the level, ground between roofs that few
    cells reach; the cells around, the foot of a steep slope sparsely
    sampled. Both together still take a lone ground return under a tree
    crown, hence off by default."""
    size = 2 * max(1, int(round(params.far_reach_m / params.cell_m))) + 1
    near = 2 * max(1, int(round(params.alone_reach_m / params.cell_m))) + 1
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
            second = ndimage.rank_filter(lowest, 1, near, mode="constant", cval=np.inf).ravel()[cells]
            below |= np.isfinite(low) & np.isfinite(second) & (z < np.minimum(low, second) - params.alone_below_m)
    return below | above


def reach_m(params: Parameters) -> float:
    """A fill block of `cell_m * 2**fill_levels` and the bilinear read of
    its neighbour's; the far outliers' cells within `far_reach_m` (or
    `alone_reach_m`)."""
    far = max(params.far_reach_m, params.alone_reach_m)
    return 2 * params.cell_m * 2**params.fill_levels + far + params.cell_m


STAGE = Stage(
    name="lowest surface",
    description="lowest point per cell, fill",
    reads=("x", "y", "z"),
    writes=("lowest", "occupied", "surface"),
    run=run,
    reach_m=reach_m,
)
