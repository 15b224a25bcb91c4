"""Smoke run of the benchmark harness (bench/) on tiny inputs: it checks every
peer against the module before timing, and writes its figures. Timings are
never asserted. The Numba peer runs as plain Python here, so the loops are
checked whether or not Numba is installed. The survey benchmark runs end to
end in its quick mode.
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import laspy
import numpy as np
import pytest

import _korval_native as kn
from bench import cases, memory, run
from bench.peak import PROJECT_ROOT


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    options = run.Options.quick(out, log=lambda line: None)
    options.sizes = (300, 1000)
    options.candidates = (20,)
    options.overhead_loops = 50
    return run.run(options), out


def test_every_function_is_timed_against_every_peer(quick):
    report, _ = quick
    timed = {row["function"] for row in report.cases}
    assert timed | {"airborne_prepare_support_multi_batch_parallel"} == set(kn.__all__)
    for row in report.cases:
        assert set(row["times"]) == {"module", "numpy", "numba", "floor"}
        assert all(t > 0 for t in row["times"].values())
    assert [row["candidates"] for row in report.parallel] == [20]
    assert set(report.overhead) == set(kn.__all__) | {"np.add (1-element arrays)"}


def test_figures_are_written(quick):
    report, out = quick
    figures = json.loads((out / "results.json").read_text())
    assert len(figures["cases"]) == len(report.cases)
    table = (out / "results.md").read_text()
    assert "| lower_scaffold |" in table and "Call overhead" in table
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    assert (out / "results.png").stat().st_size > 0


def test_a_peer_that_differs_is_refused():
    ids = np.arange(3, dtype=np.int64)
    x = np.array([0.0, 0.5, 2.0])
    args = (ids, x, x, np.array([1.0, 0.0, 0.0]), 1.0)
    case = cases.Case(
        "lower_scaffold",
        "",
        "three points",
        3,
        "points",
        args,
        lambda: kn.lower_scaffold(*args),
        {"wrong": lambda: np.array([0, 2], dtype=np.int64)},
    )
    with pytest.raises(AssertionError, match="wrong peer differs"):
        cases.check(case)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (0.0, -0.0, False),
        (float("nan"), float("nan"), True),
        (np.array([1, 2]), np.array([1, 2], dtype=np.int32), False),
        ([(np.array([1]), 2)], [(np.array([1]), 2)], True),
        ([(np.array([1]), 2)], [[np.array([1]), 2]], False),
    ],
)
def test_results_compare_to_the_bit(a, b, equal):
    assert cases.bits_equal(a, b) is equal


def test_peak_memory_is_measured_in_a_child():
    got = memory.measure("robust_stats_mask", "", 2000, "module", timeout=120)
    assert got is not None and got["peak_bytes"] >= 0


def _session_processes(session: int) -> list[int]:
    """The processes of a session still running (zombies excluded)."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # it ended while the list was read
        if fields[0] != "Z" and int(fields[3]) == session:
            found.append(int(stat.parent.name))
    return found


def test_survey_bench_quick_run_classifies_every_point_and_leaves_nothing_running(tmp_path):
    """python -m bench.survey --quick, as `make bench-survey` runs it: a survey
    of 10^5 points classified on one and on two workers. It runs in a session
    of its own, so that a process it leaves behind (a worker, a nanny) is found."""
    results_path = tmp_path / "survey.json"
    child = subprocess.Popen(
        [sys.executable, "-m", "bench.survey", "--quick", "--dir", str(tmp_path), "--json", str(results_path)],
        cwd=PROJECT_ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    _, stderr = child.communicate(timeout=600)
    assert child.returncode == 0, stderr[-3000:]
    deadline = time.monotonic() + 30
    while _session_processes(child.pid) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert _session_processes(child.pid) == []

    results = json.loads(results_path.read_text())
    points = results["survey"]["points"]
    assert points == 100_000 and results["survey"]["tiles"] > 1
    inputs = sorted((tmp_path / "tiles").glob("*.laz"))
    assert sum(laspy.read(p).header.point_count for p in inputs) == points
    single = results["single_tile"]
    assert single["points"] == laspy.read(tmp_path / "single" / "single-tile.laz").header.point_count > 0
    assert [r["workers"] for r in results["runs"]] == [1, 2]
    for survey_run in results["runs"]:
        assert survey_run["failures"] == [] and not survey_run["workers_restarted"]
        assert survey_run["input_points"] == survey_run["points"] == survey_run["points_written"] == points
        assert len(survey_run["per_worker"]) == survey_run["workers"]
        assert sum(w["tasks"] for w in survey_run["per_worker"]) == survey_run["tasks"] > 1
        outputs = sorted((tmp_path / f"out-part-{survey_run['workers']}w").glob("*.laz"))
        # Every output decompresses whole: its points are all there.
        assert sum(len(laspy.read(p).points) for p in outputs) == points
    assert results["runs"][0]["ground_points"] == results["runs"][1]["ground_points"]


def test_patch_bench_checks_the_batch_against_the_loops_and_writes_its_table(tmp_path):
    from bench import patches

    table = tmp_path / "patches.md"
    patches.main(["--points", "3000", "--sizes", "30,100", "--repeats", "1", "--markdown", str(table)])
    rows = [line for line in table.read_text().splitlines() if line.startswith(("| surface", "| terrain"))]
    assert len(rows) == 2 * 2 * 4
    assert {row.split(" | ")[3] for row in rows} == set(patches.contestants("surface", *patches.patch_scene(10, 3)))
