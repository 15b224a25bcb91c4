"""The three re-selection steps around a caller's plane (surface, ULS
terrain, TLS final) and the robust band they share: residual forms, the
statistics set (keep byte exactly 1), the gate, both scale rules, both band
rules with inclusive edges, and their errors in order."""

import math

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_array, raises_exactly
from boundary import NOT_CONTIGUOUS, strided, unaligned
from reference import plane
from robust_cases import (
    EXTREMES,
    ZERO_RICH,
    assert_internal_fault,
    flag_bytes,
    outcome,
    random_values,
)

FLOOR = 0.025


def surface(z, keep, asymmetric_high, coef=(0.0, 0.0, 0.0), x=None, y=None):
    n = len(z)
    x = np.zeros(n) if x is None else np.asarray(x, dtype=np.float64)
    y = np.zeros(n) if y is None else np.asarray(y, dtype=np.float64)
    return kn.surface_plane_iteration(
        x, y, np.array(z, dtype=np.float64), flag_bytes(keep), np.array(coef), asymmetric_high
    )


def uls(z, finite, keep, coef=(0.0, 0.0, 0.0)):
    n = len(z)
    return kn.uls_terrain_plane_iteration(
        np.zeros(n), np.zeros(n), np.array(z, dtype=np.float64), flag_bytes(finite), flag_bytes(keep), np.array(coef)
    )


def tls(z, keep, robust_z, mad_floor, beta=(0.0, 0.0, 0.0), x=None, cx=0.0):
    n = len(z)
    x = np.zeros(n) if x is None else np.asarray(x, dtype=np.float64)
    return kn.tls_final_plane_iteration(
        x, np.zeros(n), np.array(z, dtype=np.float64), flag_bytes(keep), np.array(beta), cx, 0.0, robust_z, mad_floor
    )


def beyond(value, direction):
    return float(np.nextafter(value, direction * math.inf))


# With a zero plane the vertical residual is z itself, so band edges can be
# placed exactly. Keep byte 2 admits a point through the gate without adding
# it to the statistics set.


def test_surface_single_kept_point_sets_centre_and_floor_scale():
    m = 7.5
    lo, hi = (FLOOR * -4.0) + m, (FLOOR * 2.25) + m
    z = [m, lo, hi, beyond(lo, -1), beyond(hi, 1)]
    assert surface(z, [1, 2, 2, 2, 2], True).tolist() == [True, True, True, False, False]
    limit = FLOOR * 3.25
    z = [0.0, -limit, limit, beyond(-limit, -1), beyond(limit, 1)]
    assert surface(z, [1, 2, 2, 2, 2], False).tolist() == [True, True, True, False, False]


def test_surface_asymmetric_band_is_tighter_above():
    s = 1.4826  # statistics set [-1, 0, 1]: m = 0, mad = 1
    z = [-1.0, 0.0, 1.0, 3.0 * s, -3.0 * s]
    keep = [1, 1, 1, 2, 2]
    assert surface(z, keep, True).tolist() == [True, True, True, False, True]
    assert surface(z, keep, False).tolist() == [True, True, True, True, True]


def test_surface_result_is_a_subset_of_keep():
    # points on the plane with keep 0 stay out; keep 2 is a gate, not a statistic
    assert surface([0.0, 0.0, 0.0, 0.0], [1, 0, 2, 0], False).tolist() == [True, False, True, False]


def test_surface_uses_the_raw_plane_residual():
    # z = 2x - y + 3 exactly for the first three points; the last is 1 above it
    x, y = [0.0, 1.0, 2.0, 3.0], [0.0, 4.0, -1.0, 1.0]
    z = [3.0, 1.0, 8.0, 9.0]
    result = surface(z, [1, 1, 1, 1], False, coef=(2.0, -1.0, 3.0), x=x, y=y)
    assert result.tolist() == [True, True, True, False]


def test_uls_gate_is_finite_not_keep():
    s = 1.4826
    m = 0.0
    z = [-1.0, 0.0, 1.0, 0.5, 1.0, 2.0 * s, (s * -4.0) + m, beyond((s * -4.0) + m, -1), (s * 1.8) + m]
    finite = [1, 1, 0, 1, 1, 1, 1, 1, 1]
    keep = [1, 1, 1, 0, 0, 0, 0, 0, 0]
    # keep-false points inside the band enter; a kept point outside `finite` leaves
    assert uls(z, finite, keep).tolist() == [True, True, False, True, True, False, True, False, True]


def test_tls_keeps_any_point_inside_the_band():
    # statistics set [0, 2, 4]: m = 2, mad = 2, no floor: s = 2.9652, band 2 ± 2.9652
    z = [0.0, 2.0, 4.0, 4.9, -1.0, 5.0]
    assert tls(z, [1, 1, 1, 0, 0, 0], 1.0, 0.0).tolist() == [True, True, True, True, False, False]


def test_tls_distance_is_perpendicular():
    # slope 1 along x: d = sqrt(2); a point 1.4·sqrt(2) above the plane is 1.4 away
    z = [0.0, 1.4 * math.sqrt(2.0), 1.6 * math.sqrt(2.0)]
    x = [0.0, 0.0, 0.0]
    keep = [1, 0, 0]
    # one kept point: m = 0, mad = 0, s = 1.4826 × mad_floor = 1.4826
    assert tls(z, keep, 1.0, 1.0, beta=(1.0, 0.0, 0.0), x=x).tolist() == [True, True, False]
    # a horizontal plane: d = 1, distances are vertical residuals
    assert tls([0.0, 1.4, 1.5], keep, 1.0, 1.0).tolist() == [True, True, False]


@pytest.mark.parametrize(
    "robust_z, mad_floor, expected",
    [
        (1.0, 0.0, [True, True, True, True, False]),  # s = 1.4826·mad = 1.4826
        (1.0, 1.0, [True, True, True, True, False]),  # mad equal to the floor: same s
        (1.0, 2.0, [True, True, True, True, True]),  # floor above mad: s = 2.9652
        (0.0, 0.0, [False, True, False, False, False]),  # only distances equal to m
        (-1.0, 0.0, [False] * 5),
        (math.nan, 0.0, [False] * 5),
        (1.0, math.nan, [False] * 5),
    ],
)
def test_tls_floor_before_scaling_and_width(robust_z, mad_floor, expected):
    z = [-1.0, 0.0, 1.0, 1.4826, 2.9]
    assert tls(z, [1, 1, 1, 0, 0], robust_z, mad_floor).tolist() == expected


def test_tls_band_edges_are_inclusive():
    # one kept point at 0: m = 0, s = 1.4826 × 2.0, width 1.5 scales
    limit = 1.5 * (2.0 * 1.4826)
    z = [0.0, limit, -limit, beyond(limit, 1), beyond(-limit, -1)]
    assert tls(z, [1, 0, 0, 0, 0], 1.5, 2.0).tolist() == [True, True, True, False, False]


def test_scale_floor_after_scaling():
    # statistics set [-mad, 0, mad]: m = 0; s = max(mad·1.4826, 0.025)
    below = 0.016  # 0.016·1.4826 < 0.025: the floor wins
    above = 0.02  # 0.02·1.4826 > 0.025
    limit = FLOOR * 3.25
    z = [-below, 0.0, below, limit, beyond(limit, 1)]
    assert surface(z, [1, 1, 1, 2, 2], False).tolist() == [True, True, True, True, False]
    limit = (above * 1.4826) * 3.25
    z = [-above, 0.0, above, limit, beyond(limit, 1)]
    assert surface(z, [1, 1, 1, 2, 2], False).tolist() == [True, True, True, True, False]


def test_inputs_are_not_written():
    x = np.array([0.0, 1.0, 2.0, 3.0])
    z = np.array([0.0, 1.0, 0.5, 9.0])
    keep = np.array([True, True, True, False])
    coef = np.array([0.1, 0.0, 0.0])
    before = [a.tobytes() for a in (x, z, keep, coef)]
    kn.surface_plane_iteration(x, x, z, keep, coef, True)
    kn.uls_terrain_plane_iteration(x, x, z, keep, keep, coef)
    kn.tls_final_plane_iteration(x, x, z, keep, coef, 0.5, 0.5, 3.0, 0.1)
    assert [a.tobytes() for a in (x, z, keep, coef)] == before


def test_unaligned_arrays_are_read_correctly():
    x, z = [0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, -0.0, 0.5, 3.0]
    keep = np.ones(5, dtype=bool)
    coef = [0.25, -0.5, 0.125]
    result = kn.surface_plane_iteration(unaligned(x), unaligned(x), unaligned(z), keep, unaligned(coef), False)
    assert result.tolist() == plane.surface_plane_iteration(x, x, z, [1] * 5, coef, False)


# Errors: each function's arguments, the array positions in order, then
# lengths, the coefficient length and an empty statistics set.

FUNCTIONS = {
    "surface": (
        kn.surface_plane_iteration,
        ["f", "f", "f", "b", "c", "flag"],
        "xx, yy, z, keep length mismatch",
        "coef must have length 3",
    ),
    "uls": (
        kn.uls_terrain_plane_iteration,
        ["f", "f", "f", "b", "b", "c"],
        "xx, yy, z, keep length mismatch",
        "coef must have length 3",
    ),
    "tls": (
        kn.tls_final_plane_iteration,
        ["f", "f", "f", "b", "c", "n", "n", "n", "n"],
        "px, py, pz, keep length mismatch",
        "beta must have length 3",
    ),
}


def build_args(kinds, n=4, keep=1, coef_len=3, lengths=None):
    args = []
    for i, kind in enumerate(kinds):
        size = n if lengths is None or i not in lengths else lengths[i]
        if kind == "f":
            args.append(np.arange(size, dtype=np.float64))
        elif kind == "b":
            args.append(flag_bytes([keep] * size))
        elif kind == "c":
            args.append(np.zeros(coef_len))
        elif kind == "flag":
            args.append(False)
        else:
            args.append(1.0)
    return args


def call_error(function, args):
    with pytest.raises(Exception) as excinfo:
        function(*args)
    return excinfo


@pytest.mark.parametrize("name", FUNCTIONS)
def test_non_contiguous_arrays_reported_in_argument_order(name):
    function, kinds, mismatch, _ = FUNCTIONS[name]
    positions = [i for i, kind in enumerate(kinds) if kind in "fbc"]
    for first in positions:
        # every array from `first` on is strided, lengths and coef wrong too
        args = build_args(kinds, n=3, keep=0, coef_len=2, lengths={positions[1]: 5})
        for i in positions:
            if i >= first:
                args[i] = strided(args[i])
        excinfo = call_error(function, args)
        raises_exactly(excinfo, TypeError, NOT_CONTIGUOUS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_value_errors_in_order(name):
    function, kinds, mismatch, coef_message = FUNCTIONS[name]
    data_arrays = [i for i, kind in enumerate(kinds) if kind in "fb"]
    for short in data_arrays[1:]:
        excinfo = call_error(function, build_args(kinds, keep=0, coef_len=2, lengths={short: 3}))
        raises_exactly(excinfo, ValueError, mismatch)
    raises_exactly(call_error(function, build_args(kinds, keep=0, coef_len=2)), ValueError, coef_message)
    raises_exactly(call_error(function, build_args(kinds, keep=0, coef_len=4)), ValueError, coef_message)
    raises_exactly(call_error(function, build_args(kinds, n=0, coef_len=2)), ValueError, coef_message)
    no_selected = "keep contains no selected values"
    raises_exactly(call_error(function, build_args(kinds, n=0)), ValueError, no_selected)
    raises_exactly(call_error(function, build_args(kinds, keep=0)), ValueError, no_selected)
    # the statistics set takes keep bytes equal to 1 only
    args = build_args(kinds, keep=2)
    if name == "uls":
        args[3] = flag_bytes([1] * 4)
    raises_exactly(call_error(function, args), ValueError, no_selected)


# Differential: the module against the plain twin on seeded random inputs,
# with extra points placed exactly on the band's edges.


def find_z(residual_of, accept, start):
    """A z within a few ulps of `start` whose residual passes `accept`."""
    if not math.isfinite(start):
        return None
    down = up = start
    for _ in range(16):
        for z in (down, up):
            if accept(residual_of(z)):
                return z
        down, up = beyond(down, -1), beyond(up, 1)
    return None


def edge_acceptors(stats, band):
    m, _, s = stats
    kind, factor = band
    if kind == "symmetric":
        limit = s * factor
        tests = [lambda r: abs(r - m) == limit and r >= m, lambda r: abs(r - m) == limit and r <= m]
        return [(t, m + sign * limit) for t, sign in zip(tests, (1, -1))]
    lo, hi = (s * -4.0) + m, (s * factor) + m
    return [(lambda r: r == lo, lo), (lambda r: r == hi, hi)]


def edge_points(residual_of, start_of, stats, band):
    """z values on the band's edges, each followed by the value one ulp outward."""
    out = []
    for accept, target in edge_acceptors(stats, band):
        if not math.isfinite(target):
            continue
        z = find_z(residual_of, accept, start_of(target))
        if z is not None:
            out += [z, beyond(z, 1 if target >= stats[0] else -1)]
    return out


COORDS = ZERO_RICH + [4.0, -3.0, 10.0, 0.125]
COEFS = [0.0, -0.0, 0.5, -1.0, 2.0, 0.1, 1e-3, 3.0]


def random_plane_points(rng, n, specials):
    pool = COORDS + (EXTREMES + [math.nan, math.inf, -math.inf] if specials else [])
    return [
        random_values(rng, n, pool, float_share=rng.random(), scale=float(rng.choice([0.01, 1.0, 100.0])))
        for _ in range(3)
    ]


def random_coef(rng):
    if rng.random() < 0.05:
        return np.array(rng.choice(COEFS, size=int(rng.choice([0, 2, 4]))))
    coef = np.where(rng.random(3) < 0.5, rng.choice(COEFS, size=3), rng.normal(0.0, 1.0, size=3))
    if rng.random() < 0.03:
        coef[int(rng.integers(0, 3))] = rng.choice([math.nan, math.inf])
    return coef


def add_edges(rng, x, y, z, stats_of, residual_at, band, extra_flags):
    """Appends points at (x, y) = (x0, y0) on the band's edges; `extra_flags`
    lists the flag arrays (byte lists) and the byte each new point gets."""
    try:
        stats = stats_of()
    except Exception:  # noqa: BLE001 - no statistics (error or fault): no edges
        return x, y, z, [flags for flags, _ in extra_flags]
    x0, y0 = float(rng.choice([0.0, 1.0, -2.5])), float(rng.choice([0.0, 0.5, 3.0]))
    residual_of = lambda zz: residual_at(x0, y0, zz)  # noqa: E731
    offset = residual_at(x0, y0, 0.0)
    new_z = edge_points(residual_of, lambda target: target - offset, stats, band)
    k = len(new_z)
    return (
        np.concatenate([x, [x0] * k]),
        np.concatenate([y, [y0] * k]),
        np.concatenate([z, new_z]),
        [flags + [byte] * k for flags, byte in extra_flags],
    )


def assert_same_outcome(actual, expected):
    assert actual[0] == expected[0], (actual, expected)
    if actual[0] == "ok":
        assert_same_array(actual[1], expected[1], np.bool_)
    else:
        assert actual == expected


def test_surface_matches_reference():
    rng = np.random.default_rng(3201)
    for case in range(300):
        n = int(rng.integers(0, 20)) if case % 5 else int(rng.integers(20, 300))
        x, y, z = random_plane_points(rng, n, specials=case % 6 == 0)
        keep = rng.choice([0, 1, 1, 2], size=n).tolist() if case % 9 else [0] * n
        coef = random_coef(rng)
        asymmetric_high = bool(rng.integers(0, 2))
        band = ("asymmetric", 2.25) if asymmetric_high else ("symmetric", 3.25)
        c = coef.tolist()
        if len(c) == 3:

            def stats_of():
                r = [plane.vertical_residual(c, a, b, zz) for a, b, zz in zip(x.tolist(), y.tolist(), z.tolist())]
                return plane.band_stats([ri for ri, k in zip(r, keep) if k == 1], plane.FLOOR_AFTER)

            x, y, z, (keep,) = add_edges(
                rng, x, y, z, stats_of, lambda a, b, zz: plane.vertical_residual(c, a, b, zz), band, [(keep, 2)]
            )
        keep_array = flag_bytes(keep)
        actual = outcome(kn.surface_plane_iteration, x, y, z, keep_array, coef, asymmetric_high)
        expected = outcome(plane.surface_plane_iteration, x.tolist(), y.tolist(), z.tolist(), keep, c, asymmetric_high)
        assert_same_outcome(actual, expected)


def test_uls_matches_reference():
    rng = np.random.default_rng(3301)
    for case in range(300):
        n = int(rng.integers(0, 20)) if case % 5 else int(rng.integers(20, 300))
        x, y, z = random_plane_points(rng, n, specials=case % 6 == 0)
        keep = rng.choice([0, 1, 1, 2], size=n).tolist() if case % 9 else [0] * n
        finite = rng.choice([0, 1, 1, 1, 3], size=n).tolist()
        coef = random_coef(rng)
        c = coef.tolist()
        if len(c) == 3:

            def stats_of():
                r = [plane.vertical_residual(c, a, b, zz) for a, b, zz in zip(x.tolist(), y.tolist(), z.tolist())]
                return plane.band_stats([ri for ri, k in zip(r, keep) if k == 1], plane.FLOOR_AFTER)

            x, y, z, (keep, finite) = add_edges(
                rng,
                x,
                y,
                z,
                stats_of,
                lambda a, b, zz: plane.vertical_residual(c, a, b, zz),
                ("asymmetric", 1.8),
                [(keep, 0), (finite, 1)],
            )
        if case % 17 == 0 and n:
            finite = finite[:-1]
        actual = outcome(kn.uls_terrain_plane_iteration, x, y, z, flag_bytes(finite), flag_bytes(keep), coef)
        expected = outcome(plane.uls_terrain_plane_iteration, x.tolist(), y.tolist(), z.tolist(), finite, keep, c)
        assert_same_outcome(actual, expected)


def test_tls_matches_reference():
    rng = np.random.default_rng(3401)
    for case in range(300):
        n = int(rng.integers(0, 20)) if case % 5 else int(rng.integers(20, 300))
        x, y, z = random_plane_points(rng, n, specials=case % 6 == 0)
        keep = rng.choice([0, 1, 1, 2], size=n).tolist() if case % 9 else [0] * n
        beta = random_coef(rng)
        b = beta.tolist()
        cx, cy = (float(v) for v in rng.choice([0.0, -0.0, 1.5, -2.0, 0.3], size=2))
        robust_z = float(rng.choice([3.0, 2.5, 1.0, 0.0, -1.0, 1e300, math.nan]))
        mad_floor = float(rng.choice([0.0, 0.01, 0.5, -1.0, 1e300, math.nan, 0.025]))
        if len(b) == 3:

            def residual_at(a, bb, zz):
                return plane.orthogonal_residuals(b, cx, cy, [a], [bb], [zz])[0]

            def stats_of():
                r = plane.orthogonal_residuals(b, cx, cy, x.tolist(), y.tolist(), z.tolist())
                return plane.band_stats([ri for ri, k in zip(r, keep) if k == 1], plane.FLOOR_BEFORE, mad_floor)

            d = math.sqrt((b[0] * b[0] + 1.0) + b[1] * b[1])
            try:
                stats = stats_of()
            except Exception:  # noqa: BLE001
                stats = None
            if stats is not None and math.isfinite(d):
                x0, y0 = cx, cy
                base = residual_at(x0, y0, 0.0) * d
                new_z = edge_points(
                    lambda zz: residual_at(x0, y0, zz), lambda target: target * d - base, stats, ("symmetric", robust_z)
                )
                k = len(new_z)
                x, y, z = np.concatenate([x, [x0] * k]), np.concatenate([y, [y0] * k]), np.concatenate([z, new_z])
                keep = keep + [0] * k
        actual = outcome(kn.tls_final_plane_iteration, x, y, z, flag_bytes(keep), beta, cx, cy, robust_z, mad_floor)
        expected = outcome(
            plane.tls_final_plane_iteration, x.tolist(), y.tolist(), z.tolist(), keep, b, cx, cy, robust_z, mad_floor
        )
        assert_same_outcome(actual, expected)


def test_fault_for_nan_in_statistics_set_of_each_function():
    z = [0.0, math.nan, 1.0]
    assert_internal_fault(surface, z, [1, 1, 1], True)
    assert_internal_fault(uls, z, [1, 1, 1], [1, 1, 1])
    assert_internal_fault(tls, z, [1, 1, 1], 3.0, 0.0)
    # a NaN coefficient makes every residual NaN
    assert_internal_fault(surface, [0.0, 1.0], [1, 1], False, (0.0, 0.0, math.nan))


# A NaN among a long statistics set faults wherever it lies: the medians'
# samples see only a few hundred points, their passes over the set all.
@pytest.mark.parametrize("at", [0, 4567, 8999])
def test_fault_for_nan_in_long_statistics_set(at):
    z = np.random.default_rng(4301).normal(0.0, 1.0, 9000)
    z[at] = math.nan
    keep = [1] * len(z)
    assert_internal_fault(surface, z, keep, True)
    assert_internal_fault(uls, z, keep, keep)
    assert_internal_fault(tls, z, keep, 3.0, 0.0)


def long_plane_points(rng, n, values):
    """n points whose statistics set is a `share` of them; with zero-rich
    values the residuals are the z values themselves, signed zeros included."""
    x = rng.uniform(-50.0, 50.0, n)
    y = rng.uniform(-50.0, 50.0, n)
    if values == "zero-rich":
        return x, y, rng.choice(np.array(ZERO_RICH), size=n), [0.0, 0.0, 0.0]
    z = (0.02 * x - 0.01 * y) + 3.0 + rng.normal(0.0, 0.3, n)
    z[rng.random(n) < 0.05] += 10.0
    return x, y, z, [0.019, -0.011, 2.9]


# Past a few thousand points, with a large enough share of them in the
# statistics set (here 1.0 and 0.6, not 0.1), the first median is counted in
# the pass that gathers the set; the results must not change.
@pytest.mark.parametrize("share", [1.0, 0.6, 0.1])
@pytest.mark.parametrize("values", ["normal", "zero-rich"])
def test_long_statistics_sets_match_reference(share, values):
    rng = np.random.default_rng([4201, int(share * 10), values == "normal"])
    n = 20000
    x, y, z, c = long_plane_points(rng, n, values)
    keep = np.where(rng.random(n) < share, 1, rng.choice([0, 2], size=n)).tolist()
    finite = rng.choice([0, 1, 1, 1], size=n).tolist()
    xl, yl, zl = x.tolist(), y.tolist(), z.tolist()
    coef = np.array(c)
    for actual, expected in [
        (
            outcome(kn.surface_plane_iteration, x, y, z, flag_bytes(keep), coef, True),
            outcome(plane.surface_plane_iteration, xl, yl, zl, keep, c, True),
        ),
        (
            outcome(kn.uls_terrain_plane_iteration, x, y, z, flag_bytes(finite), flag_bytes(keep), coef),
            outcome(plane.uls_terrain_plane_iteration, xl, yl, zl, finite, keep, c),
        ),
        (
            outcome(kn.tls_final_plane_iteration, x, y, z, flag_bytes(keep), coef, 0.0, 0.0, 3.0, 0.01),
            outcome(plane.tls_final_plane_iteration, xl, yl, zl, keep, c, 0.0, 0.0, 3.0, 0.01),
        ),
    ]:
        assert_same_outcome(actual, expected)


def numpy_band_stats(selected, floor_after, floor):
    """(m, mad, s) of plane.band_stats in NumPy, for sets too long for the
    Python twin and free of zero middle values (whose sign would need the
    stable order)."""

    def middle(values):
        s = np.sort(values)
        k = len(s) // 2
        return (s[k - 1] + s[k]) * 0.5 if len(s) % 2 == 0 else s[k]

    m = middle(selected)
    mad = middle(np.abs(selected - m))
    return m, mad, (max(mad * 1.4826, floor) if floor_after else max(mad, floor) * 1.4826)


def with_edges(x, y, z, keeps, starts):
    """The points, then at (0, 0), for each (z, outward direction) in
    `starts` near an edge of the band, the outermost z that `keeps` admits
    and the next one outward."""
    new_z = []
    for start, outward in starts:
        edge = start
        while not keeps(edge):
            edge = beyond(edge, -outward)
        while keeps(beyond(edge, outward)):
            edge = beyond(edge, outward)
        new_z += [edge, beyond(edge, outward)]
    k = len(new_z)
    return np.concatenate([x, np.zeros(k)]), np.concatenate([y, np.zeros(k)]), np.concatenate([z, new_z]), k


# From about 3·10^5 points the gather leaves the residuals unstored and the
# medians come from its counts and its ring around the first pivots; a MAD
# of zero (most residuals equal) sends the steps back to a stored set. The
# expected masks follow the same rules in NumPy; points on the band's edges
# (outside the statistics set) move with any change of the statistics.
@pytest.mark.parametrize("values", ["normal", "mad zero"])
def test_million_point_steps_match_numpy(values):
    rng = np.random.default_rng([4401, values == "normal"])
    n = 1_000_000
    x, y = rng.uniform(-50.0, 50.0, n), rng.uniform(-50.0, 50.0, n)
    if values == "normal":
        c = [0.019, -0.011, 2.9]
        z = (0.02 * x - 0.01 * y) + 3.0 + rng.normal(0.0, 0.3, n)
        z[rng.random(n) < 0.05] += 10.0
    else:
        c = [0.0, 0.0, 0.0]
        z = np.where(rng.random(n) < 0.6, 1.5, rng.normal(1.5, 1.0, n))
    keep = np.where(rng.random(n) < 0.9, 1, rng.choice([0, 2], size=n)).astype(np.uint8)
    finite = (rng.random(n) < 0.95).astype(np.uint8)
    coef = np.array(c)

    def vertical(x, y, z):
        return z - ((c[0] * x + c[1] * y) + c[2])

    m, _, s = numpy_band_stats(vertical(x, y, z)[keep == 1], True, FLOOR)
    for upper, gate_of in [(2.25, None), (1.8, finite)]:
        lo, hi = (s * -4.0) + m, (s * upper) + m
        offset = vertical(0.0, 0.0, 0.0)
        xe, ye, ze, k = with_edges(
            x, y, z, lambda zz: lo <= vertical(0.0, 0.0, zz) <= hi, [(lo - offset, -1), (hi - offset, 1)]
        )
        r = vertical(xe, ye, ze)
        inside = (r >= lo) & (r <= hi)
        if gate_of is None:
            kept = np.concatenate([keep, np.full(k, 2, np.uint8)])
            actual = kn.surface_plane_iteration(xe, ye, ze, kept.view(np.bool_), coef, True)
            assert_same_array(actual, inside & (kept != 0), np.bool_)
        else:
            kept = np.concatenate([keep, np.zeros(k, np.uint8)])
            gate = np.concatenate([gate_of, np.ones(k, np.uint8)])
            actual = kn.uls_terrain_plane_iteration(xe, ye, ze, gate.view(np.bool_), kept.view(np.bool_), coef)
            assert_same_array(actual, inside & (gate != 0), np.bool_)
        assert actual[-k:].tolist() == [True, False, True, False]

    cx, cy = 0.5, -0.25
    d = math.sqrt((c[0] * c[0] + 1.0) + c[1] * c[1])

    def distance(x, y, z):
        return (z - ((c[0] * (x - cx) + c[1] * (y - cy)) + c[2])) / d

    m, _, s = numpy_band_stats(distance(x, y, z)[keep == 1], False, 0.01)
    base = distance(0.0, 0.0, 0.0) * d
    limit = s * 3.0
    xe, ye, ze, k = with_edges(
        x,
        y,
        z,
        lambda zz: abs(distance(0.0, 0.0, zz) - m) <= limit,
        [((m - limit) * d - base, -1), ((m + limit) * d - base, 1)],
    )
    kept = np.concatenate([keep, np.zeros(k, np.uint8)])
    actual = kn.tls_final_plane_iteration(xe, ye, ze, kept.view(np.bool_), coef, cx, cy, 3.0, 0.01)
    assert_same_array(actual, np.abs(distance(xe, ye, ze) - m) <= limit, np.bool_)
    assert actual[-k:].tolist() == [True, False, True, False]
