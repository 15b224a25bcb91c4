"""Terrain: the lowest surface of the cells the objects leave, filled
again, and its slope. Low outliers (multipath echoes metres below the
ground, alone or in small clusters) would drag it down: a pit in it that a
closing (a maximum, then a minimum filter) of half-width `outlier_reach_m`
raises by more than `outlier_below_m` is narrower and deeper than terrain
gets; its cells leave the terrain, which is filled again, and their points
that deep are never ground."""

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .grid import fill
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    rasters = state.rasters
    lowest, left = rasters["lowest"], rasters["occupied"] & ~rasters["objects"]
    terrain = fill(lowest, left, params.fill_levels)
    outlier_below = _low_outlier_limit(terrain, left, params)
    pits = outlier_below > -np.inf
    if pits.any():
        terrain = fill(lowest, left & ~pits, params.fill_levels)
    rise_y, rise_x = np.gradient(terrain, params.cell_m)
    rasters.update(terrain=terrain, outlier_below=outlier_below, pits=pits, rise_x=rise_x, rise_y=rise_y,
                   slope=np.hypot(rise_x, rise_y))  # fmt: skip
    return f"{left.sum():,} occupied cells of terrain, {pits.sum():,} cells of low outliers"


def reach_m(params: Parameters) -> float:
    """The closing of the low-outlier test and the slope's central difference."""
    return 2 * params.outlier_reach_m + params.cell_m


STAGE = Stage(
    name="terrain",
    description="fill, low outliers, slope",
    reads=("lowest", "occupied", "objects"),
    writes=("terrain", "outlier_below", "pits", "rise_x", "rise_y", "slope"),
    run=run,
    reach_m=reach_m,
)


def _low_outlier_limit(terrain, occupied, params):
    """Per cell, the height below which a point is a low outlier, -inf
    where there is none: in occupied cells that a closing of half-width
    `outlier_reach_m` raises by more than `outlier_below_m`, that much below
    the closed surface."""
    if params.outlier_below_m <= 0:
        return np.full(terrain.shape, -np.inf)
    size = 2 * max(1, int(round(params.outlier_reach_m / params.cell_m))) + 1
    # Beyond the fill's reach the terrain is NaN: close it as if it were low, so it raises nothing.
    terrain = np.where(np.isnan(terrain), np.nanmin(terrain, initial=0.0), terrain)
    closed = ndimage.minimum_filter(ndimage.maximum_filter(terrain, size, mode="nearest"), size, mode="nearest")
    limit = closed - params.outlier_below_m
    return np.where(occupied & (terrain < limit), limit, -np.inf)
