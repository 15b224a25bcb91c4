"""Labels: a point is ground when it lies from `below_m` below to `above_m`
above the terrain model, both widened by a share of the terrain's slope
(the model is least sure where it is steep, and its bilinear read errs
either way there: at the foot of a steep face it lies above the ground).
The model read there holds each terrain cell's lowest point carried along
the slope to the cell's centre (on a slope it lies downhill of it). Where
dense points support the model (`supported_cells` of the 3 x 3 cells
around hold terrain, and their values lie on a plane) it is sure, and the
widening is `supported_per_slope_m` per unit of slope; where the points are
sparse or the terrain bends, it is `above_per_slope_m`. There a lone return
from a bush or a post is often its cell's lowest point, and the model runs
through it: a point not so supported is not ground when it stands more
than `bump_min_m` above the plane of the terrain cells within
`bump_reach_m` (its own cell left out) and more than `above_m` plus
`bump_spreads` times their spread about that plane."""

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .pipeline import Stage, State
from .surfaces import local_plane


def run(state: State, params: Parameters, progress: bool) -> str:
    grid, rasters, points = state.grid, state.rasters, state.points
    x, y, z, cells = points["x"], points["y"], points["z"], points["cells"]
    lowest = rasters["lowest"]
    known = rasters["occupied"] & ~rasters["objects"] & ~rasters["pits"]
    placed, supported = _supported_terrain(grid, x, y, z, cells, lowest, known, rasters["terrain"],
                                           rasters["rise_x"], rasters["rise_y"], params)  # fmt: skip
    on_supported = supported.ravel()[cells]
    height = z - grid.sample(placed, x, y)
    per_slope = np.where(on_supported, params.supported_per_slope_m, params.above_per_slope_m)
    unsure = per_slope * grid.sample(rasters["slope"], x, y)
    # NaN (out of the fill's reach): not ground.
    ground = (height >= -params.below_m - unsure) & (height <= params.above_m + unsure)
    ground &= z >= rasters["outlier_below"].ravel()[cells]
    if params.bump_reach_m > 0:
        ground &= ~_bumps(grid, x, y, z, cells, lowest, known, ground & ~on_supported, params)
    rasters.update(model=placed, supported=supported)
    points.update(ground=ground, on_supported=on_supported)
    return f"{ground.sum():,} ground points, {supported.sum():,} cells supported by dense points"


def reach_m(params: Parameters) -> float:
    """The support's 3 x 3 cells, the model's bilinear read and the bump test."""
    return 2 * params.cell_m + params.bump_reach_m


STAGE = Stage(
    name="labels",
    description="height above the terrain",
    reads=("x", "y", "z", "cells", "lowest", "occupied", "objects", "pits", "terrain", "rise_x", "rise_y", "slope",
           "outlier_below"),
    writes=("model", "supported", "ground", "on_supported"),
    run=run,
    reach_m=reach_m,
)  # fmt: skip


def _supported_terrain(grid, x, y, z, cells, lowest, known, terrain, rise_x, rise_y, params):
    """The terrain model with each terrain cell's value carried along the
    slope from where its lowest point lies to the cell's centre, and the
    cells where the points support that model.

    The fill puts each cell's lowest point at the cell's centre; on a slope
    that point lies downhill of it, so the model runs below the ground (by
    up to the slope times half a cell, and at the top edge of a steep bank
    by much more: there the cell's lowest point lies at the bank's foot).
    The labels allow for what is left with `above_per_slope_m`. A cell is
    supported when at least `supported_cells` of the 3 x 3 cells around it
    hold terrain and their values lie on a plane within
    `supported_spread_share` of `above_m` (root mean square): there the model
    is sure, and the labels allow only `supported_per_slope_m` per unit of
    slope. Sparse points leave most cells empty, and terrain that bends
    within a cell or two (steps, the crests of steep faces, the lowest
    points of vegetation among those of the ground) strays from any plane:
    there the first allowance holds."""
    at_x, at_y = grid.lowest_positions(x, y, z, lowest)
    centre_y, centre_x = (np.indices(terrain.shape) + 0.5) * grid.cell
    shift = rise_x * (at_x - centre_x) + rise_y * (at_y - centre_y)
    placed = np.where(known, terrain - shift, terrain)
    around = ndimage.correlate(known.astype(np.uint8), np.ones((3, 3), dtype=np.uint8), mode="constant")
    candidates = np.nonzero(around >= params.supported_cells)
    _, spread = local_plane(placed, known, 1, candidates, least_det=0.0)
    supported = np.zeros(known.shape, dtype=bool)
    supported[candidates] = spread <= params.supported_spread_share * params.above_m
    return placed, supported


def _bumps(grid, x, y, z, cells, lowest, known, tested, params):
    """The `tested` points that stand out of the terrain around them: more
    than `bump_min_m` above the least-squares plane of the terrain cells
    within `bump_reach_m` (their lowest points; the point's own cell left
    out, since where points are sparse a lone return from a bush or a post
    is its cell's lowest point and the terrain model runs through it), and
    more than `above_m` plus `bump_spreads` times the spread of those cells
    about the plane (terrain that rough, at the crest of a bank or a
    terrace edge, may bend that far). Where no plane is found (too few
    terrain cells around), no point is a bump."""
    bumps = np.zeros(x.size, dtype=bool)
    at = np.flatnonzero(tested)
    if at.size == 0:
        return bumps
    row, col = np.divmod(cells[at], grid.cols)
    offset = (y[at] / grid.cell - 0.5 - row, x[at] / grid.cell - 0.5 - col)
    radius = max(1, int(round(params.bump_reach_m / grid.cell)))
    plane, spread = local_plane(lowest, known, radius, (row, col), own=False, offset=offset)
    rise = z[at] - plane
    with np.errstate(invalid="ignore"):
        bumps[at] = (rise > params.bump_min_m) & (rise > params.above_m + params.bump_spreads * spread)
    return bumps
