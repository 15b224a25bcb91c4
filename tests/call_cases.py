"""One small successful call of every function, the same at any size, and a
bad variant of it for every path by which a call can fail: argument
matching, argument conversion, a kernel error and an internal fault. Shared
by the leak and concurrency tests."""

import numpy as np

import _korval_native as kn
from boundary import strided

NAMES = list(kn.__all__)


def _cloud(rng, n):
    x = rng.uniform(0.0, 50.0, n)
    y = rng.uniform(0.0, 50.0, n)
    z = rng.integers(0, 40, n) * 0.25
    ground = rng.random(n) < 0.7
    return x, y, z, ground


def _csr(rng, n, candidates, row_length):
    lengths = rng.integers(0, 2 * row_length + 1, candidates)
    offsets = np.zeros(candidates + 1, dtype=np.int64)
    offsets[1:] = np.cumsum(lengths)
    neighbor_ids = rng.integers(0, n, int(offsets[-1])).astype(np.int64)
    candidate_ids = rng.integers(0, n, candidates).astype(np.int64)
    return candidate_ids, neighbor_ids, offsets


def arguments(name, n=40, seed=0):
    """Keyword arguments of a call of `name` over about n points that succeeds
    and has a non-trivial result."""
    rng = np.random.default_rng(seed)
    if name == "lower_scaffold":
        x, y, z, _ = _cloud(rng, n)
        return dict(ids=np.arange(n, dtype=np.int64), x=x * 20.0, y=y * 20.0, z=z, cell_m=1.0)
    if name == "robust_stats_mask":
        return dict(residuals=rng.normal(0.0, 1.0, n), mad_floor=0.01, lower_mult=3.0, upper_mult=2.5)
    if name == "surface_robust_plane_experimental":
        x, y, _, _ = _cloud(rng, n)
        z = 0.3 * x - 0.1 * y + rng.normal(0.0, 0.2, n)
        return dict(x=x, y=y, z=z, asymmetric_high=True)
    if name in ("surface_plane_iteration", "uls_terrain_plane_iteration", "tls_final_plane_iteration"):
        x, y, _, _ = _cloud(rng, n)
        z = 0.3 * x - 0.1 * y + rng.normal(0.0, 0.2, n)
        keep = rng.random(n) < 0.8
        coef = np.array([0.3, -0.1, 0.0])
        if name == "surface_plane_iteration":
            return dict(xx=x, yy=y, z=z, keep=keep, coef=coef, asymmetric_high=False)
        if name == "uls_terrain_plane_iteration":
            return dict(xx=x, yy=y, z=z, finite=np.isfinite(z), keep=keep, coef=coef)
        return dict(px=x, py_coord=y, pz=z, keep=keep, beta=coef, cx=25.0, cy=25.0, robust_z=3.0, mad_floor=0.01)
    x, y, z, ground = _cloud(rng, n)
    common = dict(x=x, y=y, z=z, ground=ground)
    tail = dict(exclusion_radius_m=0.5, scaffold_cell_m=2.0, min_support_points=2, min_support_sectors=1)
    radii = np.array([5.0, 15.0, 60.0])
    if name == "airborne_prepare_support":
        return dict(common, nbr=rng.integers(0, n, n).astype(np.int64), point_id=n // 2, **tail)
    if name in ("airborne_prepare_support_multi", "airborne_prepare_support_multi_cached"):
        return dict(common, nbr_max=rng.integers(0, n, n).astype(np.int64), point_id=n // 2, radii=radii, **tail)
    # Rows grow with n, candidates only up to 250, so a large call returns
    # large id arrays rather than many small ones.
    candidate_ids, neighbor_ids, offsets = _csr(rng, n, max(min(n // 4, 250), 1), max(n // 250, 8))
    return dict(common, candidate_ids=candidate_ids, neighbor_ids=neighbor_ids, offsets=offsets, radii=radii, **tail)


# A kernel error of each function: the first check its kernel makes after the views.
KERNEL_ERRORS = {
    "lower_scaffold": ("cell_m", 0.0),
    "robust_stats_mask": ("residuals", np.zeros(0)),
    "surface_robust_plane_experimental": ("y", np.zeros(3)),
    "surface_plane_iteration": ("coef", np.zeros(2)),
    "uls_terrain_plane_iteration": ("keep", None),  # no point kept
    "tls_final_plane_iteration": ("beta", np.zeros(4)),
    "airborne_prepare_support": ("point_id", -1),
    "airborne_prepare_support_multi": ("radii", np.array([1.0, np.nan])),
    "airborne_prepare_support_multi_cached": ("nbr_max", np.array([0, 10**6], dtype=np.int64)),
    "airborne_prepare_support_multi_batch": ("offsets", None),  # not starting at zero
    "airborne_prepare_support_multi_batch_parallel": ("radii", np.array([-1.0])),
}

# A conversion error in the last parameter, after every array has been
# viewed: the value and the exception it raises.
LAST_PARAMETER_ERRORS = {
    "lower_scaffold": ("1.0", TypeError),
    "robust_stats_mask": (None, TypeError),
    "surface_robust_plane_experimental": (1, TypeError),
    "surface_plane_iteration": (np.array(True), TypeError),
    "uls_terrain_plane_iteration": ([0.3, -0.1, 0.0], TypeError),
    "tls_final_plane_iteration": (object(), TypeError),
    "airborne_prepare_support": (-1, OverflowError),
    "airborne_prepare_support_multi": (2**64, OverflowError),
    "airborne_prepare_support_multi_cached": (2.0, TypeError),
    "airborne_prepare_support_multi_batch": ("2", TypeError),
    "airborne_prepare_support_multi_batch_parallel": (-(2**70), OverflowError),
}


def _not_a_flag(self):
    raise ValueError("not a flag")


def numpy_bool_lookalike(type_name, truth, module="numpy", bases=()):
    """An object of a class of that name and module (by which a flag passes
    as NumPy's boolean scalar) whose `__bool__` is `truth` (none if None)."""
    namespace = {"__module__": module} | ({} if truth is None else {"__bool__": truth})
    return type(type_name, bases, namespace)()


def failing_calls(name, n=40):
    """(label, positional args, keyword args, expected exception type) of
    calls of `name` that fail, one per failure path."""
    kwargs = arguments(name, n)
    names = list(kwargs)
    values = list(kwargs.values())
    calls = [
        ("too many positional", values + [1.0], {}, TypeError),
        ("unexpected keyword", [], dict(kwargs, nbr_maximum=1), TypeError),
        ("missing", values[:-2], {}, TypeError),
        ("given twice", values[:2], dict(kwargs), TypeError),
    ]
    first_array = next(k for k, v in kwargs.items() if isinstance(v, np.ndarray))
    calls.append(
        ("array of another dtype", [], dict(kwargs, **{first_array: kwargs[first_array].astype(np.float32)}), TypeError)
    )
    bad_last, kind = LAST_PARAMETER_ERRORS[name]
    calls.append(("last parameter unconvertible", [], dict(kwargs, **{names[-1]: bad_last}), kind))
    calls.append(("not contiguous", [], dict(kwargs, **{first_array: strided(kwargs[first_array])}), TypeError))
    if "asymmetric_high" in kwargs:
        for label, truth, kind in [
            ("flag's truth slot fails", _not_a_flag, ValueError),
            ("no truth slot", None, TypeError),
        ]:
            calls.append((label, [], dict(kwargs, asymmetric_high=numpy_bool_lookalike("bool_", truth)), kind))
    parameter, value = KERNEL_ERRORS[name]
    if name == "uls_terrain_plane_iteration":
        value = np.zeros(len(kwargs["keep"]), dtype=bool)
    elif name == "airborne_prepare_support_multi_batch":
        value = kwargs["offsets"] + 1
    calls.append(("kernel error", [], dict(kwargs, **{parameter: value}), ValueError))
    return calls


# Calls whose kernel meets a broken internal precondition: a NaN among the
# residuals that reach the median.
def internal_fault_calls():
    nan_z = np.array([0.0, np.nan, 1.0, 2.0])
    x = np.zeros(4)
    keep = np.ones(4, dtype=bool)
    coef = np.zeros(3)
    return {
        "surface_plane_iteration": dict(xx=x, yy=x, z=nan_z, keep=keep, coef=coef, asymmetric_high=True),
        "uls_terrain_plane_iteration": dict(xx=x, yy=x, z=nan_z, finite=keep, keep=keep, coef=coef),
        "tls_final_plane_iteration": dict(
            px=x, py_coord=x, pz=nan_z, keep=keep, beta=coef, cx=0.0, cy=0.0, robust_z=3.0, mad_floor=0.0
        ),
    }


def digest(result):
    """A hash of a result that tells apart every difference in bits, type or
    nesting (-0.0 from 0.0, one NaN payload from another), so results made
    in other threads or processes can be compared."""
    import hashlib
    import struct

    h = hashlib.sha256()

    def feed(value):
        if isinstance(value, np.ndarray):
            h.update(b"A" + value.dtype.str.encode() + str(value.shape).encode() + value.tobytes())
        elif type(value) is float:
            h.update(b"F" + struct.pack("<d", value))
        elif type(value) is bool or value is None:
            h.update(b"B" + repr(value).encode())
        elif type(value) is int:
            h.update(b"I" + repr(value).encode())
        elif type(value) in (list, tuple):
            h.update(b"L" if type(value) is list else b"T")
            h.update(str(len(value)).encode())
            for item in value:
                feed(item)
        else:
            raise TypeError(f"unexpected {type(value).__name__} in a result")

    feed(result)
    return h.hexdigest()
