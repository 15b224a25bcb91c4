"""The pipeline: a shared, explicit state (the grid and its georeference,
named rasters, per-point arrays) and the stages that read and write it, run
in order, timed, logged a line each, their rasters written for inspection
when asked."""

import contextlib
import logging
import os
import re
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..errors import OutputError
from ..parameters import Parameters, parameter_fields
from .grid import Grid

_log = logging.getLogger("korval")


@dataclass
class State:
    """What the stages share: the grid, rasters of its shape (row 0 the
    southernmost) and arrays of one value per point, each by name. The
    points start as x, y, z (metres, centred on the grid's origin) and
    `cells` (the flat index of each point's cell)."""

    grid: Grid
    rasters: dict[str, NDArray[Any]] = field(default_factory=dict)
    points: dict[str, NDArray[Any]] = field(default_factory=dict)
    # Far outliers set aside before the grid was made (`lowest.far_outliers`): no stage sees them.
    set_aside: int = 0

    def holds(self, name: str) -> bool:
        return name in self.rasters or name in self.points


def initial_state(x, y, z, params: Parameters, origin: tuple[float, float] = (0.0, 0.0), set_aside: int = 0) -> State:
    """The state the first stage reads: the grid covering the points
    (centred coordinates, `origin` where they were centred from) and the
    points with their cells; `set_aside` far outliers left out of them."""
    grid = Grid.covering(x, y, params.cell_m, params.fill_levels, origin)
    return State(grid, points={"x": x, "y": y, "z": z, "cells": grid.cell_of(x, y)}, set_aside=set_aside)


@dataclass(frozen=True)
class Stage:
    """A step of the classifier. `run(state, params, progress)` reads the
    names in `reads`, writes those in `writes` and returns the summary
    line logged for it; `reach_m(params)` is how far, in metres, a value it
    writes can depend on values it reads; `runs(params)` says whether the
    parameters switch it on. A stage that `refines_ground` runs only when
    there is ground to refine."""

    name: str
    description: str
    reads: tuple[str, ...]
    writes: tuple[str, ...]
    run: Callable[[State, Parameters, bool], str]
    reach_m: Callable[[Parameters], float]
    runs: Callable[[Parameters], bool] = lambda _params: True
    refines_ground: bool = False

    @property
    def title(self) -> str:
        """The name the timings and the stage table show."""
        return f"{self.name}: {self.description}"

    def parameters(self) -> tuple[str, ...]:
        """The names of the fields of `Parameters` in this stage's group."""
        return tuple(f.name for f in parameter_fields() if f.metadata["stage"] == self.name)


class Stages:
    """Wall-clock seconds per named stage, added into `seconds` (a stage
    entered again accumulates); a new dict when none is given."""

    def __init__(self, seconds: dict[str, float] | None = None) -> None:
        self.seconds = {} if seconds is None else seconds

    @contextlib.contextmanager
    def __call__(self, name: str) -> Iterator[None]:
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start


def run_stages(
    stages: tuple[Stage, ...],
    state: State,
    params: Parameters,
    *,
    progress: bool = False,
    timings: dict[str, float] | None = None,
    debug_dir: str | os.PathLike[str] | None = None,
    crs: Any = None,
) -> State:
    """Runs the stages in order on `state`, each timed into `timings` under
    its title and logged at INFO; with `debug_dir`, every raster a stage
    writes goes there as a GeoTIFF named after the stage's position, its
    name and the raster's (`03-regions-objects.tif`)."""
    timer = Stages(timings)
    for number, stage in enumerate(stages, start=1):
        missing = [name for name in stage.reads if not state.holds(name)]
        assert not missing, f"{stage.name} reads {missing}, which no stage before wrote"
        if not stage.runs(params) or stage.refines_ground and not state.points["ground"].any():
            continue
        with timer(stage.title):
            summary = stage.run(state, params, progress)
        _log.info(f"{stage.name}: {summary}")
        if debug_dir is not None:
            write_rasters(Path(debug_dir), f"{number:02d}-{_slug(stage.name)}", stage, state, crs)
    return state


def write_rasters(directory: Path, prefix: str, stage: Stage, state: State, crs: Any) -> None:
    """The rasters `stage` writes, as GeoTIFFs in `directory` (made when
    missing): bool rasters as 0 and 1, what is not finite as nodata."""
    from ..raster import write_geotiff

    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise OutputError(f"{directory}: cannot make the directory of the stages' rasters ({error.strerror})") from None
    for name in stage.writes:
        if name not in state.rasters:
            continue
        values = np.asarray(state.rasters[name], dtype=np.float64)
        values = np.where(np.isfinite(values), values, np.nan)[::-1]  # row 0 the northernmost
        write_geotiff(directory / f"{prefix}-{_slug(name)}.tif", values, state.grid.transform(), crs)


def _slug(name: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def reach_m(stages: tuple[Stage, ...], params: Parameters) -> float:
    """The sum of the stages' reaches: how far a label can depend on other
    points along the chain."""
    return float(sum(stage.reach_m(params) for stage in stages))
