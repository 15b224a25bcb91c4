"""Lowest surface: the lowest point of every grid cell (`cell_m`); cells
without a point are filled from coarser levels of the grid (push-pull, up
to `cell_m * 2**fill_levels` away)."""

import numpy as np

from ..errors import InputError
from ..parameters import Parameters
from .grid import fill
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    grid, points = state.grid, state.points
    lowest = grid.lowest(points["x"], points["y"], points["z"])
    occupied = np.isfinite(lowest)
    if occupied.sum() < params.least_occupied_cells:
        raise InputError(
            f"too few points to model the terrain: {points['x'].size:,} points fill {occupied.sum()} grid cell(s) "
            f"of {params.cell_m:g} m, at least {params.least_occupied_cells} are needed"
        )
    state.rasters.update(lowest=lowest, occupied=occupied, surface=fill(lowest, occupied, params.fill_levels))
    return f"{grid.rows:,} x {grid.cols:,} cells of {params.cell_m:g} m, {occupied.sum():,} occupied"


def reach_m(params: Parameters) -> float:
    """A fill block of `cell_m * 2**fill_levels` and the bilinear read of
    its neighbour's."""
    return 2 * params.cell_m * 2**params.fill_levels


STAGE = Stage(
    name="lowest surface",
    description="lowest point per cell, fill",
    reads=("x", "y", "z"),
    writes=("lowest", "occupied", "surface"),
    run=run,
    reach_m=reach_m,
)
