"""Throughput of the ground classification with and without its dense
ground stage (korval.stages.dense), next to the cloth simulation filter, on
the seeded dense scenes of bench/dense_scene.py, in one run; and the stage
alone three ways: the batched call of korval._patches, the same procedure
patch by patch on per-patch calls of the native kernels, and on their NumPy
twins (bench/peers_numpy.py), whose labels it checks to be identical.

    python -m bench.dense_speed                     # forest at 12, ULS at 300 points per m²
    python -m bench.dense_speed --rounds 5 --markdown build/dense_speed.md

Each round times every contestant once, in turn; the table gives the
median per contestant in points per second. Scene generation is not timed.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import _korval_native
import korval
from bench import dense_scene, peers_numpy
from bench.ground_peers import csf_ground, csf_unavailable
from korval.stages import dense
from korval.stages.dense import refined_ground

SCENES = (("forest", 12.0), ("uls", 300.0))


def contestants(scene: dense_scene.DenseScene, with_csf: bool) -> dict[str, Callable[[], np.ndarray]]:
    x, y, z = scene.x, scene.y, scene.z
    ground = korval.classify_ground(x, y, z)  # the defaults: the dense ground stage off
    found = {
        "korval without the dense stage": lambda: korval.classify_ground(x, y, z),
        "korval": lambda: korval.classify_ground(x, y, z, params=korval.DENSE_PARAMETERS),
        "dense stage alone (batched)": lambda: refined_ground(x, y, z, ground),
        "dense stage alone (per-patch native calls)": lambda: refined_ground(x, y, z, ground, kernels=_korval_native),
        "dense stage alone (NumPy twin)": lambda: refined_ground(x, y, z, ground, kernels=peers_numpy),
    }
    if with_csf:
        found["CSF"] = lambda: csf_ground(x, y, z)
    return found


def measure(rounds: int, with_csf: bool) -> list[str]:
    lines = [
        "| scene | points | contestant | seconds | points/s | × korval without the stage |",
        "|---|---:|---|---:|---:|---:|",
    ]
    for kind, density in SCENES:
        scene = dense_scene.make(kind, density)
        runs = contestants(scene, with_csf)
        batched = runs["dense stage alone (batched)"]()
        for name in ("dense stage alone (per-patch native calls)", "dense stage alone (NumPy twin)"):
            if not np.array_equal(runs[name](), batched):
                raise SystemExit(f"{kind}-{density:g}: the labels of {name} differ from the batched call's")
        seconds: dict[str, list[float]] = {name: [] for name in runs}
        for _ in range(rounds):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                seconds[name].append(time.perf_counter() - start)
        base = float(np.median(seconds["korval without the dense stage"]))
        for name, taken in seconds.items():
            median = float(np.median(taken))
            lines.append(
                f"| {kind}-{density:g} | {scene.x.size:,} | {name} | {median:.2f} | "
                f"{scene.x.size / median:,.0f} | {base / median:.2f} |"
            )
            print(lines[-1], flush=True)
    return lines


def stage_parts(rounds: int) -> list[str]:
    """The dense ground stage's seconds per part, median of `rounds`, on
    the labels before it: the patch side (the density of ground), the
    seeds (lower_scaffold), the lattice (cells, counts, the patches kept)
    and the native batch (the patches' bands and the votes)."""
    params = korval.DEFAULT_PARAMETERS
    lines = [
        "| scene | patches | side m | density | seeds | lattice | native batch | stage |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for kind, density in SCENES:
        scene = dense_scene.make(kind, density)
        x, y, z = scene.x - np.floor(scene.x.min()), scene.y - np.floor(scene.y.min()), scene.z
        ground = korval.classify_ground(x, y, z)
        parts: dict[str, list[float]] = {name: [] for name in ("density", "seeds", "lattice", "native batch")}
        for _ in range(rounds):
            start = time.perf_counter()
            side = dense.patch_side_m(x, y, ground, params)
            parts["density"].append(time.perf_counter() - start)
            start = time.perf_counter()
            seed = dense.lowest_candidates(x, y, z, ground, params)
            parts["seeds"].append(time.perf_counter() - start)
            start = time.perf_counter()
            grid = dense.lattice(x, y, side, ground, seed, params)
            parts["lattice"].append(time.perf_counter() - start)
            start = time.perf_counter()
            dense.band_patches(x, y, z, seed, grid, params)
            parts["native batch"].append(time.perf_counter() - start)
        median = {name: float(np.median(taken)) for name, taken in parts.items()}
        total = sum(median.values())
        shares = " | ".join(f"{m:.3f} s ({m / total:.0%})" for m in median.values())
        lines.append(f"| {kind}-{density:g} | {grid.quads.shape[0]:,} | {side:.2f} | {shares} | {total:.3f} s |")
        print(lines[-1], flush=True)
    return lines


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.dense_speed", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds of timing (default 3)")
    parser.add_argument("--markdown", type=Path, help="write the table to this file as well")
    args = parser.parse_args(argv)
    unavailable = csf_unavailable()
    if unavailable:
        print(f"skipped CSF: {unavailable}")
    lines = measure(args.rounds, unavailable is None) + [""] + stage_parts(args.rounds)
    if args.markdown:
        args.markdown.parent.mkdir(parents=True, exist_ok=True)
        args.markdown.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
