"""Shared helpers of the support tests: calling a function for its outcome,
comparing outcomes bit for bit, and seeded random inputs that mix ordinary
values with the awkward ones (NaN, infinities, -0.0, ties, bad ids)."""

import numpy as np

from bits import assert_same_array

F64_SPECIALS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e300, -1e300, 5e-324]
BAD_IDS = [-1, -(2**63), 2**63 - 1]
RADII = [0.0, -0.0, 0.5, 1.0, 1.5, 2.0, 3.5, 10.0, 1e300]
BAD_RADII = [np.nan, np.inf, -np.inf, -1.0, -5e-324]
EXCLUSIONS = [0.0, -0.0, 0.25, 0.5, 1.0, -1.0, np.nan, np.inf, 1e-300]
CELLS = [0.5, 1.0, 0.25, 2.0, 3.7, 1e-300, 1e300, 0.0, -0.0, -0.5, -1.0, np.nan, np.inf, -np.inf]
MIN_POINTS = ([0, 1, 2, 3, 5, 2**64 - 1], [0.3, 0.3, 0.2, 0.1, 0.05, 0.05])
MIN_SECTORS = ([0, 1, 2, 3, 4, 8, 9, 2**64 - 1], [0.35, 0.2, 0.15, 0.1, 0.05, 0.05, 0.05, 0.05])


def outcome(function, *args):
    """('ok', result) or ('error', exception type, exception args)."""
    try:
        return ("ok", function(*args))
    except Exception as error:  # noqa: BLE001 - every kernel error is compared
        return ("error", type(error), error.args)


def assert_same_support(actual, expected):
    """One support result: (int64 ids, int sector count)."""
    assert type(actual) is tuple and len(actual) == 2
    assert_same_array(actual[0], expected[0], np.int64)
    assert type(actual[1]) is int and actual[1] == expected[1]


def assert_same_support_list(actual, expected):
    assert type(actual) is list and len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert_same_support(a, e)


def assert_same_batch(actual, expected):
    assert type(actual) is list and len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert_same_support_list(a, e)


def assert_same_outcome(actual, expected, compare):
    assert actual[0] == expected[0], (actual, expected)
    if actual[0] == "error":
        assert actual[1:] == expected[1:], (actual, expected)
    else:
        compare(actual[1], expected[1])


def _values(rng, size, scale):
    """Coordinates with many ties, some spread, and a few special values."""
    style = rng.integers(3)
    if style == 0:
        values = rng.integers(-4, 5, size) * 0.5
    elif style == 1:
        values = rng.normal(0.0, scale, size)
    else:
        values = np.where(rng.random(size) < 0.5, rng.integers(-2, 3, size) * 1.0, rng.normal(0.0, scale, size))
    special = rng.random(size) < 0.05
    values[special] = rng.choice(F64_SPECIALS, special.sum())
    return values.astype(np.float64)


def maybe_strided(rng, array, probability=0.02):
    """Sometimes the same values as a non-contiguous view."""
    if len(array) >= 2 and rng.random() < probability:
        doubled = np.repeat(array, 2)
        return doubled[::2]
    return array


def random_cloud(rng, n):
    x, y = _values(rng, n, 2.0), _values(rng, n, 2.0)
    z = rng.integers(0, 4, n).astype(np.float64)
    z[rng.random(n) < 0.05] = np.nan
    ground = rng.random(n) < 0.75
    if rng.random() < 0.03:
        which = rng.integers(3)
        extra = np.zeros(1, dtype=[x, z, ground][which].dtype)
        if which == 0:
            y = np.concatenate([y, extra])
        elif which == 1:
            z = np.concatenate([z, extra])
        else:
            ground = np.concatenate([ground, extra])
    return [maybe_strided(rng, a) for a in (x, y, z, ground)]


def random_ids(rng, n, size, bad_probability):
    ids = rng.integers(0, max(n, 1), size).astype(np.int64)
    if n == 0 or rng.random() < bad_probability:
        if size:
            ids[rng.integers(size)] = rng.choice(BAD_IDS + [n, n + 1])
    return ids


def random_radii(rng, bad_probability=0.15):
    radii = rng.choice(RADII, rng.integers(0, 5)).astype(np.float64)
    if len(radii) and rng.random() < bad_probability:
        radii[rng.integers(len(radii))] = rng.choice(BAD_RADII)
    return radii


def random_scalars(rng):
    return [
        float(rng.choice(EXCLUSIONS)),
        float(rng.choice(CELLS)),
        int(rng.choice(np.array(MIN_POINTS[0], dtype=object), p=MIN_POINTS[1])),
        int(rng.choice(np.array(MIN_SECTORS[0], dtype=object), p=MIN_SECTORS[1])),
    ]


def random_point_id(rng, n):
    if n == 0 or rng.random() < 0.04:
        return int(rng.choice([-1, n, -(2**63), 2**63 - 1]))
    return int(rng.integers(n))


def random_single_args(rng):
    """Arguments of airborne_prepare_support."""
    n = int(rng.integers(0, 25))
    cloud = random_cloud(rng, n)
    nbr = maybe_strided(rng, random_ids(rng, n, int(rng.integers(0, 30)), 0.08))
    exclusion, cell, min_points, min_sectors = random_scalars(rng)
    return [*cloud, nbr, random_point_id(rng, n), exclusion, cell, min_points, min_sectors]


def random_multi_args(rng):
    """Arguments of airborne_prepare_support_multi and its cached form."""
    n = int(rng.integers(0, 25))
    cloud = random_cloud(rng, n)
    nbr = maybe_strided(rng, random_ids(rng, n, int(rng.integers(0, 30)), 0.08))
    radii = maybe_strided(rng, random_radii(rng))
    exclusion, cell, min_points, min_sectors = random_scalars(rng)
    return [*cloud, nbr, random_point_id(rng, n), radii, exclusion, cell, min_points, min_sectors]


def csr(rows):
    """neighbor_ids and offsets of a list of rows."""
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    flat = np.concatenate([np.asarray(r, dtype=np.int64) for r in rows]) if rows else np.zeros(0, np.int64)
    return flat.astype(np.int64), offsets


def random_batch_args(rng, fault_probability=0.25):
    """Arguments of the batch functions; now and then one fault of the batch description."""
    n = int(rng.integers(0, 20))
    cloud = random_cloud(rng, n)
    count = int(rng.integers(0, 8))
    candidates = np.array([random_point_id(rng, n) if n else 0 for _ in range(count)], dtype=np.int64)
    rows = [random_ids(rng, n, int(rng.integers(0, 12)), 0.04) for _ in range(count)]
    neighbor_ids, offsets = csr(rows)
    radii = random_radii(rng, 0.08)
    if rng.random() < fault_probability:
        fault = rng.integers(6)
        if fault == 0:
            offsets = offsets[:-1] if len(offsets) > 1 and rng.random() < 0.5 else np.append(offsets, offsets[-1])
        elif fault == 1:
            offsets[0] = rng.choice([1, -1])
        elif fault == 2:
            offsets[-1] += rng.choice([1, -1])
        elif fault == 3 and count >= 2:
            offsets[rng.integers(1, count)] = rng.choice([-1, len(neighbor_ids) + 3, 2**63 - 1, -(2**63)])
        elif fault == 4 and count >= 2:
            i = int(rng.integers(1, count))
            offsets[i] = offsets[i + 1] + 1
        elif fault == 5:
            radii = np.array([], dtype=np.float64)
    pieces = [maybe_strided(rng, a) for a in (candidates, neighbor_ids, offsets, radii)]
    exclusion, cell, min_points, min_sectors = random_scalars(rng)
    return [*cloud, *pieces, exclusion, cell, min_points, min_sectors]


def large_batch(seed=8000, candidates=3000):
    """A valid batch with rows from empty to thousands of ids, the longest first so they finish last."""
    rng = np.random.default_rng(seed)
    n = 20000
    x, y = rng.uniform(0, 200, n), rng.uniform(0, 200, n)
    z = rng.integers(0, 50, n) * 0.5
    ground = rng.random(n) < 0.6
    lengths = np.sort(np.minimum(rng.pareto(1.2, candidates) * 20, 5000).astype(np.int64))[::-1]
    offsets = np.zeros(candidates + 1, dtype=np.int64)
    offsets[1:] = np.cumsum(lengths)
    neighbor_ids = rng.integers(0, n, int(offsets[-1])).astype(np.int64)
    candidate_ids = rng.integers(0, n, candidates).astype(np.int64)
    radii = np.array([5.0, 40.0, 1000.0])
    return [x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii, 1.0, 2.0, 3, 2]
