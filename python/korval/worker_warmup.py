"""A worker plugin that runs a small tile through a survey task's steps in
each local worker as it starts: a worker's first task would otherwise pay
for what the first call of each library costs (the LAZ codec's and SciPy's
lazy imports, the native module's first calls, the first allocations):
0.03 s of a 0.85 s tile of 250,000 points, a fifth of 0.1 s that the
warm-up takes at the cluster's start, in every worker at once. Imported
only where Dask distributed is."""

import logging
import tempfile
from pathlib import Path
from typing import Any

import laspy
import numpy as np
from distributed import WorkerPlugin

from .lasio import read_cloud, write_classified
from .parameters import Parameters
from .selection import DEFAULT_IGNORED_CLASSES, classify_candidates, ground_candidates, left_alone

_log = logging.getLogger("korval")

# The small tile: a gentle slope with a box on it, enough points for the
# classifier's every stage to run.
WARM_UP_SIDE_M = 120.0
WARM_UP_POINTS = 20_000


class WarmUp(WorkerPlugin):
    """Runs `warm_up` with the survey's parameters in every worker that joins."""

    def __init__(self, params: Parameters) -> None:
        self.params = params

    def setup(self, worker: Any) -> None:
        try:
            warm_up(self.params)
        except Exception as error:  # a worker that cannot classify says so in its tasks' results
            _log.debug(f"warm-up: {error}")


def warm_up(params: Parameters) -> None:
    """Writes a small LAZ tile, reads it by bounds, classifies it and writes
    and reads back its output, as a survey's task does; in a temporary
    directory that goes with it."""
    from .survey import written_counts

    rng = np.random.default_rng(0)
    x, y = rng.uniform(0, WARM_UP_SIDE_M, (2, WARM_UP_POINTS))
    z = 0.02 * x + rng.normal(0, 0.03, x.size) + 6.0 * ((np.abs(x - 60) < 8) & (np.abs(y - 60) < 8))
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales, header.offsets = [0.01] * 3, [0.0] * 3
    las = laspy.LasData(header)
    las.x, las.y, las.z = x, y, z
    with tempfile.TemporaryDirectory(prefix="korval-warm-up-") as directory:
        tile, output = Path(directory) / "tile.laz", Path(directory) / "classified.laz"
        las.write(tile)
        cloud = read_cloud(tile, unit_m=1.0, bounds=(0.0, 0.0, WARM_UP_SIDE_M, WARM_UP_SIDE_M))
        ground = classify_candidates(cloud, ground_candidates(cloud), params=params)
        write_classified(cloud, ground, output, untouched=left_alone(cloud, DEFAULT_IGNORED_CLASSES))
        written_counts(output)
