"""The batch's computing stage alone, timed by a small native driver
(bench/native/batch_stage.cpp) that calls the sequential and the pool kernel
directly, so no Python object is built. The driver links the module's own
kernel library, built by CMake with the module's code-generation flags into
build/bench-native/ (its own configure of CMakeLists.txt); CMake rebuilds
whatever is stale.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench-native"
BINARY = BUILD / "batch_stage"


def _run(command: list[str], what: str) -> subprocess.CompletedProcess[str]:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed ({' '.join(command)}):\n{done.stdout}{done.stderr}")
    return done


def build() -> Path:
    """The driver binary, configured on first use and brought up to date."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building the native bench driver needs cmake on PATH")
    if not (BUILD / "CMakeCache.txt").exists():
        _run(
            [cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DKORVAL_BENCH_NATIVE=ON"],
            "configuring the native bench driver",
        )
    _run([cmake, "--build", str(BUILD), "--target", "batch_stage"], "building the native bench driver")
    return BINARY


def time_stages(args: tuple, repeats: int) -> dict[str, float]:
    """Median seconds of the sequential and the pool kernel on the batch
    arguments `args` (those of airborne_prepare_support_multi_batch)."""
    binary = build()
    x, y, z, ground, cand, nbr, offsets, radii, exclusion, cell, min_points, min_sectors = args
    with tempfile.TemporaryDirectory() as folder:
        for name, array, dtype in (
            ("x", x, np.float64),
            ("y", y, np.float64),
            ("z", z, np.float64),
            ("ground", ground, np.bool_),
            ("candidate_ids", cand, np.int64),
            ("neighbor_ids", nbr, np.int64),
            ("offsets", offsets, np.int64),
            ("radii", radii, np.float64),
        ):
            np.ascontiguousarray(array, dtype=dtype).tofile(Path(folder) / name)
        done = _run(
            [str(binary), folder, str(repeats), repr(exclusion), repr(cell), str(min_points), str(min_sectors)],
            "the native bench driver",
        )
    return json.loads(done.stdout)
