"""The module's checks of the scaffold's and the support functions'
arguments that come before any per-point work, in its order and with its
messages: the NumPy and Numba peers run them so that they fail as the
module does."""

import math


def check_cloud(x, y, z, ground, point_id):
    """The cloud's four arrays have one length and point_id lies in it."""
    n = x.size
    if y.size != n or z.size != n or ground.size != n:
        raise ValueError("x, y, z, ground length mismatch")
    if not 0 <= point_id < n:
        raise ValueError("point_id out of range")


def check_batch_layout(x, y, z, ground, candidate_ids, neighbor_ids, offsets):
    """The cloud's arrays have one length and offsets frame neighbor_ids as
    one row per candidate."""
    n = x.size
    if y.size != n or z.size != n or ground.size != n:
        raise ValueError("x, y, z, ground length mismatch")
    if offsets.size != candidate_ids.size + 1:
        raise ValueError("offsets length must equal candidate_ids length + 1")
    if offsets[0] != 0:
        raise ValueError("offsets must start at zero")
    if offsets[-1] != neighbor_ids.size:
        raise ValueError("final offset must equal neighbor_ids length")


def check_scaffold(ids, x, y, z, cell_m):
    """lower_scaffold's checks; False when there are no points, whose result
    is empty whatever cell_m is."""
    n = ids.size
    if not (x.size == n and y.size == n and z.size == n):
        raise ValueError("ids, x, y and z must have identical lengths")
    if n == 0:
        return False
    if not (math.isfinite(cell_m) and cell_m > 0.0):
        raise ValueError("cell_m must be finite and > 0")
    return True
