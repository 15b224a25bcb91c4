"""Shared helpers of the robust-statistics and plane tests: outcomes that put
the module and its Python twin side by side, flag arrays with arbitrary bytes
and seeded inputs rich in awkward values."""

import numpy as np
import pytest

from boundary import is_internal_fault
from reference.median import MedianFault

# -0.0 and +0.0 side by side, repeats, and values whose sums overflow.
ZERO_RICH = [0.0, -0.0, 0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, 3.0, -0.25]
EXTREMES = [1e308, -1e308, 5e-324, -5e-324, 1.7976931348623157e308]


def outcome(function, *args):
    """('ok', result), ('error', type, args) or ('fault',) for the module's
    InternalFault and the reference's MedianFault alike."""
    try:
        return ("ok", function(*args))
    except MedianFault:
        return ("fault",)
    except BaseException as error:
        if is_internal_fault(error):
            return ("fault",)
        if isinstance(error, Exception):
            return ("error", type(error), error.args)
        raise


def assert_internal_fault(function, *args):
    try:
        function(*args)
    except BaseException as error:
        assert is_internal_fault(error), repr(error)
        assert len(error.args) == 1 and error.args[0]
        return
    pytest.fail("no InternalFault")


def flag_bytes(values):
    """A bool array holding exactly these bytes (NumPy keeps 0 and 1; other
    bytes come only from a reinterpreted buffer)."""
    return np.array(values, dtype=np.uint8).view(np.bool_)


def random_values(rng, n, pool, float_share=0.5, scale=10.0):
    """n values, each from `pool` or a random float, at the given share."""
    pooled = rng.choice(np.array(pool, dtype=np.float64), size=n)
    floats = rng.normal(0.0, scale, size=n)
    return np.where(rng.random(n) < float_share, floats, pooled)
