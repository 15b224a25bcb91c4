"""The survey benchmark: a synthetic survey of LAZ tiles (bench.synthetic_survey)
classified in tiles on Dask distributed (korval.survey), against the
single-process classification of one of its input tiles.

    python -m bench.survey                      # 10^8 points, under build/survey/
    python -m bench.survey --points 1e7 --part-points 4e6
    python -m bench.survey --quick              # 10^5 points: checks the whole run in seconds

It measures (a) `korval ground tile.laz -o out.laz` on one input tile in a
child process: its time, points per second and peak resident set; (b) the
survey, or a block of its input tiles (`--part-points`), on local clusters of
1 to `--workers` worker processes, one thread each, that the package starts
and closes as `korval survey` does, each run into a fresh directory: time, points per second, the
speed-up over one worker, and each worker's peak resident set next to the
points of the largest task it ran; (c) when the block is not the whole
survey, the whole survey on `--workers` workers (only this with
`--part-points 0`). Every run must classify
every point once, with no failed tile and no restarted worker, and the runs
of one input set must find the same ground points. The figures go to a JSON
file (bench/results/survey.json) and a table, each with the load average.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import laspy

from bench.peak import PROJECT_ROOT
from bench.synthetic_survey import SurveyLayout, complete_survey, tile_name, write_survey
from korval.survey import (
    DEFAULT_TASK_MEMORY,
    DEFAULT_TILE_SIZE_M,
    TASK_BYTES_PER_POINT,
    ClusterSetup,
    TileResult,
    available_cores,
    classify_survey,
    dask_client,
    plan_survey,
    task_budget,
    task_bytes,
)

# A task's key names its tile: korval-tile-<name>-<run>.
TASK_KEY_PREFIX = "korval-tile-"
MIB = 2**20


def add_survey_options(parser: argparse.ArgumentParser) -> None:
    """The options of the synthetic survey's input tiles and of its classification."""
    parser.add_argument("--input-tile", type=float, default=250.0, metavar="M", help="input tiles' side (250 m)")
    parser.add_argument(
        "--tile-size",
        type=float,
        default=DEFAULT_TILE_SIZE_M,
        metavar="M",
        help=f"the survey's tile size (default {DEFAULT_TILE_SIZE_M:g} m)",
    )
    parser.add_argument(
        "--task-memory",
        type=lambda text: int(float(text)),
        default=DEFAULT_TASK_MEMORY,
        metavar="BYTES",
        help=f"what a task may plan to use (default {DEFAULT_TASK_MEMORY})",
    )
    parser.add_argument(
        "--memory-limit", default="auto", help="each worker's memory limit (default auto: the machine's, shared)"
    )


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m bench.survey", description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=float, default=1e8, help="points of the survey (default 1e8)")
    parser.add_argument("--dir", type=Path, help="where the survey and the outputs go (default build/survey/<points>)")
    add_survey_options(parser)
    parser.add_argument("--workers", type=int, default=2, help="the most workers (default 2)")
    parser.add_argument(
        "--part-points",
        type=float,
        help="the speed-up is measured on a block of input tiles of about this many points "
        "(default: the whole survey up to 2e7 points, else 2e7; 0: no speed-up, the survey on --workers only)",
    )
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", type=Path, help="the results (default bench/results/survey.json)")
    parser.add_argument(
        "--quick",
        action="store_true",
        help="10^5 points in 100 m input tiles, classified in 80 m tiles, into build/survey-quick",
    )
    args = parser.parse_args(argv)
    if args.quick:
        args.points, args.input_tile, args.tile_size = 1e5, 100.0, 80.0
    args.points = int(args.points)
    if args.dir is None:
        args.dir = PROJECT_ROOT / "build" / ("survey-quick" if args.quick else f"survey/{args.points:.0e}")
    if args.json is None:
        args.json = args.dir / "survey.json" if args.quick else PROJECT_ROOT / "bench" / "results" / "survey.json"
    if args.part_points is None:
        args.part_points = args.points if args.points <= 2e7 else 2e7
    return args


def max_rss_bytes() -> int:
    """This process's peak resident set (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def single_tile_run(tile: Path, work_dir: Path) -> dict[str, Any]:
    """`korval ground tile -o out.laz` in a child process: wall time, peak resident set, its report."""
    work_dir.mkdir(parents=True, exist_ok=True)
    output, report = work_dir / "single-tile.laz", work_dir / "single-tile-report.json"
    korval = shutil.which("korval", path=str(Path(sys.executable).parent)) or "korval"
    load = os.getloadavg()
    start = time.perf_counter()
    child = subprocess.Popen([korval, "ground", str(tile), "-o", str(output), "--report", str(report), "-q"])
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"korval ground {tile} exited with {child.returncode}")
    figures = json.loads(report.read_text())
    return {
        "input": tile.name,
        "points": figures["points"],
        "seconds": seconds,
        "points_per_s": figures["points"] / seconds,
        "peak_rss_bytes": usage.ru_maxrss * 1024,
        "stage_seconds": figures["timings_s"],
        "kappa_percent": figures["accuracy"]["kappa_percent"] if figures["accuracy"] else None,
        "load": load,
    }


def progress_log(log: Callable[[str], None]) -> Callable[[TileResult], None]:
    """An on_tile callback that logs the tiles and points done so far, every ten tiles."""
    start = time.perf_counter()
    done = {"tiles": 0, "points": 0}

    def on_tile(tile: TileResult) -> None:
        done["tiles"] += 1
        done["points"] += tile.points
        if done["tiles"] % 10 == 0:
            log(f"  {done['tiles']} tiles, {done['points']:,} points, {time.perf_counter() - start:.0f} s")

    return on_tile


def survey_run(
    inputs: list[Path], output_dir: Path, workers: int | None, args: argparse.Namespace, log: Callable[[str], None]
) -> dict[str, Any]:
    """The inputs classified into a fresh `output_dir` on the local cluster
    the package starts for `workers` workers (`korval.survey.dask_client`:
    the memory and thread pools a user's `korval survey` gets), on the cores
    this process may run on. `seconds` runs from the plan to the last tile,
    `wall_seconds` adds the cluster's start and end. With `workers` None,
    the survey runs as `korval survey` without `--workers` does (the count
    it chooses, its plan for them, its own cluster): its `seconds` include
    the cluster's start, and no worker's memory is known."""
    from distributed import get_task_stream

    shutil.rmtree(output_dir, ignore_errors=True)
    load = os.getloadavg()
    start = time.perf_counter()
    if workers is None:
        summary = classify_survey(
            inputs, output_dir, tile_size_m=args.tile_size, memory_limit=args.memory_limit,
            task_memory=args.task_memory, on_tile=progress_log(log),
        )  # fmt: skip
        chosen = summary.plan.workers
        log(f"  {chosen.reason if chosen else ''}")
        peak: dict[str, int] = {}
        idle: dict[str, int] = {}
        tasks: list[dict[str, Any]] = []
        restarted = summary.worker_deaths > 0
        workers = chosen.workers if chosen else summary.workers
    else:
        chosen = None
        setup = ClusterSetup.of(None, workers, args.memory_limit)
        budget = task_budget(setup.worker_memory(workers), args.task_memory)
        plan = plan_survey(inputs, tile_size_m=args.tile_size, task_memory=budget)
        largest = max((task_bytes(plan, tile) for tile in plan.tiles), default=0)
        with dask_client(setup, len(plan.tiles), largest) as client:
            pids = client.run(os.getpid)
            idle = client.run(max_rss_bytes)
            with get_task_stream(client) as stream:
                summary = classify_survey(
                    inputs,
                    output_dir,
                    scheduler=client.scheduler.address,
                    tile_size_m=args.tile_size,
                    # The budget of `workers` workers, as `korval survey --workers` plans with: the
                    # workers started may have more memory each (no more start than there are tasks).
                    task_memory=budget,
                    on_tile=progress_log(log),
                )
            peak = client.run(max_rss_bytes)
            restarted = client.run(os.getpid) != pids
            tasks = stream.data
    wall = time.perf_counter() - start
    read = {t.name: t.points_read for t in summary.tiles}
    ran: dict[str, list[str]] = {address: [] for address in peak}
    computed = {}  # tile -> (worker, start, stop) of its computation, from the task stream
    for task in tasks:
        if task["key"].startswith(TASK_KEY_PREFIX):
            name = task["key"][len(TASK_KEY_PREFIX) :].rsplit("-", 1)[0]
            ran.setdefault(task["worker"], []).append(name)
            spans = [(s["start"], s["stop"]) for s in task["startstops"] if s["action"] == "compute"]
            if spans:
                computed[name] = (sorted(peak).index(task["worker"]) if task["worker"] in peak else -1, *spans[0])
    first = min((start for _, start, _ in computed.values()), default=0.0)
    per_worker = []
    for address in sorted(peak):
        largest = max((read[name] for name in ran[address]), default=0)
        per_worker.append(
            {
                "tasks": len(ran[address]),
                "largest_task_points_read": largest,
                "idle_rss_bytes": idle.get(address),  # none for a worker restarted meanwhile
                "peak_rss_bytes": peak[address],
                "peak_bytes_per_point_read": peak[address] / largest if largest else None,
                "task_bytes_per_point_read": (peak[address] - idle[address]) / largest
                if largest and address in idle
                else None,
            }
        )
    points_read = sum(t.points_read for t in summary.tiles)
    return {
        "workers": workers,
        "workers_chosen": None if chosen is None else chosen.reason,
        "workers_started": summary.workers,
        "cores": available_cores(),
        "input_files": len(inputs),
        "input_points": summary.input_points,
        "points": summary.points,
        "ground_points": summary.ground_points,
        "points_written": written_points(summary),
        "tasks": len(summary.tiles),
        "failures": [f"{t.name}: {t.error}" for t in summary.failures],
        "workers_restarted": restarted,
        "seconds": summary.seconds,
        "wall_seconds": wall,
        "task_seconds": sum(t.seconds for t in summary.tiles),
        "points_per_s": summary.input_points / summary.seconds,
        "points_read_per_point": points_read / max(summary.points, 1),
        "per_worker": per_worker,
        "load": load,
        "tiles": [
            {
                "name": t.name,
                "points": t.points,
                "points_read": t.points_read,
                "seconds": t.seconds,
                # Which worker ran it (its index among the workers), and when, from the first task's start.
                "worker": computed.get(t.name, (None,))[0],
                "started_s": computed[t.name][1] - first if t.name in computed else None,
                "ended_s": computed[t.name][2] - first if t.name in computed else None,
            }
            for t in summary.tiles
        ],
    }


def written_points(summary: Any) -> int:
    """The points the output files' headers hold; an output missing or short raises."""
    total = 0
    for tile in summary.tiles:
        if tile.output is None:
            continue
        with laspy.open(summary.output_dir / tile.output) as reader:
            count = int(reader.header.point_count)
        if count != tile.points:
            raise RuntimeError(f"{tile.output}: {count} points written, {tile.points} classified")
        total += count
    return total


def check(run: dict[str, Any], label: str) -> None:
    problems = []
    if run["failures"]:
        problems.append(f"failed tiles: {run['failures']}")
    if run["workers_restarted"]:
        problems.append("a worker was restarted: its peak memory is lost")
    if not run["points"] == run["points_written"] == run["input_points"]:
        problems.append(f"{run['input_points']} points in, {run['points']} classified, {run['points_written']} written")
    if problems:
        raise RuntimeError(f"{label}: " + "; ".join(problems))


def run(args: argparse.Namespace, log=print) -> dict[str, Any]:
    layout = SurveyLayout(args.points, args.input_tile, args.seed)
    tiles_dir = args.dir / "tiles"
    reused = complete_survey(tiles_dir, layout) is not None
    start = time.perf_counter()
    manifest = write_survey(tiles_dir, layout, log=log)
    generated = time.perf_counter() - start
    every = [tiles_dir / t["file"] for t in manifest["tiles"]]
    whole = args.part_points >= args.points
    part = every if whole else [tiles_dir / tile_name(c, r) for c, r, _ in layout.block(int(args.part_points))]
    # The middle column of the middle row (a full row whenever there are two).
    middle = tile_name(layout.columns // 2, (layout.tile_count - 1) // layout.columns // 2)

    results: dict[str, Any] = {
        "machine": {"cores": os.cpu_count(), "memory_bytes": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")},
        "survey": {
            **manifest["layout"],
            "tiles": layout.tile_count,
            "columns": layout.columns,
            "origin": manifest["origin"],
            "crs": manifest["crs"],
            "directory": str(tiles_dir),
            "bytes": sum(t["bytes"] for t in manifest["tiles"]),
            "seconds_to_write": None if reused else generated,
        },
        "settings": {
            "tile_size_m": args.tile_size,
            "task_memory": args.task_memory,
            "task_bytes_per_point": TASK_BYTES_PER_POINT,
            "memory_limit": args.memory_limit,
        },
    }
    log(f"one tile: korval ground {middle}")
    results["single_tile"] = single = single_tile_run(tiles_dir / middle, args.dir / "single")
    runs = []
    for workers in range(1, args.workers + 1) if args.part_points > 0 else ():
        label = f"{'survey' if whole else 'block'}, {workers} worker{'s' * (workers > 1)}"
        log(f"{label}: {len(part)} input tiles")
        runs.append(
            {"run": label, "part": not whole, **survey_run(part, args.dir / f"out-part-{workers}w", workers, args, log)}
        )
        check(runs[-1], label)
    if not whole:
        label = f"survey, {args.workers} workers"
        log(f"{label}: {len(every)} input tiles")
        runs.append(
            {
                "run": label,
                "part": False,
                **survey_run(every, args.dir / f"out-{args.workers}w", args.workers, args, log),
            }
        )
        check(runs[-1], label)
    for r in runs:
        r["vs_single_tile"] = r["points_per_s"] / single["points_per_s"]
        same_inputs = [o for o in runs if o["input_points"] == r["input_points"]]
        one_worker = [o for o in same_inputs if o["workers"] == 1]
        r["speedup"] = one_worker[0]["seconds"] / r["seconds"] if one_worker else None
        if any(o["ground_points"] != r["ground_points"] for o in same_inputs):
            raise RuntimeError(f"{r['run']}: the runs on the same inputs found different ground points")
    results["runs"] = runs
    return results


def table(results: dict[str, Any]) -> str:
    single = results["single_tile"]
    lines = [
        "| run | points | tasks | read/owned | seconds | points/s | vs one tile | speed-up | peak RSS per worker (MiB) "
        "| task bytes/point read | load |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|---|---|",
        f"| one input tile, `korval ground` | {single['points']:,} | 1 | 1.00 | {single['seconds']:.1f} "
        f"| {single['points_per_s']:,.0f} | 1.00 | | {single['peak_rss_bytes'] / MIB:,.0f} | | {_load(single)} |",
    ]
    for r in results["runs"]:
        peaks = ", ".join(f"{w['peak_rss_bytes'] / MIB:,.0f}" for w in r["per_worker"])
        per_point = ", ".join(f"{w['task_bytes_per_point_read']:.0f}" for w in r["per_worker"] if w["tasks"])
        lines.append(
            f"| {r['run']} | {r['points']:,} | {r['tasks']} | {r['points_read_per_point']:.2f} | {r['seconds']:.1f} "
            f"| {r['points_per_s']:,.0f} | {r['vs_single_tile']:.2f} | {_figure(r['speedup'])} | {peaks} | {per_point} "
            f"| {_load(r)} |"
        )
    return "\n".join(lines)


def _figure(value: float | None) -> str:
    return "" if value is None else f"{value:.2f}"


def _load(figures: dict[str, Any]) -> str:
    return " ".join(f"{v:.1f}" for v in figures["load"])


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    results = run(args, log=lambda line: print(line, flush=True))
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=1) + "\n")
    print(table(results))
    print(f"results: {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
