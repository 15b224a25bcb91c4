"""The terrain comparison of bench/dtm_accuracy.py and the dense scenes of
bench/dense_scene.py: the TIN, the error figures and the compared cells,
and scenes whose surface and labels are what they claim."""

import numpy as np
import pytest

from bench import dense_scene
from bench.dtm_accuracy import COMPARED_WITHIN_M, DtmErrors, Scene, cell_centres, dtm_errors, reference_terrain, tin


def test_the_tin_of_a_plane_is_the_plane_inside_its_hull_and_nan_outside():
    rng = np.random.default_rng(1)
    x, y = rng.uniform(5e5, 5e5 + 50.0, 400), rng.uniform(5e6, 5e6 + 50.0, 400)  # projected offsets
    z = 0.3 * (x - 5e5) - 0.2 * (y - 5e6) + 100.0
    at_x, at_y = np.array([5e5 + 25.0, 5e5 - 10.0]), np.array([5e6 + 25.0, 5e6 + 25.0])
    read = tin(x, y, z, at_x, at_y)
    assert read[0] == pytest.approx(0.3 * 25.0 - 0.2 * 25.0 + 100.0, abs=1e-6)
    assert np.isnan(read[1])


@pytest.mark.parametrize("x, y", [([0.0, 1.0], [0.0, 1.0]), ([0.0, 1.0, 2.0], [0.0, 1.0, 2.0])], ids=["two", "a line"])
def test_a_tin_of_too_few_points_has_no_value(x, y):
    assert np.isnan(tin(np.array(x), np.array(y), np.zeros(len(x)), np.array([0.5]), np.array([0.5]))).all()


def test_the_errors_over_the_compared_cells():
    reference = np.array([0.0, 0.0, 0.0, 0.0, 0.0, np.nan])
    predicted = np.array([0.2, -0.4, 0.6, 1.2, np.nan, 5.0])  # the last cell is not compared
    errors = DtmErrors.of(predicted, reference)
    assert errors.cells == 5 and errors.missing == pytest.approx(0.2)
    assert errors.bias == pytest.approx(0.4) and errors.mae == pytest.approx(0.6)
    assert errors.rmse == pytest.approx(np.sqrt((0.04 + 0.16 + 0.36 + 1.44) / 4))
    assert errors.beyond == pytest.approx((0.75, 0.5, 0.25))
    assert np.isnan(DtmErrors.of(np.full(2, np.nan), np.zeros(2)).bias)


def test_a_known_surface_is_compared_only_near_the_points_and_a_lift_is_its_bias():
    # Points on a plane over a 40 m square but for a hole 20 m wide: the
    # cells farther than COMPARED_WITHIN_M from any point are not compared.
    x, y = (a.ravel() + 0.25 for a in np.meshgrid(np.arange(0.0, 40.0, 0.5), np.arange(0.0, 40.0, 0.5)))
    outside = (np.abs(x - 20.0) > 10.0) | (np.abs(y - 20.0) > 10.0)
    x, y = x[outside], y[outside]
    scene = Scene("plane", x, y, 0.1 * x + 0.1, np.ones(x.size, bool), lambda px, py: 0.1 * px)
    cx, cy, reference = reference_terrain(scene)
    assert cx.size == 1600 and cell_centres(x, y)[0].size == 1600
    far = (np.abs(cx - 20.0) < 10.0 - COMPARED_WITHIN_M) & (np.abs(cy - 20.0) < 10.0 - COMPARED_WITHIN_M)
    assert np.isnan(reference[far]).all() and np.isfinite(reference[~far & ((cx < 5) | (cx > 35))]).all()
    errors = dtm_errors(scene, scene.ground)
    assert errors.bias == pytest.approx(0.1) and errors.mae == pytest.approx(0.1)
    assert errors.missing == pytest.approx(0.0)


@pytest.mark.parametrize("kind", dense_scene.KINDS)
def test_a_dense_scene_is_seeded_and_its_labels_and_surface_hold(kind):
    scene = dense_scene.make(kind, 20.0, points=20_000)
    again = dense_scene.make(kind, 20.0, points=20_000)
    np.testing.assert_array_equal(scene.z, again.z)
    assert scene.side_m == dense_scene.LEAST_SIDE_M
    height = scene.z - scene.surface(scene.x, scene.y)
    assert np.abs(height[scene.ground]).max() < 6 * dense_scene.GROUND_NOISE_M
    assert height[~scene.ground].min() > 0.0 and 0.2 < scene.ground.mean() < 0.8
    grid = np.arange(0.0, scene.side_m, 0.1)
    rise_y, rise_x = np.gradient(scene.surface(*np.meshgrid(grid, grid)), 0.1)
    assert 30.0 < np.degrees(np.arctan(np.hypot(rise_x, rise_y).max())) < 35.5  # slopes to 35°
