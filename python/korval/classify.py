"""A ground classifier for airborne point clouds: a terrain model on a grid,
then every point labelled by its height above it. The method is a pipeline
of stages (`korval.stages`), each in its own module with its parameters:

1. lowest surface (`stages/lowest.py`): the lowest point per cell, filled;
2. objects (`stages/objects.py`): progressive openings flag what stands out;
3. regions (`stages/regions.py`): terrace edges and embankments go back;
4. pieces (`stages/pieces.py`): raised pieces of terrain become objects,
   yards among roofs go back;
5. terrain (`stages/terrain.py`): the terrain model, without low outliers;
6. labels (`stages/labels.py`): ground is what lies near the model;
7. densification (`stages/densification.py`, `stages/tin.py`): ground grows
   as in a TIN densification into what the openings flattened;
8. summits (`stages/summits.py`): lone returns standing above the ground
   around them leave it;
9. dense ground (`stages/dense.py`): where points are dense, robust local
   planes decide the ground under grass and understory.

Every grid is anchored at multiples of the fill's largest block,
`cell_m * 2**fill_levels`, from the origin of the coordinates given, so that
tiles of a survey share cell boundaries: the coordinates are centred on such
a multiple, which keeps the anchoring and the precision of projected
coordinates with large offsets. How far a label can depend on other points
is `ground_reach_m`: the sum of the stages' reaches (341 m with the default
parameters); a tile of a survey reads that much around it. An object region
and a detached piece of terrain are decided as a whole (`stages/regions.py`,
`stages/pieces.py`), and a grown point on any point of its piece of grown
ground: these reach farther where they are larger.

All thresholds are in `Parameters`, in metres: convert the cloud to metres
first.
"""

import math
import os
import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .errors import InputError, NoGroundWarning
from .parameters import DEFAULT_PARAMETERS, Parameters
from .stages import STAGES, initial_state, reach_m, run_stages


def classify_ground(
    x: ArrayLike,
    y: ArrayLike,
    z: ArrayLike,
    *,
    params: Parameters | None = None,
    progress: bool = False,
    timings: dict[str, float] | None = None,
    debug_dir: str | os.PathLike[str] | None = None,
    crs: Any = None,
) -> NDArray[np.bool_]:
    """Classifies ground in a point cloud given in metres.

    Returns a bool array, True for ground, one entry per point. `params`
    defaults to `DEFAULT_PARAMETERS` (airborne data); `progress` shows a
    progress bar over the openings on stderr; `timings`, when given,
    receives the seconds spent per stage (added to what it holds). A line
    per stage goes to the "korval" logger at INFO level. With `debug_dir`,
    every raster a stage writes goes into that directory as a GeoTIFF
    (georeferenced in the coordinates given, with `crs`, a `pyproj.CRS`,
    when given) for inspection.

    Raises `InputError` for arrays of different lengths, an empty cloud, a NaN
    or infinite coordinate, all points at one spot, too few points to model
    the terrain (fewer than `least_occupied_cells` occupied grid cells), or a cloud too wide
    for one grid. A cloud where no point lies on the terrain model gives an
    all-False result and a `NoGroundWarning`.

    The grids are anchored at multiples of `cell_m * 2**fill_levels` from the
    coordinate origin: the same points shifted by a multiple of that block
    get the same labels, and tiles of a survey share cell boundaries. The
    coordinates are centred on such a multiple near the cloud's south-west
    corner before anything else, so that projected coordinates with large
    offsets (UTM northings of 5e6 m) lose no precision.
    """
    params = DEFAULT_PARAMETERS if params is None else params
    x, y, z = _checked_coordinates(x, y, z)
    block = params.cell_m * 2**params.fill_levels
    origin = math.floor(x.min() / block) * block, math.floor(y.min() / block) * block
    x, y = x - origin[0], y - origin[1]
    state = initial_state(x, y, z, params, origin)
    run_stages(STAGES, state, params, progress=progress, timings=timings, debug_dir=debug_dir, crs=crs)
    ground = state.points["ground"]
    if not ground.any():
        warnings.warn(
            f"no ground found: none of the {x.size:,} points lies on the terrain model (points farther apart "
            f"than the fill reaches, {block:g} m)",
            NoGroundWarning,
            stacklevel=2,
        )
    return ground


def ground_reach_m(params: Parameters | None = None) -> float:
    """How far, in metres, a point's label can depend on other points: the
    buffer a tile of a survey needs around it so that its labels are the
    ones the whole survey would get: the sum of the stages' declared
    reaches (`Stage.reach_m`). Object regions and detached pieces of terrain
    are decided whole and reach farther where they are larger:
    docs/package.md."""
    return reach_m(STAGES, DEFAULT_PARAMETERS if params is None else params)


def _checked_coordinates(*xyz: ArrayLike) -> tuple[NDArray[np.float64], ...]:
    arrays = tuple(np.ascontiguousarray(a, dtype=np.float64) for a in xyz)
    if any(a.ndim != 1 for a in arrays) or len({a.size for a in arrays}) != 1:
        shapes = ", ".join(str(a.shape) for a in arrays)
        raise InputError(f"x, y and z must be 1-D arrays of one length (got shapes {shapes})")
    n = arrays[0].size
    if n == 0:
        raise InputError("empty cloud: there are no points to classify")
    finite = np.isfinite(arrays[0]) & np.isfinite(arrays[1]) & np.isfinite(arrays[2])
    if not finite.all():
        bad = np.flatnonzero(~finite)
        raise InputError(
            f"{bad.size:,} of {n:,} points have a NaN or infinite coordinate (the first at index {bad[0]})"
        )
    x, y = arrays[0], arrays[1]
    if x.min() == x.max() and y.min() == y.max():
        raise InputError(f"all {n:,} points lie at one spot (x {x[0]:.3f} m, y {y[0]:.3f} m): nothing to classify")
    return arrays
