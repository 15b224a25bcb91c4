"""korval._patches against loops of single-patch calls, bit for bit: the
robust surface fit against `_korval_native.surface_robust_plane_experimental`
on each patch, the iterated ULS terrain fit against its Python loop of
`_korval_native.uls_terrain_plane_iteration` calls (tests/reference/patches.py),
on patches of every small size and with non-finite coordinates, ties and
collinear points; the batch's own checks of its arguments; any thread count
giving the same result; calls from several Python threads at once; nothing
left behind by a call."""

import gc
import sys
import threading

import numpy as np
import pytest

from bits import raises_exactly
from boundary import NOT_CONTIGUOUS, SANITIZED, python_memory_growth, resident_bytes, strided
from call_cases import digest
from korval import _patches as kp
from reference import patches as reference

SURFACE_FIELDS = ["b0", "b1", "b2", "cx", "cy", "rms", "fitted", "mask"]
TERRAIN_FIELDS = ["b0", "b1", "b2", "cx", "cy", "rms", "fitted", "kept", "rounds", "converged", "mask"]


def patch_cloud(seed, sizes, quirks=()):
    """x, y, z and offsets of patches of the given sizes: noisy planes with
    points scattered above them (vegetation), plus the asked-for quirks:
    "nonfinite" (NaN and infinite coordinates), "ties" (coordinates on a
    coarse grid, so medians and residuals repeat), "collinear" (some patches
    on one line in x-y), "stacked" (some patches at one x-y)."""
    rng = np.random.default_rng(seed)
    xs, ys, zs = [], [], []
    for size in sizes:
        x = rng.uniform(0.0, 5.0, size) + rng.uniform(-1e3, 1e3)
        y = rng.uniform(0.0, 5.0, size) + rng.uniform(-1e3, 1e3)
        slope = rng.normal(0.0, 0.4, 2)
        z = slope[0] * x + slope[1] * y + rng.normal(0.0, 0.03, size)
        above = rng.random(size) < 0.3
        z[above] += rng.uniform(0.1, 3.0, above.sum())
        if "ties" in quirks:
            x, y, z = np.round(x, 0), np.round(y, 0), np.round(z, 1)
        if "collinear" in quirks and rng.random() < 0.3:
            y = 2.0 * x - 7.0
        if "stacked" in quirks and rng.random() < 0.2:
            x[:], y[:] = x[0] if size else 0.0, y[0] if size else 0.0
        if "nonfinite" in quirks:
            for values in (x, y, z):
                hit = rng.random(size) < 0.08
                values[hit] = rng.choice([np.nan, np.inf, -np.inf], hit.sum())
        xs.append(x), ys.append(y), zs.append(z)
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64)
    flat = [np.concatenate([np.zeros(0), *parts]) for parts in (xs, ys, zs)]
    return (*flat, offsets)


SMALL = [0, 1, 2, 3, 4, 5, 3, 0, 6, 7, 8]
CLOUDS = {
    "small sizes": (1, SMALL, ()),
    "mixed sizes": (2, [30, 0, 100, 3, 500, 1, 31, 2, 64], ()),
    "non-finite": (3, SMALL + [20, 50, 120] * 3, ("nonfinite",)),
    "ties": (4, SMALL + [25, 60, 200] * 3, ("ties",)),
    "collinear and stacked": (5, SMALL + [10, 40] * 10, ("collinear", "stacked")),
    "everything": (6, list(range(0, 40)) + [300], ("nonfinite", "ties", "collinear", "stacked")),
    "no patches": (7, [], ()),
    "one patch": (8, [1000], ("nonfinite",)),
}


def assert_same_results(actual, expected, fields):
    assert isinstance(actual, tuple) and len(actual) == len(fields)
    for name, got, want in zip(fields, actual, expected, strict=True):
        assert isinstance(got, np.ndarray) and got.ndim == 1 and got.flags.c_contiguous, name
        assert got.dtype == want.dtype, name
        assert got.shape == want.shape, name
        bytes_of = [a.view(np.uint8).reshape(-1, a.itemsize) for a in (got, want)]
        differs = (bytes_of[0] != bytes_of[1]).any(axis=1)
        assert not differs.any(), f"{name} differs at patch or point {np.flatnonzero(differs)[:5]}: {got} != {want}"


@pytest.mark.parametrize("cloud", CLOUDS, ids=list(CLOUDS))
@pytest.mark.parametrize("asymmetric_high", [True, False])
@pytest.mark.parametrize("threads", [1, 0])
def test_surface_batch_equals_per_patch_calls(cloud, asymmetric_high, threads):
    x, y, z, offsets = patch_cloud(*CLOUDS[cloud])
    expected = reference.surface_robust_plane_patches(x, y, z, offsets, asymmetric_high)
    actual = kp.surface_robust_plane_patches(x, y, z, offsets, asymmetric_high, threads)
    assert_same_results(actual, expected, SURFACE_FIELDS)


@pytest.mark.parametrize("cloud", CLOUDS, ids=list(CLOUDS))
@pytest.mark.parametrize("max_rounds", [0, 1, 3, 50])
def test_terrain_batch_equals_its_loop_of_native_calls(cloud, max_rounds):
    x, y, z, offsets = patch_cloud(*CLOUDS[cloud])
    expected = reference.uls_terrain_fit_patches(x, y, z, offsets, max_rounds)
    actual = kp.uls_terrain_fit_patches(x, y, z, offsets, max_rounds, 0)
    assert_same_results(actual, expected, TERRAIN_FIELDS)


def test_terrain_fit_properties_on_a_vegetated_patch():
    """What the stage relies on, on one patch of ground under shrubs: the
    rounds stop on convergence or at the limit, the kept points are the
    mask's, the plane sits on the ground rather than on the shrubs."""
    rng = np.random.default_rng(11)
    n = 400
    x, y = rng.uniform(0.0, 10.0, n), rng.uniform(0.0, 10.0, n)
    ground = 0.2 * x - 0.1 * y + 5.0
    z = ground + rng.normal(0.0, 0.02, n)
    shrubs = rng.random(n) < 0.4
    z[shrubs] += rng.uniform(0.3, 2.0, shrubs.sum())
    offsets = np.array([0, n])
    b0, b1, b2, cx, cy, rms, fitted, kept, rounds, converged, mask = kp.uls_terrain_fit_patches(x, y, z, offsets, 50, 0)
    assert fitted[0] and converged[0] and 1 <= rounds[0] < 50
    assert kept[0] == mask.sum() and not (mask & shrubs).sum() > 0.02 * n
    assert abs(b0[0] - 0.2) < 0.01 and abs(b1[0] + 0.1) < 0.01
    assert abs(b2[0] - (0.2 * cx[0] - 0.1 * cy[0] + 5.0)) < 0.01 and rms[0] < 0.05
    # One round fewer than it took: stopped at the limit, not converged.
    limited = kp.uls_terrain_fit_patches(x, y, z, offsets, int(rounds[0]) - 1, 0)
    assert limited[8][0] == rounds[0] - 1 and not limited[9][0]


def many_patches():
    rng = np.random.default_rng(21)
    sizes = rng.integers(0, 120, 3000)
    sizes[:5] = [2000, 0, 1, 2, 3]  # long patches first finish last
    return patch_cloud(22, sizes, ("nonfinite", "ties"))


@pytest.mark.parametrize("fit", ["surface", "terrain"])
def test_any_thread_count_gives_the_same_result(fit):
    x, y, z, offsets = many_patches()

    def run(threads):
        if fit == "surface":
            return kp.surface_robust_plane_patches(x, y, z, offsets, True, threads)
        return kp.uls_terrain_fit_patches(x, y, z, offsets, 20, threads)

    results = {threads: digest(run(threads)) for threads in (1, 2, 3, 0, kp.patch_threads(), 2**64 - 1)}
    assert len(set(results.values())) == 1, results


def test_calls_from_several_python_threads_at_once_agree():
    """The GIL is released while the pool works: calls from other Python
    threads run meanwhile (one of them on the pool, the others on their own
    thread) and each gets its own, correct result."""
    x, y, z, offsets = many_patches()
    expected = digest(kp.uls_terrain_fit_patches(x, y, z, offsets, 20, 0))
    found, errors = [], []

    def call():
        try:
            for _ in range(3):
                found.append(digest(kp.uls_terrain_fit_patches(x, y, z, offsets, 20, 0)))
        except BaseException as error:  # reported below, on the test's thread
            errors.append(error)

    workers = [threading.Thread(target=call) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == [] and found == [expected] * 12


def test_results_are_new_arrays_that_the_caller_owns():
    x, y, z, offsets = patch_cloud(31, [5, 6, 7])
    before = [a.copy() for a in (x, y, z, offsets)]
    result = kp.uls_terrain_fit_patches(x, y, z, offsets, 5, 0)
    for array in result:
        assert array.flags.writeable and array.flags.owndata is False
        array[...] = 0
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip((x, y, z, offsets), before, strict=True))
    assert kp.patch_threads() >= 1


# --- the batch's own checks ----------------------------------------------------------------------

N = 6


def batch_call(fit, x=None, y=None, z=None, offsets=None, option=None, threads=0):
    x = np.arange(N, dtype=float) if x is None else x
    y = np.arange(N, dtype=float)[::-1].copy() if y is None else y
    z = np.zeros(N) if z is None else z
    offsets = np.array([0, 3, N], dtype=np.int64) if offsets is None else offsets
    if fit == "surface":
        return kp.surface_robust_plane_patches(x, y, z, offsets, True if option is None else option, threads)
    return kp.uls_terrain_fit_patches(x, y, z, offsets, 10 if option is None else option, threads)


OFFSETS_FAULTS = [
    ([], "offsets must not be empty"),
    ([1, N], "offsets must start at zero"),
    ([1], "offsets must start at zero"),
    ([0], "final offset must equal x length"),
    ([0, 3, N - 1], "final offset must equal x length"),
    ([0, 3, N + 1], "final offset must equal x length"),
    ([0, 4, 2, N], "offsets must be non-decreasing"),
    ([0, -1, N], "offsets must be non-decreasing"),
    ([0, N + 5, N], "offsets must be non-decreasing"),
    # the first fault in the checks' order wins
    ([2, 1, N - 1], "offsets must start at zero"),
    ([0, 5, 1, N + 1], "final offset must equal x length"),
]


@pytest.mark.parametrize("fit", ["surface", "terrain"])
@pytest.mark.parametrize("offsets, message", OFFSETS_FAULTS)
def test_offsets_are_checked_before_any_patch(fit, offsets, message):
    with pytest.raises(ValueError) as excinfo:
        batch_call(fit, offsets=np.array(offsets, dtype=np.int64))
    raises_exactly(excinfo, ValueError, message)


@pytest.mark.parametrize("fit", ["surface", "terrain"])
@pytest.mark.parametrize(
    "arguments, kind, message",
    [
        (dict(y=np.zeros(N - 1)), ValueError, "x, y and z must have equal length"),
        (dict(z=np.zeros(N + 1), offsets=np.array([], np.int64)), ValueError, "x, y and z must have equal length"),
        (dict(x=np.zeros(0), y=np.zeros(0), z=np.zeros(0), offsets=np.array([0], dtype=np.int64)), None, None),
        (dict(x=strided(np.zeros(N))), TypeError, NOT_CONTIGUOUS),
        (dict(z=strided(np.zeros(N)), offsets=np.array([1], dtype=np.int64)), TypeError, NOT_CONTIGUOUS),
        (dict(offsets=strided(np.array([0, 3, N]), np.int64), y=np.zeros(1)), TypeError, NOT_CONTIGUOUS),
        (dict(offsets=np.array([0, 3, N], dtype=np.int32)), TypeError, "argument 'offsets': "),
        (dict(x=[0.0] * N), TypeError, "argument 'x': "),
        (dict(threads=-1), OverflowError, None),
        (dict(threads=1.0), TypeError, "argument 'threads': "),
    ],
)
def test_argument_faults_in_their_order(fit, arguments, kind, message):
    if kind is None:
        assert all(len(a) == 0 for a in batch_call(fit, **arguments))
        return
    with pytest.raises(kind) as excinfo:
        batch_call(fit, **arguments)
    if message is not None and message.endswith(": "):
        assert str(excinfo.value).startswith(message)
    elif message is not None:
        raises_exactly(excinfo, kind, message)


@pytest.mark.parametrize("fit, option, kind", [("surface", 1, TypeError), ("terrain", -1, OverflowError)])
def test_the_fit_option_is_converted_strictly(fit, option, kind):
    with pytest.raises(kind):
        batch_call(fit, option=option)


def test_signatures():
    assert kp.__all__ == ["surface_robust_plane_patches", "uls_terrain_fit_patches", "ground_band_patches",
                          "patch_threads"]  # fmt: skip
    assert kp.ground_band_patches.__text_signature__ == (
        "(x, y, z, seed, candidate, cell, cells, quads, step, below, above, scale_floor, least_cut_share, threads)"
    )
    assert kp.surface_robust_plane_patches.__text_signature__ == "(x, y, z, offsets, asymmetric_high, threads)"
    assert kp.uls_terrain_fit_patches.__text_signature__ == "(x, y, z, offsets, max_rounds, threads)"
    assert kp.patch_threads.__text_signature__ == "()"
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        kp.patch_threads(1)


# --- nothing is left behind ----------------------------------------------------------------------


def leak_calls():
    x, y, z, offsets = patch_cloud(41, [0, 1, 3, 30, 100], ("nonfinite",))
    good = dict(x=x, y=y, z=z, offsets=offsets, threads=0)
    bad_offsets = dict(good, offsets=np.array([0, 1], dtype=np.int64))
    return [
        (kp.surface_robust_plane_patches, dict(good, asymmetric_high=True)),
        (kp.uls_terrain_fit_patches, dict(good, max_rounds=10)),
        (kp.surface_robust_plane_patches, dict(bad_offsets, asymmetric_high=True)),
        (kp.uls_terrain_fit_patches, dict(bad_offsets, max_rounds=10)),
        (kp.uls_terrain_fit_patches, dict(good, max_rounds=-1)),
        (kp.uls_terrain_fit_patches, dict(good, max_rounds=10, x=strided(x))),
    ]


def call_quietly(function, kwargs):
    try:
        function(**kwargs)
    except (ValueError, TypeError, OverflowError):
        pass


def test_reference_counts_unchanged_on_every_path():
    for function, kwargs in leak_calls():
        gc.collect()
        before = [sys.getrefcount(v) for v in kwargs.values()]
        for _ in range(20):
            call_quietly(function, kwargs)
        gc.collect()
        assert [sys.getrefcount(v) for v in kwargs.values()] == before, (function.__name__, list(kwargs))


def test_python_memory_does_not_grow_over_many_calls():
    calls = leak_calls()
    rounds = 200

    def run(count):
        for _ in range(count):
            for function, kwargs in calls:
                call_quietly(function, kwargs)

    grown = python_memory_growth(run, rounds)
    assert grown < rounds * len(calls) * 8, grown


@pytest.mark.skipif(SANITIZED, reason="ASan keeps freed memory in quarantine")
def test_native_memory_does_not_grow_over_many_calls():
    # One lost working or result buffer per call (50 000 points of at least
    # 8 bytes) adds up to more than the margin.
    x, y, z, offsets = patch_cloud(51, [50] * 1000)
    calls = 40

    def run():
        kp.surface_robust_plane_patches(x, y, z, offsets, True, 0)
        kp.uls_terrain_fit_patches(x, y, z, offsets, 10, 0)

    for _ in range(5):
        run()
    gc.collect()
    start = resident_bytes()
    for _ in range(calls):
        run()
    gc.collect()
    assert resident_bytes() - start < calls * 50_000 * 8 // 2
