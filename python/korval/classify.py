"""A ground classifier for airborne point clouds, written on top of
_korval_native the way a pipeline would use it.

1. Seeds: the lowest point of every coarse grid cell (`lower_scaffold`),
   each checked against a robust plane through its neighbouring seeds
   (`surface_robust_plane_experimental`), which drops roof seeds and low
   noise.
2. Densification, a few rounds. Every open candidate gets its nearest
   thinned ground points as a CSR row (scipy's cKDTree); the module selects
   each candidate's support for several radii on its worker pool
   (`airborne_prepare_support_multi_batch_parallel`); the smallest radius
   whose support is dense and surrounds the candidate wins; a robust plane
   through that support decides: close enough to the plane is ground, far
   above it is non-ground for good, anything else waits for a denser ground
   in the next round.

All thresholds are in `Parameters`, in metres: convert the cloud to metres
first.
"""

import contextlib
import logging
import math
import time
import warnings
from collections.abc import Iterator

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.spatial import cKDTree

import _korval_native as kn

from .errors import InputError, NoGroundWarning
from .parameters import DEFAULT_PARAMETERS, Parameters

_log = logging.getLogger("korval")

# Seeds that a plane can be fitted through: fewer seed cells cannot seed.
LEAST_SEED_CELLS = 3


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
    progress bar per densification round on stderr; `timings`, when given,
    receives the seconds spent per stage (added to what it holds). A line
    per step goes to the "korval" logger at INFO level.

    Raises `InputError` for arrays of different lengths, an empty cloud, a NaN
    or infinite coordinate, all points at one spot, or too few points to
    seed the ground (fewer than three seed cells). A cloud without ground
    (open water) gives an all-False result and a `NoGroundWarning`.

    Coordinates are centred on a whole-metre origin near the cloud's
    south-west corner before anything else, so that projected coordinates
    with large offsets (UTM northings of 5e6 m) lose no precision.
    """
    params = DEFAULT_PARAMETERS if params is None else params
    x, y, z = _checked_coordinates(x, y, z)
    x, y = x - math.floor(x.min()), y - math.floor(y.min())
    return _classify(x, y, z, params, Stages(timings), progress, log=_log.info)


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
    n = x.size
    ids = np.arange(n, dtype=np.int64)
    with stages("seeds: lower_scaffold + robust plane check"):
        seeds = kn.lower_scaffold(ids, x, y, z, params.seed_cell_m)
        if seeds.size < LEAST_SEED_CELLS:
            raise InputError(
                f"too few points to seed the ground: {n:,} points fill {seeds.size} seed cell(s) of "
                f"{params.seed_cell_m:g} m, at least {LEAST_SEED_CELLS} are needed"
            )
        seeds = seeds[_seeds_on_their_neighbours_plane(seeds, x, y, z, params)]
    log(f"seeds: {seeds.size:,} ground seeds")
    ground = np.zeros(n, dtype=bool)
    if seeds.size == 0:
        warnings.warn(
            f"no ground found: no seed of the {n:,} points lies on a plane through its neighbours "
            "(open water, a cloud without ground returns, or points on a line)",
            NoGroundWarning,
            stacklevel=3,
        )
        return ground
    ground[seeds] = True
    open_ = ~ground
    for round_ in range(1, params.rounds + 1):
        candidates = ids[open_]
        if candidates.size == 0:
            break
        accepted, rejected = _densify(candidates, ground, x, y, z, params, stages, progress, round_)
        ground[accepted] = True
        open_[accepted] = False
        open_[rejected] = False
        log(f"round {round_}: {candidates.size:,} candidates, {accepted.size:,} accepted as ground, "
            f"{rejected.size:,} far above their support")  # fmt: skip
    return ground


def _seeds_on_their_neighbours_plane(seeds, x, y, z, params):
    """Keeps a seed when the robust plane through it and its nearest seeds
    still selects it: roof seeds lie above that plane and low noise below."""
    k = min(params.seed_neighbours, seeds.size)
    _, near = cKDTree(np.column_stack([x[seeds], y[seeds]])).query(
        np.column_stack([x[seeds], y[seeds]]), k=k, workers=-1
    )
    keep = np.zeros(seeds.size, dtype=bool)
    for i, row in enumerate(near.reshape(seeds.size, k)):
        row = np.concatenate([[i], row[row != i]])  # the seed itself first
        members = seeds[row]
        fit = kn.surface_robust_plane_experimental(x[members], y[members], z[members], True)
        keep[i] = fit is not None and fit[6][0]
    return keep


def _densify(candidates, ground, x, y, z, params, stages, progress, round_):
    """One round over the open candidates; returns the ids accepted as ground
    and the ids rejected for good."""
    with stages("neighbours: thinned ground, cKDTree"):
        ground_ids = np.flatnonzero(ground)
        pool = kn.lower_scaffold(ground_ids, x[ground_ids], y[ground_ids], z[ground_ids], params.support_cell_m)
        tree = cKDTree(np.column_stack([x[pool], y[pool]]))
    radii = np.asarray(params.radii_m, dtype=np.float64)
    accepted, rejected = [], []
    bar = _progress_bar(candidates.size, f"round {round_}", progress)
    for start in range(0, candidates.size, params.chunk):
        chunk = candidates[start : start + params.chunk]
        with stages("neighbours: thinned ground, cKDTree"):
            neighbor_ids, offsets = _csr_rows(tree, pool, x[chunk], y[chunk], params.neighbours, radii[-1])
        with stages("support: airborne_prepare_support_multi_batch_parallel"):
            support = kn.airborne_prepare_support_multi_batch_parallel(
                x, y, z, ground, chunk, neighbor_ids, offsets, radii,
                params.exclusion_radius_m, params.scaffold_cell_m,
                params.min_support_points, params.min_support_sectors,
            )  # fmt: skip
        with stages("decision: surface_robust_plane_experimental"):
            residual, rms = _residuals_to_support_planes(support, chunk, x, y, z)
            tolerance = np.clip(params.above_rms_factor * rms, params.above_m, params.above_max_m)
            accepted.append(chunk[(residual >= -params.below_m) & (residual <= tolerance)])
            rejected.append(chunk[residual > params.drop_above_m])
        bar.update(chunk.size)
    bar.close()
    return np.concatenate(accepted), np.concatenate(rejected)


def _csr_rows(tree, pool, xc, yc, k, max_radius):
    """The ids of the k nearest pool points within max_radius of each
    candidate, as CSR rows (neighbor_ids, offsets)."""
    _, near = tree.query(np.column_stack([xc, yc]), k=k, distance_upper_bound=max_radius, workers=-1)
    near = near.reshape(xc.size, k)
    found = near < pool.size  # missing neighbours come back as pool.size
    offsets = np.zeros(xc.size + 1, dtype=np.int64)
    np.cumsum(found.sum(axis=1), out=offsets[1:])
    return pool[near[found]], offsets


def _residuals_to_support_planes(support, chunk, x, y, z):
    """For each candidate, the first radius with a support wins; a robust
    plane through it gives the candidate's height above the plane and the
    plane's rms. NaN where no radius gave a support or no plane was found."""
    plane = np.full((chunk.size, 6), np.nan)
    for i, per_radius in enumerate(support):
        for ids, _sectors in per_radius:
            if ids.size:
                fit = kn.surface_robust_plane_experimental(x[ids], y[ids], z[ids], True)
                if fit is not None:
                    plane[i] = fit[:6]
                break
    b0, b1, b2, cx, cy, rms = plane.T
    residual = z[chunk] - ((b0 * (x[chunk] - cx) + b1 * (y[chunk] - cy)) + b2)
    return residual, rms


def _progress_bar(total, label, enabled):
    try:
        from tqdm import tqdm
    except ImportError:  # the bar is a nicety
        enabled = False
    if not enabled:
        return _NoBar()
    return tqdm(total=total, desc=label, unit="pt", unit_scale=True, leave=False)


class _NoBar:
    def update(self, _count):
        pass

    def close(self):
        pass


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
