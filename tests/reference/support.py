"""Airborne support preparation in plain Python: the five support functions.

Every step follows the documented rules literally: IEEE double arithmetic
(division by zero gives an infinity or NaN, not an exception), libm's hypot,
atan2 and fmod, saturating conversions to 64-bit integers, signed 64-bit keys
that wrap on overflow, and a stable sort by key.
"""

import math
import struct

import numpy as np

from reference.arrays import elements
from reference.libm import atan2, fmod, hypot

SECTOR_WIDTH = 0.7853981633974483
FULL_TURN = 6.283185307179586
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


def divide(a, b):
    """a / b in IEEE double arithmetic."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if math.isnan(a) or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def floor(v):
    return v if math.isnan(v) or math.isinf(v) else float(math.floor(v))


def to_int64(v):
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return INT64_MAX
    if v < -(2.0**63):
        return INT64_MIN
    return int(v)


def to_uint64(v):
    if math.isnan(v) or v < 0.0:
        return 0
    if v >= 2.0**64:
        return UINT64_MAX
    return int(v)


def wrap64(v):
    return (v + 2**63) % 2**64 - 2**63


def radius_accepted(r):
    bits = struct.unpack("<Q", struct.pack("<d", r))[0]
    if (bits >> 52) & 0x7FF == 0x7FF:
        return False
    return not (bits >> 63 and bits & (2**63 - 1))


def select_support(kept, x, y, z, xc, yc, cell, min_points, min_sectors):
    if len(kept) < min_points:
        return [], 0
    xmin = ymin = math.inf
    for id_ in kept:
        if x[id_] < xmin:
            xmin = x[id_]
        if y[id_] < ymin:
            ymin = y[id_]
    cells = []
    for id_ in kept:
        kx = to_int64(floor(divide(x[id_] - xmin, cell)))
        ky = to_int64(floor(divide(y[id_] - ymin, cell)))
        cells.append((kx, ky))
    kx_max = 0
    for kx, _ in cells:
        if kx > kx_max:
            kx_max = kx
    width = wrap64(kx_max + 1)
    entries = [(wrap64(wrap64(ky * width) + kx), pos, id_) for pos, (id_, (kx, ky)) in enumerate(zip(kept, cells))]
    entries = sorted(entries, key=lambda e: e[0])

    ids = []
    run = 0
    while run < len(entries):
        chosen = entries[run][2]
        end = run + 1
        while end < len(entries) and entries[end][0] == entries[run][0]:
            if z[entries[end][2]] < z[chosen]:
                chosen = entries[end][2]
            end += 1
        ids.append(chosen)
        run = end
    if len(ids) < min_points:
        return [], 0

    covered = [False] * 8
    for id_ in ids:
        a = atan2(y[id_] - yc, x[id_] - xc)
        s = to_uint64(floor(divide(fmod(a + FULL_TURN, FULL_TURN), SECTOR_WIDTH)))
        if s < 8:
            covered[s] = True
    count = sum(covered)
    if count >= min_sectors:
        return ids, count
    return [], count


def _result(pair):
    ids, count = pair
    return np.array(ids, dtype=np.int64), count


def _radius_keeps(d, r, exclusion, id_, candidate, ground):
    return d <= r and d >= exclusion and id_ != candidate and ground[id_] != 0


def _points(x, y, z, ground):
    xs, ys, zs, gs = elements(x), elements(y), elements(z), elements(ground)
    return xs, ys, zs, [int(g) for g in gs]


def _check_lengths(xs, ys, zs, gs):
    if not (len(ys) == len(xs) and len(zs) == len(xs) and len(gs) == len(xs)):
        raise ValueError("x, y, z, ground length mismatch")


def airborne_prepare_support(x, y, z, ground, nbr, point_id, exclusion, cell, min_points, min_sectors):
    xs, ys, zs, gs = _points(x, y, z, ground)
    ns = elements(nbr)
    _check_lengths(xs, ys, zs, gs)
    n = len(xs)
    if not 0 <= point_id < n:
        raise ValueError("point_id out of range")
    xc, yc = xs[point_id], ys[point_id]
    kept = []
    for id_ in ns:
        if not 0 <= id_ < n:
            raise ValueError("neighbor id out of range")
        if id_ == point_id or not gs[id_]:
            continue
        if hypot(xs[id_] - xc, ys[id_] - yc) >= exclusion:
            kept.append(id_)
    return _result(select_support(kept, xs, ys, zs, xc, yc, cell, min_points, min_sectors))


def _multi(x, y, z, ground, nbr_max, point_id, radii, exclusion, cell, min_points, min_sectors, cached):
    xs, ys, zs, gs = _points(x, y, z, ground)
    ns = elements(nbr_max)
    rs = elements(radii)
    _check_lengths(xs, ys, zs, gs)
    n = len(xs)
    if not 0 <= point_id < n:
        raise ValueError("point_id out of range")
    xc, yc = xs[point_id], ys[point_id]

    def distances():
        ds = []
        for id_ in ns:
            if not 0 <= id_ < n:
                raise ValueError("neighbor id out of range")
            ds.append(hypot(xs[id_] - xc, ys[id_] - yc))
        return ds

    cache = distances() if cached else None
    results = []
    for r in rs:
        if not radius_accepted(r):
            raise ValueError("radii must be finite and non-negative")
        ds = cache if cached else distances()
        kept = [id_ for id_, d in zip(ns, ds) if _radius_keeps(d, r, exclusion, id_, point_id, gs)]
        results.append(_result(select_support(kept, xs, ys, zs, xc, yc, cell, min_points, min_sectors)))
    return results


def airborne_prepare_support_multi(*args):
    return _multi(*args, cached=False)


def airborne_prepare_support_multi_cached(*args):
    return _multi(*args, cached=True)


def _batch(
    x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii, exclusion, cell, min_points, min_sectors, parallel
):
    xs, ys, zs, gs = _points(x, y, z, ground)
    cs, ns, os_, rs = elements(candidate_ids), elements(neighbor_ids), elements(offsets), elements(radii)
    _check_lengths(xs, ys, zs, gs)
    n = len(xs)
    if len(os_) != len(cs) + 1:
        raise ValueError("offsets length must equal candidate_ids length + 1")
    if os_[0] != 0:
        raise ValueError("offsets must start at zero")
    if os_[-1] != len(ns):
        raise ValueError("final offset must equal neighbor_ids length")
    for r in rs:
        if not radius_accepted(r):
            raise ValueError("radii must be finite and non-negative")

    def row(i):
        cid = cs[i]
        if not 0 <= cid < n:
            raise ValueError("point_id out of range")
        start, end = os_[i], os_[i + 1]
        if start < 0 or end < start:
            raise ValueError("invalid CSR offsets")
        if end > len(ns):
            raise ValueError("CSR offset exceeds neighbor_ids length")
        return cid, ns[start:end]

    def check_ids(ids):
        for id_ in ids:
            if not 0 <= id_ < n:
                raise ValueError("neighbor id out of range")

    def candidate(cid, ids):
        xc, yc = xs[cid], ys[cid]
        out = []
        for r in rs:
            kept = []
            for id_ in ids:
                check_ids([id_])
                if _radius_keeps(hypot(xs[id_] - xc, ys[id_] - yc), r, exclusion, id_, cid, gs):
                    kept.append(id_)
            out.append(_result(select_support(kept, xs, ys, zs, xc, yc, cell, min_points, min_sectors)))
        return out

    if parallel:
        rows = []
        for i in range(len(cs)):
            cid, ids = row(i)
            check_ids(ids)
            rows.append((cid, ids))
        return [candidate(cid, ids) for cid, ids in rows]
    return [candidate(*row(i)) for i in range(len(cs))]


def airborne_prepare_support_multi_batch(*args):
    return _batch(*args, parallel=False)


def airborne_prepare_support_multi_batch_parallel(*args):
    return _batch(*args, parallel=True)
