"""Pieces: where objects crowd, no window of the openings fits between
them. The cells left fall into pieces where the lowest surface is smooth
(joined only through cells within `nearest_fill_m` of a point: farther off
the fill ramps from a roof cut by the cloud's edge down to the ground), and
a piece smaller than `detached_area_m2` that lies wholly above the terrain
around it (a low roof amid higher ones, a deck) is an object too; so is a
larger piece that lies wholly above the other terrain (a roof cut by the
cloud's edge, or set into a hillside between the ground and a taller
building), its pieces joined only through cells next to a point, and the
densification does not enter it. A block of linked roofs is one region,
decided as a whole: the yards and terraces inside it that the terrain
continues into smoothly (the lowest surface bending by at most `max_slope`
per cell, with no vegetation) go back to the terrain, unless steep.

A piece is decided as a whole: a label can depend on any point of it (at
most `detached_area_m2` / `cell_m` metres along a thin one, plus
`max_window_m` for its plane), and an object cell the terrain continues
into on any point of the smooth surface joining it to the terrain, so the
stage declares no reach of its own.
"""

import numpy as np
from scipy import ndimage

from ..parameters import Parameters
from .pipeline import Stage, State
from .surfaces import linked_pieces, rises, terrain_pieces, wholly_raised


def run(state: State, params: Parameters, progress: bool) -> str:
    rasters = state.rasters
    objects, surface, lowest, occupied = rasters["objects"], rasters["surface"], rasters["lowest"], rasters["occupied"]
    raised_large = _raised_large_pieces(objects, surface, lowest, occupied, params)
    raised = _raised_pieces(objects, surface, lowest, occupied, params) | raised_large
    objects = objects | raised
    continued = _continued_terrain(objects, rasters["steep"], rasters["structured"], surface, occupied, params)
    rasters["objects"], rasters["raised_large"] = objects & ~continued, raised_large
    return f"{raised.sum():,} cells of raised pieces, {continued.sum():,} object cells continue the terrain"


STAGE = Stage(
    name="pieces",
    description="raised pieces of terrain, yards among roofs",
    reads=("lowest", "occupied", "surface", "objects", "steep", "structured"),
    writes=("objects", "raised_large"),
    run=run,
    reach_m=lambda _params: 0.0,
)


def _continued_terrain(objects, steep, structured, surface, occupied, params):
    """The object cells that the terrain continues into smoothly: yards,
    terraces and courtyards inside a block of linked roofs, which the
    region tests decide only as a whole.

    Cells join along a row or a column where the filled lowest surface
    bends by at most `max_slope` per cell on both sides of the link (its
    rise changes by at most `max_slope` times `cell_m`): terrain, sloped
    or level, continues that smoothly, while a roof set against it meets
    it at a wall or a kink (a level roof on a slope). Cells joined are
    occupied, or empty between two occupied ones (scan lines leave single
    empty cells; a fill over wider holes ramps smoothly up a wall).
    Vegetated object cells (`structured`) never join. An occupied object
    cell, not steep, joined to at least `continued_terrain_m2` of occupied
    terrain cells is terrain."""
    bridged = occupied.copy()
    bridged[:, 1:-1] |= occupied[:, :-2] & occupied[:, 2:]
    bridged[1:-1, :] |= occupied[:-2, :] & occupied[2:, :]
    joinable = bridged & ~(structured & objects)
    bend = params.max_slope * params.cell_m
    piece, count = linked_pieces(surface, joinable, lambda s, k: _even_links(s, k, bend))
    terrain_cells = np.bincount(piece[joinable & occupied & ~objects], minlength=count + 1)
    continued = terrain_cells[piece] * params.cell_m**2 >= params.continued_terrain_m2
    return objects & occupied & ~steep & joinable & continued


def _even_links(surface, known, bend):
    """For each cell and its neighbour along a row (shape (rows, cols - 1)):
    both known, and the rise between them differs by at most `bend` from
    the rise before and from the rise after."""
    rise, before, after = rises(surface)
    with np.errstate(invalid="ignore"):
        even = (np.abs(rise - before) <= bend) & (np.abs(rise - after) <= bend)
    return even & known[:, :-1] & known[:, 1:]


def _raised_pieces(objects, surface, lowest, occupied, params):
    """Cells of detached pieces of terrain that lie wholly above the terrain
    around them: a low roof amid higher ones, a structure at the cloud's
    edge, a deck, where no window of the openings fits between objects.

    The cells left by the openings fall into pieces: neighbours join when
    the lowest surface steps less than `terrace_step_m` between them, or
    changes its slope by less than that (steep terrain stays one piece; a
    wall cuts it). Only cells within `nearest_fill_m` (at least a cell) of
    a point join: farther off the fill only guesses the surface, and it
    ramps smoothly from a roof cut by the cloud's edge, or beside a gap in
    the data, down to the ground around, joining the two. A piece of
    `detached_area_m2` or more is terrain. A smaller one is an object when
    every occupied cell of it lies more than `above_m` plus `raised_spreads`
    times the spread of that terrain above the plane fitted to it within
    `max_window_m` (the terrain's own roughness: a hilltop or a ridge crest
    between flagged slopes stays)."""
    reach = max(params.nearest_fill_m / params.cell_m, 1.0)
    known, piece, area = _terrain_left(objects, surface, occupied, reach, params)
    terrain = known & (area[piece] >= params.detached_area_m2)
    detached = known & ~terrain
    tested = detached & occupied
    if not tested.any():
        return np.zeros(known.shape, dtype=bool)
    raised = wholly_raised(piece, area.size, tested, lowest, lowest, terrain & occupied, params)
    return detached & raised[piece]


def _raised_large_pieces(objects, surface, lowest, occupied, params):
    """Cells of detached pieces of terrain of `detached_area_m2` or more
    that lie wholly above the other terrain around them (`wholly_raised`,
    against the pieces of that area but their own): a roof cut by the
    cloud's edge, or set into a hillside between the ground and a taller
    building, where no window of the openings fits. Here only cells next
    to a point join: beyond the cloud's edge the fill ramps from such a
    roof down to the ground within `nearest_fill_m` too. The growth does
    not enter these cells: level with the uphill ground, it would carry
    the roof back."""
    raised = np.zeros(objects.shape, dtype=bool)
    if params.detached_area_m2 <= 0:
        return raised
    known, piece, area = _terrain_left(objects, surface, occupied, 1.0, params)
    terrain = known & occupied & (area[piece] >= params.detached_area_m2)
    radius = max(1, int(round(params.max_window_m / params.cell_m)))
    for label, box in enumerate(ndimage.find_objects(piece), start=1):
        if box is None or area[label] < params.detached_area_m2:
            continue
        # The piece's bounding box and the planes' reach around it.
        around = tuple(slice(max(b.start - radius, 0), b.stop + radius) for b in box)
        own = piece[around] == label
        others = terrain[around] & ~own
        if others.any() and wholly_raised(own.astype(np.int64), 2, own & occupied[around], lowest[around],
                                           lowest[around], others, params)[1]:  # fmt: skip
            raised[around] |= own
    return raised


def _terrain_left(objects, surface, occupied, reach, params):
    """The cells the openings leave, within `reach` cells of a point, where
    the lowest surface is known; the pieces they fall into
    (`terrain_pieces`, 0 elsewhere) and each piece's area in m²."""
    known = ~objects & np.isfinite(surface) & (ndimage.distance_transform_edt(~occupied) <= reach)
    piece = terrain_pieces(surface, known, params.terrace_step_m)
    area = np.bincount(piece[known], minlength=piece.max() + 1) * params.cell_m**2
    return known, piece, area
