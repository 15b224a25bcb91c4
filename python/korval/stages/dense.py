"""Dense ground: where a cloud is dense enough to see the ground itself,
the band of the labels around the terrain model (wide on slopes) still lets
in understory and grass a few decimetres up. This stage takes the ground
mask and, in square patches of a few metres, fits a robust plane to the
ground candidates with the native plane kernels: a least-squares plane, the
residuals' median and scaled MAD, an asymmetric band that cuts points above
the plane sooner than below (1.8 scales above, 4 below), refit, repeat
until the selection holds. The final band lies `dense_below_scales` under
and `dense_above_scales` over the centre of the ground's own noise, which
`ground_noise` reads from the residuals below it (grass and understory lie
above; the band of the seeds, the lowest points, truncates the ground's
noise from above, so its own scale is too small once that noise exceeds a
few centimetres). It then decides every point of the patch,
ground-labelled or not, where it leaves out enough of the patch's ground
above it (`dense_least_cut_share`) to show cover there: fewer are the tail
of the ground's own roughness, and the patch keeps the labels. Patches
overlap by half their side and each point takes the tent-weighted vote of
the four patches over it, so that the decision has no step at a patch's
edge.

The work goes block by block: square blocks of `frame_block_m` anchored on
the grid (a power-of-two fraction of the fill block, so that a survey's
tiles, whose grids start at multiples of the fill block, lay the same
blocks). Each block measures the density of its own ground and takes a
patch side that divides it and holds about `dense_patch_candidates` ground
points; where that side would exceed `dense_max_side_m` (sparse airborne
clouds) the block keeps its labels. Its patches are centred on the nodes
of a lattice of half a side from its south-west corner, border nodes
included, so they reach half a side into the blocks around; their points
(the block's and that margin's) are fitted in coordinates from the block's
corner, which are exact differences and so the same in every tile. A point
takes the vote of its own block's patches only: its label depends on the
points of its block and on those within two patch sides of it, nothing
else. A patch with fewer than `dense_least_candidates` keeps its labels.
The patches are fitted in one call of `korval._patches` per patch side on
the native pool; `patch_bands` is the same procedure one patch at a time on
per-patch kernel calls, the reference the batch is held to.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .. import _patches
from ..errors import InputError
from ..parameters import DENSE_PARAMETERS, Parameters
from .grid import extreme_points
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    points = state.points
    before = points["ground"]
    points["ground"] = _refined(points["x"], points["y"], points["z"], before, params, None)
    gained = np.count_nonzero(points["ground"] & ~before)
    lost = np.count_nonzero(before & ~points["ground"])
    return f"{lost:,} ground points above the local ground planes leave the ground, {gained:,} join it"


def frame_block_m(params: Parameters) -> float:
    """The side of the blocks the stage works in, in metres: the fill block
    `cell_m * 2**fill_levels` halved until it is at most `dense_block_m`."""
    block = params.cell_m * 2**params.fill_levels
    while block > params.dense_block_m:
        block /= 2
    return block


def widest_side_m(params: Parameters) -> float:
    """The widest patch a block can take: the side dividing the block next
    above the widest density allows."""
    block = frame_block_m(params)
    return block / max(1, math.floor(block / max(params.dense_max_side_m, params.dense_min_side_m)))


def reach_m(params: Parameters) -> float:
    """A label takes the density of its point's block (within a block along
    each axis) and the votes of the patches over its point (within a side),
    whose seeds are the lowest points of cells no wider than a side: the
    larger of a block and two sides."""
    if params.dense_max_side_m == 0:
        return 0.0
    return max(frame_block_m(params), 2 * widest_side_m(params))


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


@dataclass(frozen=True)
class Blocks:
    """The blocks a cloud's points fall in (`block`: per point, 0 to
    `patches.size` - 1; `corner_x`, `corner_y`: per block, its south-west
    corner, a whole number of blocks `side` wide) and, per block, how many patches
    it lays across (`patches`, 0 where it keeps its labels) and how many
    seed cells across a patch (`seed_cells`)."""

    side: float
    block: NDArray[np.int64]
    corner_x: NDArray[np.float64]
    corner_y: NDArray[np.float64]
    patches: NDArray[np.int64]
    seed_cells: NDArray[np.int64]


def _occupied_cells(block, u, v, blocks: int, cell: float, across: int) -> NDArray[np.int64]:
    """Per block, how many square cells of `cell` metres from its corner
    hold one of the points given (coordinates from the block's corner)."""
    column = np.minimum(np.floor(u / cell).astype(np.int64), across - 1)
    row = np.minimum(np.floor(v / cell).astype(np.int64), across - 1)
    held = np.bincount((block * across + row) * across + column, minlength=blocks * across * across)
    return np.count_nonzero(held.reshape(blocks, across * across), axis=1)


def _compact(key: NDArray[np.int64]) -> tuple[NDArray[np.int64], int]:
    """Each key's rank among the distinct keys (counts where the keys span
    few values per point, a sort otherwise) and how many there are."""
    if key.size and int(key.max()) < 4 * key.size + 2**16:
        present = np.bincount(key) > 0
        return (np.cumsum(present) - 1)[key], int(np.count_nonzero(present))
    distinct, rank = np.unique(key, return_inverse=True)
    return rank.ravel().astype(np.int64), distinct.size


def blocks_of(x, y, candidate, params: Parameters) -> Blocks:
    """The blocks of the points and what each lays: a patch side holding
    about `dense_patch_candidates` candidates at the block's density of
    candidates over the cells of `dense_density_cell_m` that hold one, cut
    to divide the block and at least `dense_min_side_m`; none where that
    density asks for more than `dense_max_side_m`. Seed cells hold about
    `dense_seed_points` points at the block's density of all points."""
    side = frame_block_m(params)
    bx, by = np.floor(x / side), np.floor(y / side)
    column, row = (bx - bx.min()).astype(np.int64), (by - by.min()).astype(np.int64)
    block, blocks = _compact(row * (int(column.max()) + 1) + column)
    first = np.zeros(blocks, dtype=np.int64)
    first[block] = np.arange(x.size)  # a point of each block
    u, v = x - bx * side, y - by * side
    cell = params.dense_density_cell_m
    across = math.ceil(side / cell)
    area_all = _occupied_cells(block, u, v, blocks, cell, across) * cell**2
    area = _occupied_cells(block[candidate], u[candidate], v[candidate], blocks, cell, across) * cell**2
    count_all = np.bincount(block, minlength=blocks)
    count = np.bincount(block[candidate], minlength=blocks)
    with np.errstate(divide="ignore", invalid="ignore"):
        wanted = np.sqrt(params.dense_patch_candidates * area / count)
        seed_cell = np.sqrt(params.dense_seed_points * area_all / count_all)
    acts = (count > 0) & (wanted <= params.dense_max_side_m)
    wanted = np.maximum(np.where(acts, wanted, side), params.dense_min_side_m)
    patches = np.where(acts, np.maximum(1, np.floor(side / wanted)), 0).astype(np.int64)
    patch_side = side / np.maximum(patches, 1)
    seed_cells = np.where(acts, np.maximum(1, np.round(patch_side / np.where(acts, seed_cell, 1.0))), 0)
    return Blocks(side, block, bx[first] * side, by[first] * side, patches, seed_cells.astype(np.int64))


@dataclass(frozen=True)
class Frame:
    """The points of the blocks that lay patches of one side, each block's
    with the margin of half a side around it, in coordinates from the
    block's corner: per entry its point, its block (0 to `blocks` - 1 among
    these), whether the point is the block's own (not of its margin) and
    its coordinates u, v."""

    side: float
    blocks: int
    point: NDArray[np.int64]
    block: NDArray[np.int64]
    own: NDArray[np.bool_]
    u: NDArray[np.float64]
    v: NDArray[np.float64]


# The steps (east, north) from a block to the blocks whose margins it lies in; the block itself first.
AROUND = ((0, 0), (-1, -1), (0, -1), (1, -1), (-1, 0), (1, 0), (-1, 1), (0, 1), (1, 1))


def frames(x, y, grid: Blocks) -> list[tuple[Frame, NDArray[np.int64]]]:
    """Per patch side, the frame of the blocks that lay it and their seed
    cells across a patch (one per frame block). Entries come step after
    step of `AROUND` and in point order within one, so that a lattice
    cell's points (all of one block) are in point order."""
    side, acting = grid.side, grid.patches > 0
    half = np.where(acting, side / np.maximum(grid.patches, 1) / 2, 0.0)  # the margin, per block
    widest = float(half.max(initial=0.0))
    index = {corner: b for b, corner in enumerate(zip(grid.corner_x, grid.corner_y, strict=True))}
    u0, v0 = x - grid.corner_x[grid.block], y - grid.corner_y[grid.block]
    # The points that may lie in a neighbour's margin: near their block's edges.
    edge = np.flatnonzero((np.minimum(u0, v0) < widest) | (np.maximum(u0, v0) >= side - widest))
    parts = []
    for east, north in AROUND:
        host = np.array([index.get((cx + east * side, cy + north * side), -1)
                         for cx, cy in zip(grid.corner_x, grid.corner_y, strict=True)], dtype=np.int64)  # fmt: skip
        host[host >= 0] = np.where(acting[host[host >= 0]], host[host >= 0], -1)
        if east == north == 0:  # a block's own points, all inside its frame
            at = np.flatnonzero(acting[grid.block])
            parts.append((at, grid.block[at], np.ones(at.size, dtype=bool), u0[at], v0[at]))
            continue
        at = edge[host[grid.block[edge]] >= 0]
        hosts = host[grid.block[at]]
        u, v = u0[at] - east * side, v0[at] - north * side
        inside = (u >= -half[hosts]) & (u < side + half[hosts]) & (v >= -half[hosts]) & (v < side + half[hosts])
        parts.append((at[inside], hosts[inside], np.zeros(inside.sum(), dtype=bool), u[inside], v[inside]))
    point, host, own, u, v = (np.concatenate(column) for column in zip(*parts, strict=True))
    result = []
    counts = np.unique(grid.patches[acting])
    for count in counts:
        chosen = np.flatnonzero(grid.patches == count)
        local = np.full(grid.patches.size, -1, dtype=np.int64)
        local[chosen] = np.arange(chosen.size)
        if counts.size == 1:  # every entry
            frame = Frame(side / count, chosen.size, point, local[host], own, u, v)
        else:
            at = np.flatnonzero(local[host] >= 0)
            frame = Frame(side / count, chosen.size, point[at], local[host[at]], own[at], u[at], v[at])
        result.append((frame, grid.seed_cells[chosen]))
    return result


def lowest_in_cells(u, v, z, block, cell, candidate) -> NDArray[np.bool_]:
    """The candidates that are the lowest point of their square cell of
    `cell` metres (per entry, its block's) from their block's corner: the
    first fit starts from them, below grass and understory wherever some
    ground shows through. Ties go as `extreme_points` breaks them."""
    column, row = np.floor(u / cell).astype(np.int64), np.floor(v / cell).astype(np.int64)
    column, row = column - column.min(initial=0), row - row.min(initial=0)
    columns, rows = int(column.max(initial=0)) + 1, int(row.max(initial=0)) + 1
    key = (block * rows + row) * columns + column
    lowest = np.full(int(key.max(initial=0)) + 1, np.inf)
    np.minimum.at(lowest, key, z)
    seed = np.zeros(u.size, dtype=bool)
    # Of the points at their cell's lowest height, one per cell: ties are rare.
    seed[extreme_points(key, z, np.flatnonzero(z == lowest[key]), u, v)] = True
    return seed & candidate


@dataclass(frozen=True)
class Lattice:
    """The patches to fit: squares of two cells of a lattice of `step`
    metres, each centred on a node of the lattice and made of the four
    cells around it (its quarters (0, 0), (1, 0), (0, 1), (1, 1) of column
    and row). `cell`: each entry's cell, 0 to `cells` - 1 (the lattices of
    the frame's blocks one after another, each with a margin of one cell
    all round); `quads`: per patch its four cells."""

    step: float
    cell: NDArray[np.int64]
    cells: int
    quads: NDArray[np.int64]


# The quarters of a patch: the (column, row) offsets of its cells.
QUARTERS = ((0, 0), (1, 0), (0, 1), (1, 1))


def lattice(u, v, block, blocks: int, side: float, candidate, seed, params: Parameters) -> Lattice:
    """The lattices of patches of `side` metres over `blocks` blocks (per
    entry its block and its coordinates from the block's corner, from half
    a side before it to half a side after), the patches kept where they
    hold at least `dense_least_candidates` candidates and three seeds:
    counts per cell, no sort."""
    step = side / 2
    across = math.floor(frame_block_m(params) / step) + 3
    column, row = np.floor(u / step).astype(np.int64) + 1, np.floor(v / step).astype(np.int64) + 1
    cell = (block * across + row) * across + column

    def per_patch(entries):
        # The patch at (row r, column c) of a block holds the cells (r + v, c + u).
        grid = np.bincount(cell[entries], minlength=blocks * across * across).reshape(blocks, across, across)
        return sum(grid[:, v : across - 1 + v, u : across - 1 + u] for u, v in QUARTERS)

    fitted = (per_patch(candidate) >= params.dense_least_candidates) & (per_patch(seed) >= 3)
    b, r, c = np.unravel_index(np.flatnonzero(fitted), fitted.shape)
    quads = np.stack([(b * across + r + v) * across + c + u for u, v in QUARTERS], axis=1)
    return Lattice(step, cell, blocks * across * across, quads.astype(np.int64))


def band_patches(x, y, z, seed, candidate, grid: Lattice, params: Parameters):
    """Per entry, whether fitted patches cover it and whether their vote
    keeps it, from one call of `korval._patches` on `dense_threads` threads
    of the native pool."""
    _, covered, ground = _patches.ground_band_patches(
        x, y, z, seed, candidate, grid.cell, grid.cells, grid.quads.ravel(), grid.step, params.dense_below_scales,
        params.dense_above_scales, params.dense_scale_floor_m, params.dense_least_cut_share, params.dense_threads,
    )  # fmt: skip
    return covered, ground


# The 90th percentile of a half-normal distribution over its median: the
# points below the ground's centre, as far below it as that, have this shape.
HALF_NORMAL_SPREAD = 1.6448536269514722 / 0.6744897501960817
# The fewest residuals whose shape is read: three beyond their 10th percentile.
LOWER_POINTS = 30


def ground_noise(residual, centre, scale, above, floor):
    """The centre and robust scale of the ground's own noise among a patch's
    residuals, read from below, where grass and understory do not reach:
    the lowest residual r from `centre` (the band's median, which the
    seeds' band truncates from above) to `above` times `scale` over it with
    at least LOWER_POINTS finite residuals at or below it spread as a
    half-normal's, their 10th percentile at most HALF_NORMAL_SPREAD times
    as far below r as their median; then r and 1.4826 times that median's
    distance (at least `floor`). Where no residual qualifies, `centre` and
    `scale` stand."""
    ordered = np.sort(residual[np.isfinite(residual)])
    count = np.arange(1, ordered.size + 1)
    tenth, middle = ordered[count // 10], ordered[(count - 1) // 2]
    shaped = (ordered - tenth) <= HALF_NORMAL_SPREAD * (ordered - middle)
    found = np.flatnonzero(shaped & (count >= LOWER_POINTS) & (ordered >= centre) & (ordered <= centre + above * scale))
    if found.size == 0:
        return centre, scale
    k = found[0]
    spread = (ordered[k] - middle[k]) * 1.4826
    return float(ordered[k]), float(spread if spread > floor else floor)


def patch_bands(x, y, z, seed, candidate, grid: Lattice, params: Parameters, kernels):
    """What `band_patches` gives, one patch at a time on per-patch kernel
    calls: its reference. `kernels` holds the plane functions: the native
    module, or a twin of it. In each patch (its quarters' points, quarter
    after quarter, a cell's in point order): a robust plane through its
    seeds (surface_robust_plane_experimental fits, re-selects and refits
    until its selection holds), the terrain band of that plane over all the
    patch's points with the seeds' statistics (uls_terrain_plane_iteration),
    and the final band, `dense_below_scales` and `dense_above_scales` about
    the centre of the ground's noise, from the median and scale of that
    band's points (robust_stats_mask's statistics) raised to the ground's
    own by `ground_noise` over all the patch's points; where fewer than `dense_least_cut_share` of the patch's
    candidates lie above that band, the patch keeps its candidates. Then
    each point's tent-weighted vote of the fitted patches over it."""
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
    mx, my, mz, seeds, candidates = x[at], y[at], z[at], seed[at], candidate[at]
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
        centre, scale = ground_noise(residual, centre, scale, above, params.dense_scale_floor_m)
        keep = (residual >= centre - below * scale) & (residual <= centre + above * scale)
        labelled = candidates[begin:end]
        cut = np.count_nonzero(labelled & (residual > centre + above * scale))
        kept[slots[begin:end]] = labelled if cut < params.dense_least_cut_share * np.count_nonzero(labelled) else keep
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
    label is the tent-weighted vote of the fitted patches of its block over
    it (ground when at least half their weight keeps it); points under no
    fitted patch keep their label. The blocks are anchored at the origin of
    the coordinates: the same points shifted by a multiple of
    `frame_block_m` get the same labels, and a part of them the same labels
    farther than `reach_m` from where it was cut. `params` defaults to
    `DENSE_PARAMETERS` (the stage on). Coordinates in metres; arrays of
    different lengths or a coordinate that is not finite raise InputError.
    `kernels`: None for the batched native call, or a module of per-patch
    kernels (the native one, or a twin of it) for the patch-by-patch loop."""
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
    refined = ground.copy()
    if x.size == 0 or not ground.any() or params.dense_max_side_m == 0:
        return refined
    blocks = blocks_of(x, y, ground, params)
    for frame, seed_cells in frames(x, y, blocks):
        candidate, fz = ground[frame.point], z[frame.point]
        seed = lowest_in_cells(frame.u, frame.v, fz, frame.block, frame.side / seed_cells[frame.block], candidate)
        grid = lattice(frame.u, frame.v, frame.block, frame.blocks, frame.side, candidate, seed, params)
        if kernels is None:
            covered, kept = band_patches(frame.u, frame.v, fz, seed, candidate, grid, params)
        else:
            covered, kept = patch_bands(frame.u, frame.v, fz, seed, candidate, grid, params, kernels)
        own = frame.point[frame.own]
        refined[own] = np.where(covered[frame.own], kept[frame.own], ground[own])
    return refined


def surface_heights(x, y, z, ground, qx, qy, params: Parameters) -> NDArray[np.float64]:
    """The height of the ground's local planes at the query points qx, qy,
    NaN where none lies: the blocks and patches the stage lays over the
    points for `ground`, in each patch holding `dense_least_candidates`
    ground points the least-squares plane through them (in coordinates
    from the patch's node), blended at a query point with the tent weights
    of the patches over it. A query point takes its own block's patches, so
    a tile of a survey gives the whole cloud's heights where its labels are
    the whole cloud's."""
    heights = np.full(qx.size, np.nan)
    if x.size == 0 or not ground.any() or params.dense_max_side_m == 0:
        return heights
    blocks = blocks_of(x, y, ground, params)
    side = blocks.side
    index = {corner: b for b, corner in enumerate(zip(blocks.corner_x, blocks.corner_y, strict=True))}
    qbx, qby = np.floor(qx / side) * side, np.floor(qy / side) * side
    qblock = np.array([index.get(corner, -1) for corner in zip(qbx, qby, strict=True)], dtype=np.int64)
    for frame, _ in frames(x, y, blocks):
        on = ground[frame.point]
        step = frame.side / 2
        across = math.floor(frame_block_m(params) / step) + 3
        nodes = across  # per block and axis: nodes -1 to across - 2 steps from the corner
        column = np.floor(frame.u[on] / step).astype(np.int64)
        row = np.floor(frame.v[on] / step).astype(np.int64)
        block, u, v, h = frame.block[on], frame.u[on], frame.v[on], z[frame.point[on]]
        sums = np.zeros((10, frame.blocks * nodes * nodes))
        for du, dv in QUARTERS:
            # The patch whose node is this corner of the point's lattice cell.
            node_c, node_r = column + du, row + dv
            patch = (block * nodes + node_r + 1) * nodes + node_c + 1
            pu, pv = u - node_c * step, v - node_r * step
            for k, value in enumerate((np.ones(u.size), pu, pv, h, pu * pu, pu * pv, pv * pv, pu * h, pv * h)):
                sums[k] += np.bincount(patch, weights=value, minlength=sums.shape[1])
        n, su, sv, sz, suu, suv, svv, suz, svz, _ = sums
        fitted = n >= params.dense_least_candidates
        matrix = np.stack([np.stack([suu, suv, su], -1), np.stack([suv, svv, sv], -1), np.stack([su, sv, n], -1)], 1)
        plane = np.full((n.size, 3), np.nan)
        solvable = fitted & (np.abs(np.linalg.det(np.where(fitted[:, None, None], matrix, np.eye(3)))) > 1e-9)
        plane[solvable] = np.linalg.solve(matrix[solvable], np.stack([suz, svz, sz], -1)[solvable][..., None])[..., 0]
        # The planes' heights moved to the median of their residuals: the cover left above counts less.
        members, residuals = [], []
        for du, dv in QUARTERS:
            node_c, node_r = column + du, row + dv
            patch = (block * nodes + node_r + 1) * nodes + node_c + 1
            b0, b1, b2 = plane[patch].T
            members.append(patch)
            residuals.append(h - (b0 * (u - node_c * step) + b1 * (v - node_r * step) + b2))
        member, residual = np.concatenate(members), np.concatenate(residuals)
        order = np.lexsort((residual, member))
        member, residual = member[order], residual[order]
        count = np.bincount(member, minlength=n.size)
        start = np.cumsum(count) - count
        middle = np.flatnonzero(solvable)
        low, high = start[middle] + (count[middle] - 1) // 2, start[middle] + count[middle] // 2
        plane[middle, 2] += (residual[low] + residual[high]) / 2
        # The frame's blocks, in the frame's order: those of its own entries.
        owners = np.full(blocks.patches.size, -1, dtype=np.int64)
        owners[blocks.block[frame.point[frame.own]]] = frame.block[frame.own]
        at = np.flatnonzero((qblock >= 0) & (owners[np.maximum(qblock, 0)] >= 0))
        qb = owners[qblock[at]]
        qu, qv = qx[at] - qbx[at], qy[at] - qby[at]
        gx, gy = qu / step, qv / step
        column, row = np.floor(gx).astype(np.int64), np.floor(gy).astype(np.int64)
        fx, fy = gx - column, gy - row
        weight, total = np.zeros(at.size), np.zeros(at.size)
        for du, dv in QUARTERS:
            node_c, node_r = column + du, row + dv
            b0, b1, b2 = plane[(qb * nodes + node_r + 1) * nodes + node_c + 1].T
            w = (fx if du else 1 - fx) * (fy if dv else 1 - fy)
            w = np.where(np.isfinite(b2), w, 0.0)
            weight += w
            total += w * np.nan_to_num(b0 * (qu - node_c * step) + b1 * (qv - node_r * step) + b2)
        heights[at] = np.where(weight > 0, total / np.where(weight > 0, weight, 1.0), np.nan)
    return heights
