"""Hostile clouds given to `classify_ground`: points in any order, clusters
kilometres apart, far outliers in height, and coordinates narrower than
float64. Labels follow the points, not their order or the empty space
between them."""

import logging
import re
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import korval
from bench.ground_accuracy import DATA
from bench.low_echoes import echoes
from ground_demo.scene import make_scene

SAMPLE = DATA / "isprs" / "samp11-utm.laz"


def sample_cloud():
    if not SAMPLE.is_file():
        pytest.skip(f"{SAMPLE} is absent")
    cloud = korval.read_cloud(SAMPLE, unit_m=1.0)  # the samples declare no unit: UTM metres
    return cloud.x, cloud.y, cloud.z


def demo_cloud():
    scene = make_scene(20_000, 3)
    return scene.x, scene.y, scene.z


def demo_cloud_in_centimetres():
    """The scene as a LAS file stores it, in whole centimetres: cells hold
    lowest points of equal height."""
    return tuple(np.round(a, 2) for a in demo_cloud())


@pytest.mark.parametrize("cloud", [demo_cloud_in_centimetres, sample_cloud], ids=["demo scene", "town on a slope"])
@pytest.mark.parametrize("order", ["reversed", "shuffled"])
def test_labels_do_not_depend_on_the_points_order(cloud, order):
    x, y, z = cloud()
    ground = korval.classify_ground(x, y, z)
    permutation = np.arange(x.size)[::-1] if order == "reversed" else np.random.default_rng(5).permutation(x.size)
    permuted = korval.classify_ground(x[permutation], y[permutation], z[permutation])
    np.testing.assert_array_equal(permuted, ground[permutation])


def test_two_distant_clusters_take_the_grids_of_their_points(caplog):
    """A cluster 7.8 km from another gets the labels it gets alone (shifted
    by whole fill blocks, 64 m) and the grids cover the clusters' blocks,
    not the space between them."""
    x, y, z = demo_cloud()
    block = korval.DEFAULT_PARAMETERS.cell_m * 2**korval.DEFAULT_PARAMETERS.fill_levels
    shift = 122 * block  # 7,808 m
    alone = korval.classify_ground(x, y, z)
    with caplog.at_level(logging.INFO, logger="korval"):
        both = korval.classify_ground(np.concatenate([x, x + shift]), np.concatenate([y, y - shift]),
                                      np.concatenate([z, z + 50.0]))  # fmt: skip
    np.testing.assert_array_equal(both, np.concatenate([alone, alone]))
    grids = [re.search(r"lowest surface: ([\d,]+) x ([\d,]+) cells", r.getMessage()) for r in caplog.records]
    cells = sum(int(g[1].replace(",", "")) * int(g[2].replace(",", "")) for g in grids if g)
    blocks_per_cluster = (np.ptp(x) // block + 2) * (np.ptp(y) // block + 2)
    assert 0 < cells <= 2 * blocks_per_cluster * (block / korval.DEFAULT_PARAMETERS.cell_m) ** 2


def test_a_far_group_too_small_for_a_terrain_model_is_not_ground():
    x, y, z = demo_cloud()
    far = korval.classify_ground(np.append(x, 1e6), np.append(y, 1e6), np.append(z, 0.0))
    np.testing.assert_array_equal(far, np.append(korval.classify_ground(x, y, z), False))


@pytest.mark.parametrize("narrow", ["x", "y", "xyz"])
def test_coordinates_narrower_than_float64_warn_of_the_precision_lost(narrow):
    x, y, z = demo_cloud()
    coordinates = {"x": x + 500_000.0, "y": y + 5_300_000.0, "z": z}
    given = {name: a.astype(np.float32) if name in narrow else a for name, a in coordinates.items()}
    with pytest.warns(korval.PrecisionWarning) as caught:
        korval.classify_ground(given["x"], given["y"], given["z"])
    message = str(caught[0].message)
    assert "float32" in message and "float64" in message
    # The spacing of float32 values at the largest coordinate named.
    worst = "y" if "y" in narrow else "x"
    spacing = float(np.spacing(np.float32(np.abs(coordinates[worst]).max())))
    assert f"{spacing:.3g} m apart" in message and f"|{worst}|" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korval.classify_ground(*coordinates.values())


@pytest.mark.parametrize(
    "outliers",
    ["20 m below the points around", "3 to 8 m below the points around, alone", "at z = +1e6 and -1e6 m",
     "150 to 900 m above everything"],
)  # fmt: skip
def test_far_outliers_are_never_ground_and_change_no_other_label(outliers):
    """Points added far below or above the rest (multipath echoes, birds,
    corrupt records) are set aside: the other points keep the labels they
    get without them."""
    x, y, z = sample_cloud()
    ground = korval.classify_ground(x, y, z)
    rng = np.random.default_rng(11)
    if outliers.startswith("20 m"):
        at = rng.choice(x.size, 20, replace=False)
        around = cKDTree(np.column_stack([x, y])).query_ball_point(np.column_stack([x[at], y[at]]), 8.0)
        far_x, far_y, far_z = x[at], y[at], np.array([z[near].min() for near in around]) - 20.0
    elif outliers.startswith("3 to 8 m"):  # 30 m apart, below labelled ground, as bench.low_echoes places them
        labelled_ground = korval.read_cloud(SAMPLE, unit_m=1.0).classification == 2
        far_x, far_y, far_z = echoes(x, y, z, labelled_ground, 20, rng)
    elif outliers.startswith("at z"):
        at = rng.choice(x.size, 40, replace=False)
        far_x, far_y, far_z = x[at], y[at], np.repeat([1e6, -1e6], 20)
    else:  # each alone in a cell east of a point: that cell's lowest point
        cells = set(zip(np.floor(x).astype(int), np.floor(y).astype(int), strict=True))
        empty = np.array([(i + 1, j) for i, j in cells if (i + 1, j) not in cells])
        far_x, far_y = (empty[rng.choice(len(empty), 30, replace=False)] + 0.5).T
        far_z = z.max() + rng.uniform(150.0, 900.0, far_x.size)
    labels = korval.classify_ground(np.append(x, far_x), np.append(y, far_y), np.append(z, far_z))
    assert not labels[x.size :].any()
    np.testing.assert_array_equal(labels[: x.size], ground)


def plane(occupied_share, slope=0.0, seed=3):
    """A 40 m square at one point per 1 m cell, a share of the cells occupied, rising `slope` eastwards."""
    rng = np.random.default_rng(seed)
    cols, rows = np.meshgrid(np.arange(40), np.arange(40))
    keep = rng.random(cols.size) < occupied_share
    x, y = cols.ravel()[keep] + 0.5, rows.ravel()[keep] + 0.5
    return x, y, slope * x + rng.normal(0, 0.05, x.size)


def dug(x, y, z, x_range, y_range, depth):
    inside = (x >= x_range[0]) & (x < x_range[1]) & (y >= y_range[0]) & (y < y_range[1])
    return x, y, np.where(inside, z - depth, z)


def with_echo(x, y, z, depth):
    return np.append(x, 20.3), np.append(y, 20.3), np.append(z, -depth)


def under_a_crown(x, y, z):
    """A tree crown 15 m wide, 5 to 9 m up, over every cell within 7.5 m of
    the centre but one: a lone ground return under it, with the ground
    around the crown within the level's reach."""
    crown = (np.hypot(x - 20.5, y - 20.5) < 7.5) & ~((x == 20.5) & (y == 20.5))
    lifted = np.where(crown, z + np.random.default_rng(4).uniform(5.0, 9.0, x.size), z)
    last = np.flatnonzero((x == 20.5) & (y == 20.5))[0]
    order = np.append(np.delete(np.arange(x.size), last), last)  # the return under the crown last
    return x[order], y[order], lifted[order]


# (case, the cloud, whether its last point alone is set aside): pits of two
# cells or more, steep slopes sparsely sampled and the ground under a tree
# crown are terrain.
PITS = [
    ("an echo 3 m below a plane", lambda: with_echo(*plane(1.0), 3.0), True),
    ("an echo 3 m below a plane a third sampled", lambda: with_echo(*plane(0.35), 3.0), True),
    ("an echo 2 m below a plane", lambda: with_echo(*plane(1.0), 2.0), False),
    ("a ditch 1 m wide, 4 m deep", lambda: dug(*plane(1.0), (20, 21), (5, 35), 4.0), False),
    ("a stairwell of 2 m x 2 m, 6 m deep", lambda: dug(*plane(1.0), (20, 22), (20, 22), 6.0), False),
    ("a cliff's foot", lambda: dug(*plane(1.0), (0, 20), (0, 40), 15.0), False),
    ("a 45 degree slope a third sampled", lambda: plane(0.35, slope=1.0), False),
    ("a lone ground return under a tree crown", lambda: under_a_crown(*plane(1.0)), False),
]


@pytest.mark.parametrize("case, cloud, echo", PITS, ids=[p[0] for p in PITS])
def test_a_point_alone_in_a_pit_is_set_aside_and_wider_pits_are_terrain(case, cloud, echo):
    from korval.stages import Grid
    from korval.stages.lowest import far_outliers

    x, y, z = cloud()
    params = korval.DEFAULT_PARAMETERS
    aside = far_outliers(Grid.covering(x, y, params.cell_m, params.fill_levels), x, y, z, params)
    expected = np.zeros(x.size, dtype=bool)
    expected[-1] = echo
    np.testing.assert_array_equal(aside, expected)


def test_points_too_sparse_for_the_grid_are_refused_not_allocated_for():
    """A chain of points, each within the reach of the next, spans a grid
    whose cells its points cannot pay for."""
    step = np.arange(10) * 300.0
    with pytest.raises(korval.InputError, match="grid cells of 1 m per point; too sparse"):
        korval.classify_ground(step, step, np.zeros(step.size))
