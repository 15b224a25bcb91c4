"""What the terrain (korval.terrain) costs at scale.

    python -m bench.terrain                        # 10^6 and 10^7 points
    python -m bench.terrain --points 1e5,1e6

The synthetic scene of each size classified, then the TIN of its ground
built, every point's height above it, and the 1 m DTM rasterised, timed
apart; each size in a child process of its own, whose peak resident memory
is reported (the classification's included). The DTM's accuracy against
the reference ground is bench.dtm_accuracy's.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

import korval
from bench.ground_accuracy import synthetic_scene
from korval.terrain import GroundTin, covering_cells

CELL_M = 1.0


def scale(points: int) -> dict[str, float]:
    """Seconds of each terrain step at `points` points, and the peak memory."""
    cloud = synthetic_scene(points)
    start = time.perf_counter()
    ground = korval.classify_ground(cloud.x, cloud.y, cloud.z)
    classified = time.perf_counter()
    tin = GroundTin.of(cloud.x[ground], cloud.y[ground], cloud.z[ground])
    built = time.perf_counter()
    heights = tin.height_above(cloud.x, cloud.y, cloud.z)
    measured = time.perf_counter()
    cols = covering_cells(cloud.x.min(), cloud.x.max(), CELL_M)
    rows = covering_cells(cloud.y.min(), cloud.y.max(), CELL_M)
    dtm = tin.raster(cols, rows, CELL_M)
    done = time.perf_counter()
    assert np.isfinite(heights).all()
    return {
        "points": points,
        "ground_points": int(ground.sum()),
        "cells": int(dtm.values.size),
        "classify_s": classified - start,
        "tin_s": built - classified,
        "height_above_ground_s": measured - built,
        "raster_s": done - measured,
        "peak_gib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20,
    }


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.terrain", description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", default="1e6,1e7", help="sizes of the synthetic scene (default 1e6,1e7)")
    parser.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child is not None:
        print(json.dumps(scale(int(args.child))))
        return
    print(f"{'points':>12} {'ground':>11} {'classify s':>10} {'TIN s':>7} {'HAG s':>7} {'raster s':>8} {'peak GiB':>8}")
    for text in args.points.split(","):
        child = [sys.executable, "-m", "bench.terrain", "--child", text]
        r = json.loads(subprocess.run(child, check=True, capture_output=True, text=True).stdout)
        print(f"{r['points']:>12,} {r['ground_points']:>11,} {r['classify_s']:>10.2f} {r['tin_s']:>7.2f} "
              f"{r['height_above_ground_s']:>7.2f} {r['raster_s']:>8.2f} {r['peak_gib']:>8.2f}")  # fmt: skip


if __name__ == "__main__":
    main()
