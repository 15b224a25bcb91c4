"""The patch batches of korval._patches side by side with what they replace:
on 10^6 points in patches of about 30, 100 and 500 points, the batch on one
thread and on all of them, the per-patch Python loop of _korval_native calls,
and the same fit written in NumPy (bench/peers_numpy.py), per patch. Points
per second, and what the batch gains over the loop of native calls.

    python -m bench.patches [--points 1e6] [--sizes 30,100,500] [--markdown PATH]
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import _korval_native as kn
from bench import peers_numpy
from bench.harness import interleaved, machine
from korval import _patches as kp

MAX_ROUNDS = 20  # the terrain fit's round limit


def patch_scene(points: int, mean_size: int, seed: int = 0) -> tuple[np.ndarray, ...]:
    """x, y, z, offsets: patches of mean_size/2 to 3*mean_size/2 points of a
    sloping ground with noise of a few centimetres under vegetation up to 3 m
    (a third of the points), gathered patch after patch."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(mean_size // 2, mean_size * 3 // 2 + 1, points // mean_size + 1)
    sizes = sizes[np.cumsum(sizes) <= points]
    sizes = np.append(sizes, points - sizes.sum())
    patch = np.repeat(np.arange(sizes.size), sizes)
    side = np.sqrt(sizes / 10.0)[patch]  # ten points per m²
    x = rng.uniform(0.0, 1.0, points) * side + patch % 1000 * 20.0
    y = rng.uniform(0.0, 1.0, points) * side + patch // 1000 * 20.0
    z = 0.3 * x - 0.1 * y + 0.05 * np.sin(x) + rng.normal(0.0, 0.03, points)
    above = rng.random(points) < 0.33
    z[above] += rng.uniform(0.1, 3.0, above.sum())
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return x, y, z, offsets


def _rows(offsets: np.ndarray) -> list[tuple[int, int]]:
    return list(zip(offsets[:-1].tolist(), offsets[1:].tolist(), strict=True))


def surface_loop(fit: Callable[..., Any], x, y, z, offsets) -> list[Any]:
    return [fit(x[a:b], y[a:b], z[a:b], True) for a, b in _rows(offsets)]


def _least_squares(dx, dy, z, selection):
    sum_ = peers_numpy._running_sum
    mx, my, mz = dx[selection], dy[selection], z[selection]
    a = [
        [sum_(mx * mx), sum_(mx * my), sum_(mx)],
        [sum_(mx * my), sum_(my * my), sum_(my)],
        [sum_(mx), sum_(my), float(mx.size)],
    ]
    return peers_numpy.solve_plane_normal_equations(a, [sum_(mx * mz), sum_(my * mz), sum_(mz)])


def terrain_fit(iteration: Callable[..., np.ndarray], x, y, z) -> tuple[Any, ...] | None:
    """The iterated ULS terrain fit of one patch (docs/reference.md), its
    re-selections by `iteration`."""
    finite = np.isfinite(x) & np.isfinite(y) & np.isfinite(z)
    if np.count_nonzero(finite) < 3:
        return None
    dx, dy = x - float(np.median(x[finite])), y - float(np.median(y[finite]))
    selection = finite
    plane = _least_squares(dx, dy, z, selection)
    rounds = 0
    while plane is not None and rounds < MAX_ROUNDS:
        new = iteration(dx, dy, z, finite, selection, np.array(plane))
        rounds += 1
        if np.array_equal(new, selection) or np.count_nonzero(new) < 3:
            break
        selection = new
        plane = _least_squares(dx, dy, z, selection)
    return None if plane is None else (*plane, rounds, selection)


def terrain_loop(iteration: Callable[..., np.ndarray], x, y, z, offsets) -> list[Any]:
    return [terrain_fit(iteration, x[a:b], y[a:b], z[a:b]) for a, b in _rows(offsets)]


def contestants(fit: str, x, y, z, offsets) -> dict[str, Callable[[], Any]]:
    if fit == "surface":
        return {
            "batch, 1 thread": lambda: kp.surface_robust_plane_patches(x, y, z, offsets, True, 1),
            "batch, all threads": lambda: kp.surface_robust_plane_patches(x, y, z, offsets, True, 0),
            "loop of native calls": lambda: surface_loop(kn.surface_robust_plane_experimental, x, y, z, offsets),
            "NumPy": lambda: surface_loop(peers_numpy.surface_robust_plane_experimental, x, y, z, offsets),
        }
    return {
        "batch, 1 thread": lambda: kp.uls_terrain_fit_patches(x, y, z, offsets, MAX_ROUNDS, 1),
        "batch, all threads": lambda: kp.uls_terrain_fit_patches(x, y, z, offsets, MAX_ROUNDS, 0),
        "loop of native calls": lambda: terrain_loop(kn.uls_terrain_plane_iteration, x, y, z, offsets),
        "NumPy": lambda: terrain_loop(peers_numpy.uls_terrain_plane_iteration, x, y, z, offsets),
    }


def check_agreement(fit: str, x, y, z, offsets) -> None:
    """The batch and the loop of native calls fit the same patches to the
    same planes before anything is timed."""
    if fit == "surface":
        surface = kp.surface_robust_plane_patches(x, y, z, offsets, True, 0)
        loop = surface_loop(kn.surface_robust_plane_experimental, x, y, z, offsets)
        b0 = np.array([math.nan if f is None else f[0] for f in loop])
        assert surface[0].tobytes() == b0.tobytes(), "surface batch differs from the loop"
    else:
        terrain = kp.uls_terrain_fit_patches(x, y, z, offsets, MAX_ROUNDS, 0)
        loop = terrain_loop(kn.uls_terrain_plane_iteration, x, y, z, offsets)
        rounds = np.array([0 if f is None else f[3] for f in loop])
        assert np.array_equal(terrain[8], rounds), "terrain batch rounds differ from the loop"
        b0 = np.array([math.nan if f is None else f[0] for f in loop])
        assert np.allclose(terrain[0], b0, rtol=1e-9, atol=1e-12, equal_nan=True), "terrain batch differs"


def run(points: int, sizes: list[int], repeats: int) -> list[dict[str, Any]]:
    rows = []
    for size in sizes:
        x, y, z, offsets = patch_scene(points, size)
        for fit in ("surface", "terrain"):
            check_agreement(fit, x, y, z, offsets)
            timings = interleaved(contestants(fit, x, y, z, offsets), repeats, budget=30.0)
            loop, numpy = timings["loop of native calls"].median, timings["NumPy"].median
            for name, timing in timings.items():
                rows.append(
                    dict(
                        fit=fit,
                        patch_points=size,
                        patches=offsets.size - 1,
                        contestant=name,
                        seconds=timing.median,
                        points_per_second=points / timing.median,
                        gain=loop / timing.median,
                        gain_over_numpy=numpy / timing.median,
                    )
                )
    return rows


def table(rows: list[dict[str, Any]], points: int, threads: int) -> str:
    lines = [
        f"{points:,} points; all threads = {threads}; gain: the loop's (or NumPy's) time over the contestant's",
        "",
        "| fit | points per patch | patches | contestant | seconds | points/s | gain over the loop | gain over NumPy |",
        "|---|---:|---:|---|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['fit']} | ~{r['patch_points']} | {r['patches']:,} | {r['contestant']} | {r['seconds']:.3f} "
            f"| {r['points_per_second'] / 1e6:.2f} M | {r['gain']:.1f}× | {r['gain_over_numpy']:.1f}× |"
        )
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=float, default=1e6, help="points per scene")
    parser.add_argument("--sizes", default="30,100,500", help="mean points per patch, comma-separated")
    parser.add_argument("--repeats", type=int, default=3, help="interleaved rounds per contestant")
    parser.add_argument("--markdown", type=Path, help="also write the table here")
    options = parser.parse_args(argv)
    points = int(options.points)
    rows = run(points, [int(s) for s in options.sizes.split(",")], options.repeats)
    about = machine()
    text = table(rows, points, kp.patch_threads())
    text += f"\n\n{about.get('cpu', '')}, {about.get('processors', '')} logical processors\n"
    print(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)


if __name__ == "__main__":
    main()
