"""A synthetic survey on disk: the demo's airborne scene (examples/ground_demo)
continued over a grid of square LAZ tiles, generated and written one tile at
a time, so that a survey of any size never sits whole in memory.

The terrain (its rolling, its tilt and the terrace edge) runs on across the
tiles, as one survey's would; buildings, trees, shrubs, low vegetation and
noise are drawn within each tile from a seed of its own. Every point keeps
its class as ground truth. Tiles are point format 6 (LAS 1.4) in metres, in
UTM zone 10N, at real coordinates (the survey's corner at SURVEY_ORIGIN), one
`tile_<col>_<row>.laz` each; a manifest written last records what the
directory holds, so that a complete survey is reused (and an incomplete one
written again).
"""

from __future__ import annotations

import json
import math
import sys
from collections.abc import Callable
from dataclasses import asdict, dataclass
from pathlib import Path

import laspy
import numpy as np
import pyproj

from bench.peak import PROJECT_ROOT
from korval.outputs import atomic_output

if str(PROJECT_ROOT / "examples") not in sys.path:
    sys.path.append(str(PROJECT_ROOT / "examples"))  # the demo's synthetic scene
from ground_demo.scene import DENSITY_PER_M2, scene_square  # noqa: E402

SURVEY_ORIGIN = (500_000.0, 4_000_000.0)  # metres, the survey's south-west corner
CRS_EPSG = 32610  # WGS 84 / UTM zone 10N
SCALE_M = 0.01
MANIFEST = "survey.json"


@dataclass(frozen=True)
class SurveyLayout:
    """`points` pulses over a grid of `tile_m` squares at the scene's density:
    as many tiles as that takes, laid out row by row in a near-square grid,
    the points shared evenly among them."""

    points: int
    tile_m: float
    seed: int

    @property
    def tile_count(self) -> int:
        return max(1, math.ceil(self.points / (DENSITY_PER_M2 * self.tile_m**2)))

    @property
    def columns(self) -> int:
        return math.ceil(math.sqrt(self.tile_count))

    @property
    def side_m(self) -> float:
        """The easting extent of the survey: the width the terrain is drawn for."""
        return self.columns * self.tile_m

    def tiles(self) -> list[tuple[int, int, int]]:
        """(column, row, points) of every tile."""
        share, extra = divmod(self.points, self.tile_count)
        return [(i % self.columns, i // self.columns, share + (i < extra)) for i in range(self.tile_count)]

    def block(self, points: int) -> list[tuple[int, int, int]]:
        """The tiles of the square block at the south-west corner that holds
        about `points` points (whole tiles, at least one)."""
        side = max(1, round(math.sqrt(points / (self.points / self.tile_count))))
        return [t for t in self.tiles() if t[0] < side and t[1] < side]


def tile_name(col: int, row: int) -> str:
    return f"tile_{col:03d}_{row:03d}.laz"


def tile_points(layout: SurveyLayout, col: int, row: int, points: int):
    """x, y (survey coordinates), z and class of one tile's points."""
    rng = np.random.default_rng([layout.seed, col, row])
    origin = (col * layout.tile_m, row * layout.tile_m)
    x, y, z, classes = scene_square(rng, points, layout.tile_m, origin, terrain_side=layout.side_m)
    return x + SURVEY_ORIGIN[0], y + SURVEY_ORIGIN[1], z, classes


def write_tile(path: Path, x, y, z, classes) -> None:
    """One LAZ tile, written beside its final name and renamed into place."""
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.offsets = np.array([*SURVEY_ORIGIN, 0.0])
    header.scales = np.full(3, SCALE_M)
    header.add_crs(pyproj.CRS.from_epsg(CRS_EPSG))
    las = laspy.LasData(header)
    # Rounded down, not to the nearest: a point stays in its tile's
    # half-open square instead of landing on the next tile's edge, where it
    # would make a task of its own.
    las.X, las.Y = (np.floor((v - offset) / SCALE_M).astype(np.int32) for v, offset in zip((x, y), SURVEY_ORIGIN))
    las.z = z
    las.classification = classes
    las.return_number = np.ones(x.size, dtype=np.uint8)
    las.number_of_returns = np.ones(x.size, dtype=np.uint8)
    with atomic_output(path) as temporary, open(temporary, "wb") as out:
        las.write(out, do_compress=True)


def complete_survey(directory: Path, layout: SurveyLayout) -> dict | None:
    """The manifest when `directory` holds this layout's survey, whole; else None."""
    try:
        manifest = json.loads((directory / MANIFEST).read_text())
        if manifest["layout"] != asdict(layout):
            return None
        if any((directory / t["file"]).stat().st_size != t["bytes"] for t in manifest["tiles"]):
            return None
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return manifest


def write_survey(directory: Path, layout: SurveyLayout, log: Callable[[str], None] = print) -> dict:
    """Writes the survey's tiles into `directory` (made when missing) unless
    it holds them already, then its manifest; returns the manifest."""
    found = complete_survey(directory, layout)
    if found is not None:
        log(f"survey: {directory} holds it already ({layout.points:,} points in {layout.tile_count} tiles)")
        return found
    directory.mkdir(parents=True, exist_ok=True)
    (directory / MANIFEST).unlink(missing_ok=True)
    tiles = []
    for done, (col, row, points) in enumerate(layout.tiles(), 1):
        path = directory / tile_name(col, row)
        write_tile(path, *tile_points(layout, col, row, points))
        tiles.append({"file": path.name, "col": col, "row": row, "points": points, "bytes": path.stat().st_size})
        if done % 20 == 0 or done == layout.tile_count:
            log(f"survey: {done} of {layout.tile_count} tiles written")
    manifest = {"layout": asdict(layout), "origin": SURVEY_ORIGIN, "crs": f"EPSG:{CRS_EPSG}", "tiles": tiles}
    (directory / MANIFEST).write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest
