"""The benchmark run: every case checked against its peers, then timed side
by side; the parallel batch against the sequential one; call overheads; peak
memory; a Markdown summary, JSON figures and a plot in the output folder.
"""

from __future__ import annotations

import argparse
import gc
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import _korval_native as kn
from bench import cases, data, harness, memory, stage

FULL_SIZES = (10**3, 10**4, 10**5, 10**6, 10**7)
FULL_CANDIDATES = (10**3, 10**4, 10**5)
QUICK_SIZES = (300, 2000)
QUICK_CANDIDATES = (20, 60)


@dataclass
class Options:
    sizes: tuple[int, ...] = FULL_SIZES
    candidates: tuple[int, ...] = FULL_CANDIDATES
    support_cloud: int = 10**6  # points of the cloud the support cases draw from
    repeats: int = 7
    min_sample: float = 0.02  # seconds per timing sample at least
    budget: float = 20.0  # seconds per contestant and case at most
    jit: bool = True  # compile the Numba peers (plain Python otherwise)
    numba: bool = True
    real: bool = True
    memory_sizes: tuple[int, ...] = (10**6, 10**7)
    memory_peers: bool = True
    overhead_loops: int = 200_000
    stage: bool = True  # time the batch's computing stage with the native driver
    out: Path = Path("bench/results")
    only: tuple[str, ...] = ()  # function names; empty for all
    log: Any = print

    @classmethod
    def quick(cls, out: Path, log: Any = print) -> Options:
        return cls(
            sizes=QUICK_SIZES,
            candidates=QUICK_CANDIDATES,
            support_cloud=5000,
            repeats=2,
            min_sample=0.0005,
            budget=2.0,
            jit=False,
            real=False,
            memory_sizes=(),
            overhead_loops=200,
            stage=False,
            out=out,
            log=log,
        )


@dataclass
class Report:
    machine: dict[str, Any]
    load_before: list[float]
    load_after: list[float] = field(default_factory=list)
    cases: list[dict[str, Any]] = field(default_factory=list)
    parallel: list[dict[str, Any]] = field(default_factory=list)
    overhead: dict[str, float] = field(default_factory=dict)
    memory: list[dict[str, Any]] = field(default_factory=list)
    seconds: float = 0.0


def _wanted(options: Options, function: str) -> bool:
    return not options.only or function in options.only


def _time_case(case: cases.Case, options: Options, synthetic: bool) -> dict[str, Any]:
    cases.check(case)  # a ratio never compares different work
    contestants = {"module": case.module, **case.peers}
    if case.floor is not None:
        contestants["floor"] = case.floor
    timed = harness.interleaved(contestants, options.repeats, options.min_sample, options.budget)
    row = {
        "function": case.function,
        "variant": case.variant,
        "cloud": case.cloud,
        "size": case.size,
        "unit": case.unit,
        "synthetic": synthetic,
        "times": {name: t.median for name, t in timed.items()},
        "samples": {name: len(t.samples) for name, t in timed.items()},
        "load": harness.load_average(),
    }
    t = row["times"]
    options.log(
        f"  {case.label:58s} {harness.size_text(case.size):>7s}  module {harness.seconds(t['module']):>10s}"
        f"  ÷numpy {harness.ratio(t['module'], t.get('numpy')):>6s}"
        f"  ÷numba {harness.ratio(t['module'], t.get('numba')):>6s}"
        f"  ÷floor {harness.ratio(t['module'], t.get('floor')):>6s}"
    )
    return row


def _parallel(cloud: data.Cloud, count: int, options: Options) -> dict[str, Any]:
    args, rows = cases.batch_inputs(cloud, count)
    sequential = kn.airborne_prepare_support_multi_batch(*args)
    if not cases.bits_equal(sequential, kn.airborne_prepare_support_multi_batch_parallel(*args)):
        raise AssertionError("the parallel batch differs from the sequential one")
    del sequential
    timed = harness.interleaved(
        {
            "sequential": lambda: kn.airborne_prepare_support_multi_batch(*args),
            "parallel": lambda: kn.airborne_prepare_support_multi_batch_parallel(*args),
        },
        options.repeats,
        options.min_sample,
        options.budget,
    )
    row = {
        "candidates": int(rows.candidate_ids.size),
        "neighbours": int(rows.neighbor_ids.size),
        "sequential": timed["sequential"].median,
        "parallel": timed["parallel"].median,
        "load": harness.load_average(),
    }
    if options.stage:
        row.update(stage.time_stages(args, options.repeats))
    options.log(
        f"  batch of {row['candidates']:>7,} candidates: sequential {harness.seconds(row['sequential'])}, "
        f"parallel {harness.seconds(row['parallel'])}, {row['sequential'] / row['parallel']:.2f}×"
        + (
            f"; computing stage {row['stage_sequential'] / row['stage_parallel']:.2f}×"
            if row.get("stage_parallel")
            else ""
        )
    )
    return row


def _overheads(options: Options) -> dict[str, float]:
    calls = cases.smallest_calls()
    out = {}
    for name, call in calls.items():
        call()
        gc.collect()
        samples = []
        for _ in range(7):
            samples.append(harness.sample(call, options.overhead_loops))
        out[name] = sorted(samples)[len(samples) // 2]
    return out


def run(options: Options) -> Report:
    start = time.perf_counter()
    log = options.log
    report = Report(harness.machine(), harness.load_average())
    log(
        f"machine: {report.machine.get('cpu', '?')}, {report.machine['processors']} processors; "
        f"load {report.load_before}"
    )
    numba_peers = cases.numba_peers_or_none(options.jit) if options.numba else None
    if numba_peers is None and options.numba:
        log("numba is not installed: no Numba peer")

    log("whole-array functions on synthetic airborne clouds")
    for n in options.sizes:
        cloud = data.synthetic_cloud(n)
        for case in cases.array_cases(cloud, numba_peers):
            if _wanted(options, case.function):
                report.cases.append(_time_case(case, options, synthetic=True))
        del cloud
        gc.collect()

    log("support functions")
    cloud = data.synthetic_cloud(options.support_cloud)
    for case in cases.single_support_cases(cloud, numba_peers):
        if _wanted(options, case.function):
            report.cases.append(_time_case(case, options, synthetic=True))
    if _wanted(options, "airborne_prepare_support_multi_batch"):
        for count in options.candidates:
            report.cases.append(_time_case(cases.batch_case(cloud, count, numba_peers), options, synthetic=True))
    if _wanted(options, "airborne_prepare_support_multi_batch_parallel"):
        log("parallel batch against the sequential batch")
        for count in options.candidates:
            report.parallel.append(_parallel(cloud, count, options))
    del cloud
    gc.collect()

    if options.real:
        clouds = data.real_clouds()
        if not clouds:
            log("real clouds: none readable (../shared/data absent, or laspy/lazrs not installed)")
        for cloud in clouds:
            log(f"real cloud {cloud.name}: {cloud.size:,} points")
            for case in cases.array_cases(cloud, numba_peers, nan_variants=False):
                if _wanted(options, case.function):
                    report.cases.append(_time_case(case, options, synthetic=False))
            if _wanted(options, "airborne_prepare_support_multi_batch"):
                report.cases.append(
                    _time_case(cases.batch_case(cloud, min(10**4, cloud.size), numba_peers), options, synthetic=False)
                )

    log("call overhead on the smallest valid inputs")
    report.overhead = _overheads(options)
    for name, t in report.overhead.items():
        log(f"  {name:50s} {t * 1e9:8.0f} ns")

    if options.memory_sizes:
        log("peak memory per point")
        probe = data.synthetic_cloud(1000)
        kinds = [(c.function, c.variant) for c in cases.array_cases(probe, None) if _wanted(options, c.function)]
        contestants = ["module"] + (
            ["numpy"] + (["numba"] if numba_peers is not None else []) if options.memory_peers else []
        )
        for n in options.memory_sizes:
            for function, variant in kinds:
                row = {"function": function, "variant": variant, "size": n, "bytes_per_point": {}}
                for who in contestants:
                    got = memory.measure(function, variant, n, who)
                    row["bytes_per_point"][who] = got["bytes_per_point"] if got else None
                report.memory.append(row)
                log(
                    f"  {function} [{variant}] {harness.size_text(n)}: "
                    + ", ".join(f"{k} {v:.1f} B" for k, v in row["bytes_per_point"].items() if v is not None)
                )

    report.load_after = harness.load_average()
    report.seconds = time.perf_counter() - start
    write(report, options)
    return report


def summary(report: Report) -> str:
    m = report.machine
    parts = [
        "# Benchmark results\n",
        f"Machine: {m.get('cpu', '?')}, {m['processors']} logical processors, {m.get('memory_gib', '?')} GiB; "
        f"{m['platform']}; Python {m['python']}, NumPy {m['numpy']}, Numba {m.get('numba') or 'absent'}; "
        f"{m.get('compiler', '')}.",
        f"Load average (1, 5, 15 min) before: {report.load_before}, after: {report.load_after}; "
        f"run took {report.seconds:.0f} s.\n",
        "Times are medians per call; ratios are module time ÷ peer time (below 1: the module is faster).\n",
        "## Functions against their peers\n",
        harness.case_table(report.cases),
    ]
    if report.parallel:
        parts += ["\n## Parallel batch against the sequential batch\n", harness.parallel_table(report.parallel)]
    if report.overhead:
        parts += ["\n## Call overhead\n", harness.overhead_table(report.overhead)]
    if report.memory:
        parts += ["\n## Peak memory per point\n", harness.memory_table(report.memory)]
    return "\n".join(parts) + "\n"


def write(report: Report, options: Options) -> None:
    out = Path(options.out)
    out.mkdir(parents=True, exist_ok=True)
    harness.write_json(out / "results.json", report.__dict__)
    (out / "results.md").write_text(summary(report))
    if harness.plot(out / "results.png", report.cases):
        options.log(f"plot: {out / 'results.png'}")
    options.log(f"figures: {out / 'results.json'}, table: {out / 'results.md'}")


def _sizes(text: str) -> tuple[int, ...]:
    return tuple(int(float(v)) for v in text.split(",") if v)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, plain-Python Numba peer: checks the harness")
    parser.add_argument("--sizes", type=_sizes, help="points per cloud, e.g. 1e3,1e6")
    parser.add_argument("--candidates", type=_sizes, help="candidates per batch, e.g. 1e3,1e5")
    parser.add_argument("--repeats", type=int)
    parser.add_argument("--only", nargs="*", default=(), help="function names to run")
    parser.add_argument("--no-numba", action="store_true")
    parser.add_argument("--no-real", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-stage", action="store_true")
    parser.add_argument("--out", type=Path, default=Path("bench/results"))
    a = parser.parse_args(argv)
    options = Options.quick(a.out) if a.quick else Options(out=a.out)
    if a.sizes:
        options.sizes = a.sizes
    if a.candidates:
        options.candidates = a.candidates
    if a.repeats:
        options.repeats = a.repeats
    options.only = tuple(a.only)
    options.numba = not a.no_numba
    options.real = options.real and not a.no_real
    if a.no_memory:
        options.memory_sizes = ()
    options.stage = options.stage and not a.no_stage
    run(options)
