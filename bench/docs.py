"""Puts a run's figures into docs/performance.md: the tables between its
<!-- bench:NAME --> markers, and the plot as docs/performance.png.

    python -m bench.docs [bench/results]
"""

from __future__ import annotations

import json
import re
import shutil
import sys
from pathlib import Path
from typing import Any

from bench import harness

ROOT = Path(__file__).resolve().parent.parent
PAGE = ROOT / "docs" / "performance.md"

# (function, variants, sizes, peer, largest ratio module/peer)
TARGETS = [
    ("lower_scaffold", None, (10**6, 10**7), "numpy", 0.1),
    ("lower_scaffold", None, (10**6, 10**7), "numba", 0.5),
    ("robust_stats_mask", None, (10**6,), "numpy", 1 / 3),
    ("surface_plane_iteration", None, (10**6,), "numpy", 1 / 3),
    ("uls_terrain_plane_iteration", None, (10**6,), "numpy", 1 / 3),
    ("tls_final_plane_iteration", None, (10**6,), "numpy", 1 / 3),
    ("surface_robust_plane_experimental", None, (10**6,), "numpy", 0.2),
    # The vector passes: multiples of the time to stream the inputs once, and
    # robust_stats_mask against its fastest NumPy form.
    ("robust_stats_mask", None, (10**6, 10**7), "floor", 6.0),
    ("robust_stats_mask", None, (10**6, 10**7), "numpy", 0.5),
    ("surface_plane_iteration", None, (10**6, 10**7), "floor", 2.5),
    ("uls_terrain_plane_iteration", None, (10**6, 10**7), "floor", 2.5),
    ("tls_final_plane_iteration", None, (10**6, 10**7), "floor", 2.5),
    ("lower_scaffold", None, (10**6, 10**7), "floor", 4.0),
    ("surface_robust_plane_experimental", None, (10**6, 10**7), "floor", 25.0),
    ("airborne_prepare_support", None, None, "numpy", 0.05),
    ("airborne_prepare_support", None, None, "numba", 1.0),
]
PEER_NAMES = {"numpy": "NumPy", "numba": "Numba"}


def _target_text(function: str, peer: str, limit: float) -> str:
    if peer == "floor":
        return f"`{function}` at most {limit:.3g}× the floor"
    return f"`{function}` at most {limit:.3g} of {PEER_NAMES[peer]}'s time"


def _run_text(report: dict[str, Any]) -> str:
    m = report["machine"]
    loads = sorted(r["load"][0] for r in report["cases"] if r.get("load"))
    return (
        f"- Machine: {m.get('cpu', '?')}, {m['processors']} logical processors (a virtual machine), "
        f"{m.get('memory_gib', '?')} GiB; {m['platform']}.\n"
        f"- Software: CPython {m['python']}, NumPy {m['numpy']}, Numba {m.get('numba') or 'absent'}, "
        f"{m.get('compiler', 'c++')}; module built with `-O2 -ffp-contract=off` for plain x86-64, its vector "
        f"passes chosen at run time: {m.get('vector_path', '?')} on this machine.\n"
        f"- Load: the machine was shared with other work. One-minute load average "
        f"{report['load_before'][0]:.2f} at the start, {report['load_after'][0]:.2f} at the end, "
        f"between {loads[0]:.2f} and {loads[-1]:.2f} over the rows (each row's value is in "
        f"`results.json`); interleaving spreads any change over all contestants of a row.\n"
        f"- Duration: {report['seconds'] / 60:.0f} minutes."
    )


def _targets(report: dict[str, Any]) -> str:
    lines = ["| target | input | measured | met |", "|---|---|---:|:---:|"]
    for function, _, sizes, peer, limit in TARGETS:
        for r in report["cases"]:
            if r["function"] != function or not r.get("synthetic") or peer not in r["times"]:
                continue
            if sizes is not None and r["size"] not in sizes:
                continue
            got = r["times"]["module"] / r["times"][peer]
            lines.append(
                f"| {_target_text(function, peer, limit)} | "
                f"{harness.input_text(r)}, {harness.size_text(r['size'])} {r['unit']} | {got:.3f} | "
                f"{'yes' if got <= limit else 'no'} |"
            )
    over = report["overhead"]
    empty, add = over["airborne_prepare_support"], over["np.add (1-element arrays)"]
    lines.append(
        f"| `airborne_prepare_support` on an empty list no slower than `np.add` | smallest input | "
        f"{empty * 1e9:.0f} ns vs {add * 1e9:.0f} ns | {'yes' if empty <= add else 'no'} |"
    )
    for p in report["parallel"]:
        if p["candidates"] < 10**5:
            continue
        whole = p["sequential"] / p["parallel"]
        count = f"{p['candidates']:,}".replace(",", " ")
        lines.append(
            f"| parallel batch at least 1.5× the sequential, whole call | {count} candidates | "
            f"{whole:.2f}× | {'yes' if whole >= 1.5 else 'no'} |"
        )
        if p.get("stage_parallel"):
            stage = p["stage_sequential"] / p["stage_parallel"]
            lines.append(
                f"| parallel batch at least 1.85× the sequential, computing stage | {count} candidates | "
                f"{stage:.2f}× | {'yes' if stage >= 1.85 else 'no'} |"
            )
    return "\n".join(lines)


def fill(results: Path) -> None:
    report = json.loads((results / "results.json").read_text())
    blocks = {
        "run": _run_text(report),
        "cases": harness.case_table(report["cases"]),
        "parallel": harness.parallel_table(report["parallel"]) if report["parallel"] else "",
        "overhead": harness.overhead_table(report["overhead"]) if report["overhead"] else "",
        "memory": harness.memory_table(report["memory"]) if report["memory"] else "",
        "targets": _targets(report),
    }
    page = PAGE.read_text()
    for name, text in blocks.items():
        page = re.sub(
            rf"(<!-- bench:{name} -->\n).*?(<!-- /bench:{name} -->)",
            lambda m, t=text: m.group(1) + t + "\n" + m.group(2),
            page,
            flags=re.DOTALL,
        )
    PAGE.write_text(page)
    if (results / "results.png").exists():
        shutil.copyfile(results / "results.png", PAGE.with_suffix(".png"))


if __name__ == "__main__":
    fill(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "bench" / "results")
