"""Summits: where points are sparse, a lone return from a bush (or two from
one) passes every test before: its cell's lowest point, a model running
through it, a rough plane around it (a wooded embankment), the growth
joining its neighbours to it. Terrain bends less sharply: a ground point
not supported by dense data that stands more than `summit_min_m` above all
but one of the other ground points within `summit_reach_m`, with ground
there on every side, is not ground."""

import numpy as np

from ..parameters import Parameters
from .grid import extreme_points
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    points = state.points
    summits = _summits(state.grid, points["cells"], points["x"], points["y"], points["z"], points["ground"],
                       ~points["on_supported"], params)  # fmt: skip
    points["ground"] = points["ground"] & ~summits
    return f"{summits.sum():,} ground points stand above all the ground around them"


STAGE = Stage(
    name="summits",
    description="ground standing above the ground around it",
    reads=("x", "y", "z", "cells", "ground", "on_supported"),
    writes=("ground",),
    run=run,
    reach_m=lambda params: params.summit_reach_m,
    runs=lambda params: params.summit_reach_m > 0,
    refines_ground=True,
)


def _summits(grid, cells, x, y, z, ground, tested, params):
    """The `tested` ground points that stand more than `summit_min_m` above
    all but one of the other ground points in the cells within
    `summit_reach_m` of theirs, with ground there on every side (in each
    quadrant around the cell): where points are sparse, a lone return from
    a bush, or two from one, passes every test before (its cell's lowest
    point, the terrain model runs through it, and the growth joins its
    neighbours to it). Terrain bends less sharply: a crest has ground about
    as high along it, a hilltop across it, a slope uphill. At the edge of
    the data (the cloud's, a gap's) no point is tested: the ground beyond
    is not seen. Only a cell's highest ground point is tested, the others
    having one above them within a cell (a point alike in x, y and z goes
    with it)."""
    size = grid.rows * grid.cols
    known = np.flatnonzero(ground)
    highest = np.full(size, -np.inf)
    np.maximum.at(highest, cells[known], z[known])
    on_top = extreme_points(cells, z, known, x, y, highest=True)
    top = np.full(size, -1, dtype=np.int64)
    top[cells[on_top]] = on_top
    below_top = known[top[cells[known]] != known]
    next_highest = np.full(size, -np.inf)
    np.maximum.at(next_highest, cells[below_top], z[below_top])
    points = np.flatnonzero(tested & ground)
    points = points[top[cells[points]] == points]
    row, col = np.divmod(cells[points], grid.cols)
    # The two highest other ground points so far, taken ring by ring outwards:
    # a point leaves the test once two lie within summit_min_m of it.
    first, second = next_highest[cells[points]], np.full(points.size, -np.inf)
    limit = z[points] - params.summit_min_m
    sides = np.zeros((points.size, 4), dtype=bool)
    for ring_dr, ring_dc, quadrant in _rings(params.summit_reach_m / grid.cell):
        for dr, dc, side in zip(ring_dr, ring_dc, quadrant, strict=True):
            at_row, at_col = row + dr, col + dc
            inside = (at_row >= 0) & (at_row < grid.rows) & (at_col >= 0) & (at_col < grid.cols)
            neighbour = np.where(inside, at_row * grid.cols + at_col, 0)
            for values in (highest, next_highest):
                value = np.where(inside, values[neighbour], -np.inf)
                second = np.maximum(second, np.minimum(first, value))
                first = np.maximum(first, value)
            sides[:, side] |= np.isfinite(np.where(inside, highest[neighbour], -np.inf))
        left = second < limit
        points, row, col, first, second = points[left], row[left], col[left], first[left], second[left]
        limit, sides = limit[left], sides[left]
    summits = np.zeros(z.size, dtype=bool)
    summits[points[sides.all(axis=1)]] = True
    alike = top[cells[known]]
    same = (x[known] == x[alike]) & (y[known] == y[alike]) & (z[known] == z[alike])
    summits[known[same]] = summits[alike[same]]
    return summits


def _rings(radius):
    """The cell offsets within `radius` cells (of centres) of a cell, itself
    left out, in square rings outwards: per ring the row and column offsets
    and the quadrant (0 to 3) each lies in."""
    span = np.arange(-int(radius), int(radius) + 1)
    dr, dc = (a.ravel() for a in np.meshgrid(span, span, indexing="ij"))
    within = (dr * dr + dc * dc <= radius * radius) & ((dr != 0) | (dc != 0))
    dr, dc = dr[within], dc[within]
    quadrant = np.select([(dr > 0) & (dc >= 0), (dr >= 0) & (dc < 0), (dr < 0) & (dc <= 0)], [0, 1, 2], 3)
    ring = np.maximum(np.abs(dr), np.abs(dc))
    return [(dr[ring == r], dc[ring == r], quadrant[ring == r]) for r in range(1, int(radius) + 1)]
