"""The terrain a classification gives: a TIN (Delaunay triangulation) of the
final ground points, read at the centres of raster cells (the DTM) and under
every point (its height above ground). Where the dense ground stage lays
patches, the DTM takes the ground's local planes instead
(`ground_plane_heights`).

The DTM's cells lie on a global grid: their edges are integer multiples of
the cell size in the cloud's coordinates, as the classifier's own grids are,
so the rasters of a survey's tiles share their cells and mosaic without
overlap or gap. A cell takes the TIN's height at its centre; it is nodata
outside the ground's convex hull and under a triangle with an edge longer
than `MAX_EDGE_M` (a span with no ground within tens of metres, across
which a TIN only guesses, and which a tile of a survey could not rebuild
from its buffer). The height of a point outside the TIN is its height above
the nearest ground point. Heights are computed from coordinate differences
within a triangle whose corners are taken in one order (west to east), so a
cell or a point gets the same value whatever other points the TIN holds
around that triangle: a tile gives the whole cloud's values.
"""

import math
import os
import time
from dataclasses import dataclass

import numpy as np
import pyproj
from affine import Affine
from numpy.typing import ArrayLike, NDArray
from scipy.spatial import Delaunay, QhullError, cKDTree

from .classify import block_origin, classify_ground
from .errors import InputError
from .parameters import DEFAULT_PARAMETERS, Parameters
from .raster import write_geotiff
from .stages.dense import surface_heights

# The longest triangle edge the DTM interpolates across, in metres: lakes
# and clearings of the ground points' spacing are bridged, the gap between
# two separate patches of a survey is not. A survey's buffer is longer.
MAX_EDGE_M = 100.0


@dataclass(frozen=True, eq=False)
class Terrain:
    """A DTM raster: `values[row, col]` in the cloud's z unit, row 0
    northernmost, NaN for nodata; `transform` maps (col, row) to the x, y of
    a cell's north-west corner; `crs` is the cloud's (None when unknown)."""

    values: NDArray[np.float64]
    transform: Affine
    crs: pyproj.CRS | None = None

    @property
    def cell_size(self) -> float:
        return float(self.transform.a)

    def in_units(self, horizontal_m: float, vertical_m: float) -> "Terrain":
        """The raster of a terrain in metres re-expressed in a file's units
        (metres per unit across and up), to be written with that file's CRS."""
        t = self.transform
        transform = Affine(*(v / horizontal_m for v in (t.a, t.b, t.c, t.d, t.e, t.f)))
        return Terrain(self.values / vertical_m, transform, self.crs)


@dataclass(frozen=True, eq=False)
class GroundResult:
    """What `classify_terrain` returns: the ground mask, every point's height
    above ground in metres (NaN only when there is no ground), and the DTM."""

    ground: NDArray[np.bool_]
    height_above_ground: NDArray[np.float64]
    terrain: Terrain


@dataclass(frozen=True, eq=False)
class GroundTin:
    """A TIN of ground points: of the points at one x, y, the lowest only.
    `triangles` holds each triangle's corners (indices into x, y, z) west to
    east, -1 for a triangle dropped for an edge longer than `max_edge_m`;
    None when the ground has fewer than three points or all lie on a line."""

    x: NDArray[np.float64]
    y: NDArray[np.float64]
    z: NDArray[np.float64]
    triangulation: Delaunay | None
    triangles: NDArray[np.int64] | None

    @classmethod
    def of(cls, x: ArrayLike, y: ArrayLike, z: ArrayLike, max_edge_m: float = MAX_EDGE_M) -> "GroundTin":
        x, y, z = (np.asarray(a, dtype=np.float64) for a in (x, y, z))
        order = np.lexsort((z, y, x))
        first = np.ones(order.size, dtype=bool)
        first[1:] = (np.diff(x[order]) != 0) | (np.diff(y[order]) != 0)
        x, y, z = x[order[first]], y[order[first]], z[order[first]]
        if x.size < 3:
            return cls(x, y, z, None, None)
        # Qhull works on coordinates near zero: projected coordinates of
        # millions of metres would cost it precision.
        anchor = np.array([math.floor(x.min()), math.floor(y.min())])
        # Inserted in bands west to east Qhull builds in 0.7 of the time it
        # takes in order of x; a Delaunay triangulation does not depend on it.
        bands = np.lexsort((x, np.floor((y - anchor[1]) / (16 * _spacing(x, y)))))
        x, y, z = x[bands], y[bands], z[bands]
        try:
            triangulation = Delaunay(np.column_stack([x, y]) - anchor)
        except QhullError:  # collinear
            return cls(x, y, z, None, None)
        corners = _west_to_east(triangulation.simplices.astype(np.int64), x, y)
        a, b, c = corners.T
        longest = np.maximum.reduce([np.hypot(x[a] - x[b], y[a] - y[b]), np.hypot(x[b] - x[c], y[b] - y[c]),
                                     np.hypot(x[a] - x[c], y[a] - y[c])])  # fmt: skip
        corners[longest > max_edge_m] = -1
        return cls(x, y, z, triangulation, corners)

    def heights(self, x: ArrayLike, y: ArrayLike) -> NDArray[np.float64]:
        """The TIN's height at each x, y; NaN outside it."""
        x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
        height = np.full(x.size, np.nan)
        if self.triangulation is None or self.triangles is None or x.size == 0:
            return height
        anchor = np.array([math.floor(self.x.min()), math.floor(self.y.min())])
        # The search walks from the triangle it found last: in rows half a
        # vertex spacing tall, west to east, each walk is a step or two (at
        # 10^6 points 0.27 s against 87 s in random order; SciPy computes
        # every triangle's barycentric transform before, 4.5 s there).
        order = np.lexsort((x, np.floor((y - anchor[1]) / (_spacing(self.x, self.y) / 2))))
        found = np.empty(x.size, dtype=np.int64)
        found[order] = self.triangulation.find_simplex(np.column_stack([x[order], y[order]]) - anchor)
        inside = np.flatnonzero(found >= 0)
        corners = self.triangles[found[inside]]
        kept = corners[:, 0] >= 0
        inside, corners = inside[kept], corners[kept]
        a, b, c = corners.T
        # Differences of the coordinates as given: the same in any tile.
        bx, by, cx, cy = self.x[b] - self.x[a], self.y[b] - self.y[a], self.x[c] - self.x[a], self.y[c] - self.y[a]
        px, py = x[inside] - self.x[a], y[inside] - self.y[a]
        det = bx * cy - cx * by
        u, v = (px * cy - cx * py) / det, (bx * py - px * by) / det
        height[inside] = self.z[a] + u * (self.z[b] - self.z[a]) + v * (self.z[c] - self.z[a])
        return height

    def height_above(self, x: ArrayLike, y: ArrayLike, z: ArrayLike) -> NDArray[np.float64]:
        """Each point's height above the TIN; outside it, above the nearest
        ground point; NaN for all when there is no ground."""
        x, y, z = (np.asarray(a, dtype=np.float64) for a in (x, y, z))
        ground = self.heights(x, y)
        outside = np.flatnonzero(np.isnan(ground))
        if outside.size and self.x.size:
            _, nearest = cKDTree(np.column_stack([self.x, self.y])).query(np.column_stack([x[outside], y[outside]]))
            ground[outside] = self.z[nearest]
        return z - ground

    def raster(
        self, cols: tuple[int, int], rows: tuple[int, int], cell: float, crs: pyproj.CRS | None = None
    ) -> Terrain:
        """The DTM over the cells [cols[0], cols[1]) x [rows[0], rows[1]) of
        the global grid of `cell`: cell (i, j) spans [i * cell, (i + 1) * cell)
        across and [j * cell, (j + 1) * cell) up."""
        centres_x = (np.arange(cols[0], cols[1]) + 0.5) * cell
        centres_y = (np.arange(rows[1] - 1, rows[0] - 1, -1) + 0.5) * cell  # north first
        grid_x, grid_y = np.meshgrid(centres_x, centres_y)
        values = self.heights(grid_x.ravel(), grid_y.ravel()).reshape(grid_x.shape)
        return Terrain(values, Affine(cell, 0.0, cols[0] * cell, 0.0, -cell, rows[1] * cell), crs)


def ground_plane_heights(
    x: NDArray[np.float64], y: NDArray[np.float64], z: NDArray[np.float64], ground: NDArray[np.bool_],
    qx: NDArray[np.float64], qy: NDArray[np.float64], params: Parameters,
) -> NDArray[np.float64]:  # fmt: skip
    """The height of the ground's local planes at qx, qy where the dense
    ground stage lays patches (`korval.stages.dense.surface_heights`), NaN
    elsewhere and when the stage is off. Coordinates are centred on a
    multiple of the fill block first, as the classifier centres them, so a
    tile of a survey gives the whole cloud's values."""
    if params.dense_max_side_m == 0 or not ground.any():
        return np.full(np.size(qx), np.nan)
    origin_x, origin_y = block_origin(x, y, params)
    return surface_heights(x - origin_x, y - origin_y, z, ground, qx - origin_x, qy - origin_y, params)


def with_ground_planes(
    terrain: Terrain, cols: tuple[int, int], rows: tuple[int, int], x: NDArray[np.float64], y: NDArray[np.float64],
    z: NDArray[np.float64], ground: NDArray[np.bool_], params: Parameters,
) -> Terrain:  # fmt: skip
    """The DTM of the cells `cols` x `rows` (as `GroundTin.raster` lays
    them) with the ground's local planes where they exist
    (`ground_plane_heights`): over a few metres of dense ground they follow
    the terrain closer than a TIN through every ground point's noise."""
    cell = terrain.cell_size
    centres_x = (np.arange(cols[0], cols[1]) + 0.5) * cell
    centres_y = (np.arange(rows[1] - 1, rows[0] - 1, -1) + 0.5) * cell  # north first
    grid_x, grid_y = np.meshgrid(centres_x, centres_y)
    planes = ground_plane_heights(x, y, z, ground, grid_x.ravel(), grid_y.ravel(), params)
    values = np.where(np.isnan(planes), terrain.values.ravel(), planes).reshape(terrain.values.shape)
    return Terrain(values, terrain.transform, terrain.crs)


def write_dtm(path: str | os.PathLike[str], terrain: Terrain) -> None:
    """Writes a DTM as a float32 Cloud-Optimized GeoTIFF, nodata NaN."""
    write_geotiff(path, terrain.values.astype(np.float32), terrain.transform, terrain.crs)


def _spacing(x: NDArray[np.float64], y: NDArray[np.float64]) -> float:
    """The mean spacing of points spread evenly over their bounding box."""
    return math.sqrt(max(np.ptp(x) * np.ptp(y), 1e-12) / x.size)


def _west_to_east(corners: NDArray[np.int64], x: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.int64]:
    """Each triangle's corners ordered by x, then y (three compare-swaps)."""
    corners = corners.copy()
    for i, j in ((0, 1), (1, 2), (0, 1)):
        p, q = corners[:, i], corners[:, j]
        swap = (x[p] > x[q]) | ((x[p] == x[q]) & (y[p] > y[q]))
        corners[swap, i], corners[swap, j] = q[swap], p[swap]
    return corners


def covering_cells(low: float, high: float, cell: float) -> tuple[int, int]:
    """The cells [first, end) of the global grid that hold coordinates from
    `low` to `high` (inclusive)."""
    return math.floor(low / cell), math.floor(high / cell) + 1


def centred_cells(low: float, high: float, cell: float) -> tuple[int, int]:
    """The cells [first, end) of the global grid whose centres lie in
    [low, high): adjacent spans sharing an edge share no cell and miss none."""
    return math.ceil(low / cell - 0.5), math.ceil(high / cell - 0.5)


def classify_terrain(
    x: ArrayLike,
    y: ArrayLike,
    z: ArrayLike,
    *,
    params: Parameters | None = None,
    candidates: ArrayLike | None = None,
    crs: pyproj.CRS | None = None,
    dtm_cell_m: float | None = None,
    progress: bool = False,
    timings: dict[str, float] | None = None,
) -> GroundResult:
    """Classifies ground as `classify_ground` does and returns it with the
    terrain: every point's height above ground and the DTM.

    `candidates`: a bool mask of the points that may be ground (default all);
    the others are never ground and do not enter the terrain, but get a
    height. `crs` is attached to the DTM; `dtm_cell_m` is its cell size in
    metres (default the classifier's `cell_m`). The DTM covers the cells of
    the global grid that hold the cloud's points. `timings` receives a
    "terrain: TIN of the ground" stage besides the classifier's. Raises what
    `classify_ground` raises, and `InputError` for a mask of another length
    or one that selects no point."""
    params = DEFAULT_PARAMETERS if params is None else params
    cell = params.cell_m if dtm_cell_m is None else float(dtm_cell_m)
    if not (math.isfinite(cell) and cell > 0):
        raise InputError(f"the DTM cell must be finite and > 0 metres (got {cell})")
    x, y, z = (np.asarray(a, dtype=np.float64) for a in (x, y, z))
    ground = np.zeros(x.shape, dtype=bool)
    if candidates is None:
        ground[...] = classify_ground(x, y, z, params=params, progress=progress, timings=timings)
    else:
        chosen = np.asarray(candidates, dtype=bool)
        if chosen.shape != x.shape:
            raise InputError(f"candidates must hold one flag per point ({x.size:,}), got shape {chosen.shape}")
        if not chosen.any():
            raise InputError("no point is a ground candidate")
        ground[chosen] = classify_ground(
            x[chosen], y[chosen], z[chosen], params=params, progress=progress, timings=timings
        )
    start = time.perf_counter()
    tin = GroundTin.of(x[ground], y[ground], z[ground])
    height = tin.height_above(x, y, z)
    cols, rows = covering_cells(x.min(), x.max(), cell), covering_cells(y.min(), y.max(), cell)
    terrain = with_ground_planes(tin.raster(cols, rows, cell, crs), cols, rows, x, y, z, ground, params)
    if timings is not None:
        timings["terrain: TIN of the ground"] = timings.get("terrain: TIN of the ground", 0.0) + (
            time.perf_counter() - start
        )
    return GroundResult(ground, height, terrain)
