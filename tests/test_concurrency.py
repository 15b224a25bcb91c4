"""Threads and processes. Every call holds the interpreter lock from start to
end, so calls from several Python threads serialise and must give exactly the
sequential results; the parallel batch's worker pool must serve one thread
after another, survive fork() into children that use it again, and give the
same results when the process may run on one CPU only."""

import sys
import threading

import pytest

import _korval_native as kn
from boundary import run_python
from call_cases import NAMES, arguments, digest

SEEDS = range(3)


def calls():
    """(name, seed, kwargs) of mid-sized calls of every function."""
    return [(name, seed, arguments(name, n=3000, seed=seed)) for name in NAMES for seed in SEEDS]


@pytest.fixture(scope="module")
def expected():
    return {(name, seed): digest(getattr(kn, name)(**kwargs)) for name, seed, kwargs in calls()}


@pytest.fixture
def frequent_switches():
    # Threads take turns as often as the interpreter allows.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_threads(count, work):
    """Runs work(index) on `count` threads at once; returns what each returned, or raises what one raised."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            results[index] = work(index)
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a thread hung"
    if errors:
        raise errors[0]
    return results


def test_threads_calling_every_function_at_once_get_the_sequential_results(expected, frequent_switches):
    work_list = calls()

    def work(index):
        # Each thread walks the calls from its own starting point, so different functions overlap.
        got = {}
        for k in range(len(work_list)):
            name, seed, kwargs = work_list[(k * 7 + index * 5) % len(work_list)]
            got[(name, seed)] = digest(getattr(kn, name)(**kwargs))
        return got

    for got in run_threads(6, work):
        assert got == expected


def test_parallel_batch_serves_threads_one_after_another(expected, frequent_switches):
    name = "airborne_prepare_support_multi_batch_parallel"
    batch = [(seed, arguments(name, n=3000, seed=seed)) for seed in SEEDS]

    def work(index):
        rotated = batch[index % 3 :] + batch[: index % 3]
        return [
            (seed, digest(kn.airborne_prepare_support_multi_batch_parallel(**kwargs)))
            for _ in range(4)
            for seed, kwargs in rotated
        ]

    for got in run_threads(4, work):
        assert len(got) == 12 and all(value == expected[(name, seed)] for seed, value in got)
    # The sequential batch agrees with every one of them.
    for seed, kwargs in batch:
        assert digest(kn.airborne_prepare_support_multi_batch(**kwargs)) == expected[(name, seed)]


def test_every_function_gives_the_same_results_on_one_cpu(expected):
    process = run_python(
        """
        import os
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        import _korval_native as kn
        from test_concurrency import calls
        from call_cases import digest
        for name, seed, kwargs in calls():
            print(name, seed, digest(getattr(kn, name)(**kwargs)))
        """,
        timeout=300,
    )
    assert process.returncode == 0, process.stderr
    got = {(name, int(seed)): value for name, seed, value in (line.split() for line in process.stdout.splitlines())}
    assert got == expected


def test_children_forked_by_multiprocessing_use_the_parallel_batch_again(expected):
    # The parent starts the pool's workers, then a fork-based multiprocessing
    # pool (what pipelines use) runs the parallel batch in its children.
    # Every wait is bounded: a child stuck on the parent's pool fails the test.
    process = run_python(
        """
        import multiprocessing, warnings
        import _korval_native as kn
        from call_cases import arguments, digest
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process

        NAME = "airborne_prepare_support_multi_batch_parallel"

        def run(seed):
            return digest(kn.airborne_prepare_support_multi_batch_parallel(**arguments(NAME, n=3000, seed=seed)))

        if __name__ == "__main__":
            before = [run(seed) for seed in range(3)]
            with multiprocessing.get_context("fork").Pool(2) as pool:
                children = pool.map_async(run, [0, 1, 2, 0, 1, 2]).get(timeout=120)
            after = [run(seed) for seed in range(3)]
            print(" ".join(before))
            print(" ".join(children))
            print(" ".join(after))
        """,
        timeout=300,
    )
    assert process.returncode == 0, process.stderr
    want = [expected[("airborne_prepare_support_multi_batch_parallel", seed)] for seed in SEEDS]
    before, children, after = (line.split() for line in process.stdout.splitlines())
    assert before == want and after == want and children == want * 2
