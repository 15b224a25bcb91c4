"""A deterministic synthetic airborne scene with ground truth.

One return per laser pulse, pulses spread uniformly over a square. The
terrain rolls, tilts, and steps up along a break line (a terrace edge a few
metres high and a few metres wide) that runs roughly north-south through the
middle of the square, so a west-east profile through the centre crosses it.
On the terrain stand buildings (flat or pitched roofs), low vegetation
patches, shrubs and trees, and a few pulses come back far below the ground
(low noise). Every point carries its ASPRS class: 2 ground, 3 low, 4 medium
and 5 high vegetation, 6 building, 7 low noise. Everything is in metres.
"""

from dataclasses import dataclass

import numpy as np
from scipy.spatial import cKDTree

GROUND, LOW_VEGETATION, MEDIUM_VEGETATION, HIGH_VEGETATION, BUILDING, LOW_NOISE = 2, 3, 4, 5, 6, 7

DENSITY_PER_M2 = 4.0  # pulses per square metre
RANGE_NOISE_M = 0.03  # standard deviation of the ground returns about the terrain
STEP_HEIGHT_M = 3.0  # height of the terrace edge
STEP_WIDTH_M = 0.8  # the edge rises over about four times this width
BUILDING_EVERY_M2 = 4000.0  # one building per this much area, and so on
TREE_EVERY_M2 = 120.0
SHRUB_EVERY_M2 = 600.0
LOW_PATCH_EVERY_M2 = 5000.0
LOW_NOISE_FRACTION = 1e-4


@dataclass
class Scene:
    name: str
    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    classification: np.ndarray  # ASPRS class of every point (uint8)
    side_m: float

    def terrain(self, x, y):
        """Bare-earth elevation at (x, y) without range noise."""
        return terrain_height(x, y, self.side_m)


def break_line_x(y, side_m):
    """Easting of the terrace edge at northing y."""
    return 0.55 * side_m + 0.12 * (y - 0.5 * side_m)


def terrain_height(x, y, side_m):
    rolling = (
        6.0 * np.sin(2 * np.pi * x / 230.0 + 0.3) * np.cos(2 * np.pi * y / 310.0)
        + 2.5 * np.sin(2 * np.pi * (x + 0.7 * y) / 140.0)
        + 0.02 * x
        - 0.01 * y
    )
    across = (x - break_line_x(y, side_m)) / STEP_WIDTH_M
    return 100.0 + rolling + STEP_HEIGHT_M / (1.0 + np.exp(-np.clip(across, -50.0, 50.0)))


def make_scene(n_points=1_000_000, seed=7):
    """Generates the scene; the same arguments always give the same points."""
    rng = np.random.default_rng(seed)
    side = float(np.sqrt(n_points / DENSITY_PER_M2))
    x, y, z, classes = scene_square(rng, n_points, side)
    return Scene(f"synthetic scene, {n_points:,} points, seed {seed}", x, y, z, classes, side)


def scene_square(rng, n_points, side, origin=(0.0, 0.0), terrain_side=None):
    """x, y, z and the class of `n_points` pulses over the square of `side`
    metres at `origin`, within a larger area of `terrain_side` metres whose
    terrain (and break line) it shares: neighbouring squares of one survey
    join without a seam. Objects stay inside the square. Coordinates are
    relative to the area's corner; the scene is the square at (0, 0) that
    is the whole area."""
    terrain_side = side if terrain_side is None else terrain_side
    ox, oy = origin
    area = side * side
    # + 0.0 leaves every coordinate as it was: the scene is unchanged.
    x = rng.uniform(0.0, side, n_points) + ox
    y = rng.uniform(0.0, side, n_points) + oy
    ground_z = terrain_height(x, y, terrain_side) + rng.normal(0.0, RANGE_NOISE_M, n_points)
    z = ground_z.copy()
    classes = np.full(n_points, GROUND, dtype=np.uint8)

    square = (ox, oy, side, terrain_side)
    roofed = _place_buildings(rng, square, max(1, round(area / BUILDING_EVERY_M2)), x, y, z, classes)
    open_ground = ~roofed
    # Trees and shrubs: a canopy return on most pulses inside a crown, the
    # ground on the rest (the gaps between leaves).
    # The crown is a half ellipsoid from its base (a share of the height) up.
    for every_m2, radius_m, height_m, base_share, canopy_share, cls in (
        (TREE_EVERY_M2, (2.0, 5.0), (8.0, 22.0), 0.3, 0.75, HIGH_VEGETATION),
        (SHRUB_EVERY_M2, (1.0, 2.5), (1.0, 3.5), 0.2, 0.85, MEDIUM_VEGETATION),
    ):
        count = max(1, round(area / every_m2))
        inside, rel_r, height = _in_circles(rng, square, count, radius_m, height_m, x, y, clustered=True)
        hit = inside & open_ground & (rng.random(n_points) < canopy_share)
        crown = np.sqrt(np.clip(1.0 - rel_r[hit] ** 2, 0.0, 1.0)) * rng.uniform(0.4, 1.0, hit.sum())
        z[hit] = ground_z[hit] + height[hit] * (base_share + (1.0 - base_share) * crown)
        classes[hit] = cls
        open_ground &= ~hit
    # Low vegetation: crops and brush 0.3 to 1.2 m high, in patches.
    count = max(1, round(area / LOW_PATCH_EVERY_M2))
    inside, _, height = _in_circles(rng, square, count, (6.0, 18.0), (0.3, 1.2), x, y, clustered=False)
    hit = inside & open_ground & (rng.random(n_points) < 0.6)
    z[hit] = ground_z[hit] + height[hit] * rng.uniform(0.5, 1.0, hit.sum())
    classes[hit] = LOW_VEGETATION
    # Low noise: multipath returns metres below the ground.
    noise = rng.choice(n_points, max(3, round(n_points * LOW_NOISE_FRACTION)), replace=False)
    z[noise] = ground_z[noise] - rng.uniform(1.0, 15.0, noise.size)
    classes[noise] = LOW_NOISE
    return x, y, z, classes


def _place_buildings(rng, square, count, x, y, z, classes):
    """Rectangular buildings, rotated, away from the break line and from each
    other; half with a flat roof, half with a gable roof. `square` is (x0,
    y0, side, terrain side) as scene_square takes them. Returns the mask of
    the points that fall on a roof."""
    ox, oy, side, terrain_side = square
    placed = []
    roofed = np.zeros(x.size, dtype=bool)
    for _ in range(count * 20):
        if len(placed) == count:
            break
        half_l, half_w = rng.uniform(6.0, 18.0), rng.uniform(5.0, 10.0)
        cx, cy = rng.uniform(half_l, side - half_l, 2) + (ox, oy)
        reach = np.hypot(half_l, half_w)
        if abs(cx - break_line_x(cy, terrain_side)) < reach + 8.0:
            continue
        if any(np.hypot(cx - px, cy - py) < reach + pr + 6.0 for px, py, pr in placed):
            continue
        placed.append((cx, cy, reach))
        angle = rng.uniform(0.0, np.pi)
        u = (x - cx) * np.cos(angle) + (y - cy) * np.sin(angle)
        v = -(x - cx) * np.sin(angle) + (y - cy) * np.cos(angle)
        on = (np.abs(u) <= half_l) & (np.abs(v) <= half_w)
        eaves = terrain_height(cx, cy, terrain_side) + rng.uniform(4.0, 14.0)
        if rng.random() < 0.5:
            roof = np.full(on.sum(), eaves)
        else:  # gable: the ridge runs along the long axis
            roof = eaves + rng.uniform(2.0, 5.0) * (1.0 - np.abs(v[on]) / half_w)
        z[on] = roof
        classes[on] = BUILDING
        roofed |= on
    return roofed


def _in_circles(rng, square, count, radius_m, height_m, x, y, clustered):
    """Circles of random radius and height, centred in the square; returns,
    for every point, whether it lies in a circle, its distance from the
    nearest centre relative to that circle's radius, and that circle's
    height."""
    ox, oy, side, _ = square
    if clustered:  # groves: centres gathered around a few focal points
        groves = rng.uniform(0.0, side, (max(1, count // 25), 2))
        centres = groves[rng.integers(0, len(groves), count)] + rng.normal(0.0, 30.0, (count, 2))
        centres = np.clip(centres, 0.0, side)
    else:
        centres = rng.uniform(0.0, side, (count, 2))
    centres = centres + (ox, oy)
    radius = rng.uniform(*radius_m, count)
    height = rng.uniform(*height_m, count)
    distance, nearest = cKDTree(centres).query(np.column_stack([x, y]), workers=-1)
    rel_r = distance / radius[nearest]
    return rel_r <= 1.0, rel_r, height[nearest]
