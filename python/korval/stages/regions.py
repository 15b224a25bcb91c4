"""Regions: groups of object cells that hold no vegetation and either
continue the terrain at their rim (terrace edges) or stand out steeper
than `terrain_max_slope` over less than `steep_share` of their area with
walls (steps steeper than `wall_slope`) on less than that share of their
edge and rise more than `embankment_min_m` above their rim (embankments,
ridges) go back to the terrain, but for their steep cells.

A region is decided as a whole: a label can depend on any point of it (a
block of linked roofs, a long embankment), so its reach is not bounded by
a distance and it declares none.
"""

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .pipeline import Stage, State


def run(state: State, params: Parameters, progress: bool) -> str:
    grid, rasters, points = state.grid, state.rasters, state.points
    x, y, z, lowest = points["x"], points["y"], points["z"], rasters["lowest"]
    rasters["structured"] = grid.vertical_structure(x, y, z, lowest, params.above_m)
    before = rasters["objects"]
    lowest_at = grid.lowest_positions(x, y, z, lowest)
    rasters["objects"] = _terraces_returned(
        before, rasters["steep"], rasters["structured"], lowest, lowest_at, rasters["occupied"], params
    )
    return f"{(before & ~rasters['objects']).sum():,} object cells return to the terrain"


STAGE = Stage(
    name="regions",
    description="terrace edges and embankments back to the terrain",
    reads=("x", "y", "z", "lowest", "occupied", "objects", "steep"),
    writes=("objects", "structured"),
    run=run,
    reach_m=lambda _params: 0.0,
)


def _terraces_returned(objects, steep, structured, lowest, lowest_at, occupied, params):
    """The object cells, less those of terrain-like regions that stand out
    less than `terrain_max_slope`: terrace edges, ridges and embankments
    that the openings flagged.

    A region is a group of object cells, joined across gaps of one cell (a
    terrace edge flagged cell by cell is one region). It is terrain-like
    when it continues the terrain: at least `continued_share` of the
    occupied terrain cells within `rim_m` of it lie less than
    `terrace_step_m` below the highest lowest point near them; a roof or a
    crown rises more than that above the ground beside it. An embankment
    or a ridge with steep sides leaves no such rim, but the openings flag
    its top by a small margin: it is terrain-like too when it stands out
    steeper than `terrain_max_slope` over less than `steep_share` of its
    area, less than that share of the steps from the terrain into it are
    walls (`_edge_steps`; with no step seen, it stays an object), and it
    rises more than `embankment_min_m` above `continued_share` of its rim.
    A flat roof wider than a few times its height stands out gently too,
    but walls bound it all round; where points are sparse, a field of
    crops gives one return per pulse and no wall is seen, but most crops
    grow lower than that. Low vegetation is terrain-like too, but it has
    vertical structure (`structured` cells: returns spread above the
    lowest one), a terrace top is a surface: a region where
    `continued_share` of its occupied cells and rim is structured stays an
    object."""
    linked = ndimage.binary_closing(objects, np.ones((3, 3), dtype=bool)) | objects
    region, count = ndimage.label(linked, structure=np.ones((3, 3), dtype=bool))
    if count == 0:
        return objects
    region = np.where(objects, region, 0)
    size = 2 * max(1, round(params.rim_m / params.cell_m)) + 1
    top = ndimage.maximum_filter(np.where(objects & occupied, lowest, -np.inf), size, mode="constant", cval=-np.inf)
    beside = ndimage.maximum_filter(region, size, mode="constant")
    rim = ~objects & occupied & (beside > 0) & np.isfinite(top)
    below_top = top[rim] - lowest[rim]
    rim_cells = np.bincount(beside[rim], minlength=count + 1)
    continued = np.bincount(beside[rim], weights=below_top < params.terrace_step_m, minlength=count + 1)
    raised = np.bincount(beside[rim], weights=below_top > params.embankment_min_m, minlength=count + 1)
    around = np.where(objects, region, beside)
    seen = occupied & (around > 0)
    seen_cells = np.bincount(around[seen], minlength=count + 1)
    vegetated = np.bincount(around[seen & structured], minlength=count + 1)
    area = np.bincount(region.ravel(), minlength=count + 1)
    steep_area = np.bincount(region[steep], minlength=count + 1)
    steps, walls = _edge_steps(region, count, lowest, lowest_at, occupied, params.wall_slope)
    share = params.continued_share
    continuing = (continued >= share * rim_cells) & (rim_cells > 0)
    gentle = (steep_area < params.steep_share * area) & (walls < params.steep_share * steps)
    gentle &= raised >= share * rim_cells
    returned = (continuing | gentle) & (vegetated < share * seen_cells)
    returned[0] = False
    return objects & ~(returned[region] & ~steep)


def _edge_steps(region, count, lowest, lowest_at, occupied, wall_slope):
    """Per region, the steps from an occupied terrain cell (region 0) to a
    neighbouring occupied cell of the region, and how many of them are
    walls: the region's lowest point rises more than `wall_slope` times
    the distance between the two lowest points (`lowest_at`: their x and
    y). Neighbours share a cell edge: a wall seen from farther off looks
    gentler (where points are sparse, few steps are seen at all)."""
    at_x, at_y = lowest_at
    rows, cols = region.shape
    steps = np.zeros(count + 1)
    walls = np.zeros(count + 1)
    for dr, dc in ((0, 1), (1, 0)):
        a = (slice(0, rows - dr), slice(0, cols - dc))
        b = (slice(dr, rows), slice(dc, cols))
        for inner, outer in ((a, b), (b, a)):
            edge = occupied[inner] & occupied[outer] & (region[inner] > 0) & (region[outer] == 0)
            rise = lowest[inner][edge] - lowest[outer][edge]
            run = np.hypot(at_x[inner][edge] - at_x[outer][edge], at_y[inner][edge] - at_y[outer][edge])
            steps += np.bincount(region[inner][edge], minlength=count + 1)
            walls += np.bincount(region[inner][edge], weights=rise > wall_slope * run, minlength=count + 1)
    return steps, walls
