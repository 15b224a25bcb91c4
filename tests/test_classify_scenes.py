"""Small built scenes, each showing what one step of the ground classifier
is for: the scene's ground is found and its objects are not, and without
the step they would not be."""

import numpy as np
import pytest

import korval

# The classifier with its dense ground stage off: the labels before it.
WITHOUT_DENSE = korval.Parameters(dense_max_side_m=0.0)


def test_a_low_roof_amid_higher_ones_is_not_ground():
    # A block of roofs 40 m wide, 12 m high, around a low roof 8 m wide and
    # 4 m high: every window of the openings (37 m at most) that holds the
    # low roof fits inside the block, so the openings keep it; its piece of
    # terrain is cut off by walls and lies wholly above the ground around.
    rng = np.random.default_rng(5)
    x, y = (a.ravel() + 0.5 + rng.uniform(-0.3, 0.3, a.size) for a in np.meshgrid(np.arange(120.0), np.arange(120.0)))
    block = (np.abs(x - 60.0) < 20.0) & (np.abs(y - 60.0) < 20.0)
    low_roof = (np.abs(x - 60.0) < 4.0) & (np.abs(y - 60.0) < 4.0)
    z = rng.normal(0.0, 0.02, x.size) + np.where(low_roof, 4.0, np.where(block, 12.0, 0.0))
    ground = korval.classify_ground(x, y, z)
    assert ground[~block].all() and not ground[block].any()
    assert korval.classify_ground(x, y, z, params=korval.Parameters(detached_area_m2=0.0))[low_roof].all()


def test_a_low_roof_cut_by_the_clouds_edge_is_not_ground():
    # Along the cloud's east edge a roof 4 m high, 8 m deep and 10 m long
    # between two 12 m high. Beyond the edge the fill carries the roofs on,
    # so every window of the openings that holds the low roof finds it there
    # and keeps it; farther off the fill ramps down to the ground and would
    # join the two, but a detached piece joins only within nearest_fill_m of
    # a point: cut off, it lies wholly above the ground around it.
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0.0, 100.0, 12000), rng.uniform(0.0, 120.0, 12000)
    east = x > 92.0
    low_roof = east & (np.abs(y - 60.0) < 5.0)
    roofs = east & (np.abs(y - 60.0) < 25.0)
    z = rng.normal(0.0, 0.03, x.size) + np.where(low_roof, 4.0, np.where(roofs, 12.0, 0.0))
    ground = korval.classify_ground(x, y, z)
    assert ground[~roofs].all() and not ground[roofs].any()
    assert korval.classify_ground(x, y, z, params=korval.Parameters(nearest_fill_m=64.0))[low_roof].all()


@pytest.mark.parametrize("seed", range(3))
def test_a_hillside_roof_cut_by_the_clouds_edge_is_not_ground(seed):
    # A hillside falling 0.15 m per metre to the east; along the cloud's
    # south edge a flat roof 30 m by 15 m, 2.5 m above the ground uphill,
    # 7 m above it downhill, against a building 12 m higher to the north.
    # Windows fit on the roof and the building, and each wider one lowers
    # the roof less than max_slope allows; its piece of terrain, walled on
    # every side inside the cloud, is larger than detached_area_m2, but lies
    # wholly above the terrain around it. Level with the ground uphill, it
    # would be grown back.
    rng = np.random.default_rng(seed)
    x, y = (a.ravel() + 0.5 + rng.uniform(-0.3, 0.3, a.size) for a in np.meshgrid(np.arange(120.0), np.arange(120.0)))
    roof = (np.abs(x - 60.0) < 15.0) & (y < 15.0)
    building = (np.abs(x - 60.0) < 15.0) & (y >= 15.0) & (y < 35.0)
    z = rng.normal(0.0, 0.03, x.size) + np.where(roof, -4.25, np.where(building, 7.75, -0.15 * x))
    ground = korval.classify_ground(x, y, z)
    assert ground[~roof & ~building].all() and not ground[roof | building].any()


def test_the_top_edge_of_a_sparse_steep_face_is_ground_and_hedges_beside_it_are_not():
    # A plateau 15 m high, 64 m across, its face 2 m wide all round, sampled
    # every 2.4 m, with rows of bushes 1 to 2 m high on it and below it. The
    # openings flag the plateau's rim, and the growth's facets under its top
    # edge span the face down to the ground below: the edge is found only as
    # the ground's continuation behind it (once in five times without).
    rng = np.random.default_rng(7)
    x, y = (a.ravel() + rng.uniform(-0.6, 0.6, a.size) for a in np.meshgrid(*[np.arange(0.0, 160.0, 2.4)] * 2))
    r = np.hypot(x - 80.0, y - 80.0)
    hedges = ((np.abs(r - 24.0) < 1.0) | (np.abs(r - 38.0) < 1.0)) & (rng.random(x.size) < 0.5)
    z = 15.0 * np.clip((32.0 - r) / 2.0, 0.0, 1.0) + rng.normal(0.0, 0.05, x.size)
    z += np.where(hedges, rng.uniform(1.0, 2.0, x.size), 0.0)
    ground = korval.classify_ground(x, y, z)
    assert ground[(r > 27.0) & (r < 30.0)].mean() > 0.6
    assert not ground[hedges].any()


@pytest.mark.parametrize("seed", [7, 8])
def test_a_high_sparse_steep_face_is_ground_down_to_its_foot(seed):
    # A plateau 15 m high, 64 m across, its face 2 m wide all round, sampled
    # every 2.4 m: the growth's facets span the face, and a point on it
    # mirrored through the edge above lands metres above the ground behind
    # the edge; it continues the face from the edge to the foot however deep
    # it lies (one in 13 to 27 face points lost if it had to lie
    # within grow_max_m of that ground).
    rng = np.random.default_rng(seed)
    x, y = (a.ravel() + rng.uniform(-0.6, 0.6, a.size) for a in np.meshgrid(*[np.arange(0.0, 160.0, 2.4)] * 2))
    z = 15.0 * np.clip((32.0 - np.hypot(x - 80.0, y - 80.0)) / 2.0, 0.0, 1.0) + rng.normal(0.0, 0.05, x.size)
    face = (z > 1.5) & (z < 13.5)
    assert korval.classify_ground(x, y, z)[face].all()


def _square(points_per_m2):
    """Points spread evenly over a square 60 m wide, and those more than 2 m
    inside it (the openings flag an uphill edge of the cloud)."""
    rng = np.random.default_rng(3)
    count = int(points_per_m2 * 60 * 60)
    x, y = rng.uniform(0.0, 60.0, count), rng.uniform(0.0, 60.0, count)
    return rng, x, y, (np.abs(x - 30.0) < 28.0) & (np.abs(y - 30.0) < 28.0)


def _slope_with_low_vegetation(points_per_m2):
    # A plane rising 0.3 m per metre eastwards and a patch 16 m wide where
    # half the returns come from vegetation 0.4 to 0.5 m up: too low and too
    # wide for the openings to flag, within the slope's allowance of the
    # height test.
    rng, x, y, inner = _square(points_per_m2)
    vegetation = (np.hypot(x - 30.0, y - 30.0) < 8.0) & (rng.random(x.size) < 0.5)
    z = 0.3 * x + rng.normal(0.0, 0.02, x.size) + np.where(vegetation, rng.uniform(0.4, 0.5, x.size), 0.0)
    return x, y, z, vegetation, inner


def test_low_vegetation_on_a_densely_sampled_slope_is_not_ground():
    # At 8 points per m2 nearly every cell holds terrain and the lowest points
    # show the plane: the height test drops most of its slope allowance.
    # The dense ground stage off: the labels' own height test.
    x, y, z, vegetation, inner = _slope_with_low_vegetation(8.0)
    ground = korval.classify_ground(x, y, z, params=WITHOUT_DENSE)
    assert ground[inner & ~vegetation].all()
    assert ground[vegetation].mean() < 0.05
    loose = korval.classify_ground(x, y, z, params=korval.Parameters(supported_per_slope_m=1.25, dense_max_side_m=0))
    assert loose[vegetation].mean() > 0.9
    # With the stage, its planes drop the rest of the vegetation and only the noise's far tail.
    refined = korval.classify_ground(x, y, z, params=korval.DENSE_PARAMETERS)
    assert refined[vegetation].mean() < 0.01 and refined[inner & ~vegetation].mean() > 0.999


def test_a_densely_sampled_steep_bank_keeps_its_ground():
    # A bank 3 m high at 1.5 m per metre: in the cell at its top edge the
    # lowest point lies at the foot, 1.5 m under the cell's upper ground, and
    # the plane of the cells' lowest points passes that far below the edge;
    # carried to their cells' centres along the slope, they show the bank.
    rng, x, y, inner = _square(8.0)
    z = 1.5 * np.clip(30.0 - x, 0.0, 2.0) + rng.normal(0.0, 0.02, x.size)
    assert korval.classify_ground(x, y, z, params=WITHOUT_DENSE)[inner].all()
    # The dense ground stage's planes cut across the bank's foot and top edge, by how much depends on
    # where the patches fall on it: at most 1 % lost there on average over placements, 1.5 % at worst.
    kept = [korval.classify_ground(x + shift, y, z, params=korval.DENSE_PARAMETERS)[inner].mean()
            for shift in (0.0, 0.5, 1.0, 1.5, 2.0, 2.5)]  # fmt: skip
    assert np.mean(kept) > 0.99 and min(kept) > 0.985


@pytest.mark.parametrize("points_per_m2", [0.25, 1.0])
def test_the_uphill_edge_of_a_sparse_steep_slope_is_ground(points_per_m2):
    # A plane rising 0.4 m per metre to the cloud's edge: the openings flag
    # the cells along its uphill edge, the labels lose points there, and the
    # growth's TIN ends at its outermost vertices, short of the edge: a point
    # past them grows from the nearest facet (5 to 7 % of the last 2 m lost
    # otherwise).
    rng, x, y, _ = _square(points_per_m2)
    z = 0.4 * x + rng.normal(0.0, 0.05, x.size)
    assert korval.classify_ground(x, y, z)[x > 58.0].all()


def test_a_sparse_slope_keeps_the_slope_allowance():
    # At 0.5 points per m2 most cells are empty: the terrain model is
    # interpolated and no cell is supported, whatever the supported allowance.
    x, y, z, _, _ = _slope_with_low_vegetation(0.5)
    assert np.array_equal(
        korval.classify_ground(x, y, z),
        korval.classify_ground(x, y, z, params=korval.Parameters(supported_per_slope_m=0.0)),
    )


def _open_ground(seed, density, side=120.0):
    """Flat ground of `side` m square, `density` points per m² spread at
    random, a few cm of noise: the random generator, x, y and z."""
    rng = np.random.default_rng(seed)
    n = int(side * side * density)
    x, y = rng.uniform(0.0, side, n), rng.uniform(0.0, side, n)
    return rng, x, y, rng.normal(0.0, 0.03, n)


@pytest.mark.parametrize("ridge_m", [0.0, 3.0], ids=["flat roof", "gable roof"])
def test_a_lone_building_is_not_ground(ridge_m):
    # 20 m x 20 m, eaves 4 m high, at 1 point per m². A roof that wide
    # stands out gently over most of its area, as an embankment's top
    # does; walls bound it all round, and that keeps it an object (as does,
    # for the gable roof, the raised test of large detached pieces).
    _, x, y, z = _open_ground(0, 1.0)
    roof = (np.abs(x - 60.0) <= 10.0) & (np.abs(y - 60.0) <= 10.0)
    z[roof] = 4.0 + ridge_m * (1.0 - np.abs(x[roof] - 60.0) / 10.0)
    ground = korval.classify_ground(x, y, z)
    assert ground[~roof].mean() > 0.99 and not ground[roof].any()
    without_walls = korval.Parameters(wall_slope=1e6, detached_area_m2=0.0)
    assert korval.classify_ground(x, y, z, params=without_walls)[roof].mean() > 0.5


@pytest.mark.parametrize(
    ("points_per_m2", "width_m", "height_m"),
    [(1.0, 25.0, 3.0), (0.25, 20.0, 4.0), (0.25, 30.0, 8.0)],
    ids=["25 m wide 3 m high, 1 point per m2", "20 m wide 4 m high, 1 in 4 m2", "30 m wide 8 m high, 1 in 4 m2"],
)
def test_a_low_wide_roof_is_not_ground(points_per_m2, width_m, height_m):
    # The roof goes only when a window wider than it opens the surface,
    # lowering it by less than its height; but where the empty cells along
    # its walls are filled by averaging, they ramp down from it and each
    # narrower window lowers it a little from the edge first.
    _, x, y, z = _open_ground(0, points_per_m2)
    roof = (np.abs(x - 60.0) <= width_m / 2) & (np.abs(y - 60.0) <= width_m / 2)
    z[roof] = height_m
    ground = korval.classify_ground(x, y, z)
    assert ground[~roof].mean() > 0.99 and not ground[roof].any()
    assert korval.classify_ground(x, y, z, params=korval.Parameters(nearest_fill_m=0.0))[roof].mean() > 0.5


def test_an_embankment_is_ground():
    # 6 m high, a 10 m wide top, sides of 1.5 in 1, 100 m long, at 1 point
    # per m²: the openings flag its top, which lies smoothly on its sides.
    _, x, y, z = _open_ground(0, 1.0)
    rise = np.clip(6.0 - (np.abs(x - 60.0) - 5.0) * 1.5, 0.0, 6.0) * (np.abs(y - 60.0) <= 50.0)
    z += rise
    bank = rise > 0.3
    ground = korval.classify_ground(x, y, z)
    assert ground[~bank].mean() > 0.99 and ground[bank].mean() > 0.9
    assert korval.classify_ground(x, y, z, params=korval.Parameters(steep_share=0.0))[bank].mean() < 0.5


def test_low_crops_at_one_point_in_five_m2_are_not_ground():
    # A field 40 m across, 70 % of the pulses returning from crops 1 to
    # 1.5 m tall, at 0.2 points per m²: one return per pulse and mostly
    # empty cells, so neither vertical structure nor walls are seen, and
    # the field stands out as gently as an embankment; but it rises less.
    rng, x, y, z = _open_ground(0, 0.2)
    crop = (np.hypot(x - 60.0, y - 60.0) < 20.0) & (rng.random(x.size) < 0.7)
    z[crop] += rng.uniform(1.0, 1.5, crop.sum())
    ground = korval.classify_ground(x, y, z)
    assert ground[~crop].mean() > 0.99 and ground[crop].mean() < 0.4
    assert korval.classify_ground(x, y, z, params=korval.Parameters(embankment_min_m=0.0))[crop].mean() > 0.4


def test_lone_bushes_on_a_sparse_steep_slope_are_not_ground():
    # A plane rising 0.6 m per metre at one point in 5 m2, and one return in
    # thirty from a bush 1 to 1.5 m up: most are their cell's lowest point,
    # so the terrain model runs through them, and the slope's allowance
    # (0.25 m + 0.75 m) takes many; the plane of the terrain cells around
    # each, its own cell left out, shows it standing out.
    rng = np.random.default_rng(3)
    count = int(0.2 * 120 * 120)
    x, y = rng.uniform(0.0, 120.0, count), rng.uniform(0.0, 120.0, count)
    inner = (np.abs(x - 60.0) < 50.0) & (np.abs(y - 60.0) < 50.0)
    bush = inner & (rng.random(count) < 1 / 30)
    z = 0.6 * x + rng.normal(0.0, 0.02, count) + np.where(bush, rng.uniform(1.0, 1.5, count), 0.0)
    ground = korval.classify_ground(x, y, z)
    assert ground[inner & ~bush].all()
    assert ground[bush].mean() < 0.1
    assert korval.classify_ground(x, y, z, params=korval.Parameters(bump_reach_m=0.0))[bush].mean() > 0.25


def test_low_bushes_on_a_sparse_embankment_top_are_not_taken_for_its_summits():
    # An embankment 3 m high, its top 12 m wide and 240 m long, sides of
    # 1.5 in 1, at one point in 5 m², a third of the top's returns from
    # bushes 0.6 to 1 m up: the openings flag the top and the region goes
    # back to the terrain whole, a bush return is its cell's lowest point,
    # and the plane of the cells around it, other bushes among them, is
    # too rough for the bump test. A bush standing above all but one of the
    # ground points around it is not ground; the top's ground never is so.
    rng = np.random.default_rng(1)
    count = int(120.0 * 280.0 * 0.2)
    x, y = rng.uniform(0.0, 120.0, count), rng.uniform(0.0, 280.0, count)
    along = np.abs(y - 140.0) <= 120.0
    z = np.clip(3.0 - (np.abs(x - 60.0) - 6.0) * 1.5, 0.0, 3.0) * along + rng.normal(0.0, 0.03, count)
    bush = (np.abs(x - 60.0) < 6.0) & along & (rng.random(count) < 1 / 3)
    z[bush] += rng.uniform(0.6, 1.0, bush.sum())
    ground = korval.classify_ground(x, y, z)
    without = korval.classify_ground(x, y, z, params=korval.Parameters(summit_reach_m=0.0))
    assert ground[~bush].mean() > 0.99 and ground[bush].mean() < 0.25
    taken = without & ~ground
    assert not taken[~bush].any() and taken[bush].sum() >= 8
