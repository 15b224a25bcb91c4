"""Dense scenes where the classifier's band takes grass and understory for
ground, and the refinement of korval.stages.dense finds the ground below them;
sparse clouds it leaves alone; its NumPy twin gives the same labels."""

import numpy as np
import pytest

import korval
from bench import peers_numpy
from bench.ground_accuracy import SAMPLES, isprs_sample, missing_data
from korval.stages.dense import refined_ground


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
def test_the_refinement_keeps_the_ground_and_drops_the_cover(name):
    x, y, z, truth, surface = _dense_scene(3, **SCENES[name])
    ground = korval.classify_ground(x, y, z)
    assert not _finds_the_ground(ground, truth, z, surface)  # the classifier alone takes the cover
    assert _finds_the_ground(refined_ground(x, y, z, ground), truth, z, surface)


def test_the_numpy_twin_gives_the_native_labels():
    x, y, z, _, _ = _dense_scene(4, **SCENES["terrace edge in dense points"])
    ground = korval.classify_ground(x, y, z)
    native = refined_ground(x, y, z, ground)
    assert not np.array_equal(native, ground)
    np.testing.assert_array_equal(refined_ground(x, y, z, ground, kernels=peers_numpy), native)


@pytest.mark.parametrize("points_per_m2", [0.25, 1.0])
def test_a_sparse_cloud_keeps_the_classifiers_labels(points_per_m2):
    # Grass on a slope sampled as airborne surveys of a few points per m²
    # sample it: too few points for a plane over a few metres.
    scene = dict(SCENES["grass slope"], side=200.0, points_per_m2=points_per_m2)
    x, y, z, _, _ = _dense_scene(5, **scene)
    ground = korval.classify_ground(x, y, z)
    np.testing.assert_array_equal(refined_ground(x, y, z, ground), ground)


@pytest.mark.parametrize(
    "arrays, fault",
    [
        ((np.zeros(3), np.zeros(3), np.zeros(2), np.ones(3, bool)), "one length"),
        ((np.zeros(3), np.zeros(3), np.zeros(3), np.ones(2, bool)), "one length"),
        ((np.zeros((2, 2)), np.zeros(4), np.zeros(4), np.ones(4, bool)), "one length"),
        ((np.array([0.0, np.nan, 1.0]), np.zeros(3), np.zeros(3), np.ones(3, bool)), "NaN or infinite"),
    ],
)
def test_bad_input_is_an_input_error(arrays, fault):
    with pytest.raises(korval.InputError, match=fault):
        refined_ground(*arrays)


@pytest.mark.parametrize("name", SAMPLES)
def test_the_isprs_samples_keep_the_classifiers_labels(name):
    problem = missing_data()
    if problem:
        pytest.skip(problem)
    sample = isprs_sample(name)
    ground = korval.classify_ground(sample.x, sample.y, sample.z)
    np.testing.assert_array_equal(refined_ground(sample.x, sample.y, sample.z, ground), ground)
