"""The CSR batch and the parallel batch: their checks and failure order, the
reference twin, equality with the per-candidate function, and the worker
pool under a single CPU and across fork()."""

import sys

import numpy as np
import pytest

import _korval_native as kn
from bits import raises_exactly
from boundary import run_python
from reference import support as ref
from support_cases import (
    assert_same_batch,
    assert_same_outcome,
    assert_same_support_list,
    csr,
    large_batch,
    outcome,
    random_batch_args,
)

BATCH = kn.airborne_prepare_support_multi_batch
PARALLEL = kn.airborne_prepare_support_multi_batch_parallel
BOTH = [BATCH, PARALLEL]

POINT_ID = "point_id out of range"
NEIGHBOR = "neighbor id out of range"
RADII = "radii must be finite and non-negative"
INVALID = "invalid CSR offsets"
EXCEEDS = "CSR offset exceeds neighbor_ids length"


def cloud(n=6):
    """Points on a small spiral around the origin, all ground but the last."""
    angle = np.arange(n) * 2.2
    x, y = np.cos(angle) * np.arange(n), np.sin(angle) * np.arange(n)
    ground = np.arange(n) < n - 1
    return [x, y, np.arange(n) % 3 * 1.0, ground]


def batch_args(candidates, neighbor_ids, offsets, radii=(1.0, 5.0), n=6):
    i64 = lambda v: np.array(v, dtype=np.int64)  # noqa: E731
    return [
        *cloud(n),
        i64(candidates),
        i64(neighbor_ids),
        i64(offsets),
        np.array(radii, dtype=np.float64),
        0.0,
        0.5,
        0,
        0,
    ]


def assert_raises(function, args, kind, message):
    with pytest.raises(kind) as excinfo:
        function(*args)
    raises_exactly(excinfo, kind, message)


# --- the batch description -----------------------------------------------------------------------------


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize(
    "candidates, neighbor_ids, offsets, radii, message",
    [
        ([], [], [], (1.0,), "offsets length must equal candidate_ids length + 1"),
        ([1], [2], [0, 1, 1], (1.0,), "offsets length must equal candidate_ids length + 1"),
        ([1], [], [1, 1], (1.0,), "offsets must start at zero"),  # before the last offset is compared
        ([1], [2, 3], [0, 1], (1.0,), "final offset must equal neighbor_ids length"),
        ([1], [2], [0, -1], (1.0,), "final offset must equal neighbor_ids length"),
        ([99], [2], [0, 1], (1.0, -1.0), RADII),  # every radius before any candidate
        ([99], [2], [0, 1], (-0.0, np.inf), RADII),
        ([1, 2, 3], [1, 2, 3, 4], [0, 3, 2, 4], (1.0,), INVALID),
        ([1, 2], [1, 2, 3], [0, 5, 3], (1.0,), EXCEEDS),
        ([1, 2], [1, 2, 3], [0, -1, 3], (1.0,), INVALID),
        ([1, 6], [1, 2, 3], [0, 1, 3], (1.0,), POINT_ID),
        ([-1], [], [0, 0], (), POINT_ID),
        ([1, 2], [1, 99, 3], [0, 2, 3], (1.0,), NEIGHBOR),
        ([1, 99], [-1, 2, 3], [0, 2, 3], (1.0,), NEIGHBOR),  # candidate 0's neighbour before 1's point id
        ([1, 1], [1, 2, 3], [0, 2, 9], (1.0,), "final offset must equal neighbor_ids length"),
    ],
)
def test_batch_failures(function, candidates, neighbor_ids, offsets, radii, message):
    assert_raises(function, batch_args(candidates, neighbor_ids, offsets, radii), ValueError, message)


@pytest.mark.parametrize(
    "candidates, neighbor_ids, offsets, radii, batch_result",
    [
        ([1, 2], [0, 1, -1], [0, 2, 3], (), [[], []]),  # no radii: neighbour ids are never looked at
        ([1], [6], [0, 1], (), [[]]),
        ([1, 2], [0, 3, 3, 4], [0, 2, 4], (1.0,), None),  # a bad id in the last row
    ],
)
def test_parallel_checks_every_neighbour_id_whatever_the_radii(candidates, neighbor_ids, offsets, radii, batch_result):
    args = batch_args(candidates, neighbor_ids, offsets, radii, n=4)
    if batch_result is not None:
        assert BATCH(*args) == batch_result
    else:
        assert_raises(BATCH, args, ValueError, NEIGHBOR)
    assert_raises(PARALLEL, args, ValueError, NEIGHBOR)


@pytest.mark.parametrize("function", BOTH)
def test_no_candidates_and_no_radii(function):
    assert function(*batch_args([], [], [0])) == []
    assert function(*batch_args([1, 2], [0, 3, 4], [0, 1, 3], ())) == [[], []]


@pytest.mark.parametrize("function", BOTH)
def test_rows_repeats_and_own_candidate(function):
    rows = [[0, 2, 3, 4, 5], [0, 2, 3, 4, 5], [1, 0, 2, 3, 4, 5, 1], []]
    neighbor_ids, offsets = csr(rows)
    args = batch_args([1, 1, 1, 1], neighbor_ids, offsets, (0.5, 3.0, 10.0))
    args[-2] = 1  # min_support_points
    got = function(*args)
    assert_same_batch(got[1:3], [got[0], got[0]])  # a repeated candidate; its own id in the row changes nothing
    assert [(len(ids), count) for ids, count in got[3]] == [(0, 0)] * 3  # empty row
    assert any(len(ids) for ids, _ in got[0])


@pytest.mark.parametrize("function", BOTH)
def test_non_contiguous_arrays_come_first(function):
    args = batch_args([1, 99], [-1, 2, 3, 4], [0, 2, 4], (np.nan, 1.0))
    for position in range(8):
        changed = list(args)
        changed[position] = np.repeat(changed[position], 2)[::2]
        changed[6] = changed[6][:-1] if position != 6 else changed[6]
        assert_raises(function, changed, TypeError, "The given array is not contiguous")


# --- against the twin, and against the per-candidate function ---------------------------------------------


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize(
    "name", ["airborne_prepare_support_multi_batch", "airborne_prepare_support_multi_batch_parallel"]
)
def test_batch_matches_reference(name, seed):
    rng = np.random.default_rng(5000 + seed)
    for _ in range(250):
        args = random_batch_args(rng)
        assert_same_outcome(outcome(getattr(kn, name), *args), outcome(getattr(ref, name), *args), assert_same_batch)


@pytest.mark.parametrize("seed", range(4))
def test_batch_element_equals_multi_for_its_candidate(seed):
    rng = np.random.default_rng(6000 + seed)
    checked = 0
    while checked < 150:
        args = random_batch_args(rng, fault_probability=0.0)
        result = outcome(BATCH, *args)
        if result[0] != "ok":
            continue
        x, y, z, ground, candidates, neighbor_ids, offsets, radii, *scalars = args
        for i, got in enumerate(result[1]):
            row = np.ascontiguousarray(neighbor_ids[offsets[i] : offsets[i + 1]])
            multi = kn.airborne_prepare_support_multi(x, y, z, ground, row, int(candidates[i]), radii, *scalars)
            assert_same_support_list(got, multi)
        checked += 1


@pytest.mark.parametrize("seed", range(4))
def test_parallel_fails_exactly_where_batch_fails_but_for_unread_ids(seed):
    rng = np.random.default_rng(7000 + seed)
    for _ in range(300):
        args = random_batch_args(rng)
        batch, parallel = outcome(BATCH, *args), outcome(PARALLEL, *args)
        if len(args[7]) == 0 and parallel[1:] == (ValueError, (NEIGHBOR,)):
            # Without radii the batch never reads neighbour ids: it succeeds or fails at a later row.
            assert batch[0] == "ok" or batch[2] != (NEIGHBOR,)
        else:
            assert_same_outcome(parallel, batch, assert_same_batch)


# --- the parallel stage ----------------------------------------------------------------------------------


def test_parallel_equals_batch_on_many_candidates_with_uneven_rows():
    args = large_batch()
    expected = BATCH(*args)
    assert sum(len(ids) > 0 for row in expected for ids, _ in row) > 1000
    for _ in range(3):
        assert_same_batch(PARALLEL(*args), expected)


# Faults planted in a batch the pool splits into many ranges: whichever
# thread meets which first, the lowest faulty row decides, as in the batch.
@pytest.mark.parametrize(
    "faults, message",
    [
        ({"neighbor": [2800, 40]}, NEIGHBOR),
        ({"neighbor": [2800]}, NEIGHBOR),
        ({"candidate": [2500], "neighbor": [2800]}, POINT_ID),
        ({"candidate": [2999], "neighbor": [1800]}, NEIGHBOR),
        ({"candidate": [3, 1500]}, POINT_ID),
        ({"candidate": [5], "neighbor": [70]}, POINT_ID),  # after the longest rows: two threads fail
    ],
)
def test_parallel_fails_at_the_lowest_faulty_row_of_a_large_batch(faults, message):
    args = large_batch()
    candidates, neighbor_ids, offsets = args[4].copy(), args[5].copy(), args[6]
    for row in faults.get("candidate", []):
        candidates[row] = -1
    for row in faults.get("neighbor", []):
        assert offsets[row + 1] > offsets[row]
        neighbor_ids[offsets[row + 1] - 1] = len(args[0])
    args[4], args[5] = candidates, neighbor_ids
    assert_raises(BATCH, args, ValueError, message)
    for _ in range(3):
        assert_raises(PARALLEL, args, ValueError, message)


def test_parallel_equals_batch_on_a_single_cpu():
    process = run_python(
        """
from support_cases import large_batch
import os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import _korval_native as kn
args = large_batch(seed=8100, candidates=1500)
parallel = kn.airborne_prepare_support_multi_batch_parallel(*args)
batch = kn.airborne_prepare_support_multi_batch(*args)
same = len(parallel) == len(batch) and all(
    len(p) == len(b) and all(pi.tobytes() == bi.tobytes() and pc == bc for (pi, pc), (bi, bc) in zip(p, b))
    for p, b in zip(parallel, batch))
print("same" if same else "different")
""",
        timeout=180,
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == "same"


def test_pool_works_in_forked_children():
    # Parent, child and grandchild each use the pool; every wait is bounded, a hang fails the test.
    process = run_python(
        """
from support_cases import large_batch
import os, sys, time, signal, warnings
import _korval_native as kn
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process

args = large_batch(seed=8200, candidates=800)
expected = kn.airborne_prepare_support_multi_batch(*args)

def check():
    got = kn.airborne_prepare_support_multi_batch_parallel(*args)
    return all(len(g) == len(e) and all(gi.tobytes() == ei.tobytes() and gc == ec
               for (gi, gc), (ei, ec) in zip(g, e)) for g, e in zip(got, expected))

def wait(pid, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def generation(depth):
    if not check():
        return 1
    if depth == 0:
        return 0
    pid = os.fork()
    if pid == 0:
        os._exit(generation(depth - 1))
    code = wait(pid)
    return 0 if code == 0 and check() else code

print(generation(2))
""",
        timeout=180,
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == "0"


def test_no_references_leak():
    args = batch_args([1, 2], [0, 3, 4], [0, 1, 3])
    bad = batch_args([1, 2], [0, 3, 9], [0, 1, 3])
    for function in BOTH:
        for call_args in (args, bad):
            before = [sys.getrefcount(a) for a in call_args[:8]]
            for _ in range(50):
                outcome(function, *call_args)
            assert [sys.getrefcount(a) for a in call_args[:8]] == before
