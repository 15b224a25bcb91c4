"""Timing, tables, JSON and the plot.

Contestants of one case are timed in the same run, interleaved: every round
times each of them once, in an order that rotates from round to round, so a
change in machine load touches all of them alike. A sample is a loop of calls
long enough to be measured reliably; its time per call is kept, and the
median over the rounds is reported. The garbage collector is off inside a
sample and runs once before every round.
"""

from __future__ import annotations

import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

PEERS = ("numpy", "numba", "floor")


@dataclass
class Timing:
    median: float  # seconds per call
    samples: list[float] = field(default_factory=list)
    loops: int = 1


def sample(fn: Callable[[], Any], loops: int) -> float:
    """Seconds per call of `fn`, over `loops` calls back to back with the
    garbage collector off."""
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        return (time.perf_counter() - start) / loops
    finally:
        gc.enable()


def interleaved(
    contestants: dict[str, Callable[[], Any]], repeats: int, min_sample: float = 0.02, budget: float = 20.0
) -> dict[str, Timing]:
    """Median seconds per call of each contestant over `repeats` interleaved
    rounds. A contestant whose single call is slow takes part in fewer
    rounds, so that it spends about `budget` seconds at most."""
    loops, rounds = {}, {}
    gc.collect()
    for name, fn in contestants.items():
        first = sample(fn, 1)
        loops[name] = max(1, min(1_000_000, int(math.ceil(min_sample / max(first, 1e-9)))))
        rounds[name] = max(1, min(repeats, int(budget / max(first * loops[name], 1e-9))))
    samples: dict[str, list[float]] = {name: [] for name in contestants}
    names = list(contestants)
    for r in range(repeats):
        gc.collect()
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order:
            if len(samples[name]) < rounds[name]:
                samples[name].append(sample(contestants[name], loops[name]))
    return {name: Timing(statistics.median(s), s, loops[name]) for name, s in samples.items()}


def load_average() -> list[float]:
    try:
        return list(os.getloadavg())
    except OSError:
        return []


def vector_path(flags: set[str]) -> str:
    """The instruction set the module's vector passes take on a processor
    with these /proc/cpuinfo flags: the rule of src/common/isa.cpp."""
    if {"avx512f", "avx512dq", "avx512bw", "avx512vl", "popcnt"} <= flags:
        return "AVX-512"
    if {"avx2", "popcnt"} <= flags:
        return "AVX2"
    return "baseline x86-64"


def machine() -> dict[str, Any]:
    info: dict[str, Any] = {
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "processors": os.cpu_count(),
    }
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                if line.startswith("flags"):
                    info["vector_path"] = vector_path(set(line.split(":", 1)[1].split()))
                if "cpu" in info and "vector_path" in info:
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            info["memory_gib"] = round(int(f.readline().split()[1]) / 2**20, 1)
    except (OSError, ValueError, IndexError):
        pass
    try:
        info["compiler"] = subprocess.run(
            ["c++", "--version"], capture_output=True, text=True, timeout=10
        ).stdout.splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        pass
    import numpy

    info["numpy"] = numpy.__version__
    try:
        import numba

        info["numba"] = numba.__version__
    except ImportError:
        info["numba"] = None
    return info


def seconds(t: float | None) -> str:
    if t is None:
        return "—"
    if t >= 1.0:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.2f} ms"
    if t >= 1e-6:
        return f"{t * 1e6:.2f} µs"
    return f"{t * 1e9:.0f} ns"


def ratio(a: float | None, b: float | None) -> str:
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.3f}"


def size_text(n: int) -> str:
    exponent = math.log10(n) if n > 0 else 0
    if n >= 1000 and abs(exponent - round(exponent)) < 1e-9:
        return f"1e{round(exponent)}"
    return f"{n:,}".replace(",", " ")


def input_text(row: dict[str, Any]) -> str:
    where = "synthetic" if row.get("synthetic") else row["cloud"]
    return f"{where}, {row['variant']}" if row["variant"] else where


def case_table(rows: list[dict[str, Any]]) -> str:
    """Markdown table: times, and the ratios module time / peer time; rows
    grouped by function and input, synthetic clouds first, sizes ascending."""
    head = (
        "| function | input | size | module | NumPy | Numba | floor | ÷NumPy | ÷Numba | ÷floor |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    )
    lines = [head]
    order = {}
    for r in rows:
        order.setdefault((r["function"], r["variant"]), len(order))
    rows = sorted(
        rows,
        key=lambda r: (
            not r.get("synthetic"),
            r["cloud"] if not r.get("synthetic") else "",
            order[(r["function"], r["variant"])],
            r["size"],
        ),
    )
    for r in rows:
        t = r["times"]
        m = t.get("module")
        lines.append(
            f"| {r['function']} | {input_text(r)} | {size_text(r['size'])} {r['unit']} | "
            f"{seconds(m)} | {seconds(t.get('numpy'))} | {seconds(t.get('numba'))} | {seconds(t.get('floor'))} | "
            f"{ratio(m, t.get('numpy'))} | {ratio(m, t.get('numba'))} | {ratio(m, t.get('floor'))} |"
        )
    return "\n".join(lines)


def parallel_table(rows: list[dict[str, Any]]) -> str:
    head = (
        "| candidates | neighbours | sequential | parallel | speed-up (whole call) | "
        "stage sequential | stage parallel | speed-up (stage) |\n|---:|---:|---:|---:|---:|---:|---:|---:|"
    )
    lines = [head]
    for r in rows:
        stage_seq, stage_par = r.get("stage_sequential"), r.get("stage_parallel")
        lines.append(
            f"| {r['candidates']:,} | {r['neighbours']:,} | {seconds(r['sequential'])} | {seconds(r['parallel'])} | "
            f"{r['sequential'] / r['parallel']:.2f}× | {seconds(stage_seq)} | {seconds(stage_par)} | "
            + (f"{stage_seq / stage_par:.2f}× |" if stage_seq and stage_par else "— |")
        )
    return "\n".join(lines).replace(",", " ")


def overhead_table(rows: dict[str, float]) -> str:
    base = rows.get("np.add (1-element arrays)")
    lines = ["| call on its smallest valid input | time per call | ÷ np.add |", "|---|---:|---:|"]
    for name, t in rows.items():
        lines.append(f"| {name} | {t * 1e9:.0f} ns | {ratio(t, base)} |")
    return "\n".join(lines)


def memory_table(rows: list[dict[str, Any]]) -> str:
    lines = ["| function | input | size | module | NumPy | Numba |", "|---|---|---:|---:|---:|---:|"]

    def cell(per_point, name):
        return f"{per_point[name]:.1f} B" if per_point.get(name) is not None else "—"

    for r in rows:
        b = r["bytes_per_point"]
        lines.append(
            f"| {r['function']} | {r['variant'] or '—'} | {size_text(r['size'])} | {cell(b, 'module')} | "
            f"{cell(b, 'numpy')} | {cell(b, 'numba')} |"
        )
    return "\n".join(lines)


def write_json(path: Path, report: dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=1, default=float))


def plot(path: Path, rows: list[dict[str, Any]]) -> bool:
    """Time per call against input size, one panel per function and input;
    False when matplotlib is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import LogFormatter, NullFormatter
    except ImportError:
        return False
    series: dict[str, list[dict[str, Any]]] = {}
    for r in rows:
        if r.get("synthetic"):
            series.setdefault(f"{r['function']}\n{r['variant']}".strip(), []).append(r)
    series = {k: v for k, v in series.items() if len(v) > 1}
    if not series:
        return False
    cols = 3
    nrows = math.ceil(len(series) / cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(5 * cols, 3.6 * nrows), squeeze=False)
    styles = {
        "module": ("C0", "-", "o"),
        "numpy": ("C1", "--", "s"),
        "numba": ("C2", ":", "^"),
        "floor": ("0.5", "-", ""),
    }
    for ax, (title, points) in zip(axes.flat, series.items()):
        points = sorted(points, key=lambda r: r["size"])
        for name, (color, line, marker) in styles.items():
            xs = [p["size"] for p in points if p["times"].get(name)]
            ys = [p["times"][name] for p in points if p["times"].get(name)]
            if xs:
                ax.loglog(
                    xs,
                    ys,
                    color=color,
                    linestyle=line,
                    marker=marker,
                    markersize=4,
                    label={
                        "module": "module (_korval_native)",
                        "numpy": "NumPy",
                        "numba": "Numba",
                        "floor": "floor (stream inputs once)",
                    }[name],
                )
        ax.set_title(title, fontsize=9)
        ax.set_xlabel(points[0]["unit"], fontsize=8)
        ax.set_ylabel("seconds per call", fontsize=8)
        # Plain-text tick labels: mathtext's parser costs seconds to set up.
        for axis in (ax.xaxis, ax.yaxis):
            axis.set_major_formatter(LogFormatter(labelOnlyBase=True))
            axis.set_minor_formatter(NullFormatter())
        ax.grid(True, which="both", alpha=0.3)
        ax.tick_params(labelsize=7)
    for ax in list(axes.flat)[len(series) :]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=7)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
