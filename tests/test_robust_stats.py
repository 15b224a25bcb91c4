"""robust_stats_mask: median, MAD, floored scale and the inclusive band mask."""

import math

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_array, assert_same_float, raises_exactly
from boundary import NOT_CONTIGUOUS, strided, unaligned
from reference.robust import robust_stats_mask
from robust_cases import EXTREMES, ZERO_RICH, outcome, random_values


def assert_same_stats(actual, expected):
    assert type(actual) is tuple and len(actual) == 4
    for got, want in zip(actual[:3], expected[:3]):
        assert type(got) is float
        assert_same_float(got, want)
    assert_same_array(actual[3], expected[3], np.bool_)


def test_example_band():
    r = np.array([1.0, 2.0, 3.0, 4.0, 100.0])
    m, mad, s, mask = kn.robust_stats_mask(r, 0.0, 3.0, 3.0)
    assert (m, mad, s) == (3.0, 1.0, 1.4826)
    assert mask.tolist() == [True, True, True, True, False]
    assert mask.flags.writeable and mask.flags.c_contiguous and not np.shares_memory(mask, r)


def test_band_edges_are_inclusive():
    # m = 0 and s = 4 (the floor): the band [0 - 0.5·4, 0.5·4 + 0] is exactly [-2, 2]
    r = np.array([-2.0, 0.0, 2.0])
    assert kn.robust_stats_mask(r, 4.0, 0.5, 0.5)[3].tolist() == [True, True, True]
    narrower = float(np.nextafter(0.5, 0.0))
    assert kn.robust_stats_mask(r, 4.0, narrower, 0.5)[3].tolist() == [False, True, True]
    assert kn.robust_stats_mask(r, 4.0, 0.5, narrower)[3].tolist() == [True, True, False]


@pytest.mark.parametrize(
    "residuals, mad_floor, lower_mult, upper_mult, expected",
    [
        # all equal: mad 0, the floor is the scale; with floor 0 the band is the single value m
        ([2.5, 2.5, 2.5], 0.0, 3.0, 3.0, (2.5, 0.0, 0.0, [True, True, True])),
        ([2.5, 2.5, 2.5], 0.5, 0.0, 0.0, (2.5, 0.0, 0.5, [True, True, True])),
        # a negative floor never wins over 1.4826·mad
        ([1.0, 2.0, 3.0], -7.0, 1.0, 1.0, (2.0, 1.0, 1.4826, [True, True, True])),
        ([4.0, 4.0], -7.0, 1.0, 1.0, (4.0, 0.0, 0.0, [True, True])),
        # a negative lower multiplier puts the lower edge above the median
        ([1.0, 2.0, 4.0], 0.0, -1.0, 2.0, (2.0, 1.0, 1.4826, [False, False, True])),
        # one residual: m is it, mad 0, kept for non-negative multipliers
        ([-8.25], 0.0, 0.0, 0.0, (-8.25, 0.0, 0.0, [True])),
        ([-8.25], 1.0, 2.0, 0.5, (-8.25, 0.0, 1.0, [True])),
        # the deviations' middle pair overflows: mad and s infinite, 0·inf is NaN, nothing kept
        ([-1e308, 1e308], 0.0, 0.0, 0.0, (0.0, math.inf, math.inf, [False, False])),
        ([1e308, 1e308], 0.0, 1.0, 1.0, (math.inf, math.inf, math.inf, [False, False])),
        # t = mad·1.4826 equal to the floor: the floor stands (not strictly greater)
        ([0.0, 1.0, 2.0], 1.4826, 1.0, 1.0, (1.0, 1.0, 1.4826, [True, True, True])),
    ],
)
def test_edge_cases(residuals, mad_floor, lower_mult, upper_mult, expected):
    result = kn.robust_stats_mask(np.array(residuals), mad_floor, lower_mult, upper_mult)
    assert_same_stats(result, expected)
    assert_same_stats(result, robust_stats_mask(residuals, mad_floor, lower_mult, upper_mult))


@pytest.mark.parametrize(
    "residuals, params, message",
    [
        ([], (0.0, 1.0, 1.0), "residual array must not be empty"),
        # emptiness is checked before the parameters
        ([], (math.nan, math.inf, -math.inf), "residual array must not be empty"),
        ([1.0], (math.nan, 1.0, 1.0), "robust-stat parameters must be finite"),
        ([1.0], (0.0, math.inf, 1.0), "robust-stat parameters must be finite"),
        ([1.0], (0.0, 1.0, -math.inf), "robust-stat parameters must be finite"),
        # the parameters are checked before the residuals
        ([1.0, math.nan], (0.0, math.nan, 1.0), "robust-stat parameters must be finite"),
        ([1.0, math.nan], (0.0, 1.0, 1.0), "residuals must be finite"),
        ([math.inf], (0.0, 1.0, 1.0), "residuals must be finite"),
        ([0.0, 1.0, -math.inf], (0.0, 1.0, 1.0), "residuals must be finite"),
    ],
)
def test_errors_in_order(residuals, params, message):
    with pytest.raises(ValueError) as excinfo:
        kn.robust_stats_mask(np.array(residuals, dtype=np.float64), *params)
    raises_exactly(excinfo, ValueError, message)


# Long inputs take both medians from one counting pass over the residuals,
# which is also their finiteness check: a single bad value anywhere, drawn
# into the sample or not, fails the call as it fails a short one.
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("at", [0, 31_337, 99_999])
def test_one_non_finite_residual_in_a_long_input_fails(bad, at):
    residuals = np.random.default_rng(at).normal(0.0, 1.0, 100_000)
    residuals[at] = bad
    with pytest.raises(ValueError) as excinfo:
        kn.robust_stats_mask(residuals, 0.0, 1.0, 1.0)
    raises_exactly(excinfo, ValueError, "residuals must be finite")


# Long inputs whose MAD the ring of the counting pass gives, or does not:
# spread values, a heavy one-sided tail that moves the median off the
# sample's centre, and a MAD of zero, whose sign the input's order decides.
@pytest.mark.parametrize("shape", ["normal", "one-sided tail", "half ties at the median"])
def test_long_inputs_match_reference(shape):
    rng = np.random.default_rng(4401)
    n = 20_000
    residuals = rng.normal(0.0, 0.3, n)
    if shape == "one-sided tail":
        residuals += np.where(rng.random(n) < 0.45, rng.exponential(5.0, n), 0.0)
    elif shape == "half ties at the median":
        ties = rng.random(n) < 0.6
        residuals[ties] = rng.choice(np.array([0.0, -0.0]), int(ties.sum()))
    actual = kn.robust_stats_mask(residuals, 0.0, 2.0, 3.0)
    assert_same_stats(actual, robust_stats_mask(residuals.tolist(), 0.0, 2.0, 3.0))


def test_non_contiguous_residuals_fail_before_any_value_check():
    with pytest.raises(TypeError) as excinfo:
        kn.robust_stats_mask(strided([1.0, math.nan]), math.nan, 1.0, 1.0)
    raises_exactly(excinfo, TypeError, NOT_CONTIGUOUS)


def test_unaligned_residuals_are_read_correctly():
    values = [4.0, -0.0, 0.0, 1.0, 9.5, -3.0]
    assert_same_stats(kn.robust_stats_mask(unaligned(values), 0.1, 2.0, 1.0), robust_stats_mask(values, 0.1, 2.0, 1.0))


def test_matches_reference_on_random_inputs():
    rng = np.random.default_rng(2301)
    floors = [0.0, -0.0, 0.025, 1.0, -1.0, 1e-300, 1e300]
    mults = [0.0, 1.0, 2.5, 3.0, -1.0, 1e300]
    for case in range(400):
        n = int(rng.integers(0, 30)) if case % 4 else int(rng.integers(30, 400))
        pool = ZERO_RICH + EXTREMES + ([math.nan, math.inf] if case % 10 == 0 else [])
        residuals = random_values(rng, n, pool, float_share=rng.random())
        params = [float(rng.choice(floors)), float(rng.choice(mults)), float(rng.choice(mults))]
        if case % 13 == 0:
            params[int(rng.integers(0, 3))] = float(rng.choice([math.nan, math.inf, -math.inf]))
        before = residuals.tobytes()
        actual = outcome(kn.robust_stats_mask, residuals, *params)
        expected = outcome(robust_stats_mask, residuals.tolist(), *params)
        assert residuals.tobytes() == before
        assert actual[0] == expected[0], (actual, expected)
        if actual[0] == "ok":
            assert_same_stats(actual[1], expected[1])
        else:
            assert actual == expected
