"""Surface tools several stages share: pieces of cells joined where a
surface runs smoothly, the least-squares plane of the cells around a cell,
and whether a piece lies wholly above the terrain around it."""

import numpy as np
from scipy import ndimage

# A plane with a spread about it needs more cells than its three unknowns:
# a statistical floor, the same at any cell size.
LEAST_PLANE_CELLS = 6


def wholly_raised(piece, count, tested, height, terrain_height, terrain, params):
    """Per piece (`piece`: a label per cell, below `count`), whether every
    `tested` cell of it lies (`height`) more than `above_m` plus
    `raised_spreads` times the spread of the `terrain` cells within
    `max_window_m` (`terrain_height`) above their least-squares plane. A
    piece with no plane at a cell is not raised."""
    radius = max(1, int(round(params.max_window_m / params.cell_m)))
    cells = np.nonzero(tested)
    plane, spread = local_plane(terrain_height, terrain, radius, cells)
    excess = height[cells] - plane - params.raised_spreads * spread
    lowest_excess = np.full(count, np.nan)
    np.fmin.at(lowest_excess, piece[tested], excess)  # NaN where no plane: not raised
    return lowest_excess > params.above_m


def terrain_pieces(surface, known, step):
    """A label per cell: the piece of `known` cells it belongs to, joining
    4-neighbours where the surface steps by at most `step` or its slope
    changes by at most `step` on either side of the step. Cells not known
    are 0."""
    return linked_pieces(surface, known, lambda s, k: smooth_links(s, k, step))[0]


def linked_pieces(surface, known, links):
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


def smooth_links(surface, known, step):
    """For each cell and its neighbour along a row (shape (rows, cols - 1)):
    both known, and the surface steps by at most `step` between them or its
    slope changes by at most that on either side of the step."""
    rise, before, after = rises(surface)
    with np.errstate(invalid="ignore"):
        smooth = (np.abs(rise) <= step) | (np.abs(rise - before) <= step) | (np.abs(rise - after) <= step)
    return smooth & known[:, :-1] & known[:, 1:]


def rises(surface):
    """The rise from each cell to its neighbour along a row (shape (rows,
    cols - 1)), and the rises before and after it (NaN at the ends)."""
    rise = np.diff(surface, axis=1)
    before = np.full(rise.shape, np.nan)
    before[:, 1:] = rise[:, :-1]
    after = np.full(rise.shape, np.nan)
    after[:, :-1] = rise[:, 1:]
    return rise, before, after


def local_plane(values, known, radius, cells, least_det=1.0, own=True, offset=(0.0, 0.0)):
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
