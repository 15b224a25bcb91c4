"""Dense scenes where the band of the labels takes grass and understory for
ground, and the dense ground stage (korval.stages.dense) finds the ground
below them; sparse clouds it leaves alone; its batched call of
korval._patches against the same procedure on per-patch native calls and on
their NumPy twins, bit for bit, errors included."""

import dataclasses

import numpy as np
import pytest

import _korval_native
import korval
from bench import peers_numpy
from bench.ground_accuracy import SAMPLES, isprs_sample, missing_data
from bits import raises_exactly
from korval import _patches
from korval.stages import dense
from korval.stages.dense import refined_ground

WITHOUT = korval.Parameters(dense_max_side_m=0.0)
WITH = korval.DENSE_PARAMETERS


def _dense_scene(seed, side, points_per_m2, surface, cover, cover_m, intercepted):
    """Points uniform over a square `side` metres wide on `surface(x, y)`,
    ground noise of 2 cm; where `cover(x, y)` holds, a return is from the
    cover (grass, shrubs) with chance `intercepted`, at a height uniform in
    `cover_m` above the surface. Returns x, y, z, the true ground and the
    surface's height at each point."""
    rng = np.random.default_rng(seed)
    n = int(side * side * points_per_m2)
    x, y = rng.uniform(0.0, side, n), rng.uniform(0.0, side, n)
    height = surface(x, y)
    covered = cover(x, y) & (rng.random(n) < intercepted)
    z = height + np.where(covered, rng.uniform(*cover_m, n), rng.normal(0.0, 0.02, n))
    return x, y, z, ~covered, height


def _terraces(x, y):
    # Treads 10 m long, risers of 1.5 m over 2 m, falling to the east.
    tread = np.floor(x / 10.0)
    return -1.5 * (tread + np.clip((x - 10.0 * tread - 8.0) / 2.0, 0.0, 1.0))


SCENES = {
    # A 20° slope under grass 8 to 25 cm high, 300 returns per m² (a UAV scan).
    "grass slope": dict(side=24.0, points_per_m2=300.0, surface=lambda x, y: 0.36 * x + 0.1 * y,
                        cover=lambda x, y: np.ones(x.size, bool), cover_m=(0.08, 0.25), intercepted=0.6),
    # A hillside forest floor (slope 0.35) under shrubs 0.15 to 0.6 m high on
    # half of it, which stop four returns in five; 20 points per m².
    "forest floor under understory": dict(side=60.0, points_per_m2=20.0,
                                          surface=lambda x, y: 0.35 * x + np.sin(y / 9.0),
                                          cover=lambda x, y: np.sin(x / 3.0) * np.sin(y / 4.0) > 0,
                                          cover_m=(0.15, 0.6), intercepted=0.8),
    # Terrace edges under grass 8 to 25 cm high, 100 points per m².
    "terrace edge in dense points": dict(side=40.0, points_per_m2=100.0, surface=_terraces,
                                         cover=lambda x, y: np.ones(x.size, bool), cover_m=(0.08, 0.25),
                                         intercepted=0.5),
}  # fmt: skip


def _finds_the_ground(labels, truth, z, surface):
    """Most of the cover left out, the ground kept, and the ground's points
    on the surface on average."""
    lift = np.mean(z[labels] - surface[labels])
    return labels[~truth].mean() < 0.2 and labels[truth].mean() > 0.9 and abs(lift) < 0.04


@pytest.mark.parametrize("name", SCENES)
def test_the_stage_keeps_the_ground_and_drops_the_cover(name):
    x, y, z, truth, surface = _dense_scene(3, **SCENES[name])
    assert not _finds_the_ground(korval.classify_ground(x, y, z, params=WITHOUT), truth, z, surface)
    assert _finds_the_ground(korval.classify_ground(x, y, z, params=WITH), truth, z, surface)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_the_batch_per_patch_calls_and_the_numpy_twin_give_one_labelling(threads):
    x, y, z, _, _ = _dense_scene(4, **SCENES["terrace edge in dense points"])
    ground = korval.classify_ground(x, y, z, params=WITHOUT)
    params = dataclasses.replace(WITH, dense_threads=threads)
    batched = refined_ground(x, y, z, ground, params)
    assert not np.array_equal(batched, ground)
    np.testing.assert_array_equal(refined_ground(x, y, z, ground, params, kernels=_korval_native), batched)
    np.testing.assert_array_equal(refined_ground(x, y, z, ground, params, kernels=peers_numpy), batched)
    # The stage in the pipeline is the same refinement of the labels before it.
    np.testing.assert_array_equal(korval.classify_ground(x, y, z, params=params), batched)


def _lattice_cloud(seed, quirk):
    """Points on a noisy plane with cover above it over 12 m, a lattice of
    1.5 m patches kept from 4 candidates; `quirk`: "ties" (coordinates on a
    coarse grid), "collinear" (the seeds of some cells on one line), "nan"
    (a few NaN heights), "sparse" (patches of a handful of points)."""
    rng = np.random.default_rng(seed)
    n = 200 if quirk == "sparse" else 3_000
    x, y = rng.uniform(0.0, 12.0, n), rng.uniform(0.0, 12.0, n)
    z = 0.3 * x - 0.1 * y + rng.normal(0.0, 0.03, n)
    cover = rng.random(n) < 0.4
    z[cover] += rng.uniform(0.05, 1.5, cover.sum())
    if quirk == "ties":
        x, y, z = np.round(x, 1), np.round(y, 1), np.round(z, 1)
    if quirk == "collinear":
        band = (x > 3.0) & (x < 6.0)
        y[band] = np.round(y[band])  # rows of points along x: seeds fall on one line
    if quirk == "nan":
        z[rng.choice(n, 3, replace=False)] = np.nan
    candidate = rng.random(n) < 0.8
    seed_points = candidate & (rng.random(n) < 0.3)
    params = korval.Parameters(dense_least_candidates=4)
    grid = dense.lattice(x, y, np.zeros(n, dtype=np.int64), 1, 1.5, candidate, seed_points, params)
    return x, y, z, seed_points, candidate, grid, params


def _outcome(call):
    try:
        return call()
    except Exception as error:  # the native functions' errors, compared as they are raised
        return type(error), error.args


@pytest.mark.parametrize("quirk", ["none", "ties", "collinear", "nan", "sparse"])
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("cut_share", [0.0, 0.06, 0.5])
def test_the_batched_bands_are_the_per_patch_calls_bit_for_bit(quirk, seed, cut_share):
    x, y, z, seeds, candidate, grid, params = _lattice_cloud(seed, quirk)
    params = dataclasses.replace(params, dense_least_cut_share=cut_share)
    assert grid.quads.shape[0] > 0
    expected = _outcome(lambda: dense.patch_bands(x, y, z, seeds, candidate, grid, params, _korval_native))
    for threads in (1, 0):
        threaded = dataclasses.replace(params, dense_threads=threads)
        actual = _outcome(lambda threaded=threaded: dense.band_patches(x, y, z, seeds, candidate, grid, threaded))
        if isinstance(expected[0], type):
            assert actual == expected
        else:
            for a, e in zip(actual, expected, strict=True):
                np.testing.assert_array_equal(a, e)


def _band_call(**changes):
    n = 8
    arguments = dict(x=np.arange(n, dtype=float), y=np.zeros(n), z=np.zeros(n), seed=np.ones(n, bool),
                     candidate=np.ones(n, bool), cell=np.array([0, 0, 1, 1, 2, 2, 3, 3], dtype=np.int64), cells=4,
                     quads=np.arange(4, dtype=np.int64), step=1.0, below=4.0, above=3.0, scale_floor=0.025,
                     least_cut_share=0.06, threads=0)  # fmt: skip
    arguments.update(changes)
    return _patches.ground_band_patches(**arguments)


@pytest.mark.parametrize(
    "changes, kind, message",
    [
        (dict(y=np.zeros(7)), ValueError, "x, y, z, seed, candidate and cell must have equal length"),
        (dict(seed=np.ones(9, bool)), ValueError, "x, y, z, seed, candidate and cell must have equal length"),
        (dict(candidate=np.ones(7, bool)), ValueError, "x, y, z, seed, candidate and cell must have equal length"),
        (dict(least_cut_share=-0.1), ValueError, "least_cut_share must lie in 0 to 1"),
        (dict(least_cut_share=1.5), ValueError, "least_cut_share must lie in 0 to 1"),
        (dict(least_cut_share=float("nan")), ValueError, "least_cut_share must lie in 0 to 1"),
        (dict(candidate=np.ones(8)), TypeError, None),
        (dict(quads=np.arange(3, dtype=np.int64)), ValueError, "quads must hold four cells per patch"),
        (dict(step=0.0), ValueError, "step must be finite and > 0"),
        (dict(step=float("nan")), ValueError, "step must be finite and > 0"),
        (dict(cells=2**63), ValueError, "cells is too large"),
        (dict(cells=3), ValueError, "cell must lie in 0 to cells - 1"),
        (dict(cell=np.array([0, 0, 1, 1, 2, 2, 3, -1], dtype=np.int64)), ValueError, "cell must lie in 0 to cells - 1"),
        (dict(quads=np.array([0, 1, 2, 4], dtype=np.int64)), ValueError, "quads must lie in 0 to cells - 1"),
        (dict(quads=np.array([0, 1, 2, 3, 0, 2, 1, 3], dtype=np.int64)), ValueError,
         "a cell must be the same quarter of one patch only"),
        (dict(cell=np.zeros(8, dtype=np.int32)), TypeError, None),
        (dict(seed=np.ones(8)), TypeError, None),
        (dict(threads=-1), OverflowError, None),
    ],
)  # fmt: skip
def test_the_batchs_arguments_are_checked_before_any_patch(changes, kind, message):
    with pytest.raises(kind) as excinfo:
        _band_call(**changes)
    if message is not None:
        raises_exactly(excinfo, kind, message)


@pytest.mark.parametrize("points_per_m2", [0.25, 1.0, 3.0])
def test_a_sparse_cloud_keeps_the_labels_before_the_stage(points_per_m2):
    # Grass on a slope sampled as airborne surveys of a few points per m²
    # sample it: too few points for a plane over a few metres.
    x, y, z, _, _ = _dense_scene(5, **dict(SCENES["grass slope"], side=200.0, points_per_m2=points_per_m2))
    ground = korval.classify_ground(x, y, z, params=WITHOUT)
    np.testing.assert_array_equal(korval.classify_ground(x, y, z, params=WITH), ground)
    np.testing.assert_array_equal(refined_ground(x, y, z, ground, WITH), ground)


@pytest.mark.parametrize("name", SAMPLES)
def test_the_isprs_samples_keep_the_classifiers_labels(name):
    problem = missing_data()
    if problem:
        pytest.skip(problem)
    sample = isprs_sample(name)
    ground = korval.classify_ground(sample.x, sample.y, sample.z, params=WITHOUT)
    np.testing.assert_array_equal(korval.classify_ground(sample.x, sample.y, sample.z, params=WITH), ground)


def _forest_floor(seed, side):
    return _dense_scene(seed, **dict(SCENES["forest floor under understory"], side=side))


@pytest.mark.parametrize(
    "shift, west, east",
    [
        ((0.0, 0.0), None, 60.0),  # the east cut away
        ((3 * 64.0, -64.0), 40.0, None),  # shifted by whole fill blocks, the west cut away
        ((500_032.0, 4_100_000.0), 15.0, 85.0),  # projected coordinates, both cut
    ],
)
def test_a_part_of_a_cloud_gets_the_wholes_labels_away_from_the_cuts(shift, west, east):
    # The property a survey's tiles rest on: the patches are laid on blocks
    # anchored at the origin, and a label depends on nothing farther than the
    # stage's reach.
    x, y, z, _, _ = _forest_floor(6, 100.0)
    ground = korval.classify_ground(x, y, z, params=WITHOUT)
    whole = refined_ground(x, y, z, ground, WITH)
    assert not np.array_equal(whole, ground)
    west, east, reach = -np.inf if west is None else west, np.inf if east is None else east, dense.reach_m(WITH)
    part = (x >= west) & (x < east)
    labels = refined_ground(x[part] + shift[0], y[part] + shift[1], z[part], ground[part], WITH)
    away = (x[part] >= west + reach) & (x[part] < east - reach)
    assert away.sum() > 10_000
    np.testing.assert_array_equal(labels[away], whole[part][away])


def test_the_stage_acts_only_in_blocks_dense_enough():
    # A dense square in a sparse cloud: the sparse blocks keep their labels
    # and lay no patch, whatever the cloud's density over all.
    x, y, z, _, _ = _dense_scene(7, **dict(SCENES["grass slope"], side=200.0, points_per_m2=1.0))
    dx, dy, dz, _, _ = _dense_scene(8, **dict(SCENES["grass slope"], side=32.0, points_per_m2=100.0))
    # Moved onto the block at (64, 96) m of the same slope.
    x, y, z = np.concatenate([x, dx + 64.0]), np.concatenate([y, dy + 96.0]), np.concatenate([z, dz + 0.36 * 64 + 9.6])
    ground = korval.classify_ground(x, y, z, params=WITHOUT)
    refined = refined_ground(x, y, z, ground, WITH)
    inside = (x >= 64.0) & (x < 96.0) & (y >= 96.0) & (y < 128.0)
    np.testing.assert_array_equal(refined[~inside], ground[~inside])
    assert (refined[inside] != ground[inside]).sum() > 100
    blocks = dense.blocks_of(x, y, ground, WITH)
    assert np.count_nonzero(blocks.patches) == 1


def _bare_ground(noise):
    """Bare ground sloping 0.2 and rolling, 20 points per m², with this
    noise (one value per point) and nothing standing on it; its labels
    with the stage off."""
    rng = np.random.default_rng(9)
    n = 96 * 96 * 20
    x, y = rng.uniform(0.0, 96.0, n), rng.uniform(0.0, 96.0, n)
    z = 0.2 * x + np.sin(y / 15.0) + noise(rng, n)
    return x, y, z, korval.classify_ground(x, y, z, params=WITHOUT)


def _lost(x, y, z, ground, params):
    return (ground & ~refined_ground(x, y, z, ground, params)).mean()


# Ground noise of 3 cm (its standard deviation), Gaussian and heavier-tailed.
NOISE = {
    "gaussian": lambda rng, n: rng.normal(0.0, 0.03, n),
    "laplace": lambda rng, n: rng.laplace(0.0, 0.03 / np.sqrt(2.0), n),
}


@pytest.mark.parametrize("noise", NOISE)
def test_patches_that_find_no_cover_keep_the_labels(noise):
    # Above the band lies only the tail of the ground's noise: most patches
    # leave out too little of it to count as cover.
    x, y, z, ground = _bare_ground(NOISE[noise])
    assert ground.mean() > 0.99
    cutting = _lost(x, y, z, ground, dataclasses.replace(WITH, dense_least_cut_share=0.0))
    assert cutting > 0.004 and _lost(x, y, z, ground, WITH) < 0.5 * cutting


@pytest.mark.parametrize("noise, share", [("gaussian", 0.002), ("laplace", 0.003)])
def test_bare_ground_with_centimetres_of_noise_keeps_its_labels(noise, share):
    # The band's scale is the ground's own noise, read below its centre, not
    # the scale of the seeds' band, which the lowest points truncate: that
    # one took 0.8 % (Gaussian) and 0.9 % (Laplace) of this ground out.
    x, y, z, ground = _bare_ground(NOISE[noise])
    assert _lost(x, y, z, ground, WITH) < share


def test_the_dtm_takes_the_ground_planes_where_the_stage_acts():
    # Under grass on a slope the planes through the ground follow the
    # surface closer than a TIN through every ground point; where the stage
    # lays no patch (a sparse cloud) the DTM is the TIN's.
    x, y, z, _, _ = _dense_scene(10, **SCENES["grass slope"])
    result = korval.classify_terrain(x, y, z, params=WITH)
    rows, cols = result.terrain.values.shape
    t = result.terrain.transform
    cx, cy = np.meshgrid(t.c + (np.arange(cols) + 0.5), t.f - (np.arange(rows) + 0.5))
    inner = (cx > 2) & (cx < 22) & (cy > 2) & (cy < 22)
    surface = SCENES["grass slope"]["surface"](cx[inner], cy[inner])
    g = result.ground
    tin = korval.terrain.GroundTin.of(x[g], y[g], z[g]).heights(cx[inner], cy[inner])
    planes = result.terrain.values[inner]
    assert np.mean(np.abs(planes - surface)) < 0.8 * np.mean(np.abs(tin - surface))
    sparse = _dense_scene(5, **dict(SCENES["grass slope"], side=200.0, points_per_m2=1.0))[:3]
    result = korval.classify_terrain(*sparse, params=WITH)
    g = result.ground
    rows, cols = result.terrain.values.shape
    left, top = round(result.terrain.transform.c), round(result.terrain.transform.f)
    tin = korval.terrain.GroundTin.of(sparse[0][g], sparse[1][g], sparse[2][g]).raster(
        (left, left + cols), (top - rows, top), 1.0
    )
    np.testing.assert_array_equal(result.terrain.values, tin.values)
