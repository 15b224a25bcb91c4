"""Smoke run of the benchmark harness (bench/) on tiny inputs: it checks every
peer against the module before timing, and writes its figures. Timings are
never asserted. The Numba peer runs as plain Python here, so the loops are
checked whether or not Numba is installed.
"""

import json

import numpy as np
import pytest

import _korval_native as kn
from bench import cases, memory, run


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
