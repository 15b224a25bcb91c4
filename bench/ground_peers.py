"""korval and the cloth simulation filter side by side, in one run: the
accuracy on the ISPRS reference samples, and on the synthetic scene of the
demo the accuracy, the time of each stage and the peak memory per point,
each classifier in a fresh child process (bench.peak).

    python -m bench.ground_peers                          # samples + 10^6-point scene
    python -m bench.ground_peers --points 200000 --markdown build/ground_peers.md

The cloth simulation filter (Zhang et al. 2016) is `cloth-simulation-filter`
on PyPI (import name CSF), in the `bench` extra. It runs with one set of
its recommended settings for every scene (CSF_SETTINGS). Scene generation,
reading and writing are not timed; the time comes from a child process with
glibc's default allocator, the peak memory from another that returns large
blocks at once. "Before" is the earlier korval method
(seeds and robust-plane densification), as measured when it was replaced.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np

import korval
from bench.ground_accuracy import SAMPLES, isprs_sample, missing_data, synthetic_scene
from bench.peak import measure_call, run_child
from korval.stages import Stages

# Its defaults with the rigidness of "relief" scenes: slope smoothing for
# steep slopes, a 1 m cloth (about the ISPRS point spacing), rigidness 2 of
# 1 (steep) to 3 (flat) for a set that mixes towns, hills and steps, and
# the threshold of 0.5 m its documentation recommends.
CSF_SETTINGS = {
    "bSloopSmooth": True,
    "cloth_resolution": 1.0,
    "rigidness": 2,
    "class_threshold": 0.5,
    "time_step": 0.65,
    "interations": 500,
}

# The earlier korval method on the same data (issue 11): ISPRS total error
# and kappa per sample in %, and the 10^6-point synthetic scene.
BEFORE_ISPRS = {
    "samp11": (18.72, 63.46),
    "samp21": (5.95, 84.15),
    "samp23": (9.34, 81.39),
    "samp31": (4.75, 90.48),
    "samp41": (18.87, 62.24),
    "samp51": (5.06, 86.02),
    "samp53": (21.78, 20.94),
    "samp61": (7.99, 42.89),
}
BEFORE_SCENE = {"type_i": 0.13, "type_ii": 4.65, "total": 1.55, "kappa": 96.36, "seconds": 18.0, "points": 1_000_000}


def csf_unavailable() -> str | None:
    try:
        import CSF  # noqa: F401
    except ImportError as error:
        return f"the cloth simulation filter is not installed (pip install cloth-simulation-filter: {error})"
    return None


@contextlib.contextmanager
def native_stdout_silenced() -> Iterator[None]:
    """CSF reports its progress on the C++ standard output; it would mix
    with the tables and with a child's JSON line."""
    libc = ctypes.CDLL(None)
    libc.fflush(None)
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


def csf_ground(x, y, z, timings: dict[str, float] | None = None) -> np.ndarray:
    """The cloth simulation filter's ground mask, with CSF_SETTINGS. The
    coordinates are centred first, as korval centres them."""
    import CSF

    stages = Stages(timings)
    with stages("points in (setPointCloud)"):
        csf = CSF.CSF()
        for name, value in CSF_SETTINGS.items():
            setattr(csf.params, name, value)
        csf.setPointCloud(np.column_stack([x - x.min(), y - y.min(), z - z.min()]))
    ground, other = CSF.VecInt(), CSF.VecInt()
    with stages("cloth simulation, classification (do_filtering)"), native_stdout_silenced():
        csf.do_filtering(ground, other, False)  # False: no cloth file written
    with stages("ground indices to a mask"):
        mask = np.zeros(x.size, dtype=bool)
        mask[np.fromiter(ground, dtype=np.int64, count=ground.size())] = True
    return mask


def korval_ground(x, y, z, timings: dict[str, float] | None = None) -> np.ndarray:
    return korval.classify_ground(x, y, z, timings=timings)


CLASSIFIERS = {"korval": korval_ground, "CSF": csf_ground}


def _child(name: str, points: int) -> dict:
    scene = synthetic_scene(points)
    timings: dict[str, float] = {}
    peak = measure_call(lambda: CLASSIFIERS[name](scene.x, scene.y, scene.z, timings))
    accuracy = korval.Accuracy.of(peak.result, scene.ground)
    return {
        "classifier": name,
        "points": points,
        "seconds": peak.seconds,
        "stages": timings,
        "peak_extra_bytes": peak.extra_bytes,
        "accuracy": accuracy.as_dict(),
    }


def scene_run(name: str, points: int) -> dict:
    """The classifier on the scene in two fresh child processes: the time
    and the stages with glibc's defaults, the peak memory with large blocks
    returned at once (so that the high-water mark counts only this call)."""
    args = ["--child", name, str(points)]
    timed = run_child("bench.ground_peers", args, timeout=1800, blocks_returned=False)
    peak = run_child("bench.ground_peers", args, timeout=1800)
    return {**timed, "peak_extra_bytes": peak["peak_extra_bytes"]}


def percent(value: float) -> str:
    return f"{100 * value:.2f}"


def isprs_table(names: list[str]) -> tuple[list[str], dict[str, list[korval.Accuracy]]]:
    """Markdown rows of type I / type II / total / kappa per sample for each
    classifier, the earlier method's total and kappa, and the means."""
    found: dict[str, list[korval.Accuracy]] = {n: [] for n in names}
    lines = [
        "| sample | "
        + " | ".join(f"{n}: type I | type II | total | kappa" for n in names)
        + " | before: total | kappa |",
        "|---|" + "---:|" * (4 * len(names) + 2),
    ]
    for sample_name in SAMPLES:
        sample = isprs_sample(sample_name)
        cells = []
        for name in names:
            accuracy = korval.Accuracy.of(CLASSIFIERS[name](sample.x, sample.y, sample.z), sample.ground)
            found[name].append(accuracy)
            cells += [percent(accuracy.type_i), percent(accuracy.type_ii), percent(accuracy.total_error),
                      percent(accuracy.kappa)]  # fmt: skip
        before = BEFORE_ISPRS[sample_name]
        lines.append(f"| {sample_name} | " + " | ".join(cells) + f" | {before[0]:.2f} | {before[1]:.2f} |")
        print(lines[-1], flush=True)
    means = []
    for name in names:
        for field in ("type_i", "type_ii", "total_error", "kappa"):
            means.append(percent(np.mean([getattr(a, field) for a in found[name]])))
    before_means = np.mean(list(BEFORE_ISPRS.values()), axis=0)
    lines.append("| mean | " + " | ".join(means) + f" | {before_means[0]:.2f} | {before_means[1]:.2f} |")
    return lines, found


def scene_table(reports: list[dict]) -> list[str]:
    """Markdown rows: per classifier its accuracy, seconds, points per
    second and peak bytes per point, then the seconds of each stage."""
    lines = [
        "| classifier | type I | type II | total | kappa | seconds | points/s | peak bytes/point |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    points = reports[0]["points"]
    for r in reports:
        a = r["accuracy"]
        lines.append(
            f"| {r['classifier']} | {a['type_i_percent']:.2f} | {a['type_ii_percent']:.2f} | "
            f"{a['total_error_percent']:.2f} | {a['kappa_percent']:.2f} | {r['seconds']:.2f} | "
            f"{points / r['seconds']:,.0f} | {r['peak_extra_bytes'] / points:.0f} |"
        )
    b = BEFORE_SCENE
    lines.append(
        f"| before (earlier korval method, {b['points']:,} points) | {b['type_i']:.2f} | {b['type_ii']:.2f} | "
        f"{b['total']:.2f} | {b['kappa']:.2f} | {b['seconds']:.0f} | {b['points'] / b['seconds']:,.0f} | |"
    )
    lines += ["", "| classifier | stage | seconds |", "|---|---|---:|"]
    for r in reports:
        lines += [f"| {r['classifier']} | {stage} | {seconds:.3f} |" for stage, seconds in r["stages"].items()]
    return lines


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.ground_peers", description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=1_000_000, help="points of the synthetic scene (0: none)")
    parser.add_argument("--markdown", type=Path, help="write the tables to this file as well")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(_child(args.child[0], int(args.child[1]))))
        return
    names = list(CLASSIFIERS)
    unavailable = csf_unavailable()
    if unavailable:
        print(f"skipped: {unavailable}")
        names.remove("CSF")
    print(f"CSF settings: {json.dumps(CSF_SETTINGS)}")
    output = [f"CSF settings: `{json.dumps(CSF_SETTINGS)}`", ""]
    problem = missing_data()
    if problem:
        print(f"no ISPRS samples: {problem}")
    else:
        start = time.perf_counter()
        lines, _ = isprs_table(names)
        print(lines[-1])
        print(f"({time.perf_counter() - start:.0f} s for the samples)", flush=True)
        output += ["ISPRS samples, error in %:", "", *lines, ""]
    if args.points:
        reports = [scene_run(name, args.points) for name in names]
        lines = scene_table(reports)
        print("\n".join(lines))
        output += [f"Synthetic scene, {args.points:,} points:", "", *lines]
    if args.markdown:
        args.markdown.parent.mkdir(parents=True, exist_ok=True)
        args.markdown.write_text("\n".join(output) + "\n")


if __name__ == "__main__":
    main()
