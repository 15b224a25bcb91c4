"""Arguments whose conversion runs Python code that changes an array argument
converted before them (a number's `__float__` or `__index__`, the `__bool__`
of a flag that passes as NumPy's boolean scalar by its type's module and
name): `ndarray.resize(..., refcheck=False)` frees the
array's buffer, setting `shape` or `dtype` changes it in place. Every array
is read as it is when the kernel runs: a resized array as its new self, an
array that is no longer one-dimensional of its dtype refused with the
TypeError its conversion would give.

The point arrays are 40 MB, above the largest mmap threshold glibc ever
adopts (32 MB), so a freed buffer is unmapped and a kernel that read it
would crash instead of passing on stale memory (and the sanitizer suite
reports it either way)."""

import warnings

import numpy as np
import pytest

import _korval_native as kn
from call_cases import arguments, digest

LARGE = 5_000_000
SMALL = 40
ARRAY_LABEL = "one-dimensional numpy.ndarray of the required dtype"

# Parameters whose arrays hold one value per point.
POINT_PARAMETERS = {
    "ids",
    "residuals",
    "x",
    "y",
    "z",
    "xx",
    "yy",
    "px",
    "py_coord",
    "pz",
    "keep",
    "finite",
    "ground",
    "nbr",
    "nbr_max",
}

# The parameter whose conversion runs the hostile code: floats through
# `__float__`, signed and unsigned integers through `__index__`, flags through
# `__bool__`. Every array parameter of its function comes before it; the one
# function missing takes only arrays.
HOSTILE_ARGUMENT = {
    "lower_scaffold": "cell_m",
    "robust_stats_mask": "upper_mult",
    "tls_final_plane_iteration": "mad_floor",
    "airborne_prepare_support": "point_id",
    "airborne_prepare_support_multi": "min_support_points",
    "airborne_prepare_support_multi_cached": "exclusion_radius_m",
    "airborne_prepare_support_multi_batch": "min_support_sectors",
    "airborne_prepare_support_multi_batch_parallel": "scaffold_cell_m",
    "surface_robust_plane_experimental": "asymmetric_high",
    "surface_plane_iteration": "asymmetric_high",
}


class Hostile:
    """A number or flag whose conversion first runs `change`."""

    def __init__(self, value, change):
        self.value = value
        self.change = change
        self.conversions = 0

    def _convert(self):
        self.conversions += 1
        self.change()
        return self.value

    def __float__(self):
        return float(self._convert())

    def __index__(self):
        return int(self._convert())

    def __bool__(self):
        return bool(self._convert())


# A flag is converted by its truth slot when its type passes as NumPy's
# boolean scalar.
HostileFlag = type("bool_", (Hostile,), {"__module__": "numpy"})


def large_call(name):
    """The keyword arguments of a small valid call of `name`, whose point
    arrays are copied to the front of owning arrays of LARGE elements (zero
    pages beyond, which are never touched)."""
    kwargs = arguments(name, SMALL)
    for parameter in POINT_PARAMETERS & kwargs.keys():
        small = kwargs[parameter]
        large = np.zeros(LARGE, dtype=small.dtype)
        large[: len(small)] = small
        kwargs[parameter] = large
    return kwargs


def point_arrays(kwargs):
    return [value for parameter, value in kwargs.items() if parameter in POINT_PARAMETERS]


def in_place(change):
    """Setting `shape` and `dtype` is deprecated in NumPy 2.5 but still works."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        change()


def resize_first_to_empty(kwargs):
    point_arrays(kwargs)[0].resize(0, refcheck=False)


def shrink_to_the_small_call(kwargs):
    for array in point_arrays(kwargs):
        array.resize(SMALL, refcheck=False)


def make_first_two_dimensional(kwargs):
    def change():
        first = point_arrays(kwargs)[0]
        first.shape = (2, LARGE // 2)

    in_place(change)


def retype_all_last_first(kwargs):
    other = {np.dtype(np.float64): np.int64, np.dtype(np.int64): np.float64, np.dtype(np.bool_): np.int8}

    def change():
        for array in reversed([v for v in kwargs.values() if isinstance(v, np.ndarray)]):
            array.dtype = other[array.dtype]

    in_place(change)


def outcome(call):
    """A digest of the result, or the exception's exact type and arguments."""
    try:
        return digest(call())
    except Exception as error:
        return type(error), error.args


def refused(parameter):
    return TypeError, (f"argument '{parameter}': 'ndarray' object cannot be converted to '{ARRAY_LABEL}'",)


@pytest.mark.parametrize("name", sorted(HOSTILE_ARGUMENT))
@pytest.mark.parametrize(
    "change",
    [resize_first_to_empty, shrink_to_the_small_call, make_first_two_dimensional, retype_all_last_first],
    ids=lambda change: change.__name__,
)
def test_a_conversion_that_changes_an_earlier_array(name, change):
    kwargs = large_call(name)
    parameters = list(kwargs)
    hostile_parameter = HOSTILE_ARGUMENT[name]
    last_array = max(i for i, value in enumerate(kwargs.values()) if isinstance(value, np.ndarray))
    assert last_array < parameters.index(hostile_parameter)
    value = kwargs[hostile_parameter]
    hostile = (HostileFlag if type(value) is bool else Hostile)(value, lambda: change(kwargs))
    function = getattr(kn, name)

    got = outcome(lambda: function(*dict(kwargs, **{hostile_parameter: hostile}).values()))

    assert hostile.conversions == 1
    if change is resize_first_to_empty:
        # The kernel's own error about the arrays as they now are.
        assert got == outcome(lambda: function(**kwargs))
        assert got[0] is ValueError
    elif change is shrink_to_the_small_call:
        assert got == outcome(lambda: function(**arguments(name, SMALL)))
        assert isinstance(got, str)
    else:
        # The first array in parameter order that is no longer convertible.
        assert got == refused(parameters[0])


class Watched(np.ndarray):
    """An array that records every Python-level attribute read of it."""

    reads = []

    def __getattribute__(self, attribute):
        Watched.reads.append(attribute)
        return super().__getattribute__(attribute)


@pytest.mark.parametrize("name", kn.__all__)
def test_array_conversion_runs_no_python_code_of_the_array(name):
    kwargs = arguments(name)
    watched = {k: v.view(Watched) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}
    Watched.reads.clear()

    got = outcome(lambda: getattr(kn, name)(**watched))

    assert Watched.reads == []
    assert got == outcome(lambda: getattr(kn, name)(**kwargs))
