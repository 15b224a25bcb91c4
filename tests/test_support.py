"""Support selection for one candidate: airborne_prepare_support and its
multi-radius and cached forms, held to hand-worked cases and, bit for bit, to
the plain Python twin on seeded random inputs."""

import math
import sys

import numpy as np
import pytest

import _korval_native as kn
from bits import raises_exactly
from boundary import NOT_CONTIGUOUS, strided
from reference import support as ref
from support_cases import (
    assert_same_outcome,
    assert_same_support,
    assert_same_support_list,
    outcome,
    random_multi_args,
    random_single_args,
)

MISMATCH = "x, y, z, ground length mismatch"
POINT_ID = "point_id out of range"
NEIGHBOR = "neighbor id out of range"
RADII = "radii must be finite and non-negative"
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def scene(points, ground=None):
    """x, y, z and ground arrays of (x, y, z) points; all ground unless given."""
    points = np.array(points, dtype=np.float64).reshape(-1, 3)
    flags = np.ones(len(points), bool) if ground is None else np.array(ground, bool)
    return [points[:, 0].copy(), points[:, 1].copy(), points[:, 2].copy(), flags]


def ids(*values):
    return np.array(values, dtype=np.int64)


def support(points, nbr, point_id=0, exclusion=0.0, cell=0.5, min_points=0, min_sectors=0, ground=None):
    return kn.airborne_prepare_support(
        *scene(points, ground), ids(*nbr), point_id, exclusion, cell, min_points, min_sectors
    )


# --- sectors ----------------------------------------------------------------------------------------


def probe(sector):
    """A point in the middle of `sector`, at distance 3 from the origin."""
    angle = (sector + 0.5) * math.pi / 4
    return (3 * math.cos(angle), 3 * math.sin(angle), 0.0)


@pytest.mark.parametrize(
    "dx, dy, sector",
    [
        (1.0, 0.0, 0),  # east
        (0.0, 1.0, 2),  # north
        (-1.0, 0.0, 4),  # west, dy = +0
        (-1.0, -0.0, 4),  # west, dy = -0
        (0.0, -1.0, 6),  # south
        (-1.0, 1.0, 2),  # exactly north-west: the shifted angle rounds below 3 pi/4
        (0.0, 0.0, 0),  # on the candidate itself (kept with exclusion 0)
    ],
)
def test_sector_of_a_neighbour(dx, dy, sector):
    # The candidate sits at (0, +0); a probe in sector s adds no sector exactly when the neighbour lies in s.
    def covered(s):
        _, count = support([(0.0, 0.0, 0.0), (dx, dy, 0.0), probe(s)], [1, 2], cell=0.01)
        return count

    assert covered(sector) == 1
    assert covered((sector + 1) % 8) == 2
    assert covered((sector - 1) % 8) == 2


def test_all_eight_sectors_covered():
    points = [(0.0, 0.0, 0.0)] + [probe(s) for s in range(8)]
    got = support(points, range(1, 9), cell=0.01, min_sectors=8)
    assert got[1] == 8 and len(got[0]) == 8


# --- thresholds ---------------------------------------------------------------------------------------

# Candidate 0 at the origin; 1, 2, 3 in sectors 0, 1 and 3, each in its own cell; 4 and 5 share a cell with 1.
THRESHOLD_POINTS = [(0, 0, 0), (2, 0.1, 0), (0.1, 2, 0), (-2, 0.1, 0), (2.1, 0.2, 1), (2.2, 0.1, 2)]


@pytest.mark.parametrize(
    "nbr, min_points, min_sectors, expected",
    [
        ([], 0, 0, ([], 0)),  # nothing kept, nothing required
        ([1, 2], 3, 0, ([], 0)),  # too few kept points
        ([1, 4, 5], 2, 0, ([], 0)),  # three kept, one after thinning: 0, not the sector count
        ([1, 4, 5], 1, 0, ([1], 1)),
        ([1, 2, 3], 3, 4, ([], 3)),  # too few sectors: empty, with the true count
        ([1, 2, 3], 3, 3, ([3, 1, 2], 3)),  # ids in key order (ky, then kx), not in list order
        ([1, 2, 3], 2**64 - 1, 0, ([], 0)),
        ([1, 2, 3], 0, 2**64 - 1, ([], 3)),
    ],
)
def test_threshold_outcomes(nbr, min_points, min_sectors, expected):
    got = support(THRESHOLD_POINTS, nbr, cell=1.0, min_points=min_points, min_sectors=min_sectors)
    assert_same_support(got, expected)


# --- the neighbour filter and the scaffold ---------------------------------------------------------------


@pytest.mark.parametrize(
    "points, nbr, ground, exclusion, cell, expected",
    [
        # the candidate in its own list is skipped, a non-ground neighbour is dropped even alone in its cell
        ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [0, 1, 2, 0], [1, 1, 0], 0.0, 0.5, [1]),
        # a duplicate id thins to one point
        ([(0, 0, 0), (1, 0, 0)], [1, 1, 1], None, 0.0, 0.5, [1]),
        # equal lowest elevation in one cell: the earlier neighbour wins, whatever its id
        ([(0, 0, 0), (1, 0, 5), (1.1, 0, 2), (1.2, 0, 2)], [3, 1, 2], None, 0.0, 1.0, [3]),
        # a NaN elevation never replaces, and a first NaN is never replaced
        ([(0, 0, 0), (1, 0, np.nan), (1.1, 0, -9)], [1, 2], None, 0.0, 1.0, [1]),
        ([(0, 0, 0), (1, 0, 3), (1.1, 0, np.nan), (1.2, 0, 1)], [1, 2, 3], None, 0.0, 1.0, [3]),
        # exclusion: a neighbour on the candidate is kept with 0, one at exactly the exclusion radius too
        ([(0, 0, 0), (0, 0, 0), (3, 4, 0)], [1, 2], None, 0.0, 0.5, [1, 2]),
        ([(0, 0, 0), (0, 0, 0), (3, 4, 0)], [1, 2], None, 5.0, 0.5, [2]),
        ([(0, 0, 0), (0, 0, 0), (3, 4, 0)], [1, 2], None, np.nan, 0.5, []),
        # a NaN distance is never kept, an infinite one is (no outer bound)
        ([(0, 0, 0), (np.nan, 0, 0), (np.inf, 0, 0)], [1, 2], None, 0.0, 0.5, [2]),
        # NaN cell: one key, the lowest point survives
        ([(0, 0, 0), (1, 0, 3), (5, 5, 1), (-4, 2, 2)], [1, 2, 3], None, 0.0, np.nan, [2]),
        # infinite cell: every index 0, same
        ([(0, 0, 0), (1, 0, 3), (5, 5, 1), (-4, 2, 2)], [1, 2, 3], None, 0.0, np.inf, [2]),
        # zero cell: indices 0 (0/0) or 2^63-1, the width wraps, four keys: MIN, -1, 0, MAX
        (
            [(9, 9, 0), (0, 0, 5), (1, 0, 5), (0, 1, 5), (1, 1, 7), (2, 2, 6), (0, 3, 4)],
            [1, 2, 3, 4, 5, 6],
            None,
            0.0,
            0.0,
            [6, 5, 1, 2],
        ),
        # negative cell: indices <= 0, width 1, cells on one anti-diagonal share a key
        ([(9, 9, 0), (0, 1, 2), (1, 0, 1), (0, 0, 3)], [1, 2, 3], None, 0.0, -1.0, [2, 3]),
    ],
)
def test_filter_and_scaffold_rules(points, nbr, ground, exclusion, cell, expected):
    args = [*scene(points, ground), ids(*nbr), 0, exclusion, cell, 0, 0]
    got = kn.airborne_prepare_support(*args)
    assert got[0].tolist() == expected
    assert_same_support(got, ref.airborne_prepare_support(*args))


def test_empty_cloud_origin_and_extreme_keys_wrap_silently():
    # 1e300 / 1e-300 saturates; keys near the int64 limits wrap without an error.
    points = [(0, 0, 0), (1e300, 0, 1), (0, 1e300, 2), (1e300, 1e300, 3), (-1e300, -1e300, 4)]
    args = [*scene(points), ids(1, 2, 3, 4), 0, 0.0, 1e-300, 0, 0]
    assert_same_support(kn.airborne_prepare_support(*args), ref.airborne_prepare_support(*args))


# --- failures of the single-radius function ------------------------------------------------------------


def single_args(n=4, nbr=(1, 2), point_id=0):
    return [*scene([(i, i % 2, 0) for i in range(n)]), ids(*nbr), point_id, 0.0, 0.5, 0, 0]


def changed(args, changes):
    """args with some replaced: "short" drops the last element, "strided" makes a non-contiguous copy."""
    args = list(args)
    for position, change in changes.items():
        if isinstance(change, str) and change == "short":
            args[position] = args[position][:-1]
        elif isinstance(change, str) and change == "strided":
            args[position] = strided(args[position])
        else:
            args[position] = change
    return args


@pytest.mark.parametrize(
    "changes, kind, message",
    [
        ({1: "short", 4: "strided", 5: -1}, TypeError, NOT_CONTIGUOUS),
        ({3: "short", 5: -1}, ValueError, MISMATCH),
        ({5: -1, 4: ids(-1)}, ValueError, POINT_ID),
        ({5: 4}, ValueError, POINT_ID),
        ({4: ids(1, 2, 3, -1, 0)}, ValueError, NEIGHBOR),  # after valid ids, before a later bad one
        ({4: ids(1, 4)}, ValueError, NEIGHBOR),
        ({4: ids(INT64_MIN)}, ValueError, NEIGHBOR),
        ({4: ids(INT64_MAX)}, ValueError, NEIGHBOR),
    ],
)
def test_single_failures_in_order(changes, kind, message):
    with pytest.raises(kind) as excinfo:
        kn.airborne_prepare_support(*changed(single_args(), changes))
    raises_exactly(excinfo, kind, message)


def test_single_element_strided_view_is_contiguous():
    args = single_args(nbr=())
    args[4] = np.arange(10, dtype=np.int64)[1:2:5]
    assert kn.airborne_prepare_support(*args)[0].tolist() == [1]


# --- multi-radius and cached forms -------------------------------------------------------------------

MULTI = [kn.airborne_prepare_support_multi, kn.airborne_prepare_support_multi_cached]

# Candidate 0 at the origin; neighbours at distances 1, 2 (non-ground), 3, 5 in different cells.
MULTI_POINTS = [(0, 0, 0), (1, 0, 0), (0, 2, 0), (-3, 0, 0), (0, -5, 0)]
MULTI_GROUND = [1, 1, 0, 1, 1]


def multi_args(radii, nbr=(1, 2, 3, 4), exclusion=0.0):
    return [*scene(MULTI_POINTS, MULTI_GROUND), ids(*nbr), 0, np.array(radii, dtype=np.float64), exclusion, 0.5, 0, 0]


@pytest.mark.parametrize("function", MULTI)
@pytest.mark.parametrize(
    "radii, exclusion, expected",
    [
        ([], 0.0, []),
        ([3.0, 1.0, 3.0, 0.5], 0.0, [[3, 1], [1], [3, 1], []]),  # unsorted and repeated; bounds inclusive
        ([1e300], 0.0, [[4, 3, 1]]),
        ([-0.0, 0.0], 0.0, [[], []]),
        ([5.0], 3.0, [[4, 3]]),  # exactly at the exclusion radius is kept
        ([2.0], 3.0, [[]]),  # radius below the exclusion radius
    ],
)
def test_multi_radii(function, radii, exclusion, expected):
    got = function(*multi_args(radii, exclusion=exclusion))
    assert [r[0].tolist() for r in got] == expected
    assert_same_support_list(got, ref.airborne_prepare_support_multi(*multi_args(radii, exclusion=exclusion)))


@pytest.mark.parametrize("function", MULTI)
def test_negative_zero_radius_keeps_neighbours_at_distance_zero(function):
    args = [*scene([(0, 0, 0), (0, 0, 1), (0.5, 0, 0)]), ids(1, 2), 0, np.array([-0.0]), -0.0, 0.5, 0, 0]
    assert function(*args)[0][0].tolist() == [1]


def test_each_radius_has_its_own_scaffold_origin():
    # The origin comes from the points kept for each radius: 1 and 2 share a cell when 1 is the westmost
    # kept point, but not when 3 (farther away) moves the origin west.
    points = [(0, 0, 0), (0.1, 0, 1), (0.45, 0, 0), (-0.6, 0, 5)]
    args = [*scene(points), ids(1, 2, 3), 0, np.array([0.6, 0.5]), 0.0, 0.5, 0, 0]
    got = kn.airborne_prepare_support_multi(*args)
    assert [r[0].tolist() for r in got] == [[3, 1, 2], [2]]
    assert_same_support(got[0], kn.airborne_prepare_support(*scene(points), ids(1, 2, 3), 0, 0.0, 0.5, 0, 0))


@pytest.mark.parametrize(
    "radii, nbr, multi_message, cached_message",
    [
        ([], (1, 99), None, NEIGHBOR),
        ([np.nan], (1, 99), RADII, NEIGHBOR),
        ([1.0, np.nan], (1, 99), NEIGHBOR, NEIGHBOR),
        ([1.0, np.nan], (1, 2), RADII, RADII),
        ([np.inf], (1,), RADII, RADII),
        ([-np.inf], (1,), RADII, RADII),
        ([-5e-324], (1,), RADII, RADII),
        ([1.0, 2.0, -1.0], (1, 2), RADII, RADII),  # the first two results are discarded
    ],
)
def test_multi_and_cached_failure_order(radii, nbr, multi_message, cached_message):
    for function, message in zip(MULTI, (multi_message, cached_message)):
        if message is None:
            assert function(*multi_args(radii, nbr)) == []
            continue
        with pytest.raises(ValueError) as excinfo:
            function(*multi_args(radii, nbr))
        raises_exactly(excinfo, ValueError, message)


@pytest.mark.parametrize("function", MULTI)
@pytest.mark.parametrize("position", [0, 1, 2, 3, 4, 6])
def test_multi_non_contiguous_array_comes_before_other_checks(function, position):
    # Also a length mismatch, a bad point id and a bad radius: the view error wins.
    changes = {1 if position == 0 else 0: "short", 5: -1, position: "strided"}
    with pytest.raises(TypeError) as excinfo:
        function(*changed(multi_args([np.nan, 1.0]), changes))
    raises_exactly(excinfo, TypeError, NOT_CONTIGUOUS)


# --- against the plain Python twin -------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_single_matches_reference(seed):
    rng = np.random.default_rng(1000 + seed)
    for _ in range(400):
        args = random_single_args(rng)
        assert_same_outcome(
            outcome(kn.airborne_prepare_support, *args),
            outcome(ref.airborne_prepare_support, *args),
            assert_same_support,
        )


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("name", ["airborne_prepare_support_multi", "airborne_prepare_support_multi_cached"])
def test_multi_matches_reference(name, seed):
    rng = np.random.default_rng(2000 + seed)
    for _ in range(300):
        args = random_multi_args(rng)
        assert_same_outcome(
            outcome(getattr(kn, name), *args), outcome(getattr(ref, name), *args), assert_same_support_list
        )


@pytest.mark.parametrize("seed", range(4))
def test_cached_equals_multi_wherever_cached_succeeds(seed):
    rng = np.random.default_rng(3000 + seed)
    for _ in range(400):
        args = random_multi_args(rng)
        cached = outcome(kn.airborne_prepare_support_multi_cached, *args)
        multi = outcome(kn.airborne_prepare_support_multi, *args)
        if cached[0] == "ok":
            assert_same_outcome(multi, cached, assert_same_support_list)
        elif multi[0] == "ok":
            # The converse fails only for no radii with an out-of-range id.
            assert multi[1] == [] and cached[1:] == (ValueError, (NEIGHBOR,))


@pytest.mark.parametrize("seed", range(2))
def test_multi_radius_equals_single_on_the_ids_within_it(seed):
    rng = np.random.default_rng(4000 + seed)
    checked = 0
    while checked < 200:
        args = random_multi_args(rng)
        result = outcome(kn.airborne_prepare_support_multi, *args)
        if result[0] != "ok":
            continue
        x, y, z, ground, nbr, point_id, radii, exclusion, cell, min_points, min_sectors = args
        for r, got in zip(radii, result[1]):
            d = [ref.hypot(float(x[i]) - float(x[point_id]), float(y[i]) - float(y[point_id])) for i in nbr]
            within = np.array([i for i, di in zip(nbr, d) if di <= r], dtype=np.int64)
            single = kn.airborne_prepare_support(
                x, y, z, ground, within, point_id, exclusion, cell, min_points, min_sectors
            )
            assert_same_support(got, single)
        checked += 1


# --- references --------------------------------------------------------------------------------------


def test_no_references_leak_on_success_or_failure():
    good = multi_args([1.0, 3.0])
    bad = multi_args([1.0], nbr=(1, 99))
    for args in (good, bad):
        before = [sys.getrefcount(a) for a in args[:7]]
        for _ in range(50):
            outcome(kn.airborne_prepare_support_multi, *args)
            outcome(kn.airborne_prepare_support_multi_cached, *args)
            outcome(kn.airborne_prepare_support, *args[:6], *args[7:])
        assert [sys.getrefcount(a) for a in args[:7]] == before
