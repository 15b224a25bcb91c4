"""Small built scenes, each showing what one step of the ground classifier
is for: the scene's ground is found, its objects are not, and without the
step they would be."""

import numpy as np

import korval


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
