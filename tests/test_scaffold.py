"""lower_scaffold: the lowest point of every grid cell, checked against the plain
Python twin in reference/scaffold.py and on hand-worked cases."""

import math

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_array, raises_exactly
from boundary import NOT_CONTIGUOUS, strided, unaligned
from reference import scaffold as ref

NAN = math.nan
INF = math.inf
INT64_MAX = 2**63 - 1


def _outcome(fn, args):
    try:
        return fn(*args), None
    except (TypeError, ValueError, OverflowError) as error:
        return None, error


def check(ids, x, y, z, cell_m, label=""):
    """Run the module and the reference on the same input; they must agree
    bit for bit, or raise the same exception type with the same message.
    Returns the reference's ids (None when both raised)."""
    args = (ids, x, y, z, cell_m)
    before = [a.tobytes() for a in args[:4]]
    expected, expected_error = _outcome(ref.lower_scaffold, args)
    actual, actual_error = _outcome(kn.lower_scaffold, args)
    assert [a.tobytes() for a in args[:4]] == before, f"{label}: an input was written"
    if expected_error is not None:
        assert actual_error is not None, f"{label}: expected {expected_error!r}, got {actual!r}"
        assert type(actual_error) is type(expected_error), f"{label}: {actual_error!r} != {expected_error!r}"
        assert actual_error.args == expected_error.args, f"{label}: {actual_error!r} != {expected_error!r}"
        return None
    assert actual_error is None, f"{label}: unexpected {actual_error!r}, expected {expected!r}"
    try:
        assert_same_array(actual, expected, np.int64)
    except AssertionError as failure:
        raise AssertionError(f"{label}: {failure}") from None
    assert actual.flags.writeable and actual.flags.c_contiguous
    assert not any(np.shares_memory(actual, a) for a in args[:4])
    return expected


def f64(values):
    return np.array(values, dtype=np.float64)


def i64(values):
    return np.array(values, dtype=np.int64)


def points(x, y, z, ids=None):
    ids = range(10, 10 + len(x)) if ids is None else ids
    return i64(list(ids)), f64(x), f64(y), f64(z)


# --- random clouds ------------------------------------------------------------------------------
#
# The kernel keeps a dense array of cells when the grid is small next to n and
# radix-sorts (key, position) pairs otherwise, so the generators draw both
# kinds of cloud: compact ones with many points per cell, and sparse ones with
# tiny cells, wide extents and large offsets whose keys differ in many bytes.


def random_ids(rng, n):
    choice = rng.integers(3)
    if choice == 0:
        return rng.permutation(n).astype(np.int64)
    if choice == 1:
        return rng.integers(-3, 3, n, dtype=np.int64)  # many duplicates
    return rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, n, dtype=np.int64, endpoint=True)


def random_z(rng, n):
    choice = rng.integers(4)
    if choice == 0:
        z = rng.normal(100.0, 5.0, n)
    elif choice == 1:
        z = rng.integers(0, 3, n).astype(np.float64)  # ties within cells
    elif choice == 2:
        z = rng.choice([0.0, -0.0, 1.0, -INF, INF], n)
    else:
        z = np.full(n, float(rng.choice([0.0, NAN])))  # all tied
    if rng.random() < 0.5:
        z[rng.random(n) < 0.2] = NAN
    return z


def sites(rng, n, site_x, site_y):
    """n points drawn from a few sites, so that cells hold runs of several points."""
    which = rng.integers(0, len(site_x), n)
    return site_x[which], site_y[which]


def dense_cloud(rng):
    n = int(rng.integers(1, 400))
    cell_m = float(rng.choice([0.1, 0.5, 1.0, 2.5, 3.0, 1 / 3]))
    columns, rows = int(rng.integers(1, 15)), int(rng.integers(1, 15))
    offset_x, offset_y = rng.uniform(-1e4, 1e4, 2) * rng.integers(2)
    x = offset_x + rng.uniform(0, columns * cell_m, n)
    y = offset_y + rng.uniform(0, rows * cell_m, n)
    if rng.random() < 0.3:  # stacked points: identical coordinates
        x, y = sites(rng, n, x[: max(1, n // 10)], y[: max(1, n // 10)])
    if rng.random() < 0.2:  # one far point widens the grid past the dense range
        x[rng.integers(n)] += 1e3 * cell_m
    return random_ids(rng, n), x, y, random_z(rng, n), cell_m


def sparse_cloud(rng):
    n = int(rng.integers(1, 600))
    cell_m = float(10 ** rng.uniform(-7, -1))
    cells_across = 10 ** rng.uniform(2, 9.7)  # up to about sqrt(2^63): some keys overflow
    extent = cells_across * cell_m
    offset_x, offset_y = rng.uniform(-6e6, 6e6, 2)
    x = offset_x + rng.uniform(0, extent, n)
    y = offset_y + rng.uniform(0, extent * rng.uniform(0.01, 1), n)
    if rng.random() < 0.5:
        x, y = sites(rng, n, x[: max(1, n // 8)], y[: max(1, n // 8)])
    return random_ids(rng, n), x, y, random_z(rng, n), cell_m


def byte_keys(rng):
    """Integral cell indices whose bits vary in a chosen subset of bytes."""
    n = int(rng.integers(1, 500))
    cell_m = float(rng.choice([1.0, 0.5, 0.25, 4.0]))

    def indices(count):
        bytes_used = [b for b in range(4) if rng.random() < 0.5] or [0]
        k = np.zeros(count, dtype=np.int64)
        for b in bytes_used:
            k |= rng.integers(0, 256 if b < 3 else 128, count, dtype=np.int64) << (8 * b)
        return k

    site_count = max(1, n // int(rng.choice([1, 3, 20])))
    kx, ky = indices(site_count), indices(site_count)
    base = float(rng.integers(-(2**20), 2**20))
    x, y = sites(rng, n, (kx + base) * cell_m, (ky - base) * cell_m)
    return random_ids(rng, n), x, y, random_z(rng, n), cell_m


def boundaries(rng):
    """Coordinates on multiples of cell_m, or one ulp either side of them."""
    n = int(rng.integers(1, 200))
    cell_m = float(rng.choice([0.1, 0.3, 0.7, 1.0, 1 / 3, 0.125]))
    start = float(rng.choice([0.0, -0.0, 3.0, -7.5]))
    x = start + rng.integers(0, 12, n) * cell_m
    y = start + rng.integers(0, 12, n) * cell_m
    for a in (x, y):
        shift = rng.integers(-1, 2, n)
        a[shift < 0] = np.nextafter(a[shift < 0], -INF)
        a[shift > 0] = np.nextafter(a[shift > 0], INF)
    return random_ids(rng, n), x, y, random_z(rng, n), cell_m


EDGE_CELLS = [0.0, -0.0, -1.0, NAN, INF, -INF, 5e-324, 1e-300, 1e300]


def specials(rng):
    """Small clouds sprinkled with NaN, infinities and signed zeros, with bad
    cell sizes, ragged lengths and strided views now and then."""
    ids, x, y, z, cell_m = dense_cloud(rng)
    n = min(len(ids), int(rng.integers(0, 30)))
    ids, x, y, z = ids[:n].copy(), x[:n].copy(), y[:n].copy(), z[:n].copy()
    for a in (x, y):
        a[rng.random(n) < 0.2] = rng.choice([0.0, -0.0])
        if rng.random() < 0.25:
            a[rng.random(n) < 0.1] = rng.choice([NAN, INF, -INF])
    z[rng.random(n) < 0.3] = rng.choice([NAN, INF, -INF, -0.0, 0.0])
    if rng.random() < 0.2:
        cell_m = float(rng.choice(EDGE_CELLS))
    arrays = [ids, x, y, z]
    if rng.random() < 0.15:  # ragged
        k = rng.integers(4)
        arrays[k] = arrays[k][: max(0, n - 1)] if rng.random() < 0.5 else np.concatenate([arrays[k], arrays[k][:1]])
    if rng.random() < 0.15:  # strided view with the same values
        k = rng.integers(4)
        arrays[k] = strided(arrays[k])
    return (*arrays, cell_m)


def huge(rng):
    """Extents near the double range and tiny cells: non-finite quotients,
    saturated indices and key overflow, around the valid cases next to them."""
    n = int(rng.integers(1, 12))
    scale = float(rng.choice([1e300, 1e19, 2.0**63, 1e12, 1e9]))
    cell_m = float(rng.choice([1.0, 1e-300, 5e-324, 1e-9, 1e-5, 0.5]))
    x = rng.choice([0.0, scale, -scale, 1e308, -1e308, 2.0**63 - 1024], n) * rng.integers(0, 2, n)
    y = rng.choice([0.0, scale, 1e308, -1e308, 3.0], n) * rng.integers(0, 2, n)
    if rng.random() < 0.4:  # one column: W = 1, so saturated rows still give keys
        x[:] = x[0]
    if rng.random() < 0.4:
        y[:] = y[0]
    return random_ids(rng, n), x, y, random_z(rng, n), cell_m


GENERATORS = {
    "dense": (dense_cloud, 300),
    "sparse": (sparse_cloud, 300),
    "byte_keys": (byte_keys, 200),
    "boundaries": (boundaries, 200),
    "specials": (specials, 600),
    "huge": (huge, 600),
}


@pytest.mark.parametrize("kind", GENERATORS)
def test_matches_reference_on_random_clouds(kind):
    generate, seeds = GENERATORS[kind]
    outcomes = set()
    for seed in range(seeds):
        rng = np.random.default_rng([2024, seed])
        result = check(*generate(rng), label=f"{kind} seed {seed}")
        outcomes.add("error" if result is None else "ok")
    if kind in ("specials", "huge", "sparse"):
        assert outcomes == {"ok", "error"}  # the draw reaches both the results and the errors


def test_matches_reference_on_large_sparse_clouds():
    # Several thousand points over keys differing in every byte, with runs of
    # stacked points, for the multi-pass sort.
    for seed in range(4):
        rng = np.random.default_rng([77, seed])
        n = 6000
        x = rng.uniform(0, 3e4, n // 3)
        y = rng.uniform(0, 3e4, n // 3)
        x, y = sites(rng, n, x, y)
        check(random_ids(rng, n), x + 5e5, y + 5.5e6, random_z(rng, n), 1e-4, label=f"seed {seed}")


# One cloud, three cell sizes: a dense array of cells (fewer cells than
# points), a sort of keys below 2^32 (about 100 cells per point) and a sort
# of keys past 32 bits.
@pytest.mark.parametrize("cell_m", [2.0, 0.05, 1e-5])
def test_every_cell_ordering_matches_reference(cell_m):
    for seed in range(3):
        rng = np.random.default_rng([31, seed])
        n = 3000
        x, y = sites(rng, n, rng.uniform(0, 30, n // 3), rng.uniform(0, 30, n // 3))
        check(random_ids(rng, n), x + 5e5, y + 5.5e6, random_z(rng, n), cell_m, label=f"seed {seed}")


# Grids of a few cells per point and a few hundred thousand cells in all: the
# kernel splits such a grid into ranges of keys and finds each range's
# winners apart, so a cell's points, tied or NaN, must keep input order
# across the split. Points come along scan lines (as a survey records them)
# or shuffled, some stacked on shared sites.
@pytest.mark.parametrize("cells_per_point", [2.7, 3.9])
@pytest.mark.parametrize("order", ["scan lines", "shuffled"])
def test_matches_reference_when_cells_outnumber_points(cells_per_point, order):
    n = 100_000
    side = math.sqrt(n * cells_per_point)
    for seed in range(2):
        rng = np.random.default_rng([53, seed])
        line = np.sort(rng.uniform(0, side, n))
        x = np.where(np.floor(line) % 2 == 0, line % 1, 1 - line % 1) * side
        y = line + rng.uniform(-0.3, 0.3, n)
        if order == "shuffled":
            x, y = x[(p := rng.permutation(n))], y[p]
        if seed == 1:
            x, y = sites(rng, n, x[: n // 3], y[: n // 3])
        z = rng.integers(0, 3, n).astype(np.float64)  # ties within cells
        z[rng.random(n) < 0.1] = NAN
        check(random_ids(rng, n), x + 5e5, y + 5.5e6, z, 1.0, label=f"seed {seed}")


# --- hand-worked cases --------------------------------------------------------------------------


@pytest.mark.parametrize("cell_m", [1.0, 0.0, -0.0, -1.0, NAN, INF, -INF, 5e-324])
def test_empty_input_returns_empty_whatever_cell_m(cell_m):
    ids, empty = np.zeros(0, np.int64), np.zeros(0)
    assert_same_array(kn.lower_scaffold(ids, empty, empty, empty, cell_m), [], np.int64)
    check(ids, empty, empty, empty, cell_m)


@pytest.mark.parametrize(
    "x, y, z, cell_m",
    [
        (3.5, -2.0, 1.0, 1.0),
        (1e308, -1e308, NAN, 1.0),
        (-0.0, 0.0, -INF, 5e-324),
        (7.0, 7.0, 7.0, 1e300),
    ],
)
def test_one_point_returns_its_id(x, y, z, cell_m):
    args = points([x], [y], [z], ids=[-42])
    assert_same_array(kn.lower_scaffold(*args, cell_m), [-42], np.int64)
    check(*args, cell_m)


LENGTHS = ref.LENGTH_MISMATCH
BAD_CELL = ref.BAD_CELL
NON_FINITE = ref.NON_FINITE
OVERFLOW = ref.KEY_OVERFLOW

# The two key-arithmetic boundaries: 649657 divides 2^63 - 1, so a row index of
# (2^63 - 1) / 649657 in a grid of that width gives the largest key exactly by
# the multiplication; in a grid of width 2^20 + 1 the row (2^63 - 1) // W leaves
# a remainder of 1048568 columns, so the addition reaches the largest key there.
MUL_WIDTH, MUL_ROW = 649657, INT64_MAX // 649657
ADD_WIDTH, ADD_ROW = 2**20 + 1, INT64_MAX // (2**20 + 1)
ADD_REST = INT64_MAX - ADD_ROW * ADD_WIDTH
assert MUL_ROW * MUL_WIDTH == INT64_MAX and ADD_REST == 1048568


@pytest.mark.parametrize(
    "ids, x, y, z, cell_m, kind, message",
    [
        # layout first, then lengths, then cell_m, then coordinates, then keys
        (i64([1, 2, 3]), f64([0, 1]), strided(f64([0, 1, 2])), f64([0, 0, 0]), NAN, TypeError, NOT_CONTIGUOUS),
        (strided(i64([1, 2])), f64([0, 1, 2]), f64([0, 0, 0]), f64([0, 0, 0]), 1.0, TypeError, NOT_CONTIGUOUS),
        (i64([1, 2]), f64([0, 1]), f64([0, 1]), strided(f64([0, 1])), 0.0, TypeError, NOT_CONTIGUOUS),
        (i64([1, 2, 3]), f64([0, 1, 2]), f64([0, 1, 2]), f64([0, 1]), NAN, ValueError, LENGTHS),
        (i64([1, 2]), f64([0, 1, 2]), f64([0, 1, 2]), f64([0, 1, 2]), 1.0, ValueError, LENGTHS),
        (i64([1, 2, 3]), f64([0, 1, 2]), f64([0, 1]), f64([0, 1, 2]), 1.0, ValueError, LENGTHS),
        (i64([1]), f64([0]), f64([0]), f64([0]), 0.0, ValueError, BAD_CELL),
        (i64([1]), f64([0]), f64([0]), f64([0]), -0.0, ValueError, BAD_CELL),
        (i64([1]), f64([0]), f64([0]), f64([0]), -1.0, ValueError, BAD_CELL),
        (i64([1]), f64([0]), f64([0]), f64([0]), NAN, ValueError, BAD_CELL),
        (i64([1]), f64([0]), f64([0]), f64([0]), INF, ValueError, BAD_CELL),
        (i64([1]), f64([0]), f64([0]), f64([0]), -INF, ValueError, BAD_CELL),
        (i64([1]), f64([NAN]), f64([0]), f64([0]), NAN, ValueError, BAD_CELL),
        # a lone non-finite coordinate: its difference with itself is NaN
        (i64([1]), f64([INF]), f64([0]), f64([0]), 1.0, ValueError, NON_FINITE),
        (i64([1]), f64([0]), f64([-INF]), f64([0]), 1.0, ValueError, NON_FINITE),
        (i64([1, 2]), f64([NAN, 0]), f64([0, 0]), f64([0, 0]), 1.0, ValueError, NON_FINITE),
        (i64([1, 2]), f64([0, NAN]), f64([0, 0]), f64([0, 0]), 1.0, ValueError, NON_FINITE),
        (i64([1, 2]), f64([0, 0]), f64([0, INF]), f64([0, 0]), 1.0, ValueError, NON_FINITE),
        (i64([1, 2]), f64([-1e308, 1e308]), f64([0, 0]), f64([0, 0]), 1e300, ValueError, NON_FINITE),
        (i64([1, 2]), f64([0, 1]), f64([0, 0]), f64([0, 0]), 5e-324, ValueError, NON_FINITE),
        (i64([1, 2]), f64([0, 0]), f64([0, 1e-5]), f64([0, 0]), 5e-324, ValueError, NON_FINITE),
        # every index is checked before the first key: a later NaN beats an
        # earlier saturated column
        (i64([1, 2, 3]), f64([0, 1e300, 0]), f64([0, 0, NAN]), f64([0, 0, 0]), 1.0, ValueError, NON_FINITE),
        # saturated column: the row width 2^63 does not fit
        (i64([1, 2]), f64([0, 1e300]), f64([0, 0]), f64([0, 0]), 1.0, OverflowError, OVERFLOW),
        (i64([1, 2]), f64([0, 2.0**63]), f64([0, 0]), f64([0, 0]), 1.0, OverflowError, OVERFLOW),
        # tiny cells over a wide extent
        (i64([1, 2]), f64([0, 1e10]), f64([0, 1e10]), f64([0, 0]), 1e-5, OverflowError, OVERFLOW),
        # saturated row in a grid two columns wide
        (i64([1, 2]), f64([0, 1]), f64([0, 1e300]), f64([0, 0]), 1.0, OverflowError, OVERFLOW),
        # one row past the multiplication's limit
        (
            i64([1, 2, 3]),
            f64([0, MUL_WIDTH - 1, 0]),
            f64([0, 0, MUL_ROW + 1]),
            f64([0, 0, 0]),
            1.0,
            OverflowError,
            OVERFLOW,
        ),
        # one column past the addition's limit
        (
            i64([1, 2, 3]),
            f64([0, ADD_WIDTH - 1, ADD_REST + 1]),
            f64([0, 0, ADD_ROW]),
            f64([0, 0, 0]),
            1.0,
            OverflowError,
            OVERFLOW,
        ),
    ],
)
def test_errors(ids, x, y, z, cell_m, kind, message):
    with pytest.raises(kind) as excinfo:
        kn.lower_scaffold(ids, x, y, z, cell_m)
    raises_exactly(excinfo, kind, message)
    check(ids, x, y, z, cell_m)


BELOW_ONE = math.nextafter(1.0, 0.0)


@pytest.mark.parametrize(
    "x, y, z, cell_m, expected",
    [
        # no tolerance at cell boundaries: 1.0 is column 1, the double below it column 0
        ([0.0, 1.0, BELOW_ONE], [0.0, 0.0, 0.0], [5.0, 4.0, 3.0], 1.0, [12, 11]),
        ([0.0, 1.0], [0.0, 0.0], [5.0, 4.0], 1.0, [10, 11]),
        # cells (1, 0), (0, 1), (0, 0) come out row by row
        ([1.5, 0.5, 0.2], [0.2, 1.5, 0.3], [0.0, 0.0, 0.0], 1.0, [12, 10, 11]),
        # origin from the smallest x and the smallest y of different points
        ([5.0, 0.0], [0.0, 5.0], [0.0, 0.0], 1.0, [10, 11]),
        ([5.0, 0.0, 5.5], [0.0, 5.0, 0.9], [0.0, 0.0, -1.0], 1.0, [12, 11]),
        # equal elevations: the first point in input order wins
        ([0.2, 0.4, 0.6], [0.0, 0.0, 0.0], [2.0, 1.0, 1.0], 1.0, [11]),
        ([0.2, 0.4], [0.0, 0.0], [0.0, -0.0], 1.0, [10]),
        ([0.2, 0.4], [0.0, 0.0], [-0.0, 0.0], 1.0, [10]),
        # NaN elevations: a NaN winner stays, a NaN never takes over
        ([0.2, 0.4], [0.0, 0.0], [NAN, 1.0], 1.0, [10]),
        ([0.2, 0.4], [0.0, 0.0], [1.0, NAN], 1.0, [10]),
        ([0.2, 0.4, 0.6], [0.0, 0.0, 0.0], [2.0, NAN, 1.0], 1.0, [12]),
        ([0.2, 0.4, 0.6], [0.0, 0.0, 0.0], [NAN, -INF, -1.0], 1.0, [10]),
        # signed zeros share a cell
        ([0.0, -0.0, 1.0], [-0.0, 0.0, 0.0], [1.0, 0.0, 0.0], 1.0, [11, 12]),
        # a huge extent with a single column: saturated rows merge into the largest key
        ([0.0, 0.0, 0.0], [0.0, 1e300, 1e19], [0.0, 2.0, 1.0], 1.0, [10, 12]),
        # the largest column that still leaves room for the row width
        ([0.0, 2.0**63 - 1024], [0.0, 0.0], [0.0, 0.0], 1.0, [10, 11]),
        # the largest key, reached by the multiplication and by the addition
        ([0.0, MUL_WIDTH - 1, 0.0], [0.0, 0.0, MUL_ROW], [0.0, 0.0, 0.0], 1.0, [10, 11, 12]),
        ([0.0, ADD_WIDTH - 1, ADD_REST], [0.0, 0.0, ADD_ROW], [0.0, 0.0, 0.0], 1.0, [10, 11, 12]),
        # the smallest positive cell is a valid size; 1e-300 / 5e-324 is finite
        # and saturates, and a single column keeps the key in range
        ([2.0, 2.0], [-3.0, -3.0], [1.0, 0.5], 5e-324, [11]),
        ([0.0, 0.0], [0.0, 1e-300], [0.0, 0.0], 5e-324, [10, 11]),
    ],
)
def test_results(x, y, z, cell_m, expected):
    args = points(x, y, z)
    assert_same_array(kn.lower_scaffold(*args, cell_m), expected, np.int64)
    check(*args, cell_m)


def test_duplicate_ids_are_returned_as_they_are():
    ids = i64([7, 7, 7, -1, -1])
    x, y = f64([0.0, 1.5, 2.5, 0.6, 2.4]), f64([0.0, 0.0, 0.0, 0.0, 0.0])
    z = f64([1.0, 1.0, 9.0, 0.0, 5.0])
    assert_same_array(kn.lower_scaffold(ids, x, y, z, 1.0), [-1, 7, -1], np.int64)
    check(ids, x, y, z, 1.0)


def test_the_grid_follows_the_data():
    # All coordinates are multiples of 1/4 well inside 2^53 quarters, so the
    # shifted differences are exact and the cells do not move.
    rng = np.random.default_rng(11)
    n = 300
    ids, z = rng.permutation(n).astype(np.int64), rng.integers(0, 4, n).astype(np.float64)
    x, y = rng.integers(0, 80, n) / 4.0, rng.integers(0, 80, n) / 4.0
    expected = check(ids, x, y, z, 0.5)
    for dx, dy in [(1024.0, -2048.0), (-3.5e6, 6.25e5), (2.0**40, 0.0)]:
        assert_same_array(kn.lower_scaffold(ids, x + dx, y + dy, z, 0.5), expected, np.int64)


@pytest.mark.parametrize("make", [dense_cloud, sparse_cloud], ids=["dense", "sparse"])
def test_unaligned_and_read_only_inputs_read_like_aligned_copies(make):
    rng = np.random.default_rng(2)
    while True:
        ids, x, y, z, cell_m = make(rng)
        if len(ids) >= 50 and check(ids, x, y, z, cell_m) is not None:
            break

    expected = ref.lower_scaffold(ids, x, y, z, cell_m)
    for writable in (True, False):
        moved = [unaligned(a, writable=writable) for a in (ids, x, y, z)]
        assert not any(a.flags.aligned for a in moved) and all(a.flags.writeable == writable for a in moved)
        assert_same_array(kn.lower_scaffold(*moved, cell_m), expected, np.int64)
