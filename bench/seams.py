"""Seams: how many points a tiled run labels otherwise than the whole cloud,
by the width of the buffer read around each tile.

    python -m bench.seams                          # ISPRS samples, real tiles, synthetic scene
    python -m bench.seams --tile-size 100 --buffers 16,64,329 --synthetic 4000000

Each cloud is classified whole, then tile by tile on the survey's global
grid (tiles of `--tile-size` m from the coordinate origin, each with its
buffer, in-process: the labels do not depend on where a task runs), and
the owned points whose label differs are counted. The classifier's reach
(`ground_reach_m`) is the buffer a survey uses by default; a buffer as wide
as the cloud is trivially exact, so the clouds here are wider than a tile
and its narrower buffers.
"""

from __future__ import annotations

import argparse
import math

import numpy as np

import korval
from bench.ground_accuracy import SAMPLES, TILES, isprs_sample, missing_data, real_tile, synthetic_scene
from korval.classify import ground_reach_m
from korval.survey import Tile


def disagreement(x, y, z, tile_size: float, buffer_m: float, whole: np.ndarray) -> tuple[int, int]:
    """Owned points labelled otherwise than in the whole cloud, and the tiles."""
    differ = tiles = 0
    for col in range(math.floor(x.min() / tile_size) - 1, math.floor(x.max() / tile_size) + 2):
        for row in range(math.floor(y.min() / tile_size) - 1, math.floor(y.max() / tile_size) + 2):
            tile = Tile(col, row, tile_size)
            x0, y0, x1, y1 = tile.bounds
            owned = (x >= x0) & (x < x1) & (y >= y0) & (y < y1)
            if not owned.any():
                continue
            b0, c0, b1, c1 = tile.buffered(buffer_m)
            read = (x >= b0) & (x < b1) & (y >= c0) & (y < c1)
            labels = korval.classify_ground(x[read], y[read], z[read])
            differ += int((labels[owned[read]] != whole[owned]).sum())
            tiles += 1
    return differ, tiles


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.seams", description=__doc__.split("\n\n")[0])
    parser.add_argument("--tile-size", type=float, default=100.0, help="tile edge in metres (default 100)")
    parser.add_argument("--buffers", default=f"16,32,64,128,{ground_reach_m():g}", help="buffer widths in metres")
    parser.add_argument("--synthetic", type=int, default=4_000_000, help="points of the synthetic scene (0: none)")
    parser.add_argument("--no-real", action="store_true", help="not the ISPRS samples and the real tiles")
    args = parser.parse_args(argv)
    buffers = [float(b) for b in args.buffers.split(",")]
    clouds = []
    if not args.no_real:
        problem = missing_data()
        if problem:
            raise SystemExit(f"python -m bench.seams: {problem} (--no-real runs without them)")
        clouds += [isprs_sample(s) for s in SAMPLES] + [real_tile(t) for t in TILES]
    if args.synthetic:
        clouds.append(synthetic_scene(args.synthetic))

    print(f"tiles of {args.tile_size:g} m; points labelled otherwise than whole, by buffer (m)")
    print(f"{'cloud':<38} {'points':>10} {'extent m':>11} " + " ".join(f"{b:>8g}" for b in buffers))
    for cloud in clouds:
        whole = korval.classify_ground(cloud.x, cloud.y, cloud.z)
        counts = [disagreement(cloud.x, cloud.y, cloud.z, args.tile_size, b, whole)[0] for b in buffers]
        extent = f"{np.ptp(cloud.x):.0f}x{np.ptp(cloud.y):.0f}"
        print(f"{cloud.name:<38} {cloud.x.size:>10,} {extent:>11} " + " ".join(f"{c:>8,}" for c in counts), flush=True)


if __name__ == "__main__":
    main()
