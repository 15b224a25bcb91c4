"""The benchmark cases: for each function and input, the module's call, its
peers' calls on the same arguments, and the floor (streaming the inputs once).
"""

from __future__ import annotations

import math
import struct
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import _korval_native as kn
from bench import data, peers_numba, peers_numpy

RADII_NEIGHBOURS = (20.0, 35.0, 50.0)  # expected neighbours within each radius
SUPPORT = dict(exclusion_radius_m=0.1, scaffold_cell_m=0.5, min_support_points=3, min_support_sectors=4)


@dataclass
class Case:
    function: str  # the module function timed
    variant: str  # what distinguishes the input, e.g. "cell 1 m"
    cloud: str  # the cloud's name
    size: int  # points, or candidates for the batch
    unit: str
    args: tuple
    module: Callable[[], Any]
    peers: dict[str, Callable[[], Any]] = field(default_factory=dict)
    floor: Callable[[], Any] | None = None
    # Turns a peer's result into the module's form before comparison.
    adapt: dict[str, Callable[[Any], Any]] = field(default_factory=dict)

    @property
    def label(self) -> str:
        return f"{self.function} [{self.variant}]" if self.variant else self.function


def stream(*arrays: np.ndarray) -> Callable[[], Any]:
    """Reads every array once, the cheapest full pass NumPy offers."""

    def run():
        total = 0.0
        for a in arrays:
            total += np.count_nonzero(a) if a.dtype == np.bool_ else a.sum()
        return total

    return run


def gather(ids: np.ndarray, *arrays: np.ndarray) -> Callable[[], Any]:
    """Reads the ids once and every array at the ids once."""

    def run():
        total = float(ids.sum())
        for a in arrays:
            taken = a.take(ids)
            total += np.count_nonzero(taken) if a.dtype == np.bool_ else taken.sum()
        return total

    return run


def bits_equal(a: Any, b: Any) -> bool:
    """Equal to the bit: arrays by dtype, shape and bytes, floats by their bits."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            isinstance(a, np.ndarray)
            and isinstance(b, np.ndarray)
            and a.dtype == b.dtype
            and a.shape == b.shape
            and a.tobytes() == b.tobytes()
        )
    if isinstance(a, (float, np.floating)) or isinstance(b, (float, np.floating)):
        return struct.pack("<d", float(a)) == struct.pack("<d", float(b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(bits_equal(p, q) for p, q in zip(a, b))
    return type(a) is type(b) and a == b


def _bind(fn: Callable, args: tuple) -> Callable[[], Any]:
    return lambda: fn(*args)


def _contestants(case_args: tuple, name: str, numba_peers) -> tuple[Callable, dict[str, Callable]]:
    module = _bind(getattr(kn, name), case_args)
    peers = {"numpy": _bind(getattr(peers_numpy, name), case_args)}
    if numba_peers is not None:
        peers["numba"] = _bind(getattr(numba_peers, name), case_args)
    return module, peers


def plane_inputs(cloud: data.Cloud) -> dict[str, Any]:
    """Local coordinates, the caller's least-squares plane over the ground
    points (raw and centred form) and the residuals from it."""
    xl = cloud.x - np.nanmin(cloud.x)
    yl = cloud.y - np.nanmin(cloud.y)
    fit = cloud.ground & np.isfinite(cloud.z)
    step = max(1, int(np.count_nonzero(fit)) // 100_000)
    a = np.column_stack([xl[fit][::step], yl[fit][::step], np.ones(xl[fit][::step].size)])
    c0, c1, c2 = (float(v) for v in np.linalg.lstsq(a, cloud.z[fit][::step], rcond=None)[0])
    cx, cy = float(np.median(xl)), float(np.median(yl))
    return dict(
        xl=xl,
        yl=yl,
        coef=np.array([c0, c1, c2]),
        cx=cx,
        cy=cy,
        beta=np.array([c0, c1, (c0 * cx + c1 * cy) + c2]),
        residuals=cloud.z - ((c0 * xl + c1 * yl) + c2),
    )


def array_cases(
    cloud: data.Cloud, numba_peers, nan_variants: bool = True, only: tuple[str, str] | None = None
) -> list[Case]:
    """The functions that stream whole arrays, on one cloud; with `only`, just
    that (function, variant), building no other input."""
    n = cloud.size
    cases = []
    ids = np.arange(n, dtype=np.int64)

    def wanted(function, variant=""):
        return only is None or only == (function, variant)

    def add(function, variant, args, floor_arrays, cloud_name=cloud.name):
        if wanted(function, variant):
            module, peers = _contestants(args, function, numba_peers)
            cases.append(Case(function, variant, cloud_name, n, "points", args, module, peers, stream(*floor_arrays)))

    for cell in (1.0, 0.2):
        args = (ids, cloud.x, cloud.y, cloud.z, cell)
        add("lower_scaffold", f"cell {cell:g}", args, args[:4])
    if nan_variants and wanted("lower_scaffold", "cell 1, NaN z"):
        nanz = data.with_nan_z(cloud)
        args = (ids, nanz.x, nanz.y, nanz.z, 1.0)
        add("lower_scaffold", "cell 1, NaN z", args, args[:4], nanz.name)

    planes = (
        "robust_stats_mask",
        "surface_plane_iteration",
        "uls_terrain_plane_iteration",
        "tls_final_plane_iteration",
    )
    if any(wanted(f) for f in planes):
        p = plane_inputs(cloud)
        keep = cloud.ground.copy()
        args = (p["residuals"], 0.025, 4.0, 2.25)
        add("robust_stats_mask", "", args, args[:1])
        args = (p["xl"], p["yl"], cloud.z, keep, p["coef"], True)
        add("surface_plane_iteration", "", args, args[:4])
        args = (p["xl"], p["yl"], cloud.z, np.isfinite(cloud.z), keep, p["coef"])
        add("uls_terrain_plane_iteration", "", args, args[:5])
        args = (p["xl"], p["yl"], cloud.z, keep, p["beta"], p["cx"], p["cy"], 3.0, 0.01)
        add("tls_final_plane_iteration", "", args, args[:4])
    args = (cloud.x, cloud.y, cloud.z, True)
    add("surface_robust_plane_experimental", "", args, args[:3])
    if nan_variants and wanted("surface_robust_plane_experimental", "NaN-rich"):
        nans = data.with_nans(cloud)
        args = (nans.x, nans.y, nans.z, True)
        add("surface_robust_plane_experimental", "NaN-rich", args, args[:3], nans.name)
    return cases


def support_args(cloud: data.Cloud, rows: data.Rows, radii: np.ndarray) -> tuple:
    s = SUPPORT
    return (
        cloud.x,
        cloud.y,
        cloud.z,
        cloud.ground,
        rows.candidate_ids,
        rows.neighbor_ids,
        rows.offsets,
        radii,
        s["exclusion_radius_m"],
        s["scaffold_cell_m"],
        s["min_support_points"],
        s["min_support_sectors"],
    )


def radii_for(cloud: data.Cloud) -> np.ndarray:
    return np.array([data.radius_for(cloud, k) for k in RADII_NEIGHBOURS])


def single_support_cases(cloud: data.Cloud, numba_peers, neighbours: int = 30, candidates: int = 1) -> list[Case]:
    """One candidate: the single-radius call on a `neighbours`-long list, and
    the multi-radius calls on its list of about 50."""
    s = SUPPORT
    cases = []
    cands = data.candidates(cloud, 64)
    radii = radii_for(cloud)
    rows = data.neighbour_rows(cloud, cands, float(radii[-1]) * 1.2, limit=neighbours)
    # The first candidate with a full list.
    full = int(np.flatnonzero(np.diff(rows.offsets) == neighbours)[0])
    pid, nbr = int(rows.candidate_ids[full]), rows.row(full)
    args = (
        cloud.x,
        cloud.y,
        cloud.z,
        cloud.ground,
        nbr,
        pid,
        s["exclusion_radius_m"],
        s["scaffold_cell_m"],
        s["min_support_points"],
        s["min_support_sectors"],
    )
    module, peers = _contestants(args, "airborne_prepare_support", numba_peers)
    cases.append(
        Case(
            "airborne_prepare_support",
            f"{neighbours} neighbours",
            cloud.name,
            neighbours,
            "neighbours",
            args,
            module,
            peers,
            gather(nbr, cloud.x, cloud.y, cloud.z, cloud.ground),
        )
    )

    wide = data.neighbour_rows(cloud, cands, float(radii[-1]))
    pick = int(np.argmax(np.diff(wide.offsets) >= RADII_NEIGHBOURS[-1]))
    pid, nbr = int(wide.candidate_ids[pick]), wide.row(pick)
    args = (
        cloud.x,
        cloud.y,
        cloud.z,
        cloud.ground,
        nbr,
        pid,
        radii,
        s["exclusion_radius_m"],
        s["scaffold_cell_m"],
        s["min_support_points"],
        s["min_support_sectors"],
    )
    for name in ("airborne_prepare_support_multi", "airborne_prepare_support_multi_cached"):
        module, peers = _contestants(args, name, numba_peers)
        cases.append(
            Case(
                name,
                f"{nbr.size} neighbours, 3 radii",
                cloud.name,
                int(nbr.size),
                "neighbours",
                args,
                module,
                peers,
                gather(nbr, cloud.x, cloud.y, cloud.z, cloud.ground),
            )
        )
    return cases


def batch_inputs(cloud: data.Cloud, count: int) -> tuple[tuple, data.Rows]:
    radii = radii_for(cloud)
    rows = data.neighbour_rows(cloud, data.candidates(cloud, count), float(radii[-1]))
    return support_args(cloud, rows, radii), rows


def batch_case(cloud: data.Cloud, count: int, numba_peers, with_numpy: bool = True) -> Case:
    args, rows = batch_inputs(cloud, count)
    module = _bind(kn.airborne_prepare_support_multi_batch, args)
    peers = {}
    adapt = {}
    if with_numpy:
        peers["numpy"] = _bind(peers_numpy.airborne_prepare_support_multi_batch, args)
    if numba_peers is not None:
        peers["numba"] = _bind(numba_peers.airborne_prepare_support_multi_batch, args)
        radii = args[7].size
        adapt["numba"] = lambda flat: peers_numba.unflatten_batch(flat, rows.candidate_ids.size, radii)
    mean = rows.neighbor_ids.size / max(1, rows.candidate_ids.size)
    return Case(
        "airborne_prepare_support_multi_batch",
        f"3 radii, {mean:.0f} neighbours",
        cloud.name,
        int(rows.candidate_ids.size),
        "candidates",
        args,
        module,
        peers,
        gather(rows.neighbor_ids, cloud.x, cloud.y, cloud.z, cloud.ground),
        adapt,
    )


def smallest_calls() -> dict[str, Callable[[], Any]]:
    """Every function on its smallest valid input."""
    f0 = np.empty(0)
    i0 = np.empty(0, dtype=np.int64)
    one = np.zeros(1)
    yes = np.ones(1, dtype=bool)
    coef = np.zeros(3)
    radius = np.ones(1)
    s = SUPPORT
    tail = (s["exclusion_radius_m"], s["scaffold_cell_m"], s["min_support_points"], s["min_support_sectors"])
    batch = (one, one, one, yes, i0, i0, np.zeros(1, dtype=np.int64), radius) + tail
    calls = {
        "lower_scaffold": (kn.lower_scaffold, (i0, f0, f0, f0, 1.0)),
        "robust_stats_mask": (kn.robust_stats_mask, (one, 0.025, 4.0, 2.25)),
        "surface_robust_plane_experimental": (kn.surface_robust_plane_experimental, (f0, f0, f0, True)),
        "surface_plane_iteration": (kn.surface_plane_iteration, (one, one, one, yes, coef, True)),
        "uls_terrain_plane_iteration": (kn.uls_terrain_plane_iteration, (one, one, one, yes, yes, coef)),
        "tls_final_plane_iteration": (kn.tls_final_plane_iteration, (one, one, one, yes, coef, 0.0, 0.0, 3.0, 0.01)),
        "airborne_prepare_support": (kn.airborne_prepare_support, (one, one, one, yes, i0, 0) + tail),
        "airborne_prepare_support_multi": (
            kn.airborne_prepare_support_multi,
            (one, one, one, yes, i0, 0, radius) + tail,
        ),
        "airborne_prepare_support_multi_cached": (
            kn.airborne_prepare_support_multi_cached,
            (one, one, one, yes, i0, 0, radius) + tail,
        ),
        "airborne_prepare_support_multi_batch": (kn.airborne_prepare_support_multi_batch, batch),
        "airborne_prepare_support_multi_batch_parallel": (kn.airborne_prepare_support_multi_batch_parallel, batch),
    }
    a, b = np.ones(1), np.ones(1)
    calls["np.add (1-element arrays)"] = (np.add, (a, b))
    return {name: _bind(fn, args) for name, (fn, args) in calls.items()}


def check(case: Case) -> None:
    """Every peer gives the module's result on this input, or AssertionError."""
    expected = case.module()
    for name, peer in case.peers.items():
        got = peer()
        if name in case.adapt:
            got = case.adapt[name](got)
        if not bits_equal(expected, got):
            raise AssertionError(f"{name} peer differs from the module on {case.label}, {case.cloud}")


def numba_peers_or_none(jit: bool = True):
    if jit and not peers_numba.available():
        return None
    return peers_numba.build(jit=jit)


def is_finite_number(v: float) -> bool:
    return v is not None and math.isfinite(v)
