"""Plane fits of many small patches in one call, on the kernels of
``_korval_native`` and its worker pool.

The patches come as compressed rows: flat float64 ``x``, ``y``, ``z`` holding
the points of every patch, patch after patch, and int64 ``offsets`` of one
entry more than there are patches, patch p being the points
``offsets[p]:offsets[p + 1]``. Each patch is fitted exactly as the
single-patch function fits it, bit for bit; results come back as flat arrays,
one value per patch, and a bool mask of one value per point. The patches are
spread over at most ``threads`` threads of the pool (0: all of them,
``patch_threads()``), with the GIL released while they are fitted. Bad
arguments raise ValueError, TypeError or OverflowError with fixed messages,
checked before any patch is fitted.
"""

import numpy as np
from numpy.typing import NDArray

__all__ = ["surface_robust_plane_patches", "uls_terrain_fit_patches", "ground_band_patches", "patch_threads"]

_Float64Array = NDArray[np.float64]
_Int64Array = NDArray[np.int64]
_BoolArray = NDArray[np.bool_]
_Flag = bool | np.bool_

def surface_robust_plane_patches(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    offsets: _Int64Array,
    asymmetric_high: _Flag,
    threads: int,
) -> tuple[
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _BoolArray,
    _BoolArray,
]:
    """``_korval_native.surface_robust_plane_experimental`` of every patch.

    Returns ``(b0, b1, b2, cx, cy, rms, fitted, mask)``: per patch the plane
    z = b0*(x - cx) + b1*(y - cy) + b2, its rms vertical residual and whether
    it was fitted (NaN in the six where the single call returns None), then
    the final selection per point (all false in a patch not fitted). Raises
    ValueError "x, y and z must have equal length", "offsets must not be
    empty", "offsets must start at zero", "final offset must equal x length"
    or "offsets must be non-decreasing".
    """

def uls_terrain_fit_patches(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    offsets: _Int64Array,
    max_rounds: int,
    threads: int,
) -> tuple[
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _Float64Array,
    _BoolArray,
    _Int64Array,
    _Int64Array,
    _BoolArray,
    _BoolArray,
]:
    """The iterated ULS terrain fit of every patch (docs/reference.md).

    A least-squares plane through the patch's finite points, centred on
    their median x and y, then up to ``max_rounds`` re-selections by
    ``_korval_native.uls_terrain_plane_iteration`` (4.0 scales below the
    plane, 1.8 above), each new selection refitted, until the selection stops
    changing or would keep fewer than three points. Returns ``(b0, b1, b2,
    cx, cy, rms, fitted, kept, rounds, converged, mask)``: per patch the
    plane (the least-squares plane of the returned selection), its rms,
    whether it was fitted (fewer than three finite points or an unsolvable
    system: NaN, 0 kept, 0 rounds), the number of kept points, the number of
    re-selections made and whether the last one changed nothing; then the
    selection per point. Raises ValueError "x, y and z must have equal
    length", "offsets must not be empty", "offsets must start at zero",
    "final offset must equal x length" or "offsets must be non-decreasing".
    """

def ground_band_patches(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    seed: _BoolArray,
    candidate: _BoolArray,
    cell: _Int64Array,
    cells: int,
    quads: _Int64Array,
    step: float,
    below: float,
    above: float,
    scale_floor: float,
    least_cut_share: float,
    threads: int,
) -> tuple[_BoolArray, _BoolArray, _BoolArray]:
    """The ground of points under patches of four lattice cells, decided by
    each patch's band and the tent-weighted votes (docs/reference.md).

    ``cell``: each point's cell, 0 to ``cells - 1``, on a lattice of
    ``step`` metres; ``quads``: four cells per patch, its quarters (0, 0),
    (1, 0), (0, 1), (1, 1) of column and row about its node (a cell is
    quarter q of at most one patch). A patch's points are its quarters',
    quarter after quarter, a cell's in point order. In each patch: the
    asymmetric ``_korval_native.surface_robust_plane_experimental`` of its
    ``seed`` points, ``_korval_native.uls_terrain_plane_iteration`` of that
    plane over all its points with the kept seeds as the statistics set,
    and the points within ``below`` robust scales under and ``above`` over
    the centre of the ground's noise: the median and scale of that band's
    points (``robust_stats_mask`` with ``scale_floor``), moved to the
    lowest residual at or above that median with at least 30 residuals at or
    below it spread as a half-normal's lower side where
    one is; where fewer than ``least_cut_share`` of the patch's
    ``candidate`` points lie above that band, exactly its candidates. Returns ``(fitted, covered, ground)``: per patch
    whether its seeds gave a plane, per point whether fitted patches cover
    it (their tent weights, (1 - fx or fx)·(1 - fy or fy) with fx, fy the
    point's offsets within its cell, summed in quarter order, above zero)
    and whether those keeping it weigh at least half. Raises ValueError
    "x, y, z, seed, candidate and cell must have equal length",
    "least_cut_share must lie in 0 to 1", "quads must hold four
    cells per patch", "step must be finite and > 0", "cells is too large",
    "cell must lie in 0 to cells - 1", "quads must lie in 0 to cells - 1" or
    "a cell must be the same quarter of one patch only" before any patch is
    fitted, and any error of the three kernels as they raise it, of the
    first failing patch.
    """

def patch_threads() -> int:
    """The number of threads a batch can run on: one per processor the
    process may use (the pool's workers and the calling thread)."""
