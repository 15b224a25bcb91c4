"""The grid every stage works on and the fill that interpolates it: square
cells anchored at a multiple of the fill's largest block from the
coordinate origin, so that tiles of a survey share cell boundaries, and the
offset by which the coordinates were centred, which georeferences the grid."""

import math
from dataclasses import dataclass

import numpy as np
from scipy import ndimage

from ..errors import InputError

# 8 km x 8 km at 1 m cells, several GB of grids: larger clouds go in tiles.
MOST_GRID_CELLS = 2**26
# A grid costs about 170 bytes a cell: past a floor of 2**20 cells (a
# 1 km square at 1 m), it may hold at most this many cells per point, so
# that memory follows the points (points that sparse leave the fill, 64 m
# by default, nothing to reach).
MOST_CELLS_PER_POINT = 1024


@dataclass(frozen=True)
class Grid:
    """A raster of square cells from the coordinate origin, with a whole
    number of blocks of `cell * 2**levels` in each direction, so that every
    level of the fill has whole cells. The coordinates are centred on a
    multiple of that block (`classify_ground`), so they are not negative."""

    rows: int
    cols: int
    cell: float
    # Where the grid's south-west corner lies in the caller's coordinates.
    origin_x: float = 0.0
    origin_y: float = 0.0

    @classmethod
    def covering(cls, x, y, cell, levels, origin=(0.0, 0.0)):
        block = cell * 2**levels
        blocks_x = math.floor(x.max() / block) + 1
        blocks_y = math.floor(y.max() / block) + 1
        cells = blocks_x * blocks_y * 4**levels
        if cells > MOST_GRID_CELLS:
            raise InputError(
                f"the cloud spans {np.ptp(x):,.0f} m x {np.ptp(y):,.0f} m: more than {MOST_GRID_CELLS:,} grid cells of "
                f"{cell:g} m; classify it in tiles"
            )
        if cells > 2**20 + MOST_CELLS_PER_POINT * x.size:
            raise InputError(
                f"{x.size:,} points spread over {np.ptp(x):,.0f} m x {np.ptp(y):,.0f} m, within reach of each other: "
                f"more than {MOST_CELLS_PER_POINT:,} grid cells of {cell:g} m per point; too sparse for the grid "
                "(a larger cell_m)"
            )
        return cls(blocks_y * 2**levels, blocks_x * 2**levels, cell, *origin)

    def transform(self):
        """The affine transform of the grid's rasters with row 0 the
        northernmost (the grids themselves run from the south)."""
        from affine import Affine

        return Affine(self.cell, 0.0, self.origin_x, 0.0, -self.cell, self.origin_y + self.rows * self.cell)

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
        """The x and y of every cell's lowest point (of equals, the one
        `extreme_points` picks), NaN where a cell holds no point."""
        cells = self.cell_of(x, y)
        on = extreme_points(cells, z, np.flatnonzero(z == lowest.ravel()[cells]), x, y)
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


def extreme_points(groups, values, points, x, y, highest=False):
    """Of `points` (indices), the one with the lowest value (the highest
    with `highest`) in each of the `groups` (a key per point) they fall in.
    Ties go to the point with the smallest x, then y: a key of the point,
    never its position, so the labels do not depend on the points' order
    (points alike in x, y and the value are interchangeable)."""
    key = groups[points]
    order = np.lexsort((y[points], x[points], -values[points] if highest else values[points], key))
    ordered = key[order]
    first = np.ones(ordered.size, dtype=bool)
    first[1:] = ordered[1:] != ordered[:-1]
    return points[order[first]]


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
