"""Native numerical kernels of the korval ground-classification pipeline.

Every function takes one-dimensional NumPy arrays of a fixed dtype (float64,
int64 or bool; no casting, any contiguous array) and plain numbers, never
writes its inputs and returns new objects. Bad inputs raise ValueError,
OverflowError or TypeError with a fixed message; a broken internal
precondition raises ``_korval_native.InternalFault``, which derives from
BaseException (not Exception). Coordinates and distances are in metres
unless a parameter says otherwise; what matters is that x, y, z, radii and
cell sizes share one unit.
"""

from typing import SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "lower_scaffold",
    "robust_stats_mask",
    "surface_robust_plane_experimental",
    "surface_plane_iteration",
    "uls_terrain_plane_iteration",
    "tls_final_plane_iteration",
    "airborne_prepare_support",
    "airborne_prepare_support_multi",
    "airborne_prepare_support_multi_cached",
    "airborne_prepare_support_multi_batch",
    "airborne_prepare_support_multi_batch_parallel",
]

_Float64Array: TypeAlias = NDArray[np.float64]
_Int64Array: TypeAlias = NDArray[np.int64]
_BoolArray: TypeAlias = NDArray[np.bool_]
_Flag: TypeAlias = bool | np.bool_
# (ids of the selected ground points in ascending scaffold-cell order, number
# of the eight 45-degree sectors around the candidate that they cover)
_SupportResult: TypeAlias = tuple[_Int64Array, int]
# (b0, b1, b2, cx, cy, rms, mask) of z = b0*(x - cx) + b1*(y - cy) + b2
_RobustPlaneFit: TypeAlias = tuple[float, float, float, float, float, float, list[bool]]

def lower_scaffold(
    ids: _Int64Array, x: _Float64Array, y: _Float64Array, z: _Float64Array, cell_m: float
) -> _Int64Array:
    """Keep the lowest point of every occupied square grid cell.

    Lays a grid of edge ``cell_m`` (the unit of x and y) anchored at the
    smallest x and the smallest y, keeps from each occupied cell the point of
    smallest z (the earlier point on ties; a NaN z wins only as the cell's
    first point) and returns ``ids`` of the winners in row-major cell order,
    south to north, west to east. ``ids`` are carried through uninterpreted.
    Empty arrays return an empty array without looking at ``cell_m``. Raises
    ValueError "ids, x, y and z must have identical lengths", "cell_m must be
    finite and > 0" or "non-finite scaffold coordinate" (a non-finite x or y,
    or a cell index that overflows), and OverflowError "KORVAL scaffold key
    overflow" when the grid has more cells than a signed 64-bit key can count.
    """

def robust_stats_mask(
    residuals: _Float64Array, mad_floor: float, lower_mult: float, upper_mult: float
) -> tuple[float, float, float, _BoolArray]:
    """Median, MAD, robust scale and an inclusive band mask of residuals.

    Returns ``(m, mad, s, mask)``: m is the median of ``residuals``, mad the
    median of ``|r - m|`` (unscaled), s = max(1.4826 * mad, ``mad_floor``)
    in the unit of the residuals, and mask is True where
    ``m - lower_mult * s <= r <= upper_mult * s + m``. The multipliers are
    independent, so the band may be asymmetric; negative values are accepted.
    Raises ValueError "residual array must not be empty", "robust-stat
    parameters must be finite" (a NaN or infinite ``mad_floor``,
    ``lower_mult`` or ``upper_mult``) or "residuals must be finite", checked
    in that order.
    """

def surface_robust_plane_experimental(
    x: _Float64Array, y: _Float64Array, z: _Float64Array, asymmetric_high: _Flag
) -> _RobustPlaneFit | None:
    """Fit z = b0*(x - cx) + b1*(y - cy) + b2 robustly, in up to five fits.

    Starts from the points whose x, y and z are all finite, centres on their
    median x and y (cx, cy), fits by least squares and re-selects the points
    whose vertical residual lies in the robust band (centre the median,
    scale s = max(1.4826 * MAD, 0.025) in the unit of z; with
    ``asymmetric_high`` from 4.0 s below to 2.25 s above, otherwise within
    3.25 s), refitting until the selection stops changing, would drop below
    three points, or five fits are done. The selection only shrinks. Returns
    ``(b0, b1, b2, cx, cy, rms, mask)`` with the rms vertical residual over
    the final selection and the selection as a list of bools, or None when
    fewer than three points are finite or a fit is singular (pivot magnitude
    at most 1e-15 or a non-finite solution). Raises ValueError "x, y and z
    must have equal length".
    """

def surface_plane_iteration(
    xx: _Float64Array,
    yy: _Float64Array,
    z: _Float64Array,
    keep: _BoolArray,
    coef: _Float64Array,
    asymmetric_high: _Flag,
) -> _BoolArray:
    """One robust re-selection of surface points around z = c0*x + c1*y + c2.

    ``coef`` holds (c0, c1, c2). The band's centre and scale come from the
    vertical residuals of the ``keep`` points: centre the median, scale
    s = max(1.4826 * MAD, 0.025) in the unit of z. A point stays kept when it
    was in ``keep`` and its residual lies from 4.0 s below to 2.25 s above
    the centre (``asymmetric_high``) or within 3.25 s of it (otherwise),
    bounds inclusive; the result is a subset of ``keep``. Raises ValueError
    "xx, yy, z, keep length mismatch", "coef must have length 3" or "keep
    contains no selected values", in that order.
    """

def uls_terrain_plane_iteration(
    xx: _Float64Array,
    yy: _Float64Array,
    z: _Float64Array,
    finite: _BoolArray,
    keep: _BoolArray,
    coef: _Float64Array,
) -> _BoolArray:
    """One re-selection of UAV terrain points around z = c0*x + c1*y + c2.

    The band's centre and scale come from the vertical residuals of the
    ``keep`` points (median; s = max(1.4826 * MAD, 0.025) in the unit of z);
    every point whose ``finite`` flag is set is then kept when its residual
    lies from 4.0 s below to 1.8 s above the centre, bounds inclusive, whether
    or not it was in ``keep``. Raises ValueError "xx, yy, z, keep length
    mismatch" (also for ``finite``), "coef must have length 3" or "keep
    contains no selected values", in that order.
    """

def tls_final_plane_iteration(
    px: _Float64Array,
    py_coord: _Float64Array,
    pz: _Float64Array,
    keep: _BoolArray,
    beta: _Float64Array,
    cx: float,
    cy: float,
    robust_z: float,
    mad_floor: float,
) -> _BoolArray:
    """Final re-selection of terrestrial-scan points by perpendicular distance.

    Measures every point's signed distance to the centred plane
    z = b0*(x - cx) + b1*(y - cy) + b2, ``beta`` = (b0, b1, b2), positive
    above it. Centre and scale come from the distances of the ``keep``
    points: centre the median, scale s = 1.4826 * max(MAD, ``mad_floor``)
    (the floor applies before scaling, in the unit of the coordinates). Every
    point within ``robust_z`` * s of the centre is kept, whether or not it
    was in ``keep``; there is no gate and no fixed floor. Raises ValueError
    "px, py, pz, keep length mismatch", "beta must have length 3" or "keep
    contains no selected values", in that order.
    """

def airborne_prepare_support(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    ground: _BoolArray,
    nbr: _Int64Array,
    point_id: SupportsIndex,
    exclusion_radius_m: float,
    scaffold_cell_m: float,
    min_support_points: SupportsIndex,
    min_support_sectors: SupportsIndex,
) -> _SupportResult:
    """Choose the ground points that may support one candidate point.

    Keeps the ids of ``nbr`` that are ground, differ from ``point_id`` and
    lie at least ``exclusion_radius_m`` metres away horizontally (no upper
    bound), thins them to the lowest point of each square cell of
    ``scaffold_cell_m`` metres, and counts which of the eight 45-degree
    sectors around the candidate they cover. Returns ``(ids, sector_count)``:
    ids empty and 0 when fewer than ``min_support_points`` points are kept
    before or after thinning; ids empty with the true count when fewer than
    ``min_support_sectors`` sectors are covered. Raises ValueError "x, y, z,
    ground length mismatch", "point_id out of range" or "neighbor id out of
    range"; a negative threshold raises OverflowError.
    """

def airborne_prepare_support_multi(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    ground: _BoolArray,
    nbr_max: _Int64Array,
    point_id: SupportsIndex,
    radii: _Float64Array,
    exclusion_radius_m: float,
    scaffold_cell_m: float,
    min_support_points: SupportsIndex,
    min_support_sectors: SupportsIndex,
) -> list[_SupportResult]:
    """The support of one candidate for each search radius, in ``radii`` order.

    For every radius r (metres) keeps the ground ids of ``nbr_max`` other than
    ``point_id`` whose horizontal distance d satisfies
    ``exclusion_radius_m <= d <= r``, then thins and counts sectors exactly as
    ``airborne_prepare_support``; each radius is an independent pass with its
    own scaffold grid. Raises ValueError "x, y, z, ground length mismatch",
    "point_id out of range", "radii must be finite and non-negative" (checked
    per radius when its turn comes) or "neighbor id out of range" (checked in
    each radius pass, so never with an empty ``radii``).
    """

def airborne_prepare_support_multi_cached(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    ground: _BoolArray,
    nbr_max: _Int64Array,
    point_id: SupportsIndex,
    radii: _Float64Array,
    exclusion_radius_m: float,
    scaffold_cell_m: float,
    min_support_points: SupportsIndex,
    min_support_sectors: SupportsIndex,
) -> list[_SupportResult]:
    """``airborne_prepare_support_multi`` with each distance computed once.

    Returns the same list as ``airborne_prepare_support_multi`` whenever that
    function succeeds. All neighbour ids are checked before the first radius,
    so an out-of-range id raises ValueError "neighbor id out of range" even
    with an empty ``radii`` or a bad first radius. Otherwise raises the same
    ValueErrors: "x, y, z, ground length mismatch", "point_id out of range",
    "radii must be finite and non-negative".
    """

def airborne_prepare_support_multi_batch(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    ground: _BoolArray,
    candidate_ids: _Int64Array,
    neighbor_ids: _Int64Array,
    offsets: _Int64Array,
    radii: _Float64Array,
    exclusion_radius_m: float,
    scaffold_cell_m: float,
    min_support_points: SupportsIndex,
    min_support_sectors: SupportsIndex,
) -> list[list[_SupportResult]]:
    """Multi-radius support of many candidates whose neighbours come as CSR rows.

    Candidate i's neighbours are ``neighbor_ids[offsets[i]:offsets[i + 1]]``.
    Returns, in ``candidate_ids`` order, one list per candidate holding the
    ``airborne_prepare_support_multi`` result of that candidate and row.
    Runs on the calling thread. Raises ValueError "x, y, z, ground length
    mismatch", "offsets length must equal candidate_ids length + 1", "offsets
    must start at zero", "final offset must equal neighbor_ids length", "radii
    must be finite and non-negative" (all radii, before any candidate), then
    per candidate "point_id out of range", "invalid CSR offsets", "CSR offset
    exceeds neighbor_ids length" and "neighbor id out of range" (met while a
    radius is processed, so never with an empty ``radii``).
    """

def airborne_prepare_support_multi_batch_parallel(
    x: _Float64Array,
    y: _Float64Array,
    z: _Float64Array,
    ground: _BoolArray,
    candidate_ids: _Int64Array,
    neighbor_ids: _Int64Array,
    offsets: _Int64Array,
    radii: _Float64Array,
    exclusion_radius_m: float,
    scaffold_cell_m: float,
    min_support_points: SupportsIndex,
    min_support_sectors: SupportsIndex,
) -> list[list[_SupportResult]]:
    """``airborne_prepare_support_multi_batch`` on a pool of worker threads.

    Same arguments, same result in candidate order, whatever the number of
    workers (one per logical processor). Every input is checked on the
    calling thread before any work starts, with the messages of
    ``airborne_prepare_support_multi_batch``; unlike it, every row's
    neighbour ids are checked even when ``radii`` is empty (ValueError
    "neighbor id out of range"). The calling thread keeps the GIL while the
    workers run.
    """
