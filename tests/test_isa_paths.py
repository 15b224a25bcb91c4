"""Every vector path of the kernels against the baseline path, bit for bit.

The native driver (tests/native/isa_paths.cpp, built by CMake on the kernel
library with the module's code-generation flags) runs the kernels with vector
passes on seeded inputs (NaN, signed zeros, infinities, ties, sizes around
every lane count and the median's sampling threshold, unaligned arrays) once
per path and compares values, masks, ids, errors and internal faults. A path
the processor lacks is skipped.
"""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "isa-paths"
PATHS = ("baseline", "avx2", "avx512")


def _run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}"


@pytest.fixture(scope="module")
def driver():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("building the native driver needs cmake on PATH")
    if not (BUILD / "CMakeCache.txt").exists():
        _run([cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DKORVAL_ISA_PATHS=ON"])
    _run([cmake, "--build", str(BUILD), "--target", "isa_paths"])
    return BUILD / "isa_paths"


@pytest.mark.parametrize("path", PATHS)
def test_path_gives_the_baseline_bits(driver, path):
    done = subprocess.run([str(driver), path], capture_output=True, text=True)
    report = json.loads(done.stdout)
    if not report["supported"]:
        pytest.skip(f"this processor has no {path}")
    assert report["cases"] > 500
    assert report["mismatches"] == 0, f"{path} differs from the baseline, first at {report['first']}"
    assert done.returncode == 0
