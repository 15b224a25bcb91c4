"""robust_stats_mask: median, MAD, floored scale and the band mask."""

import math

from reference.median import median


def robust_stats_mask(residuals, mad_floor, lower_mult, upper_mult):
    r = [float(v) for v in residuals]
    if not r:
        raise ValueError("residual array must not be empty")
    if not all(math.isfinite(p) for p in (mad_floor, lower_mult, upper_mult)):
        raise ValueError("robust-stat parameters must be finite")
    if not all(math.isfinite(v) for v in r):
        raise ValueError("residuals must be finite")
    m = median(r)
    d = [abs(v - m) for v in r]
    mad = median(d)
    t = mad * 1.4826
    s = t if t > mad_floor else mad_floor
    lo = m - (lower_mult * s)
    hi = (upper_mult * s) + m
    mask = [lo <= v and v <= hi for v in r]
    return m, mad, s, mask
