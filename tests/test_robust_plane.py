"""surface_robust_plane_experimental: the finite points centred on their
median x and y, least squares with partial pivoting, at most five robust
re-selections that only shrink the mask, and None when no plane is found."""

import math

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_float, raises_exactly
from boundary import NOT_CONTIGUOUS, strided, unaligned
from reference import plane
from robust_cases import EXTREMES, ZERO_RICH, outcome


def fit(x, y, z, asymmetric_high=False):
    return kn.surface_robust_plane_experimental(
        np.array(x, dtype=np.float64), np.array(y, dtype=np.float64), np.array(z, dtype=np.float64), asymmetric_high
    )


def assert_same_fit(actual, expected):
    if expected is None:
        assert actual is None
        return
    assert type(actual) is tuple and len(actual) == 7
    for got, want in zip(actual[:6], expected[:6]):
        assert type(got) is float
        assert_same_float(got, want)
    assert type(actual[6]) is list
    assert all(flag is True or flag is False for flag in actual[6])
    assert actual[6] == expected[6]


def test_three_points_give_the_plane_through_them():
    x, y, z = [0.0, 4.0, 0.0], [0.0, 0.0, 2.0], [1.0, 3.0, -1.0]
    result = fit(x, y, z)
    # centre (0, 0): z = 0.5·x − 1·y + 1
    assert result == (0.5, -1.0, 1.0, 0.0, 0.0, 0.0, [True, True, True])
    assert_same_fit(result, plane.surface_robust_plane_experimental(x, y, z, False))


# Nine points on the line x = y and two off it, symmetric about it.
LATER_SINGULAR = ([0.0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 8], [0.0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0], [0.0] * 9 + [50.0, 50.0])


@pytest.mark.parametrize(
    "x, y, z",
    [
        ([], [], []),
        ([1.0, 2.0], [0.0, 1.0], [0.0, 0.0]),
        # fewer than three finite points: a NaN or infinite coordinate removes a point
        ([0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, math.nan, 1.0]),
        ([0.0, math.inf, 0.0, 5.0], [0.0, 0.0, 1.0, -math.inf], [0.0, 1.0, 1.0, 2.0]),
        # all points at one (x, y): column 0 is zero
        ([2.0] * 5, [3.0] * 5, [0.0, 1.0, 2.0, 3.0, 4.0]),
        # all on the line x = y: rows 0 and 1 equal, a zero pivot
        ([0.0, 1.0, 2.0, 3.0, 5.0], [0.0, 1.0, 2.0, 3.0, 5.0], [0.0, 4.0, 1.0, 3.0, 2.0]),
        # the first fit succeeds; its band drops the two points off the line
        # x = y and the second fit is singular
        LATER_SINGULAR,
        # sums that overflow: a non-finite pivot
        ([1e300, -1e300, 3e300, 0.0], [0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0]),
    ],
)
def test_no_plane_gives_none(x, y, z):
    assert plane.surface_robust_plane_experimental(x, y, z, False) is None
    assert fit(x, y, z) is None
    assert fit(x, y, z, True) is None


def test_first_fit_of_the_later_singular_case_is_solvable():
    x, y, z = LATER_SINGULAR
    dx, dy = [v - 4.0 for v in x], [v - 4.0 for v in y]  # cx = cy = 4
    columns = [dx, dy, [1.0] * len(x)]
    a = [[sum(p * q for p, q in zip(columns[r], columns[c])) for c in range(3)] for r in range(3)]
    v = [sum(p * q for p, q in zip(columns[r], z)) for r in range(3)]
    assert plane.solve_plane_normal_equations(a, v) is not None


def test_non_finite_points_are_outside_and_do_not_count():
    x = [0.0, 4.0, 0.0, 1.0, 2.0, math.nan]
    y = [0.0, 0.0, 2.0, math.inf, 1.0, 1.0]
    z = [1.0, 3.0, -1.0, 5.0, math.nan, 0.0]
    result = fit(x, y, z)
    assert result == (0.5, -1.0, 1.0, 0.0, 0.0, 0.0, [True, True, True, False, False, False])


def test_centre_is_the_median_of_finite_points_and_stays():
    x = [0.0, 1.0, 2.0, 3.0, 100.0, math.nan, 2.0]
    y = [5.0, 6.0, 7.0, -40.0, 9.0, 0.0, math.nan]
    z = [0.0, 0.1, -0.1, 0.2, 30.0, 0.0, 0.0]
    result = fit(x, y, z)
    assert (result[3], result[4]) == (2.0, 6.0)
    assert_same_fit(result, plane.surface_robust_plane_experimental(x, y, z, False))


def test_asymmetric_band_drops_high_outlier_keeps_low():
    # a flat 5 × 5 grid, plus one point 3 floor scales above and one 3 below
    # at the centre: the plane stays flat, m = 0, s = 0.025
    gx, gy = np.meshgrid(np.arange(5.0), np.arange(5.0))
    x = gx.ravel().tolist() + [2.0, 2.0]
    y = gy.ravel().tolist() + [2.0, 2.0]
    z = [0.0] * 25 + [0.075, -0.075]
    high = fit(x, y, z, True)
    assert high[6][-2:] == [False, True]
    assert_same_fit(high, plane.surface_robust_plane_experimental(x, y, z, True))
    symmetric = fit(x, y, z, False)
    assert symmetric[6] == [True] * 27
    assert_same_fit(symmetric, plane.surface_robust_plane_experimental(x, y, z, False))


def test_reselection_to_fewer_than_three_keeps_the_mask():
    # at this magnitude the plane through three points leaves rounding
    # residuals of a few units; the band would drop one of them
    x, y = [4.0, 4.0, 0.0], [4.0, 2.0, 3.0]
    z = [2.0000000000000004e16, -3.9999999999999976e16, 8.000000000000003e16]
    result = fit(x, y, z)
    assert result[6] == [True, True, True] and result[5] > 1.0
    b = result[:3]
    r = [plane.centred_residual(b, xi - result[3], yi - result[4], zi) for xi, yi, zi in zip(x, y, z)]
    stats = plane.band_stats(r, plane.FLOOR_AFTER)
    assert sum(plane.band_mask(r, stats, ("symmetric", 3.25))) < 3
    assert_same_fit(result, plane.surface_robust_plane_experimental(x, y, z, False))


# Heavy-tailed heights on a grid: the mask erodes at every fit, and the
# fifth fit's re-selection is adopted without a sixth fit.
ERODING = (
    [5.0, 2, 4, 3, 4, 2, 4, 5, 0, 5, 1, 0, 0, 3, 5, 1, 5, 0, 3, 3, 0, 5, 0, 0, 2, 2, 2, 2, 1, 3, 0, 3, 3, 2],
    [4.0, 3, 0, 2, 1, 1, 1, 4, 3, 1, 3, 2, 2, 0, 5, 5, 2, 1, 1, 2, 4, 5, 5, 3, 5, 0, 1, 1, 1, 4, 2, 1, 5, 1],
    [
        0.081,
        -0.075,
        0.043,
        0.038,
        0.038,
        -0.3,
        0.141,
        0.025,
        -0.079,
        0.03,
        -0.048,
        -0.021,
        0.078,
        -0.008,
        0.191,
        0.314,
        -0.555,
        0.011,
        -0.02,
        0.022,
        -3.693,
        -0.086,
        0.073,
        0.16,
        0.147,
        -0.047,
        0.482,
        -0.349,
        3.16,
        -0.402,
        0.307,
        -0.006,
        -0.007,
        -0.064,
    ],
)


def test_five_fits_at_most_and_the_fifth_reselection_is_returned(monkeypatch):
    gates = []
    band_mask = plane.band_mask

    def recording_band_mask(residuals, stats, band, gate=None):
        gates.append(list(gate))
        return band_mask(residuals, stats, band, gate)

    monkeypatch.setattr(plane, "band_mask", recording_band_mask)
    expected = plane.surface_robust_plane_experimental(*ERODING, True)
    # five fits, each on a strictly smaller mask, and the last re-selection kept
    assert len(gates) == 5
    for before, after in zip(gates, gates[1:] + [expected[6]]):
        assert after != before and all(b or not a for a, b in zip(after, before))
    assert_same_fit(fit(*ERODING, True), expected)


@pytest.mark.parametrize("position", [0, 1, 2])
def test_non_contiguous_array_in_order(position):
    arrays = [np.zeros(3), np.zeros(4), np.zeros(5)]  # lengths wrong as well
    for i in range(position, 3):
        arrays[i] = strided(arrays[i])
    with pytest.raises(TypeError) as excinfo:
        kn.surface_robust_plane_experimental(*arrays, False)
    raises_exactly(excinfo, TypeError, NOT_CONTIGUOUS)


@pytest.mark.parametrize("lengths", [(3, 2, 3), (3, 3, 4), (0, 1, 0), (2, 3, 4)])
def test_length_mismatch(lengths):
    arrays = [np.full(k, math.nan) for k in lengths]
    with pytest.raises(ValueError) as excinfo:
        kn.surface_robust_plane_experimental(*arrays, True)
    raises_exactly(excinfo, ValueError, "x, y and z must have equal length")


def test_inputs_unchanged_and_unaligned_read():
    x, y, z = [0.0, 4.0, 0.0, 1.0, 3.0], [0.0, 0.0, 2.0, 1.0, 3.0], [1.0, 3.0, -1.0, 0.5, 9.0]
    arrays = [unaligned(v) for v in (x, y, z)]
    before = [a.tobytes() for a in arrays]
    assert_same_fit(
        kn.surface_robust_plane_experimental(*arrays, True), plane.surface_robust_plane_experimental(x, y, z, True)
    )
    assert [a.tobytes() for a in arrays] == before


def random_points(rng, n):
    """A noisy tilted plane with outliers, ties and awkward values."""
    style = int(rng.integers(0, 4))
    if style == 0:  # grid coordinates: ties, collinear subsets
        x = rng.integers(-3, 4, size=n).astype(float)
        y = rng.integers(-3, 4, size=n).astype(float) if rng.random() < 0.8 else x.copy()
    else:
        x = rng.normal(0.0, float(rng.choice([0.5, 10.0, 1000.0])), size=n)
        y = rng.normal(0.0, float(rng.choice([0.5, 10.0, 1000.0])), size=n)
    a, b, c = rng.normal(0.0, 1.0, size=3)
    noise = rng.normal(0.0, float(rng.choice([0.0, 0.001, 0.02, 0.5])), size=n)
    if style == 1:
        noise = np.round(noise, 2)
    z = (a * x + b * y) + c + noise
    outliers = rng.random(n) < rng.random() * 0.3
    z[outliers] += rng.choice([-1.0, 1.0], size=outliers.sum()) * rng.exponential(2.0, size=outliers.sum())
    if style == 3:  # specials in any coordinate
        for arr in (x, y, z):
            hit = rng.random(n) < 0.08
            arr[hit] = rng.choice(np.array(ZERO_RICH + EXTREMES + [math.nan, math.inf, -math.inf]), size=hit.sum())
    return x, y, z


def test_matches_reference_on_random_inputs():
    rng = np.random.default_rng(3501)
    for case in range(250):
        n = int(rng.integers(0, 12)) if case % 3 == 0 else int(rng.integers(12, 150))
        x, y, z = random_points(rng, n)
        high = bool(rng.integers(0, 2))
        actual = outcome(kn.surface_robust_plane_experimental, x, y, z, high)
        expected = outcome(plane.surface_robust_plane_experimental, x.tolist(), y.tolist(), z.tolist(), high)
        assert actual[0] == expected[0], (actual, expected)
        if actual[0] == "ok":
            assert_same_fit(actual[1], expected[1])
        else:
            assert actual == expected


# Thousands of finite points: the centre's medians and every fit's band are
# taken in the passes that gather their values. The centre's medians come
# from the counts alone when they can (spread coordinates), and from the
# stored values when the middle is a zero, whose sign the order decides, or
# a run of ties.
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("high", [True, False])
@pytest.mark.parametrize("coordinates", ["spread", "signed zeros in the middle", "ties in the middle"])
def test_long_inputs_match_reference(seed, high, coordinates):
    rng = np.random.default_rng([3601, seed])
    n = 8000
    x = rng.uniform(-40.0, 40.0, n)
    y = rng.uniform(-40.0, 40.0, n)
    if coordinates == "signed zeros in the middle":
        middle = np.abs(x) < 4.0  # a tenth of the points, the median among them
        x[middle] = rng.choice(np.array([0.0, -0.0]), int(middle.sum()))
    elif coordinates == "ties in the middle":
        y = np.round(y / 8.0) * 8.0
    z = (0.03 * x + 0.01 * y) + 100.0 + rng.normal(0.0, 0.2, n)
    z[rng.random(n) < 0.1] += 6.0  # outliers above the ground, dropped fit by fit
    if seed:
        z[rng.random(n) < 0.03] = math.nan
    actual = outcome(kn.surface_robust_plane_experimental, x, y, z, high)
    expected = outcome(plane.surface_robust_plane_experimental, x.tolist(), y.tolist(), z.tolist(), high)
    assert actual[0] == expected[0] == "ok"
    assert_same_fit(actual[1], expected[1])
