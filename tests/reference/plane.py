"""The plane residuals, the robust band and the four plane functions.

Arrays are taken as Python lists (floats, and flag bytes as ints). Errors are
raised as ValueError with the module's texts; a median fault as MedianFault.
"""

import math

from reference.median import median

FLOOR_AFTER = "floor after scaling"
FLOOR_BEFORE = "floor before scaling"


def vertical_residual(c, x, y, z):
    c0, c1, c2 = c
    return z - ((c0 * x + c1 * y) + c2)


def centred_residual(b, dx, dy, z):
    b0, b1, b2 = b
    return z - ((b0 * dx + b1 * dy) + b2)


def orthogonal_residuals(b, cx, cy, px, py, pz):
    b0, b1, b2 = b
    d = math.sqrt((b0 * b0 + 1.0) + b1 * b1)
    return [(z - ((b0 * (x - cx) + b1 * (y - cy)) + b2)) / d for x, y, z in zip(px, py, pz)]


def band_stats(selected, rule, floor=0.025):
    m = median(selected)
    mad = median([abs(r - m) for r in selected])
    if rule == FLOOR_AFTER:
        t = mad * 1.4826
        s = t if t > 0.025 else 0.025
    else:
        u = mad if mad > floor else floor
        s = u * 1.4826
    return m, mad, s


def band_mask(residuals, stats, band, gate=None):
    """`band` is ("symmetric", k) or ("asymmetric", h); `gate` flag bytes or None."""
    m, _, s = stats
    kind, factor = band
    out = []
    if kind == "symmetric":
        limit = s * factor
        for i, r in enumerate(residuals):
            out.append((gate is None or gate[i] != 0) and limit >= abs(r - m))
    else:
        lo = (s * -4.0) + m
        hi = (s * factor) + m
        for i, r in enumerate(residuals):
            out.append((gate is None or gate[i] != 0) and r >= lo and r <= hi)
    return out


def _selected(residuals, keep):
    # The statistics set: keep byte exactly 1.
    return [r for r, k in zip(residuals, keep) if k == 1]


def surface_plane_iteration(xx, yy, z, keep, coef, asymmetric_high):
    n = len(xx)
    if len(yy) != n or len(z) != n or len(keep) != n:
        raise ValueError("xx, yy, z, keep length mismatch")
    if len(coef) != 3:
        raise ValueError("coef must have length 3")
    r = [vertical_residual(coef, x, y, zi) for x, y, zi in zip(xx, yy, z)]
    sel = _selected(r, keep)
    if not sel:
        raise ValueError("keep contains no selected values")
    stats = band_stats(sel, FLOOR_AFTER)
    band = ("asymmetric", 2.25) if asymmetric_high else ("symmetric", 3.25)
    return band_mask(r, stats, band, keep)


def uls_terrain_plane_iteration(xx, yy, z, finite, keep, coef):
    n = len(xx)
    if len(yy) != n or len(z) != n or len(finite) != n or len(keep) != n:
        raise ValueError("xx, yy, z, keep length mismatch")
    if len(coef) != 3:
        raise ValueError("coef must have length 3")
    r = [vertical_residual(coef, x, y, zi) for x, y, zi in zip(xx, yy, z)]
    sel = _selected(r, keep)
    if not sel:
        raise ValueError("keep contains no selected values")
    stats = band_stats(sel, FLOOR_AFTER)
    return band_mask(r, stats, ("asymmetric", 1.8), finite)


def tls_final_plane_iteration(px, py, pz, keep, beta, cx, cy, robust_z, mad_floor):
    n = len(px)
    if len(py) != n or len(pz) != n or len(keep) != n:
        raise ValueError("px, py, pz, keep length mismatch")
    if len(beta) != 3:
        raise ValueError("beta must have length 3")
    r = orthogonal_residuals(beta, cx, cy, px, py, pz)
    sel = _selected(r, keep)
    if not sel:
        raise ValueError("keep contains no selected values")
    m, mad, s = band_stats(sel, FLOOR_BEFORE, mad_floor)
    # The threshold is formed as robust_z × s.
    limit = robust_z * s
    return [limit >= abs(ri - m) for ri in r]


def solve_plane_normal_equations(a, v):
    """Returns (b0, b1, b2) or None."""
    a = [list(row) for row in a]
    v = list(v)

    def swap(r, s):
        a[r], a[s] = a[s], a[r]
        v[r], v[s] = v[s], v[r]

    def bad(magnitude):
        return not math.isfinite(magnitude) or magnitude <= 1e-15

    pivot, largest = 0, abs(a[0][0])
    for r in (1, 2):
        if abs(a[r][0]) > largest:
            pivot, largest = r, abs(a[r][0])
    if bad(largest):
        return None
    swap(0, pivot)
    for r in (1, 2):
        f = a[r][0] / a[0][0]
        a[r][1] = a[r][1] - f * a[0][1]
        a[r][2] = a[r][2] - f * a[0][2]
        v[r] = v[r] - f * v[0]
        a[r][0] = 0.0
    if abs(a[2][1]) > abs(a[1][1]):
        swap(1, 2)
    m1, m2 = abs(a[1][1]), abs(a[2][1])
    if m1 != m1 or m2 != m2 or bad(max(m1, m2)):
        return None
    g = a[2][1] / a[1][1]
    a[2][2] = a[2][2] - a[1][2] * g
    v[2] = v[2] - g * v[1]
    if any(bad(abs(p)) for p in (a[2][2], a[1][1], a[0][0])):
        return None
    b2 = v[2] / a[2][2]
    b1 = (v[1] - a[1][2] * b2) / a[1][1]
    b0 = ((v[0] - a[0][1] * b1) - a[0][2] * b2) / a[0][0]
    if not all(math.isfinite(b) for b in (b0, b1, b2)):
        return None
    return b0, b1, b2


def least_squares_plane(dx, dy, z, selected):
    """(b0, b1, b2) of the selected points' normal equations, summed in point
    order, or None when the solve fails."""
    sxx = sxy = sx = syy = sy = sxz = syz = sz = 0.0
    count = 0
    for i in range(len(z)):
        if selected[i]:
            sxx += dx[i] * dx[i]
            sxy += dx[i] * dy[i]
            sx += dx[i]
            syy += dy[i] * dy[i]
            sy += dy[i]
            sxz += dx[i] * z[i]
            syz += dy[i] * z[i]
            sz += z[i]
            count += 1
    return solve_plane_normal_equations([[sxx, sxy, sx], [sxy, syy, sy], [sx, sy, float(count)]], [sxz, syz, sz])


def surface_robust_plane_experimental(x, y, z, asymmetric_high):
    n = len(x)
    if len(y) != n or len(z) != n:
        raise ValueError("x, y and z must have equal length")
    valid = [math.isfinite(a) and math.isfinite(b) and math.isfinite(c) for a, b, c in zip(x, y, z)]
    if sum(valid) < 3:
        return None
    cx = median([a for a, ok in zip(x, valid) if ok])
    cy = median([b for b, ok in zip(y, valid) if ok])
    dx = [a - cx for a in x]
    dy = [b - cy for b in y]
    mask = list(valid)
    band = ("asymmetric", 2.25) if asymmetric_high else ("symmetric", 3.25)
    for _fit in range(1, 6):
        solved = least_squares_plane(dx, dy, z, mask)
        if solved is None:
            return None
        b = solved
        r = [centred_residual(b, dx[i], dy[i], z[i]) for i in range(n)]
        stats = band_stats([r[i] for i in range(n) if mask[i]], FLOOR_AFTER)
        new = band_mask(r, stats, band, mask)
        if sum(new) < 3 or new == mask:
            break
        mask = new
    ss = 0.0
    count = 0
    for i in range(n):
        if mask[i]:
            e = centred_residual(b, dx[i], dy[i], z[i])
            ss += e * e
            count += 1
    rms = math.sqrt(ss / float(count))
    return b[0], b[1], b[2], cx, cy, rms, mask
