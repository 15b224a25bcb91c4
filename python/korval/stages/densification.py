"""Densification: the openings also flatten convex terrain (ridges, the top
edges of steps and embankments), and the ground there is lost. Terrain
continues the ground beside it gently; a roof or a crown rises steeply from
it. So, as in the progressive TIN densification of Axelsson (2000), a point
joins the ground when it lies within `grow_max_m` of the plane of the
ground facet under it and is seen from each of the facet's three corners at
most `grow_max_angle_deg` off that plane, or `grow_noise_m` farther for a
lone return (no vertical structure in its cell) where dense points do not
support the terrain: near a corner the angle allows less than a single
return's noise (never in a large raised piece of the pieces stage);
`grow_rounds` times, each round against the ground grown so far.

The TIN's vertices are the lowest ground point per block of
`vertex_block_m` (`tin.py`), at most one per block, so the lattice of
blocks triangulates them: linear in the blocks, with none of a Delaunay
triangulation's cost or worst cases. A point takes the facet that holds its
cell's centre; past the TIN's outermost vertices, at the cloud's edge, a
point takes the nearest facet within `grow_reach_m`. Candidates lie within
`grow_max_m` of the heights of the ground vertices within `grow_reach_m`
of theirs. At the top edge of a step (a terrace, a quarry face) the facet
under a point spans the step down (its corners differ in height by more
than `grow_step_m`) and the point lies far above it; mirrored through a
corner of the facet that it rises from no more steeply than
`grow_max_angle_deg` (each such corner is tried), such a point lands on the
ground behind the edge, where it joins the ground if its mirror passes the
same test (or lies above that ground: a point on the face below the edge,
any depth down to the foot, as candidates lie within the heights of the
ground around them) and the facet there lies nowhere more than
`grow_step_m` below the corner. A bush or a wall beside the ground mirrors
below the ground behind it. Where the labels took a roof patch for ground,
the growth carries it across the roof: after the last round, a piece of
grown ground (cells holding grown ground and none the labels found) that
lies wholly above the labelled ground around it, as a detached piece of
terrain is tested in the pieces stage, goes back to the objects."""

from dataclasses import dataclass

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .grid import extreme_points
from .pipeline import Stage, State
from .surfaces import wholly_raised
from .tin import facet_offset, lattice_facets, on_facets


@dataclass(frozen=True)
class Lattice:
    """The growth's TIN in whole cells and blocks: `block` cells per block
    edge, `reach` blocks around a point's own, `hole` blocks of a hole's
    half-width."""

    block: int
    reach: int
    hole: int

    @classmethod
    def of(cls, params: Parameters) -> "Lattice":
        block = max(1, round(params.vertex_block_m / params.cell_m))
        block_m = block * params.cell_m
        return cls(block, max(1, round(params.grow_reach_m / block_m)), round(params.grow_hole_m / (2 * block_m)))


def run(state: State, params: Parameters, progress: bool) -> str:
    grid, points = state.grid, state.points
    x, y, z, cells, labelled = points["x"], points["y"], points["z"], points["cells"], points["ground"]
    lattice = Lattice.of(params)
    # A lone return (no vertical structure in its cell) where dense points do not support the terrain.
    noise = np.where(points["on_supported"] | state.rasters["structured"].ravel()[cells], 0.0, params.grow_noise_m)
    blocks = _block_of(grid, cells, lattice.block)
    ground = labelled.copy()
    barred = state.rasters["raised_large"].ravel()[cells]
    for _ in range(params.grow_rounds):
        grown = _grown_ground(grid, cells, blocks, x, y, z, ground, barred, noise, lattice, params)
        ground[grown] = True
    grown = ground & ~labelled
    raised = _raised_growth(grid, cells, z, labelled, grown, params)
    ground[raised] = False
    points["ground"] = ground
    return (f"{grown.sum():,} points join the ground in {params.grow_rounds} round(s), "
            f"{raised.sum():,} of them lie wholly above the ground around them and leave it")  # fmt: skip


def reach_m(params: Parameters) -> float:
    """Each round: the facet over a point, up to the TIN's widest hole and
    its reach past the TIN, and the facet its mirror lands on beyond a step."""
    lattice = Lattice.of(params)
    facet = (2 * lattice.hole + lattice.reach) * lattice.block * params.cell_m
    return params.grow_rounds * 2 * facet


STAGE = Stage(
    name="densification",
    description="distance and angle to the ground",
    reads=("x", "y", "z", "cells", "ground", "on_supported", "structured", "raised_large"),
    writes=("ground",),
    run=run,
    reach_m=reach_m,
    runs=lambda params: params.grow_rounds > 0,
    refines_ground=True,
)


def _grown_ground(grid, cells, blocks, x, y, z, ground, barred, noise, lattice, params):
    """Indices of the non-ground points, not `barred`, that join the ground as in a TIN
    densification: within `grow_max_m` of the plane of the ground facet
    under them, and seen from each of the facet's three corners at most
    `grow_max_angle_deg` off that plane, or `noise` (per point) farther.
    The vertices are the lowest ground point per block of the `lattice`
    (`blocks`, per point), at most one per block, so the
    lattice of blocks triangulates them; a point takes the facet that holds
    the centre of its cell.

    Near a corner the angle allows next to nothing, yet a single return
    strays from the ground by its noise, and the facets, spanned by the
    lowest point of each block, lie low by about as much: so a lone return
    (`noise`: `grow_noise_m` where its cell holds no vertical structure and
    dense points do not support the terrain, 0 elsewhere) may lie that much
    farther off. Low vegetation returns several heights per cell where
    points are dense, and where they are sparse it stands higher than that."""
    known = np.flatnonzero(ground)
    lowest = np.full(grid.rows * grid.cols, np.inf)
    np.minimum.at(lowest, blocks[known], z[known])
    on_lowest = extreme_points(blocks, z, known, x, y)
    vertex = np.full(grid.rows * grid.cols, -1, dtype=np.int32)
    vertex[blocks[on_lowest]] = on_lowest
    vertex = vertex.reshape(grid.rows, grid.cols)[: grid.rows // lattice.block, : grid.cols // lattice.block]
    candidates = _within_reach(grid, blocks, lowest, z, ~ground & ~barred, params.grow_max_m, lattice)
    if candidates.size == 0:
        return candidates
    corners = lattice_facets(vertex, x, y, lattice.hole)
    candidates, under = on_facets(grid, corners, x, y, cells[candidates], candidates,
                                  lattice.reach * lattice.block)  # fmt: skip
    offset, reach = facet_offset(x, y, z, corners[under], x[candidates], y[candidates], z[candidates])
    limit = np.minimum(params.grow_max_m, np.sin(np.radians(params.grow_max_angle_deg)) * reach + noise[candidates])
    near = np.abs(offset) <= limit
    # A facet whose corners differ in height by more than grow_step_m spans a step.
    step = ~near & (np.ptp(z[corners[under]], axis=1) > params.grow_step_m)
    beyond = _beyond_edge(grid, corners, x, y, z, candidates[step], corners[under[step]], noise, params)
    return np.concatenate([candidates[near], beyond])


def _beyond_edge(grid, corners, x, y, z, points, under, noise, params):
    """The `points` (off the facets `under` them, which span steps) that
    continue the ground beyond the edge of a step: at the top edge of a
    terrace or a quarry face the facet under a point spans the step down to
    the ground below, and the point lies far above it. Mirrored through a
    corner of the facet that it rises from no more steeply than
    `grow_max_angle_deg` (the edge is no higher than the ground behind it),
    such a point lands on the ground behind the edge: it must lie there
    within the growth's angle (and its `noise`, per point) below the
    ground, or above it: a point on the face below the edge mirrors above
    the ground behind it, however deep it lies (down to the foot:
    candidates lie within the heights of the ground around them). A bush
    or a wall beside the ground mirrors below it. And the facet where the
    mirror lands must lie no more than `grow_step_m` below that corner
    anywhere: ground behind the edge, not a vertex alone on a roof whose
    facets all reach down to the ground. Each corner the point is level
    with is tried: the nearest may lie on the edge itself, its mirror on
    facets that span the step again, where another lands behind the edge."""
    run = np.sqrt((x[points, None] - x[under]) ** 2 + (y[points, None] - y[under]) ** 2)
    level = z[points, None] - z[under] <= np.tan(np.radians(params.grow_max_angle_deg)) * run
    point, corner = np.nonzero(level)
    points, corner = points[point], under[point, corner]
    mx, my, mz = 2 * x[corner] - x[points], 2 * y[corner] - y[points], 2 * z[corner] - z[points]
    inside = (mx >= 0) & (my >= 0) & (mx < grid.cols * grid.cell) & (my < grid.rows * grid.cell)
    points, corner, mx, my, mz = points[inside], corner[inside], mx[inside], my[inside], mz[inside]
    # A mirror past the TIN lands where no ground was seen: nothing there to continue.
    order, at = on_facets(grid, corners, x, y, grid.cell_of(mx, my), np.arange(points.size))
    offset, reach = facet_offset(x, y, z, corners[at], mx[order], my[order], mz[order])
    below = np.minimum(params.grow_max_m, np.sin(np.radians(params.grow_max_angle_deg)) * reach) + noise[points[order]]
    behind = z[corners[at]].min(axis=1) >= z[corner[order]] - params.grow_step_m
    return np.unique(points[order][(offset >= -below) & behind])


def _within_reach(grid, blocks, lowest, z, candidate, reach, lattice):
    """The candidate points no more than `reach` above the highest or
    below the lowest vertex of the blocks within `lattice.reach` of theirs
    (`lowest`: the vertex height per block, +inf where none): the facet
    under a point spans those blocks where ground is dense."""
    heights = lowest.reshape(grid.rows, grid.cols)[: grid.rows // lattice.block, : grid.cols // lattice.block]
    size = 2 * lattice.reach + 1
    low = ndimage.minimum_filter(heights, size, mode="nearest")
    high = ndimage.maximum_filter(np.where(np.isfinite(heights), heights, -np.inf), size, mode="nearest")
    candidates = np.flatnonzero(candidate)
    row, col = np.divmod(blocks[candidates], grid.cols)
    low, high = low[row, col], high[row, col]
    within = (z[candidates] >= low - reach) & (z[candidates] <= high + reach)
    return candidates[within]


def _block_of(grid, cell, size):
    """The flat index of the block of size x size cells holding each cell."""
    return (cell // grid.cols // size) * grid.cols + (cell % grid.cols) // size


def _raised_growth(grid, cells, z, labelled, grown, params):
    """The `grown` points in pieces of grown ground that lie wholly above
    the `labelled` ground around them (`wholly_raised`): the growth,
    mirrored edge points above all, carries a roof patch the labels took
    for ground across the rest of the roof. A piece is a group of cells
    (8-neighbours) holding grown ground and no labelled ground; the height
    of a cell is its lowest such point. A terrace edge grown from the
    ground above it lies on the plane of the ground around it, or within
    its spread."""
    size = grid.rows * grid.cols
    base = np.full(size, np.inf)
    np.minimum.at(base, cells[labelled], z[labelled])
    top = np.full(size, np.inf)
    np.minimum.at(top, cells[grown], z[grown])
    base, top = base.reshape(grid.rows, grid.cols), top.reshape(grid.rows, grid.cols)
    own = np.isfinite(top) & ~np.isfinite(base)
    piece, count = ndimage.label(own, structure=np.ones((3, 3), dtype=bool))
    if count == 0:
        return np.zeros(z.size, dtype=bool)
    raised = wholly_raised(piece, count + 1, own, top, base, np.isfinite(base), params)
    return grown & raised[piece.ravel()[cells]]
