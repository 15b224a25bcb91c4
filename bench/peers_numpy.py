"""What a NumPy user would write instead: each function's algorithm in
vectorised NumPy, giving the module's results on the benchmark data.

Medians are np.median (partition based, linear); robust_stats_mask takes
them from one np.partition each, the fastest form. Plain running sums in point
order are np.cumsum(...)[-1]: np.sum adds pairwise and would give other bits.
The support functions are the per-candidate vectorised form: arrays over one
candidate's neighbour list, a Python loop over radii and candidates.
"""

from __future__ import annotations

import math

import numpy as np

from bench.peer_checks import check_batch_layout, check_cloud, check_scaffold

INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min
SECTOR_WIDTH = 0.7853981633974483
FULL_TURN = 6.283185307179586
_BELOW_2_63 = 9223372036854774784.0  # the largest double below 2**63


def saturating_int64(g: np.ndarray) -> np.ndarray:
    out = np.clip(np.nan_to_num(g, nan=0.0, posinf=0.0, neginf=0.0), -_BELOW_2_63, _BELOW_2_63).astype(np.int64)
    out[g >= 2.0**63] = INT64_MAX
    out[g < -(2.0**63)] = INT64_MIN
    return out


def _first_lowest(key: np.ndarray, z: np.ndarray) -> np.ndarray:
    """Per distinct key, in ascending key order, the position of the first
    point of strictly lowest z in input order; a NaN z wins only as its
    cell's first point."""
    zs = np.where(np.isnan(z), np.inf, z)
    order = np.lexsort((zs, key))
    sk = key[order]
    starts = np.flatnonzero(np.concatenate(([True], sk[1:] != sk[:-1])))
    winners = order[starts]
    nan_z = np.isnan(z)
    if nan_z.any():
        first = np.argsort(key, kind="stable")[starts]
        nan_first = nan_z[first]
        winners[nan_first] = first[nan_first]
    return winners


# --- grid scaffold -----------------------------------------------------------


def lower_scaffold(ids, x, y, z, cell_m):
    if not check_scaffold(ids, x, y, z, cell_m):
        return np.empty(0, dtype=np.int64)
    gx = np.floor((x - x.min()) / cell_m)
    gy = np.floor((y - y.min()) / cell_m)
    if not (np.isfinite(gx).all() and np.isfinite(gy).all()):
        raise ValueError("non-finite scaffold coordinate")
    kx = saturating_int64(gx)
    ky = saturating_int64(gy)
    kx_max = int(kx.max())
    if kx_max == INT64_MAX:
        raise OverflowError("KORVAL scaffold key overflow")
    width = kx_max + 1
    if (ky > (INT64_MAX - kx) // width).any():
        raise OverflowError("KORVAL scaffold key overflow")
    key = ky * width + kx
    return ids[_first_lowest(key, z)]


# --- robust statistics and plane iterations -----------------------------------


def _partition_median(values):
    """The median from one np.partition at the middle rank(s): the fastest
    form NumPy offers (np.median adds its own checks around the same)."""
    k = values.size // 2
    if values.size % 2:
        return float(np.partition(values, k)[k])
    middle = np.partition(values, (k - 1, k))
    return float((middle[k - 1] + middle[k]) * 0.5)


def robust_stats_mask(residuals, mad_floor, lower_mult, upper_mult):
    if residuals.size == 0:
        raise ValueError("residual array must not be empty")
    if not (math.isfinite(mad_floor) and math.isfinite(lower_mult) and math.isfinite(upper_mult)):
        raise ValueError("robust-stat parameters must be finite")
    if not np.isfinite(residuals).all():
        raise ValueError("residuals must be finite")
    m = _partition_median(residuals)
    mad = _partition_median(np.abs(residuals - m))
    t = mad * 1.4826
    s = t if t > mad_floor else mad_floor
    lo = m - (lower_mult * s)
    hi = (upper_mult * s) + m
    return m, mad, s, (lo <= residuals) & (residuals <= hi)


def _band_stats(selected, floor, floor_before_scaling=False):
    m = float(np.median(selected))
    mad = float(np.median(np.abs(selected - m)))
    if floor_before_scaling:
        return m, (mad if mad > floor else floor) * 1.4826
    t = mad * 1.4826
    return m, (t if t > floor else floor)


def _band(r, m, s, factor, asymmetric):
    if asymmetric:
        return (r >= (s * -4.0) + m) & (r <= (s * factor) + m)
    return (s * factor) >= np.abs(r - m)


def _plane_checks(arrays, coef, names, coef_name):
    n = arrays[0].size
    if any(a.size != n for a in arrays[1:]):
        raise ValueError(f"{names} length mismatch")
    if coef.size != 3:
        raise ValueError(f"{coef_name} must have length 3")


def surface_plane_iteration(xx, yy, z, keep, coef, asymmetric_high):
    _plane_checks((xx, yy, z, keep), coef, "xx, yy, z, keep", "coef")
    c0, c1, c2 = coef
    r = z - ((c0 * xx + c1 * yy) + c2)
    selected = r[keep]
    if selected.size == 0:
        raise ValueError("keep contains no selected values")
    m, s = _band_stats(selected, 0.025)
    band = _band(r, m, s, 2.25, True) if asymmetric_high else _band(r, m, s, 3.25, False)
    return keep & band


def uls_terrain_plane_iteration(xx, yy, z, finite, keep, coef):
    _plane_checks((xx, yy, z, finite, keep), coef, "xx, yy, z, keep", "coef")
    c0, c1, c2 = coef
    r = z - ((c0 * xx + c1 * yy) + c2)
    selected = r[keep]
    if selected.size == 0:
        raise ValueError("keep contains no selected values")
    m, s = _band_stats(selected, 0.025)
    return finite & _band(r, m, s, 1.8, True)


def tls_final_plane_iteration(px, py_coord, pz, keep, beta, cx, cy, robust_z, mad_floor):
    _plane_checks((px, py_coord, pz, keep), beta, "px, py, pz, keep", "beta")
    b0, b1, b2 = beta
    d = math.sqrt((b0 * b0 + 1.0) + b1 * b1)
    r = (pz - ((b0 * (px - cx) + b1 * (py_coord - cy)) + b2)) / d
    selected = r[keep]
    if selected.size == 0:
        raise ValueError("keep contains no selected values")
    m, s = _band_stats(selected, mad_floor, floor_before_scaling=True)
    return (robust_z * s) >= np.abs(r - m)


def _running_sum(values):
    return float(np.cumsum(values)[-1]) if values.size else 0.0


def solve_plane_normal_equations(a, v):
    """Gaussian elimination with partial pivoting, absolute tolerance 1e-15."""
    a = [row[:] for row in a]
    v = v[:]

    def usable(magnitude):
        return math.isfinite(magnitude) and magnitude > 1e-15

    pivot, largest = 0, abs(a[0][0])
    for r in (1, 2):
        if abs(a[r][0]) > largest:
            pivot, largest = r, abs(a[r][0])
    if not usable(largest):
        return None
    a[0], a[pivot] = a[pivot], a[0]
    v[0], v[pivot] = v[pivot], v[0]
    for r in (1, 2):
        f = a[r][0] / a[0][0]
        a[r][1] = a[r][1] - f * a[0][1]
        a[r][2] = a[r][2] - f * a[0][2]
        v[r] = v[r] - f * v[0]
        a[r][0] = 0.0
    if abs(a[2][1]) > abs(a[1][1]):
        a[1], a[2] = a[2], a[1]
        v[1], v[2] = v[2], v[1]
    if not usable(abs(a[1][1])):
        return None
    g = a[2][1] / a[1][1]
    a[2][2] = a[2][2] - a[1][2] * g
    v[2] = v[2] - g * v[1]
    if not (usable(abs(a[2][2])) and usable(abs(a[1][1])) and usable(abs(a[0][0]))):
        return None
    b2 = v[2] / a[2][2]
    b1 = (v[1] - a[1][2] * b2) / a[1][1]
    b0 = ((v[0] - a[0][1] * b1) - a[0][2] * b2) / a[0][0]
    if not (math.isfinite(b0) and math.isfinite(b1) and math.isfinite(b2)):
        return None
    return b0, b1, b2


def surface_robust_plane_experimental(x, y, z, asymmetric_high):
    n = x.size
    if y.size != n or z.size != n:
        raise ValueError("x, y and z must have equal length")
    valid = np.isfinite(x) & np.isfinite(y) & np.isfinite(z)
    count = int(np.count_nonzero(valid))
    if count < 3:
        return None
    cx = float(np.median(x[valid]))
    cy = float(np.median(y[valid]))
    dx = x - cx
    dy = y - cy
    mask = valid
    factor = 2.25 if asymmetric_high else 3.25
    for _ in range(5):
        mx, my, mz = dx[mask], dy[mask], z[mask]
        sxx, sxy, sx = _running_sum(mx * mx), _running_sum(mx * my), _running_sum(mx)
        syy, sy = _running_sum(my * my), _running_sum(my)
        sxz, syz, sz = _running_sum(mx * mz), _running_sum(my * mz), _running_sum(mz)
        plane = solve_plane_normal_equations([[sxx, sxy, sx], [sxy, syy, sy], [sx, sy, float(count)]], [sxz, syz, sz])
        if plane is None:
            return None
        b0, b1, b2 = plane
        r = z - ((b0 * dx + b1 * dy) + b2)
        m, s = _band_stats(r[mask], 0.025)
        new = mask & _band(r, m, s, factor, asymmetric_high)
        new_count = int(np.count_nonzero(new))
        if new_count < 3 or np.array_equal(new, mask):
            break
        mask, count = new, new_count
    r = z[mask] - ((b0 * dx[mask] + b1 * dy[mask]) + b2)
    rms = math.sqrt(_running_sum(r * r) / float(count))
    return b0, b1, b2, cx, cy, rms, mask.tolist()


# --- airborne support ----------------------------------------------------------

_EMPTY = np.empty(0, dtype=np.int64)


def select_support(kept, x, y, z, xc, yc, cell, min_points, min_sectors):
    if kept.size < min_points:
        return _EMPTY.copy(), 0
    if kept.size == 0:
        ids = kept
    else:
        kxs, kys = x[kept], y[kept]
        xmin = np.fmin.reduce(kxs, initial=np.inf)
        ymin = np.fmin.reduce(kys, initial=np.inf)
        kx = saturating_int64(np.floor((kxs - xmin) / cell))
        ky = saturating_int64(np.floor((kys - ymin) / cell))
        with np.errstate(over="ignore"):
            width = np.int64(max(0, int(kx.max()))) + np.int64(1)
            key = ky * width + kx
        ids = kept[_first_lowest(key, z[kept])]
    if ids.size < min_points:
        return _EMPTY.copy(), 0
    a = np.arctan2(y[ids] - yc, x[ids] - xc)
    s = np.floor(np.fmod(a + FULL_TURN, FULL_TURN) / SECTOR_WIDTH)
    sector = np.where(np.isnan(s) | (s < 0.0), 0.0, np.minimum(s, 8.0)).astype(np.int64)
    covered = np.zeros(9, dtype=bool)
    covered[sector] = True
    count = int(np.count_nonzero(covered[:8]))
    if count >= min_sectors:
        return ids, count
    return _EMPTY.copy(), count


def _check_ids(ids, n):
    if ids.size and (ids.min() < 0 or ids.max() >= n):
        raise ValueError("neighbor id out of range")


def _radius_ok(r):
    return math.isfinite(r) and not (r < 0.0)


def airborne_prepare_support(
    x, y, z, ground, nbr, point_id, exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors
):
    check_cloud(x, y, z, ground, point_id)
    _check_ids(nbr, x.size)
    xc, yc = x[point_id], y[point_id]
    d = np.hypot(x[nbr] - xc, y[nbr] - yc)
    keep = (nbr != point_id) & ground[nbr] & (d >= exclusion_radius_m)
    return select_support(nbr[keep], x, y, z, xc, yc, scaffold_cell_m, min_support_points, min_support_sectors)


def _multi(x, y, z, ground, nbr, point_id, radii, exclusion, cell, min_points, min_sectors):
    xc, yc = x[point_id], y[point_id]
    d = np.hypot(x[nbr] - xc, y[nbr] - yc)
    base = (nbr != point_id) & ground[nbr] & (d >= exclusion)
    return [
        select_support(nbr[base & (d <= r)], x, y, z, xc, yc, cell, min_points, min_sectors) for r in radii.tolist()
    ]


def airborne_prepare_support_multi(
    x,
    y,
    z,
    ground,
    nbr_max,
    point_id,
    radii,
    exclusion_radius_m,
    scaffold_cell_m,
    min_support_points,
    min_support_sectors,
):
    check_cloud(x, y, z, ground, point_id)
    if radii.size:
        if not _radius_ok(radii[0]):
            raise ValueError("radii must be finite and non-negative")
        _check_ids(nbr_max, x.size)
        if not all(_radius_ok(r) for r in radii.tolist()):
            raise ValueError("radii must be finite and non-negative")
    return _multi(
        x,
        y,
        z,
        ground,
        nbr_max,
        point_id,
        radii,
        exclusion_radius_m,
        scaffold_cell_m,
        min_support_points,
        min_support_sectors,
    )


def airborne_prepare_support_multi_cached(
    x,
    y,
    z,
    ground,
    nbr_max,
    point_id,
    radii,
    exclusion_radius_m,
    scaffold_cell_m,
    min_support_points,
    min_support_sectors,
):
    check_cloud(x, y, z, ground, point_id)
    _check_ids(nbr_max, x.size)
    if not all(_radius_ok(r) for r in radii.tolist()):
        raise ValueError("radii must be finite and non-negative")
    return _multi(
        x,
        y,
        z,
        ground,
        nbr_max,
        point_id,
        radii,
        exclusion_radius_m,
        scaffold_cell_m,
        min_support_points,
        min_support_sectors,
    )


def airborne_prepare_support_multi_batch(
    x,
    y,
    z,
    ground,
    candidate_ids,
    neighbor_ids,
    offsets,
    radii,
    exclusion_radius_m,
    scaffold_cell_m,
    min_support_points,
    min_support_sectors,
):
    check_batch_layout(x, y, z, ground, candidate_ids, neighbor_ids, offsets)
    n = x.size
    if not all(_radius_ok(r) for r in radii.tolist()):
        raise ValueError("radii must be finite and non-negative")
    bounds = offsets.tolist()
    out = []
    for i, cid in enumerate(candidate_ids.tolist()):
        if not 0 <= cid < n:
            raise ValueError("point_id out of range")
        start, end = bounds[i], bounds[i + 1]
        if start < 0 or end < start:
            raise ValueError("invalid CSR offsets")
        if end > neighbor_ids.size:
            raise ValueError("CSR offset exceeds neighbor_ids length")
        row = neighbor_ids[start:end]
        if radii.size:
            _check_ids(row, n)
        out.append(
            _multi(
                x,
                y,
                z,
                ground,
                row,
                cid,
                radii,
                exclusion_radius_m,
                scaffold_cell_m,
                min_support_points,
                min_support_sectors,
            )
        )
    return out
