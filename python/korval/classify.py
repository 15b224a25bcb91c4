"""A ground classifier for airborne point clouds: a terrain model on a grid,
then every point labelled by its height above it. The method is a pipeline
of stages (`korval.stages`), each in its own module with its parameters:

1. lowest surface (`stages/lowest.py`): far outliers in height set aside,
   the lowest point per cell, filled;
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
is `ground_reach_m`: the sum of the stages' reaches (338 m with the default
parameters); a tile of a survey reads that much around it. An object region
and a detached piece of terrain are decided as a whole (`stages/regions.py`,
`stages/pieces.py`), and a grown point on any point of its piece of grown
ground: these reach farther where they are larger.

A cloud falls into groups whose points lie farther apart than that reach
(`point_groups`), each classified on a grid of its own: the grids cover the
points, not the space between distant clusters.

All thresholds are in `Parameters`, in metres: convert the cloud to metres
first.
"""

import math
import os
import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .errors import InputError, NoGroundWarning, PrecisionWarning
from .parameters import DEFAULT_PARAMETERS, Parameters
from .stages import STAGES, Grid, initial_state, reach_m, run_stages
from .stages.lowest import far_outliers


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
    reach = ground_reach_m(params)
    groups = point_groups(x, y, block, reach)
    ground = np.zeros(x.size, dtype=bool)
    modelled = 0
    for number, members in enumerate(groups, start=1):
        gx, gy, gz = (a if len(groups) == 1 else a[members] for a in (x, y, z))
        origin = block_origin(gx, gy, params)
        gx, gy = gx - origin[0], gy - origin[1]
        outliers = far_outliers(Grid.covering(gx, gy, params.cell_m, params.fill_levels), gx, gy, gz, params)
        kept = np.arange(x.size)[members]
        if outliers.any():
            gx, gy, gz, kept = gx[~outliers], gy[~outliers], gz[~outliers], kept[~outliers]
        state = initial_state(gx, gy, gz, params, origin, int(outliers.sum()))
        if len(groups) > 1 and np.unique(state.points["cells"]).size < params.least_occupied_cells:
            continue  # too few cells for a terrain model of its own: no ground there
        group_dir = debug_dir if debug_dir is None or len(groups) == 1 else os.path.join(debug_dir, f"group-{number}")
        run_stages(STAGES, state, params, progress=progress, timings=timings, debug_dir=group_dir, crs=crs)
        ground[kept] = state.points["ground"]
        modelled += 1
    if not modelled:
        raise InputError(
            f"too few points to model the terrain: {x.size:,} points in {len(groups)} groups more than {reach:g} m "
            f"apart, none filling {params.least_occupied_cells} grid cells of {params.cell_m:g} m"
        )
    if not ground.any():
        warnings.warn(
            f"no ground found: none of the {x.size:,} points lies on the terrain model (points farther apart "
            f"than the fill reaches, {block:g} m)",
            NoGroundWarning,
            stacklevel=2,
        )
    return ground


def block_origin(x, y, params: Parameters) -> tuple[float, float]:
    """The multiple of the fill block (`cell_m * 2**fill_levels`) at or
    south-west of every point: where the classifier centres the coordinates,
    so that grids anchored there are a survey's tiles' grids too."""
    block = params.cell_m * 2**params.fill_levels
    return math.floor(x.min() / block) * block, math.floor(y.min() / block) * block


def point_groups(x, y, block: float, reach: float) -> list[Any]:
    """The points in groups whose blocks (squares of `block` from the
    coordinate origin) lie more than `reach` apart along x or y: no label
    depends on a point of another group, so each is classified on a grid
    of its own and the grids cover where points are, not the area between.
    The groups come from cuts at such gaps along x, then y within each
    part, and so on until no part has a gap along either; one group is a
    slice of all the points."""
    blocks = np.floor(x / block), np.floor(y / block)
    # Blocks this many apart along an axis hold points more than `reach` apart.
    apart = 1 + reach / block
    parts, groups = [(np.arange(x.size), 0, True)], []
    while parts:
        # `unchecked`: the other axis may have gaps (this part was cut since it was searched).
        members, axis, unchecked = parts.pop()
        at = blocks[axis][members]
        order = np.argsort(at, kind="stable")
        cuts = np.flatnonzero(np.diff(at[order]) > apart) + 1
        if cuts.size:
            parts.extend((piece, 1 - axis, True) for piece in np.split(members[order], cuts))
        elif unchecked:
            parts.append((members, 1 - axis, False))
        else:
            groups.append(members)
    return [slice(None)] if len(groups) == 1 else [np.sort(members) for members in groups]


def ground_reach_m(params: Parameters | None = None) -> float:
    """How far, in metres, a point's label can depend on other points: the
    buffer a tile of a survey needs around it so that its labels are the
    ones the whole survey would get: the sum of the stages' declared
    reaches (`Stage.reach_m`). Object regions and detached pieces of terrain
    are decided whole and reach farther where they are larger:
    docs/package.md."""
    return reach_m(STAGES, DEFAULT_PARAMETERS if params is None else params)


def _checked_coordinates(*xyz: ArrayLike) -> tuple[NDArray[np.float64], ...]:
    _warn_narrow_floats(xyz)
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


def _warn_narrow_floats(xyz: tuple[ArrayLike, ...]) -> None:
    """A `PrecisionWarning` when a coordinate array holds floats narrower
    than 64 bits: a float32 keeps 24 bits, so at projected magnitudes its
    values lie metres apart (0.5 m at a northing of 5e6 m), and converting
    cannot bring back what it lost."""
    spacing = {}
    for name, values in zip("xyz", map(np.asarray, xyz), strict=True):
        if values.dtype.kind == "f" and values.dtype.itemsize < 8:
            magnitude = np.abs(values[np.isfinite(values)])
            spacing[name] = (values.dtype, float(np.spacing(magnitude.max())) if magnitude.size else 0.0)
    if not spacing:
        return
    worst = max(spacing, key=lambda name: spacing[name][1])
    kinds = ", ".join(f"{name} {dtype}" for name, (dtype, _) in spacing.items())
    warnings.warn(
        f"coordinates narrower than float64 ({kinds}): converted, but their values lie up to "
        f"{spacing[worst][1]:.3g} m apart (at the largest |{worst}|); pass float64 to keep their precision",
        PrecisionWarning,
        stacklevel=3,
    )
