"""The growth's TIN: the lowest ground point per block of cells, the
lattice of blocks triangulated, and the facet that holds each cell's
centre, found by rasterising the facets over the cells that hold
candidates (a point location per point would cost more than the whole
pipeline at 10^6 points)."""

import numpy as np
from scipy import ndimage


def on_facets(grid, corners, x, y, cells, points, reach=0):
    """The `points` whose `cells` lie under a facet of the TIN (`corners`:
    point indices, shape (m, 3)), and the row of that facet for each. The
    TIN ends at its outermost vertices, short of the cloud's edge: with
    `reach` (cells) above 0, a point past them within that of a facet takes
    the nearest, whose plane continues the ground there."""
    facet = _facet_per_cell(grid, x[corners], y[corners], cells)
    at = facet[cells]
    outside = at < 0
    if reach > 0 and outside.any():
        at[outside] = _nearest_facet(grid, x[corners], y[corners], cells[outside], reach)
    return points[at >= 0], at[at >= 0]


def _nearest_facet(grid, tx, ty, cells, reach):
    """The triangle (row of `tx`, `ty`) holding the centre of the cell
    nearest to each of `cells` within `reach` cells, -1 where none."""
    dr, dc = np.mgrid[-reach : reach + 1, -reach : reach + 1]
    by_distance = np.argsort(dr * dr + dc * dc, axis=None, kind="stable")
    dr, dc = dr.ravel()[by_distance], dc.ravel()[by_distance]
    row = cells[:, None] // grid.cols + dr
    col = cells[:, None] % grid.cols + dc
    inside = (row >= 0) & (row < grid.rows) & (col >= 0) & (col < grid.cols)
    around = np.where(inside, row * grid.cols + col, -1)
    facet = _facet_per_cell(grid, tx, ty, np.unique(around[inside]))
    found = np.where(inside, facet[np.maximum(around, 0)], -1)
    first = np.argmax(found >= 0, axis=1)  # the nearest: offsets run by distance
    return found[np.arange(cells.size), first]


def facet_offset(x, y, z, corners, px, py, pz):
    """The signed perpendicular distance of points (px, py, pz) from the
    planes of their facets (`corners`, one row per point; positive above),
    and their distance from the nearest corner."""
    ax, ay, az = x[corners[:, 0]], y[corners[:, 0]], z[corners[:, 0]]
    ux, uy, uz = (v[corners[:, 1]] - a for v, a in ((x, ax), (y, ay), (z, az)))
    vx, vy, vz = (v[corners[:, 2]] - a for v, a in ((x, ax), (y, ay), (z, az)))
    nx, ny, nz = uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx
    # nz is twice the facet's area seen from above: never zero (_quad_triangles), its sign turns the normal up.
    offset = (px - ax) * nx + (py - ay) * ny + (pz - az) * nz
    offset = offset / np.sqrt(nx * nx + ny * ny + nz * nz) * np.sign(nz)
    reach = np.sqrt(np.min((px[:, None] - x[corners]) ** 2 + (py[:, None] - y[corners]) ** 2
                           + (pz[:, None] - z[corners]) ** 2, axis=1))  # fmt: skip
    return offset, reach


def lattice_facets(vertex, x, y, hole):
    """The triangles (point indices, shape (m, 3)) of a lattice of vertices
    (`vertex`: a point index per block, -1 where none). An empty block
    within `hole` blocks of a vertex takes the nearest, as in a Voronoi
    diagram, so that each 2 x 2 group of blocks gives the triangles of the
    distinct vertices it holds: they span holes as a Delaunay triangulation
    would, and no triangle is wider than the holes they span."""
    empty = vertex < 0
    if empty.all():
        return np.empty((0, 3), dtype=np.int32)
    distance, nearest = ndimage.distance_transform_edt(empty, return_indices=True)
    filled = np.where(distance <= hole, vertex[nearest[0], nearest[1]], -1)
    return _quad_triangles(filled, empty, x, y)


def _quad_triangles(vertex, repeated, x, y):
    """The triangles of each 2 x 2 group of a lattice of point indices (-1:
    none): two split along the shorter diagonal where the four differ, the
    one of the three that differ otherwise. A triangle can come from several
    groups only where `repeated` marks a block holding a vertex of another
    one: those are kept once. Triangles with no area are left out."""
    quads = (
        (slice(None, -1), slice(None, -1)),
        (slice(None, -1), slice(1, None)),
        (slice(1, None), slice(None, -1)),
        (slice(1, None), slice(1, None)),
    )
    a, b, c, d = (vertex[q].ravel() for q in quads)
    b = np.where(b == a, -1, b)
    c = np.where((c == a) | (c == b), -1, c)
    d = np.where((d == a) | (d == b) | (d == c), -1, d)
    has_a, has_b, has_c, has_d = a >= 0, b >= 0, c >= 0, d >= 0
    along_ad = (x[a] - x[d]) ** 2 + (y[a] - y[d]) ** 2 < (x[b] - x[c]) ** 2 + (y[b] - y[c]) ** 2
    shared = np.zeros(a.size, dtype=bool)
    for q in quads:
        shared |= repeated[q].ravel()
    triangles, once = [], []
    for corners, keep in (
        ((a, b, d), has_a & has_b & has_d & (~has_c | along_ad)),
        ((a, d, c), has_a & has_d & has_c & (~has_b | along_ad)),
        ((a, b, c), has_a & has_b & has_c & (~has_d | ~along_ad)),
        ((b, d, c), has_b & has_d & has_c & (~has_a | ~along_ad)),
    ):
        corners = np.stack(corners, axis=1)
        triangles.append(corners[keep & ~shared])
        once.append(corners[keep & shared])
    once = _by_position(np.unique(np.sort(np.concatenate(once), axis=1), axis=0), x, y)
    triangles = np.concatenate([*triangles, once.astype(np.int32)])
    tx, ty = x[triangles], y[triangles]
    area2 = (tx[:, 1] - tx[:, 0]) * (ty[:, 2] - ty[:, 0]) - (ty[:, 1] - ty[:, 0]) * (tx[:, 2] - tx[:, 0])
    return triangles[area2 != 0]


def _by_position(triangles, x, y):
    """`triangles` with each one's corners ordered by x, then y, and the
    triangles by their corners': an order from where the points lie, not
    from their indices (the facet of a cell on a shared edge is the last
    one written)."""
    tx, ty = x[triangles], y[triangles]
    corner = np.lexsort((ty, tx))
    triangles = np.take_along_axis(triangles, corner, axis=1)
    tx, ty = np.take_along_axis(tx, corner, axis=1), np.take_along_axis(ty, corner, axis=1)
    return triangles[np.lexsort((ty[:, 2], tx[:, 2], ty[:, 1], tx[:, 1], ty[:, 0], tx[:, 0]))]


def _facet_per_cell(grid, tx, ty, cells):
    """The triangle (row of `tx`, `ty`, shape (m, 3)) holding the centre of
    each of `cells`, in a flat grid (-1 elsewhere and outside them all):
    each triangle whose bounding box holds a wanted cell (a summed-area
    table counts them) visits the cells of that box, and only those wanted
    are tested."""
    wanted = np.zeros(grid.rows * grid.cols, dtype=bool)
    wanted[cells] = True
    c = grid.cell
    col0 = np.ceil(tx.min(axis=1) / c - 0.5).astype(np.int32)
    row0 = np.ceil(ty.min(axis=1) / c - 0.5).astype(np.int32)
    width = np.maximum(np.floor(tx.max(axis=1) / c - 0.5).astype(np.int32) - col0 + 1, 0)
    height = np.maximum(np.floor(ty.max(axis=1) / c - 0.5).astype(np.int32) - row0 + 1, 0)
    table = np.zeros((grid.rows + 1, grid.cols + 1), dtype=np.int32)
    table[1:, 1:] = wanted.reshape(grid.rows, grid.cols).cumsum(axis=0, dtype=np.int32).cumsum(axis=1)
    row1, col1 = row0 + height, col0 + width
    held = table[row1, col1] - table[row0, col1] - table[row1, col0] + table[row0, col0]
    count = np.where(held > 0, width * height, 0)
    owner = np.repeat(np.arange(tx.shape[0], dtype=np.int32), count)
    k = np.arange(owner.size, dtype=np.int32) - np.repeat(np.cumsum(count) - count, count).astype(np.int32)
    flat = (row0[owner] + k // width[owner]) * grid.cols + col0[owner] + k % width[owner]
    keep = wanted[flat]
    owner, flat = owner[keep], flat[keep]
    cx, cy = (flat % grid.cols + 0.5) * c, (flat // grid.cols + 0.5) * c
    x0, y0 = tx[owner, 0], ty[owner, 0]
    ux, uy = tx[owner, 1] - x0, ty[owner, 1] - y0
    vx, vy = tx[owner, 2] - x0, ty[owner, 2] - y0
    det = ux * vy - uy * vx
    dx, dy = cx - x0, cy - y0
    s = (dx * vy - dy * vx) / det
    t = (ux * dy - uy * dx) / det
    inside = (s >= -1e-9) & (t >= -1e-9) & (s + t <= 1 + 1e-9)
    facet = np.full(grid.rows * grid.cols, -1, dtype=np.int32)
    facet[flat[inside]] = owner[inside]
    return facet
