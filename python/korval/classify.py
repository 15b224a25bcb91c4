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

from dataclasses import dataclass

import numpy as np
from scipy.spatial import cKDTree

import _korval_native as kn


@dataclass(frozen=True)
class Parameters:
    # Seeds
    seed_cell_m: float = 12.0  # coarse cell; larger than half the widest building
    seed_neighbours: int = 9  # seeds in each seed's check (itself included)
    # Support
    support_cell_m: float = 1.0  # ground is thinned to one point per cell before the neighbour search
    neighbours: int = 24  # nearest thinned ground points offered to each candidate
    radii_m: tuple[float, ...] = (3.0, 6.0, 12.0, 24.0)  # tried from small to large
    exclusion_radius_m: float = 0.0
    scaffold_cell_m: float = 1.0  # the module thins each support to its lowest point per cell
    min_support_points: int = 4
    min_support_sectors: int = 3  # of eight 45-degree sectors around the candidate
    # Decision against the plane through the support
    above_m: float = 0.25  # accept up to this far above the plane ...
    above_rms_factor: float = 2.0  # ... or this many support rms, whichever is more,
    above_max_m: float = 0.5  # ... but never more than this
    below_m: float = 1.0  # accept down to this far below the plane
    drop_above_m: float = 6.0  # farther above: not ground in any later round either
    rounds: int = 6
    chunk: int = 50_000  # candidates per batch call


PARAMETERS = Parameters()


def classify_ground(x, y, z, params=PARAMETERS, stages=None, progress=False, log=None):
    """Returns a bool array, True for ground. `stages` (a `report.Stages`)
    collects the time spent per stage; `progress` shows a progress bar for
    the candidate loop; `log` receives a line per step."""
    log = log or (lambda _line: None)
    stages = stages if stages is not None else _NoStages()
    n = x.size
    ids = np.arange(n, dtype=np.int64)
    with stages("seeds: lower_scaffold + robust plane check"):
        seeds = kn.lower_scaffold(ids, x, y, z, params.seed_cell_m)
        seeds = seeds[_seeds_on_their_neighbours_plane(seeds, x, y, z, params)]
    log(f"seeds: {seeds.size:,} ground seeds")
    ground = np.zeros(n, dtype=bool)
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


class _NoStages:
    def __call__(self, _name):
        import contextlib

        return contextlib.nullcontext()
