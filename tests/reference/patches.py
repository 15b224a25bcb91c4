"""The patch batches as loops of single-patch calls: the robust surface fit
is `_korval_native.surface_robust_plane_experimental` on each patch; the
iterated ULS terrain fit is `_korval_native.uls_terrain_plane_iteration`
around planes solved by the Python twins of the median and the plane solve.
Results come back in the batch's form: per-patch arrays, then the mask per
point."""

import math

import numpy as np

import _korval_native as kn
from reference.median import median
from reference.plane import centred_residual, least_squares_plane

NOT_FITTED = math.nan


def _patch_rows(x, y, z, offsets):
    for p in range(len(offsets) - 1):
        a, b = int(offsets[p]), int(offsets[p + 1])
        yield x[a:b], y[a:b], z[a:b]


def _per_patch(values, dtypes):
    return [np.array(column, dtype=dtype) for column, dtype in zip(zip(*values), dtypes, strict=True)]


def surface_robust_plane_patches(x, y, z, offsets, asymmetric_high):
    rows, masks = [], []
    for px, py, pz in _patch_rows(x, y, z, offsets):
        fit = kn.surface_robust_plane_experimental(px, py, pz, asymmetric_high)
        if fit is None:
            rows.append((NOT_FITTED,) * 6 + (False,))
            masks.append(np.zeros(len(px), dtype=bool))
        else:
            rows.append((*fit[:6], True))
            masks.append(np.array(fit[6], dtype=bool))
    planes = _per_patch(rows, [np.float64] * 6 + [bool]) if rows else [np.zeros(0)] * 6 + [np.zeros(0, bool)]
    return (*planes, np.concatenate([np.zeros(0, bool), *masks]))


def uls_terrain_fit(x, y, z, max_rounds):
    """(b0, b1, b2, cx, cy, rms, kept, rounds, converged, selection) of one
    patch, or None."""
    finite = np.isfinite(x) & np.isfinite(y) & np.isfinite(z)
    if finite.sum() < 3:
        return None
    cx = median(x[finite].tolist())
    cy = median(y[finite].tolist())
    dx, dy = x - cx, y - cy
    zs = z.tolist()
    selection = finite.copy()
    plane = least_squares_plane(dx.tolist(), dy.tolist(), zs, selection)
    if plane is None:
        return None
    rounds, converged = 0, False
    while rounds < max_rounds:
        new = kn.uls_terrain_plane_iteration(dx, dy, z, finite, selection, np.array(plane))
        rounds += 1
        if np.array_equal(new, selection):
            converged = True
            break
        if new.sum() < 3:
            break
        selection = new
        plane = least_squares_plane(dx.tolist(), dy.tolist(), zs, selection)
        if plane is None:
            return None
    squares = 0.0
    for i in np.flatnonzero(selection):
        e = centred_residual(plane, float(dx[i]), float(dy[i]), zs[i])
        squares += e * e
    count = int(selection.sum())
    return (*plane, cx, cy, math.sqrt(squares / float(count)), count, rounds, converged, selection)


def uls_terrain_fit_patches(x, y, z, offsets, max_rounds):
    rows, masks = [], []
    for px, py, pz in _patch_rows(x, y, z, offsets):
        fit = uls_terrain_fit(px, py, pz, max_rounds)
        if fit is None:
            rows.append((NOT_FITTED,) * 6 + (False, 0, 0, False))
            masks.append(np.zeros(len(px), dtype=bool))
        else:
            rows.append((*fit[:6], True, *fit[6:9]))
            masks.append(fit[9])
    dtypes = [np.float64] * 6 + [bool, np.int64, np.int64, bool]
    columns = _per_patch(rows, dtypes) if rows else [np.zeros(0, dtype=d) for d in dtypes]
    return (*columns, np.concatenate([np.zeros(0, bool), *masks]))
