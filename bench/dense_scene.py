"""Seeded synthetic dense scenes whose true surface is known exactly, for
the terrain's accuracy under vegetation (bench/dtm_accuracy.py).

    scene = make("forest", 12)      # points per m²: 10 to 500
    scene = make("uls", 300)        # a UAV scan: grass and shrubs, no canopy

The terrain, the same in every scene (`terrain`): rolling hills on a plain
slope of 0.1 (the terraces' mean rise), a strip of terraces (flat treads
12 m long, risers of 1.2 m over 2 m) and a band where the slope rises
to 35°. The returns: ground with a few centimetres of noise; grass of 5 to
30 cm; understory (shrubs) of 0.1 to 3 m; in the forest, trees of 12 to
25 m whose crowns take most returns where they stand. The reference ground
is the ground returns; the reference terrain is `terrain` itself.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable

import numpy as np
from scipy.spatial import cKDTree

GROUND_NOISE_M = 0.03  # standard deviation of a ground return about the surface
GRASS_M = (0.05, 0.30)  # height of the grass, varying smoothly over the scene
SHRUB_M = (0.1, 3.0)  # height of a shrub of the understory
TREE_M = (12.0, 25.0)  # height of a tree
# Each kind: area per tree (m², None: no trees), area per shrub (m²), share
# of the scene under forest, and the chance that a return within a crown,
# a shrub and the grass comes from it rather than from below.
KINDS = {
    "forest": {"per_tree": 40.0, "per_shrub": 8.0, "forest": 0.6, "crown": 0.6, "shrub": 0.8, "grass": 0.5},
    "uls": {"per_tree": None, "per_shrub": 25.0, "forest": 0.0, "crown": 0.0, "shrub": 0.6, "grass": 0.6},
}
# A scene holds about this many points, and is at least LEAST_SIDE_M wide
# so that it holds each feature of the terrain.
POINTS = 400_000
LEAST_SIDE_M = 60.0
TERRACE_M, RISER_M, RISE_M = 12.0, 2.0, 1.2


@dataclasses.dataclass(eq=False)
class DenseScene:
    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    ground: np.ndarray  # True for the ground returns
    side_m: float
    surface: Callable[[np.ndarray, np.ndarray], np.ndarray]


def _smooth_step(t: np.ndarray) -> np.ndarray:
    t = np.clip(t, 0.0, 1.0)
    return t * t * (3 - 2 * t)


def terrain(x: np.ndarray, y: np.ndarray, side_m: float) -> np.ndarray:
    """The true surface of a scene `side_m` wide at (x, y), in metres."""
    mean_rise = RISE_M / TERRACE_M
    riser = np.clip((np.mod(x, TERRACE_M) - (TERRACE_M - RISER_M)) / RISER_M, 0, 1)
    staircase = RISE_M * (np.floor(x / TERRACE_M) + riser)
    in_terraces = _smooth_step((y - 0.05 * side_m) / 8.0) * _smooth_step((0.45 * side_m - y) / 8.0)
    hills = 0.8 * np.sin(2 * np.pi * x / 60.0) * np.cos(2 * np.pi * y / 50.0)
    steep = 0.55 * np.clip(y - 0.6 * side_m, 0.0, 0.25 * side_m)
    return hills + mean_rise * x + in_terraces * (staircase - mean_rise * x) + steep


def _within_disk(x, y, centres, radii, tree: cKDTree) -> tuple[np.ndarray, np.ndarray]:
    """For each point, whether it lies in one of the disks, and which
    (the nearest centre among those that hold it; -1 when none)."""
    distance, index = tree.query(np.column_stack([x, y]), k=4, distance_upper_bound=radii.max())
    found = index < centres.shape[0]
    inside = found & (distance < np.where(found, radii[np.minimum(index, centres.shape[0] - 1)], 0))
    first = np.argmax(inside, axis=1)
    which = np.where(inside.any(axis=1), index[np.arange(x.size), first], -1)
    return which >= 0, which


def _disks(rng, side_m, per_area, radius, height):
    count = max(1, int(side_m * side_m / per_area))
    centres = rng.uniform(0, side_m, (count, 2))
    radii = rng.uniform(*radius, count)
    heights = rng.uniform(*height, count)
    return centres, radii, heights, cKDTree(centres)


def make(kind: str, density: float, *, points: int = POINTS, seed: int = 22) -> DenseScene:
    """A scene of `kind` ("forest" or "uls") at `density` points per m²."""
    shares = KINDS[kind]
    rng = np.random.default_rng(seed)
    side = max(LEAST_SIDE_M, float(np.sqrt(points / density)))
    n = int(round(density * side * side))
    x, y = rng.uniform(0, side, n), rng.uniform(0, side, n)
    ground_z = terrain(x, y, side)
    z = ground_z + rng.normal(0.0, GROUND_NOISE_M, n)
    ground = np.ones(n, dtype=bool)
    phase = rng.uniform(0, 2 * np.pi, 4)
    field = np.sin(x / 23.0 + phase[0]) * np.cos(y / 31.0 + phase[1]) + 0.5 * np.sin((x + y) / 13.0 + phase[2])
    in_forest = field > np.quantile(field, 1 - shares["forest"]) if shares["forest"] > 0 else np.zeros(n, dtype=bool)
    # Grass outside the forest, its height varying smoothly between its bounds.
    grass_height = GRASS_M[0] + (GRASS_M[1] - GRASS_M[0]) * (0.5 + 0.5 * np.sin(x / 17.0 + phase[3]) * np.cos(y / 11.0))
    grass = ~in_forest & (rng.random(n) < shares["grass"])
    z[grass] = ground_z[grass] + grass_height[grass] * rng.uniform(0.2, 1.0, grass.sum())
    ground[grass] = False
    shrubs = _disks(rng, side, shares["per_shrub"], (0.5, 2.5), SHRUB_M)
    inside, which = _within_disk(x, y, shrubs[0], shrubs[1], shrubs[3])
    hit = inside & (rng.random(n) < shares["shrub"])
    z[hit] = ground_z[hit] + shrubs[2][which[hit]] * np.sqrt(rng.uniform(0.02, 1.0, hit.sum()))
    ground[hit] = False
    if shares["per_tree"] is not None:
        trees = _disks(rng, side, shares["per_tree"], (2.0, 4.0), TREE_M)
        inside, which = _within_disk(x, y, trees[0], trees[1], trees[3])
        hit = inside & in_forest & (rng.random(n) < shares["crown"])
        z[hit] = ground_z[hit] + trees[2][which[hit]] * rng.uniform(0.45, 1.0, hit.sum())
        ground[hit] = False
    return DenseScene(x, y, z, ground, side, lambda px, py: terrain(px, py, side))
