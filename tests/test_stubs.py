"""The installed type stubs: where they live, that they match the runtime
signatures, and that a type checker applies them to calls of the module."""

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import _korval_native as kn


def run_in(directory, *args):
    return subprocess.run([sys.executable, *args], cwd=directory, capture_output=True, text=True, timeout=300)


def test_compiled_module_loads_beside_its_stub_package():
    origin = Path(importlib.util.find_spec("_korval_native").origin)
    assert origin.suffix == ".so"
    assert Path(kn.__file__) == origin
    stubs = origin.parent / "_korval_native-stubs"
    assert sorted(p.name for p in stubs.iterdir() if p.name != "__pycache__") == ["__init__.pyi", "py.typed"]
    # The docstrings live in the stubs; the runtime keeps only the signature.
    assert all(getattr(kn, name).__doc__ is None for name in kn.__all__)


def test_stubs_match_the_runtime(tmp_path):
    result = run_in(tmp_path, "-m", "mypy.stubtest", "_korval_native", "--mypy-config-file", "/dev/null")
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_applies_the_stubs(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent(
            """
            import numpy as np
            import _korval_native as kn

            ids = kn.lower_scaffold(np.arange(3), np.zeros(3), np.zeros(3), np.zeros(3), cell_m=1.0)
            reveal_type(ids)
            reveal_type(kn.surface_robust_plane_experimental(np.zeros(3), np.zeros(3), np.zeros(3), True))
            kn.lower_scaffold(np.arange(3), np.zeros(3), np.zeros(3), np.zeros(3), cellm=1.0)
            kn.robust_stats_mask(np.zeros(3), "0.1", 3.0, 3.0)
            """
        )
    )
    result = run_in(tmp_path, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "use.py")
    lines = result.stdout.splitlines()
    assert 'use.py:6: note: Revealed type is "numpy.ndarray[' in lines[0] and "64Bit" in lines[0]
    assert lines[1] == (
        'use.py:7: note: Revealed type is "tuple[float, float, float, float, float, float, list[bool]] | None"'
    )
    assert lines[2].startswith('use.py:8: error: Unexpected keyword argument "cellm" for "lower_scaffold"')
    assert any(line.startswith("use.py:9: error: Argument 2 to \"robust_stats_mask\"") for line in lines)
    assert lines[-1] == "Found 2 errors in 1 file (checked 1 source file)"
