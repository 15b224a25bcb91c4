"""What a Numba user would write instead: each function's algorithm as
compiled loops, giving the module's results on the benchmark data.

`build(jit=True)` compiles them with numba.njit; `build(jit=False)` returns
the same functions as plain Python (slow, for checking the loops on tiny
inputs where Numba is not installed). The loops use libm's hypot, atan2 and
fmod through NumPy's scalar functions, as the module does; medians are
np.median. The batch returns flat arrays (ids of every candidate and radius
one after another, their lengths, the sector counts): the strongest form, as
it builds no per-result Python objects.
"""

from __future__ import annotations

import math
from types import FunctionType, SimpleNamespace

import numpy as np

from bench.peer_checks import check_batch_layout, check_cloud, check_scaffold

INT64_MAX = np.iinfo(np.int64).max
SECTOR_WIDTH = 0.7853981633974483
FULL_TURN = 6.283185307179586


def available() -> bool:
    try:
        import numba  # noqa: F401
    except ImportError:
        return False
    return True


# The names of the loops a Numba user would compile: build() compiles them
# with numba.njit or leaves them plain Python.
LOOPS: list[str] = []


def loop(function):
    """Marks `function` as one of the compiled loops (it stays as written)."""
    LOOPS.append(function.__name__)
    return function


@loop
def sat64(v):
    if v != v:
        return np.int64(0)
    if v >= 9223372036854775808.0:
        return np.int64(INT64_MAX)
    if v < -9223372036854775808.0:
        return np.int64(-INT64_MAX - 1)
    return np.int64(v)


@loop
def satu_sector(v):
    # Saturating unsigned conversion, clipped at 8 (8 and above cover no sector).
    if not (v > 0.0):
        return 0
    if v >= 8.0:
        return 8
    return int(v)


# --- grid scaffold --------------------------------------------------------


@loop
def scaffold_core(ids, x, y, z, cell_m):
    n = ids.size
    x0 = x[0]
    for i in range(n):
        if x[i] < x0:
            x0 = x[i]
    y0 = y[0]
    for i in range(n):
        if y[i] < y0:
            y0 = y[i]
    kx = np.empty(n, dtype=np.int64)
    ky = np.empty(n, dtype=np.int64)
    kx_max = np.int64(0)
    for i in range(n):
        gx = np.floor((x[i] - x0) / cell_m)
        gy = np.floor((y[i] - y0) / cell_m)
        if not (np.isfinite(gx) and np.isfinite(gy)):
            raise ValueError("non-finite scaffold coordinate")
        kx[i] = sat64(gx)
        ky[i] = sat64(gy)
        if kx[i] > kx_max:
            kx_max = kx[i]
    if kx_max == INT64_MAX:
        raise OverflowError("KORVAL scaffold key overflow")
    width = kx_max + 1
    keys = np.empty(n, dtype=np.int64)
    for i in range(n):
        if ky[i] > (INT64_MAX - kx[i]) // width:
            raise OverflowError("KORVAL scaffold key overflow")
        keys[i] = ky[i] * width + kx[i]
    order = np.argsort(keys, kind="mergesort")
    out = np.empty(n, dtype=np.int64)
    count = 0
    run = 0
    while run < n:
        winner = order[run]
        key = keys[winner]
        nxt = run + 1
        while nxt < n and keys[order[nxt]] == key:
            p = order[nxt]
            if z[winner] > z[p]:
                winner = p
            nxt += 1
        out[count] = ids[winner]
        count += 1
        run = nxt
    return out[:count].copy()


def lower_scaffold(ids, x, y, z, cell_m):
    if not check_scaffold(ids, x, y, z, cell_m):
        return np.empty(0, dtype=np.int64)
    return scaffold_core(ids, x, y, z, cell_m)


# --- robust statistics and plane iterations ---------------------------------


@loop
def stats_core(r, mad_floor, lower_mult, upper_mult):
    n = r.size
    for i in range(n):
        if not np.isfinite(r[i]):
            raise ValueError("residuals must be finite")
    m = np.median(r)
    d = np.empty(n)
    for i in range(n):
        d[i] = abs(r[i] - m)
    mad = np.median(d)
    t = mad * 1.4826
    s = t if t > mad_floor else mad_floor
    lo = m - (lower_mult * s)
    hi = (upper_mult * s) + m
    mask = np.empty(n, dtype=np.bool_)
    for i in range(n):
        mask[i] = lo <= r[i] and r[i] <= hi
    return m, mad, s, mask


def robust_stats_mask(residuals, mad_floor, lower_mult, upper_mult):
    if residuals.size == 0:
        raise ValueError("residual array must not be empty")
    if not (math.isfinite(mad_floor) and math.isfinite(lower_mult) and math.isfinite(upper_mult)):
        raise ValueError("robust-stat parameters must be finite")
    m, mad, s, mask = stats_core(residuals, mad_floor, lower_mult, upper_mult)
    return float(m), float(mad), float(s), mask


@loop
def band_stats(selected, floor, before):
    m = np.median(selected)
    d = np.empty(selected.size)
    for i in range(selected.size):
        d[i] = abs(selected[i] - m)
    mad = np.median(d)
    if before:
        return m, (mad if mad > floor else floor) * 1.4826
    t = mad * 1.4826
    return m, (t if t > floor else floor)


@loop
def raw_residuals(xx, yy, z, keep, c0, c1, c2):
    n = xx.size
    r = np.empty(n)
    selected = np.empty(n)
    k = 0
    for i in range(n):
        v = z[i] - ((c0 * xx[i] + c1 * yy[i]) + c2)
        r[i] = v
        if keep[i]:
            selected[k] = v
            k += 1
    if k == 0:
        raise ValueError("keep contains no selected values")
    return r, selected[:k]


@loop
def surface_core(xx, yy, z, keep, c0, c1, c2, asymmetric_high):
    r, selected = raw_residuals(xx, yy, z, keep, c0, c1, c2)
    m, s = band_stats(selected, 0.025, False)
    out = np.empty(r.size, dtype=np.bool_)
    if asymmetric_high:
        lo = (s * -4.0) + m
        hi = (s * 2.25) + m
        for i in range(r.size):
            out[i] = keep[i] and r[i] >= lo and r[i] <= hi
    else:
        limit = s * 3.25
        for i in range(r.size):
            out[i] = keep[i] and limit >= abs(r[i] - m)
    return out


def surface_plane_iteration(xx, yy, z, keep, coef, asymmetric_high):
    n = xx.size
    if yy.size != n or z.size != n or keep.size != n:
        raise ValueError("xx, yy, z, keep length mismatch")
    if coef.size != 3:
        raise ValueError("coef must have length 3")
    return surface_core(xx, yy, z, keep, coef[0], coef[1], coef[2], asymmetric_high)


@loop
def uls_core(xx, yy, z, finite, keep, c0, c1, c2):
    r, selected = raw_residuals(xx, yy, z, keep, c0, c1, c2)
    m, s = band_stats(selected, 0.025, False)
    lo = (s * -4.0) + m
    hi = (s * 1.8) + m
    out = np.empty(r.size, dtype=np.bool_)
    for i in range(r.size):
        out[i] = finite[i] and r[i] >= lo and r[i] <= hi
    return out


def uls_terrain_plane_iteration(xx, yy, z, finite, keep, coef):
    n = xx.size
    if yy.size != n or z.size != n or finite.size != n or keep.size != n:
        raise ValueError("xx, yy, z, keep length mismatch")
    if coef.size != 3:
        raise ValueError("coef must have length 3")
    return uls_core(xx, yy, z, finite, keep, coef[0], coef[1], coef[2])


@loop
def tls_core(px, py, pz, keep, b0, b1, b2, cx, cy, robust_z, mad_floor):
    n = px.size
    d = math.sqrt((b0 * b0 + 1.0) + b1 * b1)
    r = np.empty(n)
    selected = np.empty(n)
    k = 0
    for i in range(n):
        v = (pz[i] - ((b0 * (px[i] - cx) + b1 * (py[i] - cy)) + b2)) / d
        r[i] = v
        if keep[i]:
            selected[k] = v
            k += 1
    if k == 0:
        raise ValueError("keep contains no selected values")
    m, s = band_stats(selected[:k], mad_floor, True)
    limit = robust_z * s
    out = np.empty(n, dtype=np.bool_)
    for i in range(n):
        out[i] = limit >= abs(r[i] - m)
    return out


def tls_final_plane_iteration(px, py_coord, pz, keep, beta, cx, cy, robust_z, mad_floor):
    n = px.size
    if py_coord.size != n or pz.size != n or keep.size != n:
        raise ValueError("px, py, pz, keep length mismatch")
    if beta.size != 3:
        raise ValueError("beta must have length 3")
    return tls_core(px, py_coord, pz, keep, beta[0], beta[1], beta[2], cx, cy, robust_z, mad_floor)


@loop
def usable(magnitude):
    return np.isfinite(magnitude) and magnitude > 1e-15


@loop
def solve(a, v):
    pivot = 0
    largest = abs(a[0, 0])
    for r in range(1, 3):
        if abs(a[r, 0]) > largest:
            largest = abs(a[r, 0])
            pivot = r
    if not usable(largest):
        return False, 0.0, 0.0, 0.0
    if pivot != 0:
        for c in range(3):
            a[0, c], a[pivot, c] = a[pivot, c], a[0, c]
        v[0], v[pivot] = v[pivot], v[0]
    for r in range(1, 3):
        f = a[r, 0] / a[0, 0]
        a[r, 1] = a[r, 1] - f * a[0, 1]
        a[r, 2] = a[r, 2] - f * a[0, 2]
        v[r] = v[r] - f * v[0]
        a[r, 0] = 0.0
    if abs(a[2, 1]) > abs(a[1, 1]):
        for c in range(3):
            a[1, c], a[2, c] = a[2, c], a[1, c]
        v[1], v[2] = v[2], v[1]
    if not usable(abs(a[1, 1])):
        return False, 0.0, 0.0, 0.0
    g = a[2, 1] / a[1, 1]
    a[2, 2] = a[2, 2] - a[1, 2] * g
    v[2] = v[2] - g * v[1]
    if not (usable(abs(a[2, 2])) and usable(abs(a[1, 1])) and usable(abs(a[0, 0]))):
        return False, 0.0, 0.0, 0.0
    b2 = v[2] / a[2, 2]
    b1 = (v[1] - a[1, 2] * b2) / a[1, 1]
    b0 = ((v[0] - a[0, 1] * b1) - a[0, 2] * b2) / a[0, 0]
    if not (np.isfinite(b0) and np.isfinite(b1) and np.isfinite(b2)):
        return False, 0.0, 0.0, 0.0
    return True, b0, b1, b2


@loop
def masked_median(values, mask, count):
    """The median of the `count` values where mask is set."""
    gathered = np.empty(count)
    k = 0
    for i in range(values.size):
        if mask[i]:
            gathered[k] = values[i]
            k += 1
    return np.median(gathered)


@loop
def robust_plane_core(x, y, z, asymmetric_high):
    n = x.size
    mask = np.empty(n, dtype=np.bool_)
    count = 0
    for i in range(n):
        mask[i] = np.isfinite(x[i]) and np.isfinite(y[i]) and np.isfinite(z[i])
        count += mask[i]
    if count < 3:
        return False, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, mask
    cx = masked_median(x, mask, count)
    cy = masked_median(y, mask, count)
    dx = np.empty(n)
    dy = np.empty(n)
    for i in range(n):
        dx[i] = x[i] - cx
        dy[i] = y[i] - cy
    factor = 2.25 if asymmetric_high else 3.25
    r = np.empty(n)
    b0 = b1 = b2 = 0.0
    for _fit in range(5):
        sxx = sxy = sx = syy = sy = sxz = syz = sz = 0.0
        for i in range(n):
            if mask[i]:
                xi, yi, zi = dx[i], dy[i], z[i]
                sxx += xi * xi
                sxy += xi * yi
                sx += xi
                syy += yi * yi
                sy += yi
                sxz += xi * zi
                syz += yi * zi
                sz += zi
        a = np.array([[sxx, sxy, sx], [sxy, syy, sy], [sx, sy, float(count)]])
        v = np.array([sxz, syz, sz])
        ok, b0, b1, b2 = solve(a, v)
        if not ok:
            return False, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, mask
        selected = np.empty(count)
        k = 0
        for i in range(n):
            r[i] = z[i] - ((b0 * dx[i] + b1 * dy[i]) + b2)
            if mask[i]:
                selected[k] = r[i]
                k += 1
        m, s = band_stats(selected, 0.025, False)
        new = np.empty(n, dtype=np.bool_)
        new_count = 0
        same = True
        lo = (s * -4.0) + m
        hi = (s * factor) + m
        limit = s * factor
        for i in range(n):
            if asymmetric_high:
                keep = mask[i] and r[i] >= lo and r[i] <= hi
            else:
                keep = mask[i] and limit >= abs(r[i] - m)
            new[i] = keep
            new_count += keep
            same = same and keep == mask[i]
        if new_count < 3 or same:
            break
        mask = new
        count = new_count
    ss = 0.0
    for i in range(n):
        if mask[i]:
            ri = z[i] - ((b0 * dx[i] + b1 * dy[i]) + b2)
            ss += ri * ri
    return True, b0, b1, b2, cx, cy, math.sqrt(ss / float(count)), mask


def surface_robust_plane_experimental(x, y, z, asymmetric_high):
    n = x.size
    if y.size != n or z.size != n:
        raise ValueError("x, y and z must have equal length")
    ok, b0, b1, b2, cx, cy, rms, mask = robust_plane_core(x, y, z, asymmetric_high)
    if not ok:
        return None
    return float(b0), float(b1), float(b2), float(cx), float(cy), float(rms), mask.tolist()


# --- airborne support -------------------------------------------------------


@loop
def select_support(kept, count, x, y, z, xc, yc, cell, min_points, min_sectors, out, at):
    """Writes the selected ids to out[at:]; returns (their number, sectors)."""
    if count < min_points:
        return 0, 0
    xmin = np.inf
    ymin = np.inf
    for k in range(count):
        i = kept[k]
        if x[i] < xmin:
            xmin = x[i]
        if y[i] < ymin:
            ymin = y[i]
    kx = np.empty(count, dtype=np.int64)
    ky = np.empty(count, dtype=np.int64)
    kx_max = np.int64(0)
    for k in range(count):
        i = kept[k]
        kx[k] = sat64(np.floor((x[i] - xmin) / cell))
        ky[k] = sat64(np.floor((y[i] - ymin) / cell))
        if kx[k] > kx_max:
            kx_max = kx[k]
    width = kx_max + np.int64(1)
    keys = np.empty(count, dtype=np.int64)
    for k in range(count):
        keys[k] = ky[k] * width + kx[k]
    order = np.argsort(keys, kind="mergesort")
    chosen_count = 0
    run = 0
    while run < count:
        chosen = kept[order[run]]
        key = keys[order[run]]
        nxt = run + 1
        while nxt < count and keys[order[nxt]] == key:
            p = kept[order[nxt]]
            if z[p] < z[chosen]:
                chosen = p
            nxt += 1
        out[at + chosen_count] = chosen
        chosen_count += 1
        run = nxt
    if chosen_count < min_points:
        return 0, 0
    covered = np.zeros(9, dtype=np.bool_)
    for k in range(chosen_count):
        i = out[at + k]
        a = np.arctan2(y[i] - yc, x[i] - xc)
        covered[satu_sector(np.floor(np.fmod(a + FULL_TURN, FULL_TURN) / SECTOR_WIDTH))] = True
    sectors = 0
    for s in range(8):
        sectors += covered[s]
    if sectors >= min_sectors:
        return chosen_count, sectors
    return 0, sectors


@loop
def radius_ok(r):
    return np.isfinite(r) and not (r < 0.0)


@loop
def candidate(
    x,
    y,
    z,
    ground,
    nbr,
    begin,
    end,
    pid,
    radii,
    exclusion,
    cell,
    min_points,
    min_sectors,
    kept,
    ids,
    lengths,
    sectors,
    slot,
    at,
):
    """All radii of one candidate; returns the next free position in ids."""
    n = x.size
    xc = x[pid]
    yc = y[pid]
    for j in range(radii.size):
        r = radii[j]
        count = 0
        for k in range(begin, end):
            i = nbr[k]
            if i < 0 or i >= n:
                raise ValueError("neighbor id out of range")
            if i == pid or not ground[i]:
                continue
            d = np.hypot(x[i] - xc, y[i] - yc)
            if d <= r and d >= exclusion:
                kept[count] = i
                count += 1
        got, sec = select_support(kept, count, x, y, z, xc, yc, cell, min_points, min_sectors, ids, at)
        lengths[slot + j] = got
        sectors[slot + j] = sec
        at += got
    return at


@loop
def single_core(x, y, z, ground, nbr, pid, exclusion, cell, min_points, min_sectors):
    radii = np.array([np.inf])
    kept = np.empty(nbr.size, dtype=np.int64)
    ids = np.empty(nbr.size, dtype=np.int64)
    lengths = np.empty(1, dtype=np.int64)
    sectors = np.empty(1, dtype=np.int64)
    got = candidate(
        x,
        y,
        z,
        ground,
        nbr,
        0,
        nbr.size,
        pid,
        radii,
        exclusion,
        cell,
        min_points,
        min_sectors,
        kept,
        ids,
        lengths,
        sectors,
        0,
        0,
    )
    return ids[:got].copy(), sectors[0]


def airborne_prepare_support(
    x, y, z, ground, nbr, point_id, exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors
):
    check_cloud(x, y, z, ground, point_id)
    ids, sectors = single_core(
        x, y, z, ground, nbr, point_id, exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors
    )
    return ids, int(sectors)


@loop
def multi_core(x, y, z, ground, nbr, pid, radii, exclusion, cell, min_points, min_sectors, cached):
    n = x.size
    if cached:
        for k in range(nbr.size):
            if nbr[k] < 0 or nbr[k] >= n:
                raise ValueError("neighbor id out of range")
    for j in range(radii.size):
        if not radius_ok(radii[j]):
            raise ValueError("radii must be finite and non-negative")
    kept = np.empty(nbr.size, dtype=np.int64)
    ids = np.empty(nbr.size * radii.size, dtype=np.int64)
    lengths = np.empty(radii.size, dtype=np.int64)
    sectors = np.empty(radii.size, dtype=np.int64)
    got = candidate(
        x,
        y,
        z,
        ground,
        nbr,
        0,
        nbr.size,
        pid,
        radii,
        exclusion,
        cell,
        min_points,
        min_sectors,
        kept,
        ids,
        lengths,
        sectors,
        0,
        0,
    )
    return ids[:got], lengths, sectors


def _multi(
    cached,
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
    ids, lengths, sectors = multi_core(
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
        cached,
    )
    out, at = [], 0
    for length, count in zip(lengths.tolist(), sectors.tolist()):
        out.append((ids[at : at + length].copy(), count))
        at += length
    return out


def airborne_prepare_support_multi(*args):
    return _multi(False, *args)


def airborne_prepare_support_multi_cached(*args):
    return _multi(True, *args)


@loop
def batch_core(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii, exclusion, cell, min_points, min_sectors):
    n = x.size
    for j in range(radii.size):
        if not radius_ok(radii[j]):
            raise ValueError("radii must be finite and non-negative")
    rows = candidate_ids.size
    widest = 0
    for i in range(rows):
        if offsets[i + 1] - offsets[i] > widest:
            widest = offsets[i + 1] - offsets[i]
    kept = np.empty(max(widest, 0), dtype=np.int64)
    ids = np.empty(neighbor_ids.size * radii.size, dtype=np.int64)
    lengths = np.empty(rows * radii.size, dtype=np.int64)
    sectors = np.empty(rows * radii.size, dtype=np.int64)
    at = 0
    for i in range(rows):
        cid = candidate_ids[i]
        if cid < 0 or cid >= n:
            raise ValueError("point_id out of range")
        begin = offsets[i]
        end = offsets[i + 1]
        if begin < 0 or end < begin:
            raise ValueError("invalid CSR offsets")
        if end > neighbor_ids.size:
            raise ValueError("CSR offset exceeds neighbor_ids length")
        at = candidate(
            x,
            y,
            z,
            ground,
            neighbor_ids,
            begin,
            end,
            cid,
            radii,
            exclusion,
            cell,
            min_points,
            min_sectors,
            kept,
            ids,
            lengths,
            sectors,
            i * radii.size,
            at,
        )
    return ids[:at], lengths, sectors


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
    return batch_core(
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
    )


PEERS = (
    "lower_scaffold",
    "robust_stats_mask",
    "surface_plane_iteration",
    "uls_terrain_plane_iteration",
    "tls_final_plane_iteration",
    "surface_robust_plane_experimental",
    "airborne_prepare_support",
    "airborne_prepare_support_multi",
    "airborne_prepare_support_multi_cached",
    "airborne_prepare_support_multi_batch",
)


def build(jit: bool = True) -> SimpleNamespace:
    """The peers by name. With jit, every function of this module is rebound
    to a namespace of its own in which the loops are numba.njit dispatchers,
    so that loops calling loops are compiled together; each compiles at its
    first call. Without jit, the peers are this module's plain functions."""
    namespace = globals()
    if jit:
        import numba

        njit = numba.njit(cache=False, nogil=True)
        namespace = dict(namespace)
        for name, value in namespace.items():
            if isinstance(value, FunctionType) and value.__module__ == __name__:
                rebound = FunctionType(value.__code__, namespace, name, value.__defaults__, value.__closure__)
                namespace[name] = njit(rebound) if name in LOOPS else rebound
    return SimpleNamespace(jit=jit, **{name: namespace[name] for name in PEERS})


def unflatten_batch(flat, candidates: int, radii: int):
    """The batch's flat arrays as the module's nested lists, for comparison."""
    ids, lengths, sectors = flat
    out, at = [], 0
    lengths, sectors = lengths.tolist(), sectors.tolist()
    for i in range(candidates):
        row = []
        for j in range(radii):
            length = lengths[i * radii + j]
            row.append((ids[at : at + length], sectors[i * radii + j]))
            at += length
        out.append(row)
    return out
