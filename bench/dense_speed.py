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
    params = korval.DENSE_PARAMETERS
    lines = [
        "| scene | patches | sides m | density | frames | seeds | lattice | native batch | stage |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for kind, density in SCENES:
        scene = dense_scene.make(kind, density)
        x, y, z = scene.x - np.floor(scene.x.min()), scene.y - np.floor(scene.y.min()), scene.z
        ground = korval.classify_ground(x, y, z)  # the defaults: the stage off
        parts: dict[str, list[float]] = {name: [] for name in ("density", "frames", "seeds", "lattice", "native batch")}
        for _ in range(rounds):
            start = time.perf_counter()
            blocks = dense.blocks_of(x, y, ground, params)
            parts["density"].append(time.perf_counter() - start)
            start = time.perf_counter()
            framed = dense.frames(x, y, blocks)
            parts["frames"].append(time.perf_counter() - start)
            patches = 0
            for name in ("seeds", "lattice", "native batch"):
                parts[name].append(0.0)
            for frame, seed_cells in framed:
                candidate, fz = ground[frame.point], z[frame.point]
                start = time.perf_counter()
                seed = dense.lowest_in_cells(frame.u, frame.v, fz, frame.block, frame.side / seed_cells[frame.block],
                                             candidate)  # fmt: skip
                parts["seeds"][-1] += time.perf_counter() - start
                start = time.perf_counter()
                grid = dense.lattice(frame.u, frame.v, frame.block, frame.blocks, frame.side, candidate, seed, params)
                parts["lattice"][-1] += time.perf_counter() - start
                start = time.perf_counter()
                dense.band_patches(frame.u, frame.v, fz, seed, candidate, grid, params)
                parts["native batch"][-1] += time.perf_counter() - start
                patches += grid.quads.shape[0]
        median = {name: float(np.median(taken)) for name, taken in parts.items()}
        total = sum(median.values())
        shares = " | ".join(f"{m:.3f} s ({m / total:.0%})" for m in median.values())
        sides = ", ".join(f"{frame.side:.2f}" for frame, _ in framed)
        lines.append(f"| {kind}-{density:g} | {patches:,} | {sides} | {shares} | {total:.3f} s |")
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
