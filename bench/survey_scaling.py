"""How a survey scales: one process against a one-worker survey of the same
tile, one worker against two on two cores, one against every core, and a
dense cloud as one file against the survey of it, side by side in one run.

    python -m bench.survey_scaling                          # 10^7 points, under build/survey/
    python -m bench.survey_scaling --points 1e8 --rows two-cores
    python -m bench.survey_scaling --dense-points 2e6 --rows dense

The synthetic survey is bench.synthetic_survey's (seeded, written once into
`--dir`, reused when complete); the dense cloud is bench.dense_scene's
forest at `--dense-density` points per m², written once as one LAZ file
beside it. Each survey runs on the local cluster the package starts for its
worker count (bench.survey.survey_run), into a fresh directory. Rows:

- one-tile: `korval ground` on one input tile in a child process (its
  wall time, the interpreter's start and imports included), and its work
  through the API in this process (read, select, classify, write) against a survey of that tile alone on
  one worker (its wall time with the cluster's start, and its time from the
  plan to the last tile), the best of `--repeats` runs each. Target: at
  least 0.9.
- two-cores: the survey on one worker and on two, this process and its
  workers held to two cores (`os.sched_setaffinity`), as on a two-core
  machine. Target: two workers at least 1.8 times as fast.
- all-cores: the survey on one worker and on one per core this process may
  run on. Target on 15 cores: at least 12 times as fast.
- chosen: the survey on one worker per core against the survey on the
  count the package chooses when none is given (`choose_workers`: more
  workers sharing the machine's memory split the tiles smaller, and each
  part reads its buffer again), run as `korval survey` runs it, on its own
  cluster (no worker's peak memory is known); the ratio is the chosen
  count's speed-up, wall time against wall time.
- few-tiles: the input tiles of the survey's two south-west tiles
  (`--tile-size`), a survey of two tasks, on one worker per task against
  the chosen count, which may split every tile so that more workers have
  work; the ratio is the chosen count's speed-up, wall against wall.
- dense: the dense cloud as one file (`korval ground`) against the survey
  of it on one worker per core, the points read per point written.

Every row reports points per second (input points ÷ the survey's seconds),
points read per point written, each worker's peak resident set (its
`ru_maxrss` after the run), the tasks, and the load average at its start:
the machine may be shared, and a busy machine slows the many-worker runs
most. The figures go to a JSON file and a Markdown table.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np

from bench.dense_scene import make
from bench.peak import PROJECT_ROOT
from bench.survey import MIB, add_survey_options, check, single_tile_run, survey_run
from bench.synthetic_survey import SURVEY_ORIGIN, SurveyLayout, tile_name, write_survey, write_tile
from korval import (
    DEFAULT_IGNORED_CLASSES,
    classify_candidates,
    ground_candidates,
    left_alone,
    read_cloud,
    write_classified,
)
from korval.survey import available_cores

ROWS = ("one-tile", "two-cores", "all-cores", "chosen", "few-tiles", "dense")
TARGETS = {"one-tile": 0.9, "two-cores": 1.8, "all-cores": 12.0}
DENSE_SEED = 22


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m bench.survey_scaling", description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=float, default=1e7, help="points of the synthetic survey (default 1e7)")
    parser.add_argument("--dir", type=Path, help="the inputs' cache and the outputs (default build/survey/<points>)")
    add_survey_options(parser)
    parser.add_argument(
        "--workers", type=int, default=available_cores(),
        help="the workers of the all-cores and dense rows (default: the cores this process may use)",
    )  # fmt: skip
    parser.add_argument("--dense-points", type=float, default=1.7e7, help="points of the dense cloud (1.7e7)")
    parser.add_argument("--dense-density", type=float, default=50.0, help="its points per m² (50)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of the one-tile row, the best kept (3)")
    parser.add_argument("--rows", default=",".join(ROWS), help=f"the rows to run, of {','.join(ROWS)} (all)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", type=Path, help="the results (default bench/results/survey_scaling.json)")
    parser.add_argument("--markdown", type=Path, help="the table (default bench/results/survey_scaling.md)")
    args = parser.parse_args(argv)
    args.points = int(args.points)
    args.rows = [r for r in args.rows.split(",") if r]
    unknown = set(args.rows) - set(ROWS)
    if unknown:
        parser.error(f"unknown rows: {', '.join(sorted(unknown))}")
    if args.dir is None:
        args.dir = PROJECT_ROOT / "build" / f"survey/{args.points:.0e}"
    results = PROJECT_ROOT / "bench" / "results"
    args.json = args.json or results / "survey_scaling.json"
    args.markdown = args.markdown or results / "survey_scaling.md"
    return args


@contextlib.contextmanager
def held_to_cores(count: int) -> Iterator[None]:
    """This process, and the workers it starts meanwhile, on `count` of the
    cores it may run on (the first ones)."""
    earlier = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(earlier)[:count])
    try:
        yield
    finally:
        os.sched_setaffinity(0, earlier)


def dense_cloud(directory: Path, points: int, density: float, log: Callable[[str], None]) -> Path:
    """bench.dense_scene's forest of about `points` points at `density` per
    m², as one LAZ file in the synthetic survey's frame; written once."""
    path = directory / f"forest-{density:g}-{points:.1e}.laz"
    if path.exists():
        return path
    log(f"dense cloud: {points:,} points at {density:g} per m²")
    scene = make("forest", density, points=points, seed=DENSE_SEED)
    classes = np.where(scene.ground, 2, 1).astype(np.uint8)
    directory.mkdir(parents=True, exist_ok=True)
    write_tile(path, scene.x + SURVEY_ORIGIN[0], scene.y + SURVEY_ORIGIN[1], scene.z, classes)
    return path


def api_run(path: Path, output: Path) -> float:
    """Seconds of the work of `korval ground` on one file, through the API in
    this process: read, select, classify, write."""
    start = time.perf_counter()
    cloud = read_cloud(path)
    ground = classify_candidates(cloud, ground_candidates(cloud))
    write_classified(cloud, ground, output, untouched=left_alone(cloud, DEFAULT_IGNORED_CLASSES))
    return time.perf_counter() - start


def survey_figures(run: dict[str, Any]) -> dict[str, Any]:
    peaks = [w["peak_rss_bytes"] for w in run["per_worker"] if w["tasks"]]
    return {**run, "peak_rss_max_bytes": max(peaks, default=0)}


def compare(
    label: str, base: dict[str, Any], other: dict[str, Any], ratio: float, target: float | None
) -> dict[str, Any]:
    met = None if target is None else ratio >= target
    return {"row": label, "runs": [base, other], "ratio": ratio, "target": target, "met": met}


def run(
    args: argparse.Namespace, log: Callable[[str], None] = print, save: Callable[[dict[str, Any]], None] = print
) -> dict[str, Any]:
    """The rows `args` asks for; `save` is called with the results after each."""
    layout = SurveyLayout(args.points, args.input_tile, args.seed)
    tiles_dir = args.dir / "tiles"
    manifest = write_survey(tiles_dir, layout, log=log)
    every = [tiles_dir / t["file"] for t in manifest["tiles"]]
    middle = tiles_dir / tile_name(layout.columns // 2, (layout.tile_count - 1) // layout.columns // 2)
    cores = available_cores()
    results: dict[str, Any] = {
        "machine": {"cores": cores, "memory_bytes": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")},
        "survey": {**manifest["layout"], "tiles": layout.tile_count, "directory": str(tiles_dir)},
        "settings": {
            "tile_size_m": args.tile_size,
            "task_memory": args.task_memory,
            "memory_limit": args.memory_limit,
        },  # fmt: skip
        "rows": [],
    }

    def survey(inputs: list[Path], name: str, workers: int | None) -> dict[str, Any]:
        count = "the chosen count of workers" if workers is None else f"{workers} worker{'s' * (workers > 1)}"
        label = f"{name}, {count} on {available_cores()} cores"
        log(f"{label}: {len(inputs)} input files")
        figures = survey_figures(
            survey_run(inputs, args.dir / f"out-{name}-{workers or 'chosen'}w", workers, args, log)
        )
        try:
            check(figures, label)
        except RuntimeError as problem:  # a finding: recorded, and the other rows still run
            log(f"  {problem}")
            figures["problem"] = str(problem)
        return {"run": label, **figures}

    if "one-tile" in args.rows:
        log(f"one tile: korval ground {middle.name}")
        single = single_tile_run(middle, args.dir / "single")
        # A tile takes about a second: the best of a few runs of each, on a shared machine.
        single["api_seconds"] = min(api_run(middle, args.dir / "single" / "api.laz") for _ in range(args.repeats))
        alone = min((survey([middle], "one-tile", 1) for _ in range(args.repeats)), key=lambda r: r["seconds"])
        ratio = single["api_seconds"] / alone["seconds"]
        row = compare("one-tile", single, alone, ratio, TARGETS["one-tile"])
        row["wall_ratio"] = single["seconds"] / alone["wall_seconds"]
        results["rows"].append(row)
        save(results)
    if "two-cores" in args.rows:
        with held_to_cores(2):
            one, two = survey(every, "two-cores", 1), survey(every, "two-cores", 2)
        results["rows"].append(compare("two-cores", one, two, one["seconds"] / two["seconds"], TARGETS["two-cores"]))
        save(results)
    if "all-cores" in args.rows:
        one, many = survey(every, "all-cores", 1), survey(every, "all-cores", args.workers)
        target = TARGETS["all-cores"] if args.workers >= 15 else None
        results["rows"].append(compare("all-cores", one, many, one["seconds"] / many["seconds"], target))
        save(results)
    per_tile = round(args.tile_size / args.input_tile)
    for name, inputs, given in (
        ("chosen", every, args.workers),
        ("few-tiles", [tiles_dir / tile_name(c, r) for c in range(2 * per_tile) for r in range(per_tile)], 2),
    ):
        if name in args.rows:
            # Wall time against wall time: the chosen count's run starts its own cluster.
            other, chosen = survey(inputs, name, given), survey(inputs, name, None)
            chosen["run"] += f" ({chosen['workers_chosen']})"
            results["rows"].append(compare(name, other, chosen, other["wall_seconds"] / chosen["wall_seconds"], None))
            save(results)
    if "dense" in args.rows:
        cloud = dense_cloud(args.dir.parent / "dense", int(args.dense_points), args.dense_density, log)
        log(f"dense cloud as one file: korval ground {cloud.name}")
        single = single_tile_run(cloud, args.dir / "dense-single")
        single["api_seconds"] = api_run(cloud, args.dir / "dense-single" / "api.laz")
        tiled = survey([cloud], "dense", args.workers)
        row = compare("dense", single, tiled, single["seconds"] / tiled["wall_seconds"], None)
        row["api_ratio"] = single["api_seconds"] / tiled["seconds"]
        results["rows"].append(row)
        save(results)
    return results


def table(results: dict[str, Any]) -> str:
    lines = [
        "| row | run | points | workers | cores | tasks | read/written | wall s | survey s | points/s "
        "| peak RSS per worker (MiB) | ratio | target | load |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---|",
    ]
    for row in results["rows"]:
        for figures in row["runs"]:
            load = " ".join(f"{v:.1f}" for v in figures["load"])
            if "per_worker" in figures:
                problem = f" ({figures['problem']})" if "problem" in figures else ""
                peaks = ", ".join(f"{w['peak_rss_bytes'] / MIB:,.0f}" for w in figures["per_worker"] if w["tasks"])
                lines.append(
                    f"| {row['row']} | {figures['run']}{problem} "
                    f"| {figures['input_points']:,} | {figures['workers_started']} "
                    f"| {figures['cores']} | {figures['tasks']} | {figures['points_read_per_point']:.2f} "
                    f"| {figures['wall_seconds']:.1f} | {figures['seconds']:.1f} | {figures['points_per_s']:,.0f} "
                    f"| {peaks} | | | {load} |"
                )
            else:
                lines.append(
                    f"| {row['row']} | one process, `korval ground` | {figures['points']:,} | | {available_cores()} "
                    f"| | 1.00 | {figures['seconds']:.1f} | {figures['api_seconds']:.1f} "
                    f"| {figures['points'] / figures['api_seconds']:,.0f} "
                    f"| {figures['peak_rss_bytes'] / MIB:,.0f} | | | {load} |"
                )
        target = "" if row["target"] is None else f"{row['target']:g}"
        met = "" if row["met"] is None else (" met" if row["met"] else " **not met**")
        lines[-1] = lines[-1].replace("| | | ", f"| **{row['ratio']:.2f}** | {target}{met} | ", 1)
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    start = time.perf_counter()

    def save(results: dict[str, Any]) -> None:
        results["seconds"] = time.perf_counter() - start
        for path, text in ((args.json, json.dumps(results, indent=1) + "\n"), (args.markdown, table(results) + "\n")):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)

    results = run(args, log=lambda line: print(line, flush=True), save=save)
    print(table(results))
    print(f"results: {args.json}, {args.markdown}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
