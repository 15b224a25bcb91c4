"""The batch's computing stage alone, timed by a small native driver
(bench/native/batch_stage.cpp) that calls the sequential and the pool kernel
directly, so no Python object is built. The driver is compiled from the
module's own kernel sources with the module's code-generation flags into
build/bench-stage/ on first use and whenever a source is newer.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DRIVER = ROOT / "bench" / "native" / "batch_stage.cpp"
BINARY = ROOT / "build" / "bench-stage" / "batch_stage"
# As in CMakeLists.txt: the float results depend on them.
FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-DNDEBUG", "-pthread"]


def _sources() -> list[Path]:
    return sorted((ROOT / "src" / "support").glob("*.cpp"))


def build() -> Path | None:
    """The driver binary, compiled when missing or stale; None when no
    compiler can build it."""
    sources = _sources() + [DRIVER]
    newest = max(p.stat().st_mtime for p in sources + list((ROOT / "src").rglob("*.hpp")))
    if BINARY.exists() and BINARY.stat().st_mtime >= newest:
        return BINARY
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        return None
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    command = [compiler, *FLAGS, "-I", str(ROOT / "src"), *map(str, sources), "-o", str(BINARY)]
    if subprocess.run(command, capture_output=True, text=True).returncode != 0:
        return None
    return BINARY


def time_stages(args: tuple, repeats: int) -> dict[str, float] | None:
    """Median seconds of the sequential and the pool kernel on the batch
    arguments `args` (those of airborne_prepare_support_multi_batch)."""
    binary = build()
    if binary is None:
        return None
    x, y, z, ground, cand, nbr, offsets, radii, exclusion, cell, min_points, min_sectors = args
    with tempfile.TemporaryDirectory() as folder:
        for name, array, dtype in (("x", x, np.float64), ("y", y, np.float64), ("z", z, np.float64),
                                   ("ground", ground, np.bool_), ("candidate_ids", cand, np.int64),
                                   ("neighbor_ids", nbr, np.int64), ("offsets", offsets, np.int64),
                                   ("radii", radii, np.float64)):
            np.ascontiguousarray(array, dtype=dtype).tofile(Path(folder) / name)
        done = subprocess.run([str(binary), folder, str(repeats), repr(exclusion), repr(cell), str(min_points),
                               str(min_sectors)], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout)
