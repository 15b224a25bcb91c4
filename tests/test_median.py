"""The median, seen through the functions that use it: robust_stats_mask
returns the median of its residuals and the median of their absolute
deviations; the plane functions fault when a NaN reaches it."""

import math

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_float
from reference.median import median
from robust_cases import EXTREMES, ZERO_RICH, assert_internal_fault, flag_bytes


def stats_median(values):
    return kn.robust_stats_mask(np.array(values, dtype=np.float64), 0.0, 1.0, 1.0)[0]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0], 3.0),
        ([2.0, 1.0], 1.5),
        ([1.0, 2.0, 10.0, 4.0], 3.0),
        ([5.0, 1.0, 3.0], 3.0),
        # the middle pair is summed before halving
        ([1e308, 1e308], math.inf),
        ([-1e308, -1e308, 5.0], -1e308),
        # equal values keep input order: the sign of a middle zero shows it
        ([0.0, -0.0, 1.0], -0.0),
        ([-0.0, 0.0, 1.0], 0.0),
        ([-0.0, -0.0], -0.0),
        ([-0.0, 0.0], 0.0),
        ([0.0, -0.0, -0.0, 5.0], -0.0),
        ([-0.0, 0.0, -0.0, 5.0], 0.0),
        ([-1.0, 0.0, -0.0, -0.0, 7.0], -0.0),
        ([-1.0, -0.0, -0.0, 0.0, 7.0], -0.0),
        ([-1.0, 0.0, 0.0, -0.0, 7.0], 0.0),
        ([-1.0, -0.0, 2.0, 0.0], 0.0),
        ([-1.0, -0.0, 2.0, -0.0], -0.0),
        ([1.0, -0.0, -2.0, 0.0, 0.0, 3.0], 0.0),
        ([1.0, 0.0, -2.0, -0.0, -0.0, 3.0], -0.0),
    ],
)
def test_median_values(values, expected):
    assert_same_float(stats_median(values), expected)


def test_median_sign_of_zero_beyond_the_insertion_sort_range():
    # 41 values: 20 negatives, then zeros whose order decides the middle one.
    zeros = [0.0, 0.0, -0.0, 0.0, -0.0]
    values = [-1.0] * 18 + zeros + [2.0] * 18
    for shift in range(len(zeros)):
        rotated = zeros[shift:] + zeros[:shift]
        case = [-1.0] * 18 + rotated + [2.0] * 18
        assert_same_float(stats_median(case), rotated[2])
    assert_same_float(stats_median(values[::-1]), -0.0)


def test_median_matches_stable_sort_on_random_zero_rich_inputs():
    rng = np.random.default_rng(2001)
    for case in range(500):
        n = int(rng.integers(1, 25)) if case % 5 else int(rng.integers(25, 600))
        pool = ZERO_RICH if case % 3 else ZERO_RICH + EXTREMES
        values = rng.choice(np.array(pool), size=n)
        if case % 7 == 0:
            values = values + rng.integers(-2, 3, size=n) * 0.0  # more signed zeros
        m, mad, _, _ = kn.robust_stats_mask(values, 0.0, 1.0, 1.0)
        expected_m = median(values.tolist())
        assert_same_float(m, expected_m)
        assert_same_float(mad, median([abs(v - expected_m) for v in values.tolist()]))


def test_median_leaves_its_input_unchanged():
    values = np.array([3.0, -0.0, 1.0, 0.0, 2.0, -5.0] * 7)
    before = values.tobytes()
    kn.robust_stats_mask(values, 0.0, 1.0, 1.0)
    assert values.tobytes() == before


def plane_call_with_z(z, keep):
    n = len(z)
    return kn.surface_plane_iteration(np.zeros(n), np.zeros(n), np.array(z), flag_bytes(keep), np.zeros(3), False)


@pytest.mark.parametrize(
    "z",
    [
        [1.0, math.nan],
        [math.nan, 1.0],
        [math.nan, math.nan],
        [float(v) for v in range(24)] + [math.nan],
        [math.nan] + [float(v) for v in range(24)],
        # the middle pair of [-inf, +inf] sums to NaN; the deviations then
        # hold NaN
        [-math.inf, math.inf],
    ],
)
def test_nan_reaching_the_median_is_an_internal_fault(z):
    assert_internal_fault(plane_call_with_z, z, [1] * len(z))


def test_lone_nan_is_returned_without_a_fault():
    # One selected residual, NaN: the centre is NaN, every band test fails.
    assert plane_call_with_z([math.nan, 0.0], [1, 2]).tolist() == [False, False]


def test_nan_outside_the_statistics_set_never_reaches_the_median():
    result = plane_call_with_z([0.0, math.nan, 0.0, math.nan], [1, 0, 1, 2])
    assert result.tolist() == [True, False, True, False]


def stable_median(values):
    """The median as its rules state it, for inputs too long for the plain
    twin: NumPy's stable sort keeps equal values, -0.0 and +0.0 included, in
    input order."""
    ordered = np.sort(values, kind="stable")
    k = ordered.size // 2
    if ordered.size % 2:
        return float(ordered[k])
    return (float(ordered[k - 1]) + float(ordered[k])) * 0.5


def large_values(kind, n, rng):
    if kind == "normal":
        return rng.normal(0.0, 1.0, n)
    if kind == "zero-rich":
        return rng.choice(np.array(ZERO_RICH), size=n)
    if kind == "few distinct":
        return rng.integers(-3, 4, size=n) * 0.5
    if kind == "sorted":
        return np.sort(rng.normal(0.0, 1.0, n))
    if kind == "sorted down":
        return np.sort(rng.normal(0.0, 1.0, n))[::-1].copy()
    if kind == "one outlier cluster":
        return np.concatenate([rng.normal(0.0, 1e-3, n - n // 3), np.full(n // 3, 1e6)])
    raise ValueError(kind)


# Past a few thousand values the median is selected from a sample's bracket,
# not from a copy; the results must not change.
@pytest.mark.parametrize(
    "kind", ["normal", "zero-rich", "few distinct", "sorted", "sorted down", "one outlier cluster"]
)
@pytest.mark.parametrize("n", [4096, 4097, 30_000, 100_001])
def test_median_of_long_inputs_matches_stable_sort(kind, n):
    values = large_values(kind, n, np.random.default_rng(n))
    m, mad, _, _ = kn.robust_stats_mask(values, 0.0, 1.0, 1.0)
    expected_m = stable_median(values)
    assert_same_float(m, expected_m)
    assert_same_float(mad, stable_median(np.abs(values - expected_m)))


@pytest.mark.parametrize("at", [0, 2500, 9999])
def test_nan_in_a_long_statistics_set_is_an_internal_fault(at):
    z = np.linspace(-5.0, 5.0, 10_000)
    z[at] = math.nan
    assert_internal_fault(plane_call_with_z, z.tolist(), [1] * z.size)
