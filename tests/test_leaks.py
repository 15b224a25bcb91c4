"""Nothing is left behind by a call, on success or on any failure path:
argument matching, conversion, a kernel error, an internal fault, and a
Python allocation failing while the result is built (there for the
functions of korval._patches too; tests/test_patches.py has the rest of
their checks). Reference counts of the
arguments are unchanged, Python memory (tracemalloc) does not grow over many
calls, and neither does the process's resident memory, which is where a lost
native buffer would show."""

import gc
import sys

import numpy as np
import pytest

import _korval_native as kn
from boundary import SANITIZED, is_internal_fault, python_memory_growth, resident_bytes
from call_cases import NAMES, arguments, failing_calls, internal_fault_calls
from korval import _patches as kp

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None


def outcome(function, args, kwargs):
    """'ok' or the type of the exception raised (no exception object is kept:
    its traceback would hold references to the arguments)."""
    try:
        function(*args, **kwargs)
        return "ok"
    except BaseException as error:
        if isinstance(error, Exception) or is_internal_fault(error):
            return type(error)
        raise


def all_calls(name):
    """(label, args, kwargs, expected outcome) of the success and every failure path of `name`."""
    calls = [("success", [], arguments(name), "ok")]
    calls += [(label, args, kwargs, kind.__name__) for label, args, kwargs, kind in failing_calls(name)]
    if name in internal_fault_calls():
        calls.append(("internal fault", [], internal_fault_calls()[name], "InternalFault"))
    return calls


def outcome_name(result):
    return result if result == "ok" else result.__name__


def refcounts(args, kwargs):
    # Scalars are shared constants: collect garbage that may still hold them first.
    gc.collect()
    return [sys.getrefcount(a) for a in [*args, *kwargs.values()]]


@pytest.mark.parametrize("name", NAMES)
def test_reference_counts_unchanged_on_every_path(name):
    function = getattr(kn, name)
    for label, args, kwargs, expected in all_calls(name):
        before = refcounts(args, kwargs)
        for _ in range(20):
            assert outcome_name(outcome(function, args, kwargs)) == expected, label
        assert refcounts(args, kwargs) == before, label


@pytest.mark.parametrize("name", NAMES)
def test_python_memory_does_not_grow_over_many_calls(name):
    function = getattr(kn, name)
    calls = all_calls(name)
    rounds = 300

    def run(count):
        for _ in range(count):
            for _, args, kwargs, _ in calls:
                outcome(function, args, kwargs)

    grown = python_memory_growth(run, rounds)
    # One lost object per call would be at least 24 bytes a call.
    assert grown < rounds * len(calls) * 8, grown


@pytest.mark.skipif(SANITIZED, reason="ASan keeps freed memory in quarantine")
@pytest.mark.parametrize("name", NAMES)
def test_native_memory_does_not_grow_over_many_calls(name):
    # Large enough that one lost working buffer or result buffer per call
    # (50 000 points of at least 8 bytes) adds up to more than the margin.
    function = getattr(kn, name)
    kwargs = arguments(name, n=50_000)
    calls = 40
    for _ in range(5):
        function(**kwargs)
    gc.collect()
    start = resident_bytes()
    for _ in range(calls):
        function(**kwargs)
    gc.collect()
    grown = resident_bytes() - start
    assert grown < calls * 50_000 * 8 // 2, grown


# --- a Python allocation fails inside the call --------------------------------------------------------


def patch_arguments(**option):
    rng = np.random.default_rng(5)
    x, y = rng.uniform(0.0, 3.0, 20), rng.uniform(0.0, 3.0, 20)
    z = 0.2 * x + rng.normal(0.0, 0.05, 20)
    return dict(x=x, y=y, z=z, offsets=np.array([0, 2, 12, 20]), **option, threads=0)


# Every function of both modules, with the arguments of a call that succeeds.
ALLOCATION_CALLS = {name: (getattr(kn, name), lambda name=name: arguments(name, n=12)) for name in NAMES} | {
    "surface_robust_plane_patches": (kp.surface_robust_plane_patches, lambda: patch_arguments(asymmetric_high=True)),
    "uls_terrain_fit_patches": (kp.uls_terrain_fit_patches, lambda: patch_arguments(max_rounds=10)),
}


@pytest.mark.skipif(_testcapi is None, reason="needs CPython's _testcapi")
@pytest.mark.parametrize("name", ALLOCATION_CALLS)
def test_each_failed_python_allocation_is_reported_and_releases_everything(name, capsys):
    """The k-th Python allocation of the call fails, for every k: the call
    either survives it, raises MemoryError (while matching, converting or
    raising) or reports InternalFault (while building the result), and leaves
    every reference count as it was."""
    function, make_arguments = ALLOCATION_CALLS[name]
    kwargs = make_arguments()
    expected = function(**kwargs)
    before = refcounts([], kwargs)
    seen = set()
    completed_in_a_row = 0
    for k in range(10_000):
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = outcome(function, [], kwargs)
        finally:
            _testcapi.remove_mem_hooks()
        seen.add(outcome_name(result))
        assert outcome_name(result) in ("ok", "MemoryError", "InternalFault"), result
        # Past the call's last allocation every call completes.
        completed_in_a_row = completed_in_a_row + 1 if result == "ok" else 0
        if completed_in_a_row == 20:
            break
    else:
        pytest.fail("the call never completed")
    # The pending error printed before an InternalFault is kept in sys.last_*.
    for attribute in ("last_exc", "last_type", "last_value", "last_traceback"):
        if hasattr(sys, attribute):
            delattr(sys, attribute)
    capsys.readouterr()
    assert refcounts([], kwargs) == before
    assert "InternalFault" in seen, seen
    # And the module still works afterwards.
    assert repr(function(**kwargs)) == repr(expected)
