"""A ground classifier for airborne point clouds: a terrain model on a grid,
then every point labelled by its height above it.

1. Lowest surface: the lowest point of every grid cell (`cell_m`); cells
   without a point are filled from coarser levels of the grid (push-pull).
2. Objects: the lowest surface is opened (a minimum, then a maximum filter)
   with square windows of growing half-width, up to `max_window_m`. A cell
   that an opening lowers by more than `max_slope` times the window's
   half-width stands out more than terrain of that slope could: an object
   (a roof, a canopy, a bridge deck). Terrain slopes and steps survive
   every window narrower than their extent. Filled by averaging, the
   empty cells along a wall ramp down from a roof, and each opening would
   lower a low, wide roof a little from its edge: so the openings also run
   over the lowest surface with each empty cell within `nearest_fill_m` of
   a point taking the nearest cell's lowest point (a wall stays a step),
   and a cell lowered enough in either is an object. Regions of object cells
   that hold no vegetation and either continue the terrain at their rim
   (terrace edges) or stand out steeper than `terrain_max_slope` over
   less than `steep_share` of their area with walls (steps steeper than
   `wall_slope`) on less than that share of their edge and rise more
   than `embankment_min_m` above their rim (embankments, ridges) keep
   only the cells steeper than `terrain_max_slope` (in both surfaces: the
   nearest points' fill puts steps between the points of a sparse slope).
   Where objects crowd, no window fits between them: the cells left fall
   into pieces where the lowest surface is smooth (joined only through
   cells within `nearest_fill_m` of a point: farther off the fill ramps
   from a roof cut by the cloud's edge down to the ground), and a piece
   smaller than `detached_area_m2` that lies wholly above the terrain
   around it (a low roof amid higher ones, a deck) is an object too;
   so is a larger piece that lies wholly above the other terrain (a roof
   cut by the cloud's edge, or set into a hillside between the ground and
   a taller building), its pieces joined only through cells next to a
   point, and the growth (step 5) does not enter it. A
   block of linked roofs is one region, decided as a whole: the yards and
   terraces inside it that the terrain continues into smoothly (the
   lowest surface bending by at most `max_slope` per cell, with no
   vegetation) go back to the terrain, unless steep.
3. Terrain: the lowest surface of the cells left, filled again; its slope.
   Low outliers (multipath echoes metres below the ground, alone or in
   small clusters) would drag it down: a pit in it that a closing (a
   maximum, then a minimum filter) of half-width `outlier_reach_m` raises
   by more than `outlier_below_m` is narrower and deeper than terrain
   gets; its cells leave the terrain, which is filled again, and their
   points that deep are never ground.
4. Labels: a point is ground when it lies from `below_m` below to `above_m`
   above the terrain, both widened by `above_per_slope_m` per unit of
   terrain slope (the terrain model is least sure where it is steep, and
   its bilinear read errs either way there: at the foot of a steep face it
   lies above the ground). The model read there holds each terrain cell's
   lowest point carried along the slope to the cell's centre (on a slope
   it lies downhill of it). Where dense points support the model (most of
   the 3 x 3 cells around hold terrain, and their values lie on a plane)
   it is sure, and the slope term drops to `supported_per_slope_m`; where
   the points are sparse or the terrain bends, the first allowance holds.
   There a lone return from a bush or a post is often its cell's lowest
   point, and the model runs through it: a point not so supported is not
   ground when it stands more than `bump_min_m` above the plane of the
   terrain cells within `bump_reach_m` (its own cell left out) and more
   than `above_m` plus BUMP_SPREADS times their spread about that plane.
5. Densification: the openings also flatten convex terrain (ridges, the top
   edges of steps and embankments), and the ground there is lost. Terrain
   continues the ground beside it gently; a roof or a crown rises steeply
   from it. So, as in the progressive TIN densification of Axelsson (2000),
   a point joins the ground when it lies within `grow_max_m` of the plane
   of the ground facet under it and is seen from each of the facet's three
   corners at most `grow_max_angle_deg` off that plane, or `grow_noise_m`
   farther for a lone return (no vertical structure in its cell) where
   dense points do not support the terrain: near a corner the angle allows
   less than a single return's noise (never in a large raised piece of
   step 2); `grow_rounds` times, each round
   against the ground grown so far. The TIN's vertices
   are the lowest ground point per block of 2 x 2 cells, at most one per
   block, so the lattice of blocks triangulates them: linear in the
   blocks, with none of a Delaunay triangulation's cost or worst cases.
   A point takes the facet that holds its cell's centre, found by
   rasterising the facets over the cells that hold candidates (a point
   location per point would cost more than the whole pipeline at 10^6
   points); past the TIN's outermost vertices, at the cloud's edge, a
   point takes the nearest facet within two blocks. Candidates lie within
   `grow_max_m` of the heights of the ground vertices within two blocks of
   theirs. At the top edge of a step
   (a terrace, a quarry face) the facet under a point spans the step down
   (its corners differ in height by more than `grow_step_m`) and the point
   lies far above it; mirrored through a corner of the facet that it
   rises from no more steeply than `grow_max_angle_deg` (each such corner
   is tried), such a point lands on the ground behind the edge, where it
   joins the ground if
   its mirror passes the same test (or lies above that ground: a point on
   the face below the edge, any depth down to the foot, as candidates lie
   within the heights of the ground around them) and the facet there lies
   nowhere more than `grow_step_m` below the corner. A bush or a wall
   beside the ground mirrors below the ground behind it. Where the labels
   took a roof patch for ground, the growth carries it across the roof:
   after the last round, a piece of grown ground (cells holding grown
   ground and none the labels found) that lies wholly above the labelled
   ground around it, as a detached piece of terrain is tested in step 2,
   goes back to the objects.
6. Summits: where points are sparse, a lone return from a bush (or two
   from one) passes every test before: its cell's lowest point, a model
   running through it, a rough plane around it (a wooded embankment), the
   growth joining its neighbours to it. Terrain bends less sharply: a
   ground point not supported by dense data that stands more than
   `summit_min_m` above all but one of the other ground points within
   `summit_reach_m`, with ground there on every side, is not ground.

Steps 1-4 are the simple morphological filter of Pingel, Clarke and
McBride (2013) with square windows and a multilevel fill in place of their
spring interpolation.

Every grid is anchored at multiples of the fill's largest block,
`cell_m * 2**fill_levels`, from the origin of the coordinates given, so that
tiles of a survey share cell boundaries: the coordinates are centred on such
a multiple, which keeps the anchoring and the precision of projected
coordinates with large offsets. How far a label can depend on other points
is `ground_reach_m`: each stage's reach, summed along the chain (329 m with
the default parameters); a tile of a survey reads that much around it. An
object region and a detached piece
of terrain are decided as a whole: a label can depend on any point of its
region (a block of linked roofs, a long embankment) or piece (at most
`detached_area_m2` / `cell_m` metres along a thin one, plus `max_window_m`
for its plane), an object cell the terrain continues into on any point
of the smooth surface joining it to the terrain, and a grown point on any
point of its piece of grown ground.

All thresholds are in `Parameters`, in metres: convert the cloud to metres
first.
"""

import contextlib
import logging
import math
import time
import warnings
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import ndimage

from .errors import InputError, NoGroundWarning
from .parameters import DEFAULT_PARAMETERS, Parameters

_log = logging.getLogger("korval")

# The terrain model needs a surface: fewer occupied cells cannot give one.
LEAST_OCCUPIED_CELLS = 3
# Terrain cells this close to an object region are its rim.
RIM_CELLS = 2
# 8 km x 8 km at 1 m cells, several GB of grids: larger clouds go in tiles.
MOST_GRID_CELLS = 2**26
# A detached piece of terrain, or of grown ground, is raised when it lies
# this many times the spread of the terrain around it (about its local
# plane) above that plane, and more than above_m: what terrain that rough
# could not do. Convex quarry and terrace edges lie up to about twice that
# spread above it (ISPRS held out over 2, 2.5, 3, 4: 2.5 in seven folds).
RAISED_SPREADS = 2.5
# Object cells continue the terrain when a smooth surface joins them to
# occupied terrain cells of at least this area (m2): a yard or a terrace
# beside a lawn or a street, not a stray unflagged roof cell.
CONTINUED_TERRAIN_M2 = 50.0
# The local plane needs this many terrain cells around a piece.
LEAST_PLANE_CELLS = 6
# Dense points support the terrain model at a cell when at least this many
# of the 3 x 3 cells around it hold terrain and their values lie on a plane
# within this share of above_m (root mean square; 5 cm by default): about the
# ranging noise, less than low vegetation or a bend in the terrain gives.
SUPPORTED_CELLS = 7
SUPPORTED_SPREAD_SHARE = 0.2
# A point is a bump when it lies this many times the spread of the terrain
# cells around it (about their plane) above that plane, besides bump_min_m.
BUMP_SPREADS = 3.0
# The growth's TIN takes the lowest ground point per block of 2 x 2 cells: a
# quarter of the vertices at 4 points per m2 (the triangulation's cost), and
# the same accuracy as one per cell where points are sparser than the cells.
VERTEX_BLOCK = 2
# A point grows only from ground within this many blocks of its own (4 m):
# the facet under it spans those where ground is dense.
REACH_BLOCKS = 2
# The growth's TIN spans holes in the ground up to twice this many blocks
# (32 m) wide, which bounds its triangles: wider holes gain nothing on the
# ISPRS samples, and a candidate has ground within REACH_BLOCKS anyway.
HOLE_BLOCKS = 8


def classify_ground(
    x: ArrayLike,
    y: ArrayLike,
    z: ArrayLike,
    *,
    params: Parameters | None = None,
    progress: bool = False,
    timings: dict[str, float] | None = None,
) -> NDArray[np.bool_]:
    """Classifies ground in a point cloud given in metres.

    Returns a bool array, True for ground, one entry per point. `params`
    defaults to `DEFAULT_PARAMETERS` (airborne data); `progress` shows a
    progress bar over the openings on stderr; `timings`, when given,
    receives the seconds spent per stage (added to what it holds). A line
    per step goes to the "korval" logger at INFO level.

    Raises `InputError` for arrays of different lengths, an empty cloud, a NaN
    or infinite coordinate, all points at one spot, too few points to model
    the terrain (fewer than three occupied grid cells), or a cloud too wide
    for one grid. A cloud where no point lies on the terrain model gives an
    all-False result and a `NoGroundWarning`.

    The grids are anchored at multiples of `cell_m * 2**fill_levels` from the
    coordinate origin: the same points shifted by a multiple of that block
    get the same labels, and tiles of a survey share cell boundaries. The
    coordinates are centred on such a multiple near the cloud's south-west
    corner before anything else, so that projected coordinates with large
    offsets (UTM northings of 5e6 m) lose no precision.
    """
    params = DEFAULT_PARAMETERS if params is None else params
    x, y, z = _checked_coordinates(x, y, z)
    block = params.cell_m * 2**params.fill_levels
    x, y = x - math.floor(x.min() / block) * block, y - math.floor(y.min() / block) * block
    return _classify(x, y, z, params, Stages(timings), progress, log=_log.info)


def ground_reach_m(params: Parameters | None = None) -> float:
    """How far, in metres, a point's label can depend on other points: the
    buffer a tile of a survey needs around it so that its labels are the
    ones the whole survey would get. The sum of each stage's reach: the
    fill (a block of `cell_m * 2**fill_levels` and the bilinear read of its
    neighbour's), the openings (a minimum, then a maximum filter of
    `max_window_m`), the closing of the low-outlier test (twice
    `outlier_reach_m`), the terrain's slope, its support and its bilinear
    read (a cell each), the bump test (`bump_reach_m`), each growth round
    (the facet over a point, up to the TIN's widest hole, and the facet its
    mirror lands on beyond a step) and the summit test (`summit_reach_m`).
    Object regions and detached pieces of terrain are decided whole and
    reach farther where they are larger: docs/package.md."""
    p = DEFAULT_PARAMETERS if params is None else params
    fill = 2 * p.cell_m * 2**p.fill_levels
    facet = (2 * HOLE_BLOCKS + REACH_BLOCKS) * VERTEX_BLOCK * p.cell_m
    growth = p.grow_rounds * 2 * facet
    return fill + 2 * p.max_window_m + 2 * p.outlier_reach_m + 3 * p.cell_m + p.bump_reach_m + growth + p.summit_reach_m


def _checked_coordinates(*xyz: ArrayLike) -> tuple[NDArray[np.float64], ...]:
    arrays = tuple(np.ascontiguousarray(a, dtype=np.float64) for a in xyz)
    if any(a.ndim != 1 for a in arrays) or len({a.size for a in arrays}) != 1:
        shapes = ", ".join(str(a.shape) for a in arrays)
        raise InputError(f"x, y and z must be 1-D arrays of one length (got shapes {shapes})")
    n = arrays[0].size
    if n == 0:
        raise InputError("empty cloud: there are no points to classify")
    finite = np.isfinite(arrays[0]) & np.isfinite(arrays[1]) & np.isfinite(arrays[2])
    if not finite.all():
        bad = np.flatnonzero(~finite)
        raise InputError(
            f"{bad.size:,} of {n:,} points have a NaN or infinite coordinate (the first at index {bad[0]})"
        )
    x, y = arrays[0], arrays[1]
    if x.min() == x.max() and y.min() == y.max():
        raise InputError(f"all {n:,} points lie at one spot (x {x[0]:.3f} m, y {y[0]:.3f} m): nothing to classify")
    return arrays


def _classify(x, y, z, params, stages, progress, log):
    with stages("lowest surface: lowest point per cell, fill"):
        grid = Grid.covering(x, y, params.cell_m, params.fill_levels)
        lowest = grid.lowest(x, y, z)
        occupied = np.isfinite(lowest)
        if occupied.sum() < LEAST_OCCUPIED_CELLS:
            raise InputError(
                f"too few points to model the terrain: {x.size:,} points fill {occupied.sum()} grid cell(s) of "
                f"{params.cell_m:g} m, at least {LEAST_OCCUPIED_CELLS} are needed"
            )
        surface = fill(lowest, occupied, params.fill_levels)
    with stages("objects: progressive opening"):
        surfaces = [surface]
        if params.nearest_fill_m > 0:
            surfaces.append(_nearest_filled(lowest, occupied, surface, params.nearest_fill_m / params.cell_m))
        objects, steep = _object_cells(surfaces, params, progress)
        structured = grid.vertical_structure(x, y, z, lowest, params.above_m)
        objects = _terraces_returned(objects, steep, structured, lowest, grid.lowest_positions(x, y, z, lowest),
                                     occupied, params)  # fmt: skip
        raised_large = _raised_large_pieces(objects, surface, lowest, occupied, params)
        objects |= _raised_pieces(objects, surface, lowest, occupied, params) | raised_large
        objects &= ~_continued_terrain(objects, steep, structured, surface, occupied, params)
    log(f"grid: {grid.rows:,} x {grid.cols:,} cells of {params.cell_m:g} m, {occupied.sum():,} occupied, "
        f"{(objects & occupied).sum():,} of them objects")  # fmt: skip
    with stages("terrain: fill, slope"):
        terrain = fill(lowest, occupied & ~objects, params.fill_levels)
        outlier_below = _low_outlier_limit(terrain, occupied & ~objects, params)
        pits = outlier_below > -np.inf
        if pits.any():
            terrain = fill(lowest, occupied & ~objects & ~pits, params.fill_levels)
        rise_y, rise_x = np.gradient(terrain, params.cell_m)
        slope = np.hypot(rise_x, rise_y)
    with stages("labels: height above the terrain"):
        cells = grid.cell_of(x, y)
        known = occupied & ~objects & ~pits
        placed, supported = _supported_terrain(grid, x, y, z, cells, lowest, known, terrain, rise_x, rise_y, params)
        supported = supported.ravel()[cells]
        height = z - grid.sample(placed, x, y)
        per_slope = np.where(supported, params.supported_per_slope_m, params.above_per_slope_m)
        unsure = per_slope * grid.sample(slope, x, y)
        # NaN (out of the fill's reach): not ground.
        # A lone return (no vertical structure in its cell) where dense points do not support the terrain.
        noise = np.where(supported | structured.ravel()[cells], 0.0, params.grow_noise_m)
        ground = (height >= -params.below_m - unsure) & (height <= params.above_m + unsure)
        ground &= z >= outlier_below.ravel()[cells]
        if params.bump_reach_m > 0:
            ground &= ~_bumps(grid, x, y, z, cells, lowest, known, ground & ~supported, params)
    log(f"labels: {ground.sum():,} ground points, {pits.sum():,} cells of low outliers")
    if not ground.any():
        warnings.warn(
            f"no ground found: none of the {x.size:,} points lies on the terrain model (points farther apart "
            f"than the fill reaches, {params.cell_m * 2**params.fill_levels:g} m)",
            NoGroundWarning,
            stacklevel=3,
        )
        return ground
    if params.grow_rounds > 0:
        with stages("densification: distance and angle to the ground"):
            blocks = _block_of(grid, cells, VERTEX_BLOCK)
            labelled = ground.copy()
            barred = raised_large.ravel()[cells]
            for _ in range(params.grow_rounds):
                grown = _grown_ground(grid, cells, blocks, x, y, z, ground, barred, noise, params)
                ground[grown] = True
                log(f"densification: {grown.size:,} points join the ground")
            raised = _raised_growth(grid, cells, z, labelled, ground & ~labelled, params)
            ground[raised] = False
            log(f"densification: {raised.sum():,} grown points lie wholly above the ground around them")
    if params.summit_reach_m > 0:
        with stages("summits: ground standing above the ground around it"):
            summits = _summits(grid, cells, z, ground, ~supported, params)
            ground[summits] = False
        log(f"summits: {summits.sum():,} ground points stand above all the ground around them")
    return ground


@dataclass(frozen=True)
class Grid:
    """A raster of square cells from the coordinate origin, with a whole
    number of blocks of `cell * 2**levels` in each direction, so that every
    level of the fill has whole cells. The coordinates are centred on a
    multiple of that block (`classify_ground`), so they are not negative."""

    rows: int
    cols: int
    cell: float

    @classmethod
    def covering(cls, x, y, cell, levels):
        block = cell * 2**levels
        blocks_x = math.floor(x.max() / block) + 1
        blocks_y = math.floor(y.max() / block) + 1
        if blocks_x * blocks_y * 4**levels > MOST_GRID_CELLS:
            raise InputError(
                f"the cloud spans {np.ptp(x):,.0f} m x {np.ptp(y):,.0f} m: more than {MOST_GRID_CELLS:,} grid cells of "
                f"{cell:g} m; classify it in tiles"
            )
        return cls(blocks_y * 2**levels, blocks_x * 2**levels, cell)

    def cell_of(self, x, y):
        """The flat index (row * cols + col) of the cell holding each point."""
        row = np.floor(y / self.cell).astype(np.int64)
        col = np.floor(x / self.cell).astype(np.int64)
        return row * self.cols + col

    def lowest(self, x, y, z):
        """The lowest z of every cell, +inf where a cell holds no point."""
        lowest = np.full(self.rows * self.cols, np.inf)
        np.minimum.at(lowest, self.cell_of(x, y), z)
        return lowest.reshape(self.rows, self.cols)

    def lowest_positions(self, x, y, z, lowest):
        """The x and y of every cell's lowest point (the first of equals),
        NaN where a cell holds no point."""
        cells = self.cell_of(x, y)
        on = np.flatnonzero(z == lowest.ravel()[cells])[::-1]  # reversed: the first of equals wins
        at_x, at_y = np.full(self.rows * self.cols, np.nan), np.full(self.rows * self.cols, np.nan)
        at_x[cells[on]], at_y[cells[on]] = x[on], y[on]
        return at_x.reshape(self.rows, self.cols), at_y.reshape(self.rows, self.cols)

    def vertical_structure(self, x, y, z, lowest, above):
        """Cells holding a point more than `above` over their lowest one."""
        cells = self.cell_of(x, y)
        raised = np.bincount(cells, weights=z > lowest.ravel()[cells] + above, minlength=self.rows * self.cols)
        return raised.reshape(self.rows, self.cols) > 0

    def sample(self, image, x, y):
        """Bilinear interpolation of a cell-centred image at the points."""
        return ndimage.map_coordinates(image, [y / self.cell - 0.5, x / self.cell - 0.5], order=1, mode="nearest")


def fill(values, known, levels):
    """`values` where `known`, elsewhere interpolated from the means of
    coarser cells (2x2, 4x4, ... up to 2**levels cells); NaN where no known
    value lies within that reach."""
    return _push_pull(np.where(known, values, 0.0), known.astype(np.float64), levels)


def _push_pull(sums, weights, levels):
    mean = np.divide(sums, weights, out=np.full(sums.shape, np.nan), where=weights > 0)
    if levels == 0:
        return mean
    rows, cols = sums.shape
    coarse = _push_pull(
        sums.reshape(rows // 2, 2, cols // 2, 2).sum(axis=(1, 3)),
        weights.reshape(rows // 2, 2, cols // 2, 2).sum(axis=(1, 3)),
        levels - 1,
    )
    # Fine cell centres in coarse cell units, for a bilinear read of the coarse level.
    at = np.meshgrid((np.arange(rows) + 0.5) / 2 - 0.5, (np.arange(cols) + 0.5) / 2 - 0.5, indexing="ij")
    coarse_known = np.isfinite(coarse)
    total = ndimage.map_coordinates(np.where(coarse_known, coarse, 0.0), at, order=1, mode="nearest")
    share = ndimage.map_coordinates(coarse_known.astype(np.float64), at, order=1, mode="nearest")
    upsampled = np.divide(total, share, out=np.full(total.shape, np.nan), where=share > 1e-9)
    return np.where(weights > 0, mean, upsampled)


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


def _supported_terrain(grid, x, y, z, cells, lowest, known, terrain, rise_x, rise_y, params):
    """The terrain model with each terrain cell's value carried along the
    slope from where its lowest point lies to the cell's centre, and the
    cells where the points support that model.

    The fill puts each cell's lowest point at the cell's centre; on a slope
    that point lies downhill of it, so the model runs below the ground (by
    up to the slope times half a cell, and at the top edge of a steep bank
    by much more: there the cell's lowest point lies at the bank's foot).
    The labels allow for what is left with `above_per_slope_m`. A cell is
    supported when at least SUPPORTED_CELLS of the 3 x 3 cells around it
    hold terrain and their values lie on a plane within
    SUPPORTED_SPREAD_SHARE of `above_m` (root mean square): there the model
    is sure, and the labels allow only `supported_per_slope_m` per unit of
    slope. Sparse points leave most cells empty, and terrain that bends
    within a cell or two (steps, the crests of steep faces, the lowest
    points of vegetation among those of the ground) strays from any plane:
    there the first allowance holds."""
    on_lowest = np.flatnonzero(z == lowest.ravel()[cells])
    offset_x = np.zeros(grid.rows * grid.cols)
    offset_y = np.zeros(grid.rows * grid.cols)
    at = cells[on_lowest]
    offset_x[at] = x[on_lowest] - (at % grid.cols + 0.5) * grid.cell
    offset_y[at] = y[on_lowest] - (at // grid.cols + 0.5) * grid.cell
    shift = rise_x * offset_x.reshape(terrain.shape) + rise_y * offset_y.reshape(terrain.shape)
    placed = np.where(known, terrain - shift, terrain)
    around = ndimage.correlate(known.astype(np.uint8), np.ones((3, 3), dtype=np.uint8), mode="constant")
    candidates = np.nonzero(around >= SUPPORTED_CELLS)
    _, spread = _local_plane(placed, known, 1, candidates, least_det=0.0)
    supported = np.zeros(known.shape, dtype=bool)
    supported[candidates] = spread <= SUPPORTED_SPREAD_SHARE * params.above_m
    return placed, supported


def _bumps(grid, x, y, z, cells, lowest, known, tested, params):
    """The `tested` points that stand out of the terrain around them: more
    than `bump_min_m` above the least-squares plane of the terrain cells
    within `bump_reach_m` (their lowest points; the point's own cell left
    out, since where points are sparse a lone return from a bush or a post
    is its cell's lowest point and the terrain model runs through it), and
    more than `above_m` plus BUMP_SPREADS times the spread of those cells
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
    plane, spread = _local_plane(lowest, known, radius, (row, col), own=False, offset=offset)
    rise = z[at] - plane
    with np.errstate(invalid="ignore"):
        bumps[at] = (rise > params.bump_min_m) & (rise > params.above_m + BUMP_SPREADS * spread)
    return bumps


def _grown_ground(grid, cells, blocks, x, y, z, ground, barred, noise, params):
    """Indices of the non-ground points, not `barred`, that join the ground as in a TIN
    densification: within `grow_max_m` of the plane of the ground facet
    under them, and seen from each of the facet's three corners at most
    `grow_max_angle_deg` off that plane, or `noise` (per point) farther.
    The vertices are the lowest ground point per block of VERTEX_BLOCK x
    VERTEX_BLOCK cells (`blocks`, per point), at most one per block, so the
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
    on_lowest = known[z[known] == lowest[blocks[known]]][::-1]  # reversed: the first of equals wins
    vertex = np.full(grid.rows * grid.cols, -1, dtype=np.int32)
    vertex[blocks[on_lowest]] = on_lowest
    vertex = vertex.reshape(grid.rows, grid.cols)[: grid.rows // VERTEX_BLOCK, : grid.cols // VERTEX_BLOCK]
    candidates = _within_reach(grid, blocks, lowest, z, ~ground & ~barred, params.grow_max_m)
    if candidates.size == 0:
        return candidates
    corners = _lattice_facets(vertex, x, y)
    candidates, under = _on_facets(grid, corners, x, y, cells[candidates], candidates)
    offset, reach = _facet_offset(x, y, z, corners[under], x[candidates], y[candidates], z[candidates])
    limit = np.minimum(params.grow_max_m, np.sin(np.radians(params.grow_max_angle_deg)) * reach + noise[candidates])
    near = np.abs(offset) <= limit
    # A facet whose corners differ in height by more than grow_step_m spans a step.
    step = ~near & (np.ptp(z[corners[under]], axis=1) > params.grow_step_m)
    beyond = _beyond_edge(grid, corners, x, y, z, candidates[step], corners[under[step]], noise, params)
    return np.concatenate([candidates[near], beyond])


def _on_facets(grid, corners, x, y, cells, points, beyond=True):
    """The `points` whose `cells` lie under a facet of the TIN (`corners`:
    point indices, shape (m, 3)), and the row of that facet for each. The
    TIN ends at its outermost vertices, short of the cloud's edge: with
    `beyond`, a point past them within REACH_BLOCKS blocks of a facet takes
    the nearest, whose plane continues the ground there."""
    facet = _facet_per_cell(grid, x[corners], y[corners], cells)
    at = facet[cells]
    outside = at < 0
    if beyond and outside.any():
        at[outside] = _nearest_facet(grid, x[corners], y[corners], cells[outside])
    return points[at >= 0], at[at >= 0]


def _nearest_facet(grid, tx, ty, cells):
    """The triangle (row of `tx`, `ty`) holding the centre of the cell
    nearest to each of `cells` within REACH_BLOCKS blocks, -1 where none."""
    reach = REACH_BLOCKS * VERTEX_BLOCK
    dr, dc = np.mgrid[-reach : reach + 1, -reach : reach + 1]
    by_distance = np.argsort(dr * dr + dc * dc, axis=None, kind="stable")
    dr, dc = dr.ravel()[by_distance], dc.ravel()[by_distance]
    row = cells[:, None] // grid.cols + dr
    col = cells[:, None] % grid.cols + dc
    inside = (row >= 0) & (row < grid.rows) & (col >= 0) & (col < grid.cols)
    around = np.where(inside, row * grid.cols + col, -1)
    facet = _facet_per_cell(grid, tx, ty, np.unique(around[inside]))
    found = np.where(inside, facet[np.maximum(around, 0)], -1)
    first = np.argmax(found >= 0, axis=1)  # the nearest: offsets run by distance
    return found[np.arange(cells.size), first]


def _facet_offset(x, y, z, corners, px, py, pz):
    """The signed perpendicular distance of points (px, py, pz) from the
    planes of their facets (`corners`, one row per point; positive above),
    and their distance from the nearest corner."""
    ax, ay, az = x[corners[:, 0]], y[corners[:, 0]], z[corners[:, 0]]
    ux, uy, uz = (v[corners[:, 1]] - a for v, a in ((x, ax), (y, ay), (z, az)))
    vx, vy, vz = (v[corners[:, 2]] - a for v, a in ((x, ax), (y, ay), (z, az)))
    nx, ny, nz = uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx
    # nz is twice the facet's area seen from above: never zero (_quad_triangles), its sign turns the normal up.
    offset = (px - ax) * nx + (py - ay) * ny + (pz - az) * nz
    offset = offset / np.sqrt(nx * nx + ny * ny + nz * nz) * np.sign(nz)
    reach = np.sqrt(np.min((px[:, None] - x[corners]) ** 2 + (py[:, None] - y[corners]) ** 2
                           + (pz[:, None] - z[corners]) ** 2, axis=1))  # fmt: skip
    return offset, reach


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
    order, at = _on_facets(grid, corners, x, y, grid.cell_of(mx, my), np.arange(points.size), beyond=False)
    offset, reach = _facet_offset(x, y, z, corners[at], mx[order], my[order], mz[order])
    below = np.minimum(params.grow_max_m, np.sin(np.radians(params.grow_max_angle_deg)) * reach) + noise[points[order]]
    behind = z[corners[at]].min(axis=1) >= z[corner[order]] - params.grow_step_m
    return np.unique(points[order][(offset >= -below) & behind])


def _lattice_facets(vertex, x, y):
    """The triangles (point indices, shape (m, 3)) of a lattice of vertices
    (`vertex`: a point index per block, -1 where none). An empty block
    within HOLE_BLOCKS of a vertex takes the nearest, as in a Voronoi
    diagram, so that each 2 x 2 group of blocks gives the triangles of the
    distinct vertices it holds: they span holes as a Delaunay triangulation
    would, and no triangle is wider than the holes they span."""
    empty = vertex < 0
    if empty.all():
        return np.empty((0, 3), dtype=np.int32)
    distance, nearest = ndimage.distance_transform_edt(empty, return_indices=True)
    filled = np.where(distance <= HOLE_BLOCKS, vertex[nearest[0], nearest[1]], -1)
    return _quad_triangles(filled, empty, x, y)


def _quad_triangles(vertex, repeated, x, y):
    """The triangles of each 2 x 2 group of a lattice of point indices (-1:
    none): two split along the shorter diagonal where the four differ, the
    one of the three that differ otherwise. A triangle can come from several
    groups only where `repeated` marks a block holding a vertex of another
    one: those are kept once. Triangles with no area are left out."""
    quads = (
        (slice(None, -1), slice(None, -1)),
        (slice(None, -1), slice(1, None)),
        (slice(1, None), slice(None, -1)),
        (slice(1, None), slice(1, None)),
    )
    a, b, c, d = (vertex[q].ravel() for q in quads)
    b = np.where(b == a, -1, b)
    c = np.where((c == a) | (c == b), -1, c)
    d = np.where((d == a) | (d == b) | (d == c), -1, d)
    has_a, has_b, has_c, has_d = a >= 0, b >= 0, c >= 0, d >= 0
    along_ad = (x[a] - x[d]) ** 2 + (y[a] - y[d]) ** 2 < (x[b] - x[c]) ** 2 + (y[b] - y[c]) ** 2
    shared = np.zeros(a.size, dtype=bool)
    for q in quads:
        shared |= repeated[q].ravel()
    triangles, once = [], []
    for corners, keep in (
        ((a, b, d), has_a & has_b & has_d & (~has_c | along_ad)),
        ((a, d, c), has_a & has_d & has_c & (~has_b | along_ad)),
        ((a, b, c), has_a & has_b & has_c & (~has_d | ~along_ad)),
        ((b, d, c), has_b & has_d & has_c & (~has_a | ~along_ad)),
    ):
        corners = np.stack(corners, axis=1)
        triangles.append(corners[keep & ~shared])
        once.append(corners[keep & shared])
    once = np.unique(np.sort(np.concatenate(once), axis=1), axis=0)
    triangles = np.concatenate([*triangles, once.astype(np.int32)])
    tx, ty = x[triangles], y[triangles]
    area2 = (tx[:, 1] - tx[:, 0]) * (ty[:, 2] - ty[:, 0]) - (ty[:, 1] - ty[:, 0]) * (tx[:, 2] - tx[:, 0])
    return triangles[area2 != 0]


def _within_reach(grid, blocks, lowest, z, candidate, reach):
    """The candidate points no more than `reach` above the highest or
    below the lowest vertex of the blocks within REACH_BLOCKS of theirs
    (`lowest`: the vertex height per block, +inf where none): the facet
    under a point spans those blocks where ground is dense."""
    heights = lowest.reshape(grid.rows, grid.cols)[: grid.rows // VERTEX_BLOCK, : grid.cols // VERTEX_BLOCK]
    size = 2 * REACH_BLOCKS + 1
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


def _facet_per_cell(grid, tx, ty, cells):
    """The triangle (row of `tx`, `ty`, shape (m, 3)) holding the centre of
    each of `cells`, in a flat grid (-1 elsewhere and outside them all):
    each triangle whose bounding box holds a wanted cell (a summed-area
    table counts them) visits the cells of that box, and only those wanted
    are tested."""
    wanted = np.zeros(grid.rows * grid.cols, dtype=bool)
    wanted[cells] = True
    c = grid.cell
    col0 = np.ceil(tx.min(axis=1) / c - 0.5).astype(np.int32)
    row0 = np.ceil(ty.min(axis=1) / c - 0.5).astype(np.int32)
    width = np.maximum(np.floor(tx.max(axis=1) / c - 0.5).astype(np.int32) - col0 + 1, 0)
    height = np.maximum(np.floor(ty.max(axis=1) / c - 0.5).astype(np.int32) - row0 + 1, 0)
    table = np.zeros((grid.rows + 1, grid.cols + 1), dtype=np.int32)
    table[1:, 1:] = wanted.reshape(grid.rows, grid.cols).cumsum(axis=0, dtype=np.int32).cumsum(axis=1)
    row1, col1 = row0 + height, col0 + width
    held = table[row1, col1] - table[row0, col1] - table[row1, col0] + table[row0, col0]
    count = np.where(held > 0, width * height, 0)
    owner = np.repeat(np.arange(tx.shape[0], dtype=np.int32), count)
    k = np.arange(owner.size, dtype=np.int32) - np.repeat(np.cumsum(count) - count, count).astype(np.int32)
    flat = (row0[owner] + k // width[owner]) * grid.cols + col0[owner] + k % width[owner]
    keep = wanted[flat]
    owner, flat = owner[keep], flat[keep]
    cx, cy = (flat % grid.cols + 0.5) * c, (flat // grid.cols + 0.5) * c
    x0, y0 = tx[owner, 0], ty[owner, 0]
    ux, uy = tx[owner, 1] - x0, ty[owner, 1] - y0
    vx, vy = tx[owner, 2] - x0, ty[owner, 2] - y0
    det = ux * vy - uy * vx
    dx, dy = cx - x0, cy - y0
    s = (dx * vy - dy * vx) / det
    t = (ux * dy - uy * dx) / det
    inside = (s >= -1e-9) & (t >= -1e-9) & (s + t <= 1 + 1e-9)
    facet = np.full(grid.rows * grid.cols, -1, dtype=np.int32)
    facet[flat[inside]] = owner[inside]
    return facet


def _nearest_filled(lowest, occupied, surface, reach):
    """`lowest` where `occupied`; an empty cell within `reach` cells of an
    occupied one takes the lowest point of the nearest; `surface` elsewhere."""
    distance, (row, col) = ndimage.distance_transform_edt(~occupied, return_indices=True)
    return np.where(distance <= reach, lowest[row, col], surface)


def _object_cells(surfaces, params, progress):
    """Cells that an opening of half-width r cells lowers by more than
    max_slope * r * cell_m in any of `surfaces`, for r = 1 ...
    max_window_m / cell_m; and those it lowers by more than
    terrain_max_slope * r * cell_m in all of them.

    Each opening is compared with the one before: an object stands out in
    a single step. Where the empty cells along a wall ramp down from a roof
    (filled by averaging), each opening lowers a low, wide roof a little
    from its edge, none by enough; filled from the nearest points, a wall
    stays a step, but so does the rise between two points of a sparse
    slope, which the openings lower steeply."""
    objects = np.zeros(surfaces[0].shape, dtype=bool)
    steep = np.ones(surfaces[0].shape, dtype=bool)
    windows = range(1, int(round(params.max_window_m / params.cell_m)) + 1)
    for surface in surfaces:
        # Beyond the fill's reach the surface is NaN: open it as if it were high.
        surface = np.where(np.isnan(surface), np.nanmax(surface, initial=0.0), surface)
        steep_here = np.zeros(surface.shape, dtype=bool)
        for radius in _progress(windows, progress):
            size = 2 * radius + 1
            opened = ndimage.maximum_filter(ndimage.minimum_filter(surface, size, mode="nearest"), size, mode="nearest")
            lowered = surface - opened
            objects |= lowered > params.max_slope * radius * params.cell_m
            steep_here |= lowered > params.terrain_max_slope * radius * params.cell_m
            surface = opened
        steep &= steep_here
    return objects, steep


def _terraces_returned(objects, steep, structured, lowest, lowest_at, occupied, params):
    """The object cells, less those of terrain-like regions that stand out
    less than `terrain_max_slope`: terrace edges, ridges and embankments
    that the openings flagged.

    A region is a group of object cells, joined across gaps of one cell (a
    terrace edge flagged cell by cell is one region). It is terrain-like
    when it continues the terrain: at least `continued_share` of the
    occupied terrain cells within two cells of it lie less than
    `terrace_step_m` below the highest lowest point near them; a roof or a
    crown rises more than that above the ground beside it. An embankment
    or a ridge with steep sides leaves no such rim, but the openings flag
    its top by a small margin: it is terrain-like too when it stands out
    steeper than `terrain_max_slope` over less than `steep_share` of its
    area, less than that share of the steps from the terrain into it are
    walls (`_edge_steps`; with no step seen, it stays an object), and it
    rises more than `embankment_min_m` above `continued_share` of its rim.
    A flat roof wider than a few times its height stands out gently too,
    but walls bound it all round; where points are sparse, a field of
    crops gives one return per pulse and no wall is seen, but most crops
    grow lower than that. Low vegetation is terrain-like too, but it has
    vertical structure (`structured` cells: returns spread above the
    lowest one), a terrace top is a surface: a region where
    `continued_share` of its occupied cells and rim is structured stays an
    object."""
    linked = ndimage.binary_closing(objects, np.ones((3, 3), dtype=bool)) | objects
    region, count = ndimage.label(linked, structure=np.ones((3, 3), dtype=bool))
    if count == 0:
        return objects
    region = np.where(objects, region, 0)
    size = 2 * RIM_CELLS + 1
    top = ndimage.maximum_filter(np.where(objects & occupied, lowest, -np.inf), size, mode="constant", cval=-np.inf)
    beside = ndimage.maximum_filter(region, size, mode="constant")
    rim = ~objects & occupied & (beside > 0) & np.isfinite(top)
    below_top = top[rim] - lowest[rim]
    rim_cells = np.bincount(beside[rim], minlength=count + 1)
    continued = np.bincount(beside[rim], weights=below_top < params.terrace_step_m, minlength=count + 1)
    raised = np.bincount(beside[rim], weights=below_top > params.embankment_min_m, minlength=count + 1)
    around = np.where(objects, region, beside)
    seen = occupied & (around > 0)
    seen_cells = np.bincount(around[seen], minlength=count + 1)
    vegetated = np.bincount(around[seen & structured], minlength=count + 1)
    area = np.bincount(region.ravel(), minlength=count + 1)
    steep_area = np.bincount(region[steep], minlength=count + 1)
    steps, walls = _edge_steps(region, count, lowest, lowest_at, occupied, params.wall_slope)
    share = params.continued_share
    continuing = (continued >= share * rim_cells) & (rim_cells > 0)
    gentle = (steep_area < params.steep_share * area) & (walls < params.steep_share * steps)
    gentle &= raised >= share * rim_cells
    returned = (continuing | gentle) & (vegetated < share * seen_cells)
    returned[0] = False
    return objects & ~(returned[region] & ~steep)


def _continued_terrain(objects, steep, structured, surface, occupied, params):
    """The object cells that the terrain continues into smoothly: yards,
    terraces and courtyards inside a block of linked roofs, which the
    region tests decide only as a whole.

    Cells join along a row or a column where the filled lowest surface
    bends by at most `max_slope` per cell on both sides of the link (its
    rise changes by at most `max_slope` times `cell_m`): terrain, sloped
    or level, continues that smoothly, while a roof set against it meets
    it at a wall or a kink (a level roof on a slope). Cells joined are
    occupied, or empty between two occupied ones (scan lines leave single
    empty cells; a fill over wider holes ramps smoothly up a wall).
    Vegetated object cells (`structured`) never join. An occupied object
    cell, not steep, joined to at least CONTINUED_TERRAIN_M2 of occupied
    terrain cells is terrain."""
    bridged = occupied.copy()
    bridged[:, 1:-1] |= occupied[:, :-2] & occupied[:, 2:]
    bridged[1:-1, :] |= occupied[:-2, :] & occupied[2:, :]
    joinable = bridged & ~(structured & objects)
    bend = params.max_slope * params.cell_m
    piece, count = _linked_pieces(surface, joinable, lambda s, k: _even_links(s, k, bend))
    terrain_cells = np.bincount(piece[joinable & occupied & ~objects], minlength=count + 1)
    return objects & occupied & ~steep & joinable & (terrain_cells[piece] * params.cell_m**2 >= CONTINUED_TERRAIN_M2)


def _even_links(surface, known, bend):
    """For each cell and its neighbour along a row (shape (rows, cols - 1)):
    both known, and the rise between them differs by at most `bend` from
    the rise before and from the rise after."""
    rise, before, after = _rises(surface)
    with np.errstate(invalid="ignore"):
        even = (np.abs(rise - before) <= bend) & (np.abs(rise - after) <= bend)
    return even & known[:, :-1] & known[:, 1:]


def _raised_pieces(objects, surface, lowest, occupied, params):
    """Cells of detached pieces of terrain that lie wholly above the terrain
    around them: a low roof amid higher ones, a structure at the cloud's
    edge, a deck, where no window of the openings fits between objects.

    The cells left by the openings fall into pieces: neighbours join when
    the lowest surface steps less than `terrace_step_m` between them, or
    changes its slope by less than that (steep terrain stays one piece; a
    wall cuts it). Only cells within `nearest_fill_m` (at least a cell) of
    a point join: farther off the fill only guesses the surface, and it
    ramps smoothly from a roof cut by the cloud's edge, or beside a gap in
    the data, down to the ground around, joining the two. A piece of
    `detached_area_m2` or more is terrain. A smaller one is an object when
    every occupied cell of it lies more than `above_m` plus RAISED_SPREADS
    times the spread of that terrain above the plane fitted to it within
    `max_window_m` (the terrain's own roughness: a hilltop or a ridge crest
    between flagged slopes stays)."""
    reach = max(params.nearest_fill_m / params.cell_m, 1.0)
    known, piece, area = _terrain_left(objects, surface, occupied, reach, params)
    terrain = known & (area[piece] >= params.detached_area_m2)
    detached = known & ~terrain
    tested = detached & occupied
    if not tested.any():
        return np.zeros(known.shape, dtype=bool)
    raised = _wholly_raised(piece, area.size, tested, lowest, lowest, terrain & occupied, params)
    return detached & raised[piece]


def _raised_large_pieces(objects, surface, lowest, occupied, params):
    """Cells of detached pieces of terrain of `detached_area_m2` or more
    that lie wholly above the other terrain around them (`_wholly_raised`,
    against the pieces of that area but their own): a roof cut by the
    cloud's edge, or set into a hillside between the ground and a taller
    building, where no window of the openings fits. Here only cells next
    to a point join: beyond the cloud's edge the fill ramps from such a
    roof down to the ground within `nearest_fill_m` too. The growth does
    not enter these cells: level with the uphill ground, it would carry
    the roof back."""
    raised = np.zeros(objects.shape, dtype=bool)
    if params.detached_area_m2 <= 0:
        return raised
    known, piece, area = _terrain_left(objects, surface, occupied, 1.0, params)
    terrain = known & occupied & (area[piece] >= params.detached_area_m2)
    radius = max(1, int(round(params.max_window_m / params.cell_m)))
    for label, box in enumerate(ndimage.find_objects(piece), start=1):
        if box is None or area[label] < params.detached_area_m2:
            continue
        # The piece's bounding box and the planes' reach around it.
        around = tuple(slice(max(b.start - radius, 0), b.stop + radius) for b in box)
        own = piece[around] == label
        others = terrain[around] & ~own
        if others.any() and _wholly_raised(own.astype(np.int64), 2, own & occupied[around], lowest[around],
                                           lowest[around], others, params)[1]:  # fmt: skip
            raised[around] |= own
    return raised


def _terrain_left(objects, surface, occupied, reach, params):
    """The cells the openings leave, within `reach` cells of a point, where
    the lowest surface is known; the pieces they fall into
    (`_terrain_pieces`, 0 elsewhere) and each piece's area in m²."""
    known = ~objects & np.isfinite(surface) & (ndimage.distance_transform_edt(~occupied) <= reach)
    piece = _terrain_pieces(surface, known, params.terrace_step_m)
    area = np.bincount(piece[known], minlength=piece.max() + 1) * params.cell_m**2
    return known, piece, area


def _wholly_raised(piece, count, tested, height, terrain_height, terrain, params):
    """Per piece (`piece`: a label per cell, below `count`), whether every
    `tested` cell of it lies (`height`) more than `above_m` plus
    RAISED_SPREADS times the spread of the `terrain` cells within
    `max_window_m` (`terrain_height`) above their least-squares plane. A
    piece with no plane at a cell is not raised."""
    radius = max(1, int(round(params.max_window_m / params.cell_m)))
    cells = np.nonzero(tested)
    plane, spread = _local_plane(terrain_height, terrain, radius, cells)
    excess = height[cells] - plane - RAISED_SPREADS * spread
    lowest_excess = np.full(count, np.nan)
    np.fmin.at(lowest_excess, piece[tested], excess)  # NaN where no plane: not raised
    return lowest_excess > params.above_m


def _raised_growth(grid, cells, z, labelled, grown, params):
    """The `grown` points in pieces of grown ground that lie wholly above
    the `labelled` ground around them (`_wholly_raised`): the growth,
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
    raised = _wholly_raised(piece, count + 1, own, top, base, np.isfinite(base), params)
    return grown & raised[piece.ravel()[cells]]


def _summits(grid, cells, z, ground, tested, params):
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
    having one above them within a cell."""
    size = grid.rows * grid.cols
    known = np.flatnonzero(ground)
    highest = np.full(size, -np.inf)
    np.maximum.at(highest, cells[known], z[known])
    on_top = known[z[known] == highest[cells[known]]][::-1]  # reversed: the first of equals wins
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


def _terrain_pieces(surface, known, step):
    """A label per cell: the piece of `known` cells it belongs to, joining
    4-neighbours where the surface steps by at most `step` or its slope
    changes by at most `step` on either side of the step. Cells not known
    are 0."""
    return _linked_pieces(surface, known, lambda s, k: _smooth_links(s, k, step))[0]


def _linked_pieces(surface, known, links):
    """A label per cell (0 where not `known`) and the number of labels:
    the pieces of `known` cells joined where `links(surface, known)` (per
    cell and its neighbour along a row, shape (rows, cols - 1)) joins them
    along rows, and the same on the transposed grids along columns."""
    rows, cols = surface.shape
    # Cells at even positions of a grid of twice the size, the links between them at odd ones.
    joined = np.zeros((2 * rows - 1, 2 * cols - 1), dtype=bool)
    joined[::2, ::2] = known
    joined[::2, 1::2] = links(surface, known)
    joined[1::2, ::2] = links(surface.T, known.T).T
    piece, count = ndimage.label(joined)
    return piece[::2, ::2], count


def _smooth_links(surface, known, step):
    """For each cell and its neighbour along a row (shape (rows, cols - 1)):
    both known, and the surface steps by at most `step` between them or its
    slope changes by at most that on either side of the step."""
    rise, before, after = _rises(surface)
    with np.errstate(invalid="ignore"):
        smooth = (np.abs(rise) <= step) | (np.abs(rise - before) <= step) | (np.abs(rise - after) <= step)
    return smooth & known[:, :-1] & known[:, 1:]


def _rises(surface):
    """The rise from each cell to its neighbour along a row (shape (rows,
    cols - 1)), and the rises before and after it (NaN at the ends)."""
    rise = np.diff(surface, axis=1)
    before = np.full(rise.shape, np.nan)
    before[:, 1:] = rise[:, :-1]
    after = np.full(rise.shape, np.nan)
    after[:, :-1] = rise[:, 1:]
    return rise, before, after


def _local_plane(values, known, radius, cells, least_det=1.0, own=True, offset=(0.0, 0.0)):
    """At each of `cells` (row and column arrays), the least-squares plane
    of the `known` cells within `radius` cells of it (a square window) read
    there (`offset`: rows and columns from the cell's centre), and the root
    mean square of their residuals; NaN where fewer than
    LEAST_PLANE_CELLS cells, or cells all in a line (the determinant of
    their positions' covariance, in cells to the fourth, at most
    `least_det`), give no plane. Without `own`, each window leaves its
    centre cell out."""
    rows, cols = values.shape
    at_row, at_col = cells
    level = values[known].mean() if known.any() else 0.0
    height = np.where(known, values - level, 0.0)  # near zero: little cancellation in the moments
    row, col = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(cols, dtype=np.float64), indexing="ij")
    weight = known.astype(np.float64)
    size = 2 * radius + 1

    def window_sum(image):
        """The sums over the windows at the cells: a box filter, whose
        running sums span a window, not the grid (a summed-area table of
        squared positions would cancel away the spread of a small window)."""
        total = ndimage.uniform_filter(image, size, mode="constant")[at_row, at_col] * size**2
        return total if own else total - image[at_row, at_col]

    count = np.rint(window_sum(weight))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_c, mean_r, mean_h = (window_sum(a) / count for a in (weight * col, weight * row, height))
        cc = window_sum(weight * col * col) / count - mean_c * mean_c
        rr = window_sum(weight * row * row) / count - mean_r * mean_r
        cr = window_sum(weight * col * row) / count - mean_c * mean_r
        ch = window_sum(col * height) / count - mean_c * mean_h
        rh = window_sum(row * height) / count - mean_r * mean_h
        hh = window_sum(height * height) / count - mean_h * mean_h
        det = cc * rr - cr * cr
        along_c = (ch * rr - rh * cr) / det
        along_r = (rh * cc - ch * cr) / det
        plane = level + mean_h + along_c * (at_col + offset[1] - mean_c) + along_r * (at_row + offset[0] - mean_r)
        spread = np.sqrt(np.maximum(hh - along_c * ch - along_r * rh, 0.0))
    defined = (count >= LEAST_PLANE_CELLS) & (det > least_det)
    return np.where(defined, plane, np.nan), np.where(defined, spread, np.nan)


def _edge_steps(region, count, lowest, lowest_at, occupied, wall_slope):
    """Per region, the steps from an occupied terrain cell (region 0) to a
    neighbouring occupied cell of the region, and how many of them are
    walls: the region's lowest point rises more than `wall_slope` times
    the distance between the two lowest points (`lowest_at`: their x and
    y). Neighbours share a cell edge: a wall seen from farther off looks
    gentler (where points are sparse, few steps are seen at all)."""
    at_x, at_y = lowest_at
    rows, cols = region.shape
    steps = np.zeros(count + 1)
    walls = np.zeros(count + 1)
    for dr, dc in ((0, 1), (1, 0)):
        a = (slice(0, rows - dr), slice(0, cols - dc))
        b = (slice(dr, rows), slice(dc, cols))
        for inner, outer in ((a, b), (b, a)):
            edge = occupied[inner] & occupied[outer] & (region[inner] > 0) & (region[outer] == 0)
            rise = lowest[inner][edge] - lowest[outer][edge]
            run = np.hypot(at_x[inner][edge] - at_x[outer][edge], at_y[inner][edge] - at_y[outer][edge])
            steps += np.bincount(region[inner][edge], minlength=count + 1)
            walls += np.bincount(region[inner][edge], weights=rise > wall_slope * run, minlength=count + 1)
    return steps, walls


def _progress(items, enabled):
    try:
        from tqdm import tqdm
    except ImportError:  # the bar is a nicety
        enabled = False
    return tqdm(items, desc="openings", unit="window", leave=False) if enabled else items


class Stages:
    """Wall-clock seconds per named stage, added into `seconds` (a stage
    entered again accumulates); a new dict when none is given."""

    def __init__(self, seconds: dict[str, float] | None = None) -> None:
        self.seconds = {} if seconds is None else seconds

    @contextlib.contextmanager
    def __call__(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start
