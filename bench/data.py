"""Benchmark inputs: deterministic synthetic airborne clouds, neighbour lists
in compressed sparse rows, and the real clouds of ../shared/data when present.

A synthetic cloud is laid out the way an airborne scanner records it: scan
lines across the flight direction, one after another, zig-zagging like an
oscillating mirror, so consecutive points are spatial neighbours (as in a real
LAS file). The terrain is smooth rolling ground with a slope; buildings and
trees stand on it; a few low and high outliers are mixed in. Coordinates carry
a projected-system offset as real data does.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

DENSITY = 8.0  # points per square metre, a typical national-survey density
X_OFFSET = 484_650.0
Y_OFFSET = 6_632_630.0
BLOCK_M = 50.0  # one building or tree stand per block at most

PROJECT_ROOT = Path(__file__).resolve().parent.parent
REAL_DATA = PROJECT_ROOT.parent / "shared" / "data"
REAL_FILES = ("autzen_trim.las", "Topography.las", "las_with_several_extra_byte_bloc.laz")


@dataclass
class Cloud:
    name: str
    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    ground: np.ndarray  # bool

    @property
    def size(self) -> int:
        return self.x.size

    @property
    def density(self) -> float:
        area = float(np.ptp(self.x)) * float(np.ptp(self.y))
        return self.size / area if area > 0 else DENSITY


def synthetic_cloud(n: int, seed: int = 20240611, density: float = DENSITY) -> Cloud:
    """n points of a square tile at `density` points per square metre."""
    rng = np.random.default_rng(seed + n)
    spacing = 1.0 / math.sqrt(density)
    side = math.sqrt(n / density)
    per_line = max(1, int(math.ceil(side / spacing)))
    i = np.arange(n)
    line = i // per_line
    step = i % per_line
    # Zig-zag: every other line is scanned back the other way.
    step = np.where(line % 2 == 0, step, per_line - 1 - step)
    jitter = spacing * 0.25
    xl = step * spacing + rng.uniform(-jitter, jitter, n)
    yl = line * spacing + step * (spacing * 0.02) + rng.uniform(-jitter, jitter, n)

    terrain = 100.0 + 5.0 * np.sin(xl / 60.0) + 3.0 * np.cos(yl / 45.0) + 0.02 * xl - 0.01 * yl
    z = terrain + rng.normal(0.0, 0.03, n)
    ground = np.ones(n, dtype=bool)

    # Per block: maybe a building (a box), maybe a tree stand (a disc of crowns).
    bx = np.floor(xl / BLOCK_M).astype(np.int64)
    by = np.floor(yl / BLOCK_M).astype(np.int64)
    blocks_x = int(bx.max()) + 1
    block = by * blocks_x + bx
    count = int(block.max()) + 1
    brng = np.random.default_rng(seed)
    kind = brng.uniform(0.0, 1.0, count)
    cx = brng.uniform(15.0, 35.0, count)
    cy = brng.uniform(15.0, 35.0, count)
    half = brng.uniform(5.0, 10.0, count)
    height = brng.uniform(6.0, 18.0, count)
    lx = xl - bx * BLOCK_M - cx[block]
    ly = yl - by * BLOCK_M - cy[block]
    building = (kind[block] < 0.3) & (np.abs(lx) <= half[block]) & (np.abs(ly) <= half[block] * 0.7)
    z = np.where(building, terrain + height[block] * 0.6 + rng.normal(0.0, 0.02, n), z)
    ground &= ~building
    trees = (kind[block] >= 0.3) & (kind[block] < 0.7) & (lx * lx + ly * ly <= (half[block] * 1.3) ** 2)
    canopy = trees & (rng.uniform(0.0, 1.0, n) < 0.65)
    z = np.where(canopy, terrain + height[block] * rng.uniform(0.2, 1.0, n), z)
    ground &= ~canopy

    # Outliers: multipath below the ground, birds and haze above it.
    odd = rng.uniform(0.0, 1.0, n)
    low = odd < 0.0005
    high = (odd >= 0.0005) & (odd < 0.001)
    z = np.where(low, terrain - rng.uniform(3.0, 20.0, n), z)
    z = np.where(high, terrain + rng.uniform(30.0, 80.0, n), z)
    ground &= ~(low | high)
    # A classifier's first guess is never perfect.
    ground ^= rng.uniform(0.0, 1.0, n) < 0.01
    return Cloud(f"synthetic {n}", xl + X_OFFSET, yl + Y_OFFSET, z, ground)


def with_nans(cloud: Cloud, fraction: float = 0.05, seed: int = 7) -> Cloud:
    """The cloud with about `fraction` of its points carrying a NaN
    coordinate (z mostly, some x or y), as gaps in interpolated data do."""
    rng = np.random.default_rng(seed + cloud.size)
    pick = rng.uniform(0.0, 1.0, cloud.size)
    x, y, z = cloud.x.copy(), cloud.y.copy(), cloud.z.copy()
    z[pick < fraction * 0.8] = np.nan
    x[(pick >= fraction * 0.8) & (pick < fraction * 0.9)] = np.nan
    y[(pick >= fraction * 0.9) & (pick < fraction)] = np.nan
    return Cloud(cloud.name + " NaN-rich", x, y, z, cloud.ground.copy())


def with_nan_z(cloud: Cloud, fraction: float = 0.05, seed: int = 11) -> Cloud:
    """NaN elevations only: the variant a scaffold accepts."""
    rng = np.random.default_rng(seed + cloud.size)
    z = cloud.z.copy()
    z[rng.uniform(0.0, 1.0, cloud.size) < fraction] = np.nan
    return Cloud(cloud.name + " NaN-rich", cloud.x, cloud.y, z, cloud.ground)


def real_clouds() -> list[Cloud]:
    """The clouds of ../shared/data that can be read here (laspy for LAS,
    laspy with lazrs for LAZ); none when the folder or laspy is absent."""
    if not REAL_DATA.is_dir():
        return []
    try:
        import laspy
    except ImportError:
        return []
    clouds = []
    for name in REAL_FILES:
        path = REAL_DATA / name
        if not path.is_file():
            continue
        try:
            las = laspy.read(path)
        except Exception:  # e.g. LAZ without a decompressor installed
            continue
        clouds.append(
            Cloud(
                name,
                np.asarray(las.x, dtype=np.float64),
                np.asarray(las.y, dtype=np.float64),
                np.asarray(las.z, dtype=np.float64),
                np.asarray(las.classification) == 2,
            )
        )
    return clouds


@dataclass
class Rows:
    """Neighbour lists in compressed sparse rows, nearest first."""

    candidate_ids: np.ndarray
    neighbor_ids: np.ndarray
    offsets: np.ndarray

    def row(self, i: int) -> np.ndarray:
        return self.neighbor_ids[self.offsets[i] : self.offsets[i + 1]]


def candidates(cloud: Cloud, count: int, seed: int = 3) -> np.ndarray:
    """`count` distinct point ids spread over the cloud, in ascending order."""
    rng = np.random.default_rng(seed)
    count = min(count, cloud.size)
    return np.sort(rng.choice(cloud.size, size=count, replace=False)).astype(np.int64)


def neighbour_rows(cloud: Cloud, cands: np.ndarray, radius: float, limit: int | None = None) -> Rows:
    """The points within `radius` (horizontally) of every candidate, the
    candidate itself included as a k-d tree query returns it, nearest first,
    at most `limit` per row."""
    x, y = cloud.x, cloud.y
    x0, y0 = np.nanmin(x), np.nanmin(y)
    gx = np.floor((x - x0) / radius).astype(np.int64)
    gy = np.floor((y - y0) / radius).astype(np.int64)
    width = int(gx.max()) + 3
    key = (gy + 1) * width + (gx + 1)
    order = np.argsort(key, kind="stable")
    sorted_keys = key[order]

    rows_c, rows_p = [], []
    ccx, ccy = gx[cands] + 1, gy[cands] + 1
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            k = (ccy + dy) * width + (ccx + dx)
            start = np.searchsorted(sorted_keys, k, side="left")
            end = np.searchsorted(sorted_keys, k, side="right")
            counts = end - start
            rep = np.repeat(np.arange(cands.size), counts)
            first = np.repeat(start - np.cumsum(counts) + counts, counts)
            rows_c.append(rep)
            rows_p.append(order[first + np.arange(rep.size)])
    owner = np.concatenate(rows_c)
    point = np.concatenate(rows_p)
    d = np.hypot(x[point] - x[cands[owner]], y[point] - y[cands[owner]])
    near = d <= radius
    owner, point, d = owner[near], point[near], d[near]
    by_row = np.lexsort((point, d, owner))
    owner, point = owner[by_row], point[by_row]
    counts = np.bincount(owner, minlength=cands.size)
    if limit is not None:
        rank = np.arange(owner.size) - np.repeat(np.cumsum(counts) - counts, counts)
        take = rank < limit
        owner, point = owner[take], point[take]
        counts = np.minimum(counts, limit)
    offsets = np.zeros(cands.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    return Rows(cands.astype(np.int64), point.astype(np.int64), offsets)


def radius_for(cloud: Cloud, neighbours: float) -> float:
    """The radius that holds about `neighbours` points at the cloud's density."""
    return math.sqrt(neighbours / (math.pi * cloud.density))
