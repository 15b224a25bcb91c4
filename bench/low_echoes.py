"""Echoes a few metres below the ground: how far do they reach into the
other points' labels? On each ISPRS sample, points are added alone, at
least 30 m apart, each 3 to 8 m below the lowest point within 8 m of a
labelled ground point (a roof point copied lower, a short multipath echo):
too shallow for the far-outlier test (`far_below_m`), they are left to the
test of points alone in a pit (`alone_below_m`); without it, they become
their cells' lowest points and shape the surfaces before the terrain
stage's low-outlier test sets them aside.

    python -m bench.low_echoes                      # 20 echoes a sample, the defaults
    python -m bench.low_echoes --alone-below-m 0    # without the pit test
    python -m bench.low_echoes --count 40 --far-below-m 3

Per sample: the echoes labelled ground, the other points whose label
changes, how far from the nearest echo they lie, and the kappa without and
with the echoes (the echoes themselves left out); then the totals and the
mean kappa over the samples.
"""

from __future__ import annotations

import argparse

import numpy as np
from scipy.spatial import cKDTree

import korval
from bench.ground_accuracy import SAMPLES, isprs_sample, missing_data
from korval.cli import add_parameter_options, parameters_from

APART_M, AROUND_M = 30.0, 8.0
DEPTH_M = (3.0, 8.0)


def echoes(x, y, z, ground, count: int, rng: np.random.Generator):
    """`count` points below labelled ground points at least `APART_M` apart."""
    chosen: list[int] = []
    for i in rng.permutation(np.flatnonzero(ground)):
        if all(np.hypot(x[i] - x[j], y[i] - y[j]) >= APART_M for j in chosen):
            chosen.append(i)
        if len(chosen) == count:
            break
    at = np.array(chosen)
    around = cKDTree(np.column_stack([x, y])).query_ball_point(np.column_stack([x[at], y[at]]), AROUND_M)
    depth = rng.uniform(*DEPTH_M, at.size)
    return x[at], y[at], np.array([z[near].min() for near in around]) - depth


def measure(name: str, count: int, params: korval.Parameters) -> dict:
    sample = isprs_sample(name)
    x, y, z = sample.x, sample.y, sample.z
    alone = korval.classify_ground(x, y, z, params=params)
    ex, ey, ez = echoes(x, y, z, sample.ground, count, np.random.default_rng(3))
    labels = korval.classify_ground(np.append(x, ex), np.append(y, ey), np.append(z, ez), params=params)
    changed = np.flatnonzero(labels[: x.size] != alone)
    distance, _ = cKDTree(np.column_stack([ex, ey])).query(np.column_stack([x[changed], y[changed]]))
    return {
        "name": name,
        "echoes": ex.size,
        "echoes_ground": int(labels[x.size :].sum()),
        "changed": changed.size,
        "to_ground": int((labels[: x.size][changed]).sum()),
        "farthest_m": float(distance.max()) if changed.size else 0.0,
        "median_m": float(np.median(distance)) if changed.size else 0.0,
        "kappa": korval.Accuracy.of(alone, sample.ground).kappa,
        "kappa_with": korval.Accuracy.of(labels[: x.size], sample.ground).kappa,
    }


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.low_echoes", description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=20, help="echoes added to each sample")
    add_parameter_options(parser)
    args = parser.parse_args(argv)
    problem = missing_data()
    if problem:
        raise SystemExit(f"python -m bench.low_echoes: {problem}")
    print(f"{'sample':8} {'echoes':>6} {'ground':>6} {'changed':>8} {'to ground':>9} {'median m':>9} "
          f"{'farthest m':>10} {'kappa':>7} {'with':>7}")  # fmt: skip
    rows = [measure(name, args.count, parameters_from(args)) for name in SAMPLES]
    for r in rows:
        kappas = f"{100 * r['kappa']:7.2f} {100 * r['kappa_with']:7.2f}"
        print(f"{r['name']:8} {r['echoes']:6} {r['echoes_ground']:6} {r['changed']:8,} {r['to_ground']:9,} "
              f"{r['median_m']:9.1f} {r['farthest_m']:10.1f} {kappas}")  # fmt: skip
    print(f"{'all':8} {sum(r['echoes'] for r in rows):6} {sum(r['echoes_ground'] for r in rows):6} "
          f"{sum(r['changed'] for r in rows):8,} {sum(r['to_ground'] for r in rows):9,} {'':9} "
          f"{max(r['farthest_m'] for r in rows):10.1f} {100 * np.mean([r['kappa'] for r in rows]):7.2f} "
          f"{100 * np.mean([r['kappa_with'] for r in rows]):7.2f}")  # fmt: skip


if __name__ == "__main__":
    main()
