"""Large inputs: lower_scaffold and surface_plane_iteration on 10^7 points and
the parallel batch on 10^6 candidates, each run to completion in a fresh
child process, with the peak memory the call adds on top of its inputs.

    .venv/bin/python -m bench.large_inputs [--points N] [--candidates N]

The peak is measured as bench.peak describes. Each line is printed next to
the working buffers that the documented algorithm of the function needs,
per point (per candidate for the batch).
"""

from __future__ import annotations

import argparse
import json
import sys

import numpy as np

from bench.peak import measure_call, run_child


def scaffold_inputs(points: int):
    # About 0.7 points per 1 m cell, so most cells hold one point and the
    # result is large: the worst case for the result buffer.
    rng = np.random.default_rng(1)
    side = float(np.sqrt(points / 0.7))
    return dict(
        ids=np.arange(points, dtype=np.int64),
        x=rng.uniform(0.0, side, points),
        y=rng.uniform(0.0, side, points),
        z=rng.normal(100.0, 5.0, points),
        cell_m=1.0,
    )


def plane_inputs(points: int):
    rng = np.random.default_rng(2)
    x = rng.uniform(0.0, 1000.0, points)
    y = rng.uniform(0.0, 1000.0, points)
    z = 0.02 * x - 0.01 * y + rng.normal(0.0, 0.3, points)
    keep = np.ones(points, dtype=bool)  # every point in the statistics: the largest working set
    return dict(xx=x, yy=y, z=z, keep=keep, coef=np.array([0.02, -0.01, 0.0]), asymmetric_high=True)


def batch_inputs(candidates: int):
    # Every point of a jittered 1 m grid is a candidate; its neighbour row is
    # the 5 x 5 block of grid points around it (up to 25 ids).
    rng = np.random.default_rng(3)
    side = int(np.ceil(np.sqrt(candidates)))
    n = side * side
    gx, gy = np.meshgrid(np.arange(side), np.arange(side), indexing="xy")
    gx, gy = gx.ravel(), gy.ravel()
    x = gx + rng.uniform(-0.3, 0.3, n)
    y = gy + rng.uniform(-0.3, 0.3, n)
    z = rng.normal(100.0, 0.5, n)
    ground = rng.random(n) < 0.6
    cid = np.arange(candidates, dtype=np.int64)
    rows = []
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            nx, ny = gx[cid] + dx, gy[cid] + dy
            inside = (nx >= 0) & (nx < side) & (ny >= 0) & (ny < side)
            rows.append(np.where(inside, ny * side + nx, -1))
    block = np.stack(rows, axis=1)
    lengths = (block >= 0).sum(axis=1)
    offsets = np.zeros(candidates + 1, dtype=np.int64)
    offsets[1:] = np.cumsum(lengths)
    neighbor_ids = block[block >= 0].astype(np.int64)
    return dict(
        x=x,
        y=y,
        z=z,
        ground=ground,
        candidate_ids=cid,
        neighbor_ids=neighbor_ids,
        offsets=offsets,
        radii=np.array([1.0, 1.5, 2.5]),
        exclusion_radius_m=0.25,
        scaffold_cell_m=0.5,
        min_support_points=2,
        min_support_sectors=2,
    )


CASES = {
    "lower_scaffold": (scaffold_inputs, "points"),
    "surface_plane_iteration": (plane_inputs, "points"),
    "airborne_prepare_support_multi_batch_parallel": (batch_inputs, "candidates"),
}

# What the documented algorithms need, in bytes per point (per candidate for
# the batch), working buffers and result together.
NEEDED = {
    "lower_scaffold": "kx, ky 16 + (key, position) pairs 16 + stable sort scratch up to 16 + result up to 8"
    " = 40-56 B/point",
    "surface_plane_iteration": "residuals 8 + gathered 8 + deviations 8 + median copy 8 (+ merge scratch up to 8)"
    " + result 1 = 33-41 B/point",
    "airborne_prepare_support_multi_batch_parallel": "the collected results (a slot of 24 per candidate, a"
    " SupportResult of 32 per radius, the ids) and the Python"
    " result built from them; per-job scratch is per thread",
}


def python_result_bytes(result) -> int:
    """What the nested lists, tuples, arrays, their owners and ids take."""
    total = sys.getsizeof(result)
    for row in result:
        total += sys.getsizeof(row)
        for pair in row:
            ids, count = pair
            total += sys.getsizeof(pair) + sys.getsizeof(ids) + sys.getsizeof(count)
            if ids.base is not None:
                total += sys.getsizeof(ids.base) + 24  # the owner and the vector it holds
            total += ids.nbytes
    return total


def _child(function: str, size: int) -> dict:
    import _korval_native as kn

    make, _ = CASES[function]
    kwargs = make(size)
    call = getattr(kn, function)
    peak = measure_call(lambda: call(**kwargs))
    result = peak.result
    if function == "airborne_prepare_support_multi_batch_parallel":
        radii = len(kwargs["radii"])
        summary = {
            "candidates": len(result),
            "supported": sum(len(ids) > 0 for row in result for ids, _ in row),
            "needed_bytes_per_item": round((python_result_bytes(result) + size * (24 + 32 * radii)) / size),
        }
    else:
        summary = {"result_length": len(result)}
    return {
        "function": function,
        "size": size,
        "seconds": round(peak.seconds, 3),
        "rss_before_bytes": peak.before_kib * 1024,
        "peak_extra_bytes": peak.extra_bytes,
        "bytes_per_item": round(peak.extra_bytes / size, 1),
        **summary,
    }


def measure(function: str, size: int) -> dict:
    try:
        return run_child("bench.large_inputs", ["--child", function, str(size)], timeout=1800)
    except RuntimeError as failure:
        raise SystemExit(f"{function} on {size}: {failure}") from None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=float, default=1e7)
    parser.add_argument("--candidates", type=float, default=1e6)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(_child(args.child[0], int(args.child[1]))))
        return
    for function, (_, unit) in CASES.items():
        size = int(args.points if unit == "points" else args.candidates)
        report = measure(function, size)
        print(
            f"{function} on {size:,} {unit}: {report['seconds']} s, peak extra "
            f"{report['peak_extra_bytes'] / 2**20:,.0f} MiB = {report['bytes_per_item']} B per "
            f"{unit[:-1]} (resident before the call {report['rss_before_bytes'] / 2**20:,.0f} MiB)"
        )
        needed = NEEDED[function]
        if "needed_bytes_per_item" in report:
            needed += f": {report['needed_bytes_per_item']} B per {unit[:-1]} here"
        print(f"    needed by the algorithm: {needed}")
        print(f"    {json.dumps(report)}")


if __name__ == "__main__":
    main()
