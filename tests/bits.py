"""Bit-for-bit comparison of floats and arrays: NaN equals NaN, -0.0 differs from +0.0."""

import struct

import numpy as np


def float_bits(value):
    return struct.unpack("<q", struct.pack("<d", float(value)))[0]


def same_float(a, b):
    return float_bits(a) == float_bits(b)


def assert_same_float(actual, expected):
    assert same_float(actual, expected), f"{actual!r} != {expected!r} (bitwise)"


def assert_same_array(actual, expected, dtype):
    """`actual` is a 1-D C-contiguous array of `dtype` holding exactly `expected`."""
    assert isinstance(actual, np.ndarray)
    assert actual.dtype == np.dtype(dtype) and actual.ndim == 1
    expected = np.asarray(expected, dtype=dtype)
    assert actual.shape == expected.shape, f"{actual} != {expected}"
    assert actual.tobytes() == expected.tobytes(), f"{actual} != {expected}"


def raises_exactly(excinfo, kind, message):
    """The raised exception is exactly `kind` (not a subclass) with `message` as its only argument."""
    assert type(excinfo.value) is kind, type(excinfo.value)
    assert excinfo.value.args == (message,), excinfo.value.args
