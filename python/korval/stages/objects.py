"""Objects: the lowest surface is opened (a minimum, then a maximum filter)
with square windows of growing half-width, up to `max_window_m`. A cell
that an opening lowers by more than `max_slope` times the window's
half-width stands out more than terrain of that slope could: an object (a
roof, a canopy, a bridge deck). Terrain slopes and steps survive every
window narrower than their extent. Filled by averaging, the empty cells
along a wall ramp down from a roof, and each opening would lower a low,
wide roof a little from its edge: so the openings also run over the lowest
surface with each empty cell within `nearest_fill_m` of a point taking the
nearest cell's lowest point (a wall stays a step), and a cell lowered
enough in either is an object. The cells lowered by more than
`terrain_max_slope` times the half-width in both surfaces are steep: the
later stages that return object cells to the terrain keep those (the
nearest points' fill puts steps between the points of a sparse slope).

With the stages up to the labels, this is the simple morphological filter
of Pingel, Clarke and McBride (2013) with square windows and a multilevel
fill in place of their spring interpolation.
"""

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    rasters = state.rasters
    surfaces = [rasters["surface"]]
    if params.nearest_fill_m > 0:
        surfaces.append(_nearest_filled(rasters["lowest"], rasters["occupied"], rasters["surface"],
                                        params.nearest_fill_m / params.cell_m))  # fmt: skip
    rasters["objects"], rasters["steep"] = _object_cells(surfaces, params, progress)
    return f"{(rasters['objects'] & rasters['occupied']).sum():,} occupied cells are objects"


def reach_m(params: Parameters) -> float:
    """A minimum, then a maximum filter of half-width `max_window_m`."""
    return 2 * params.max_window_m


STAGE = Stage(
    name="objects",
    description="progressive opening",
    reads=("lowest", "occupied", "surface"),
    writes=("objects", "steep"),
    run=run,
    reach_m=reach_m,
)


def _nearest_filled(lowest, occupied, surface, reach):
    """`lowest` where `occupied`; an empty cell within `reach` cells of an
    occupied one takes the lowest point of the nearest; `surface` elsewhere."""
    distance, (row, col) = ndimage.distance_transform_edt(~occupied, return_indices=True)
    return np.where(distance <= reach, lowest[row, col], surface)


def _object_cells(surfaces, params, progress):
    """Cells that an opening of half-width r cells lowers by more than
    max_slope * r * cell_m in any of `surfaces`, for r = 1 ...
    max_window_m / cell_m; and those it lowers by more than
    terrain_max_slope * r * cell_m in all of them.

    Each opening is compared with the one before: an object stands out in
    a single step. Where the empty cells along a wall ramp down from a roof
    (filled by averaging), each opening lowers a low, wide roof a little
    from its edge, none by enough; filled from the nearest points, a wall
    stays a step, but so does the rise between two points of a sparse
    slope, which the openings lower steeply."""
    objects = np.zeros(surfaces[0].shape, dtype=bool)
    steep = np.ones(surfaces[0].shape, dtype=bool)
    windows = range(1, int(round(params.max_window_m / params.cell_m)) + 1)
    for surface in surfaces:
        # Beyond the fill's reach the surface is NaN: open it as if it were high.
        surface = np.where(np.isnan(surface), np.nanmax(surface, initial=0.0), surface)
        steep_here = np.zeros(surface.shape, dtype=bool)
        for radius in _progress(windows, progress):
            size = 2 * radius + 1
            opened = ndimage.maximum_filter(ndimage.minimum_filter(surface, size, mode="nearest"), size, mode="nearest")
            lowered = surface - opened
            objects |= lowered > params.max_slope * radius * params.cell_m
            steep_here |= lowered > params.terrain_max_slope * radius * params.cell_m
            surface = opened
        steep &= steep_here
    return objects, steep


def _progress(items, enabled):
    try:
        from tqdm import tqdm
    except ImportError:  # the bar is a nicety
        enabled = False
    return tqdm(items, desc="openings", unit="window", leave=False) if enabled else items
