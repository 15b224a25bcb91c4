"""Plain Python twin of `lower_scaffold`: the lowest point of every grid cell.

Written as straight loops over Python floats and ints. Python floats are IEEE
doubles, so the subtraction, division and floor below round exactly as the
kernel's do; the key arithmetic uses unbounded ints with explicit bounds.
"""

import math

from reference.arrays import elements

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

LENGTH_MISMATCH = "ids, x, y and z must have identical lengths"
BAD_CELL = "cell_m must be finite and > 0"
NON_FINITE = "non-finite scaffold coordinate"
KEY_OVERFLOW = "KORVAL scaffold key overflow"


def saturating_int64(value):
    """A double as a signed 64-bit integer: NaN is 0, out-of-range values clamp."""
    if math.isnan(value):
        return 0
    if value >= 2.0**63:
        return INT64_MAX
    if value < -(2.0**63):
        return INT64_MIN
    return int(value)


def _checked(value):
    if not INT64_MIN <= value <= INT64_MAX:
        raise OverflowError(KEY_OVERFLOW)
    return value


def lower_scaffold(ids, x, y, z, cell_m):
    ids = [int(v) for v in elements(ids)]
    x = [float(v) for v in elements(x)]
    y = [float(v) for v in elements(y)]
    z = [float(v) for v in elements(z)]
    cell_m = float(cell_m)

    n = len(ids)
    if len(x) != n or len(y) != n or len(z) != n:
        raise ValueError(LENGTH_MISMATCH)
    if n == 0:
        return []
    if not (math.isfinite(cell_m) and cell_m > 0.0):
        raise ValueError(BAD_CELL)

    x0 = x[0]
    for v in x:
        if v < x0:
            x0 = v
    y0 = y[0]
    for v in y:
        if v < y0:
            y0 = v

    kx = [0] * n
    ky = [0] * n
    max_kx = 0
    for i in range(n):
        qx = (x[i] - x0) / cell_m
        qy = (y[i] - y0) / cell_m
        # The floor of a finite double is finite, so checking the quotient is
        # checking the cell index.
        if not (math.isfinite(qx) and math.isfinite(qy)):
            raise ValueError(NON_FINITE)
        # math.floor returns an exact int; back to the integral double that the
        # C floor gives, then the saturating conversion.
        kx[i] = saturating_int64(float(math.floor(qx)))
        ky[i] = saturating_int64(float(math.floor(qy)))
        if kx[i] > max_kx:
            max_kx = kx[i]

    width = _checked(max_kx + 1)

    entries = []
    for i in range(n):
        key = _checked(_checked(ky[i] * width) + kx[i])
        entries.append((key, i))

    # sorted() is stable: pairs of equal key stay in input order.
    entries = sorted(entries, key=lambda entry: entry[0])

    result = []
    run = 0
    while run < n:
        key, winner = entries[run]
        nxt = run + 1
        while nxt < n and entries[nxt][0] == key:
            candidate = entries[nxt][1]
            if z[winner] > z[candidate]:
                winner = candidate
            nxt += 1
        result.append(ids[winner])
        run = nxt
    return result
