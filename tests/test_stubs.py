"""The installed type stubs: where they live, that they match the runtime
signatures, and that a type checker applies them to calls of the module."""

import importlib.util
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import _korval_native as kn


def run_in(directory, *args):
    return subprocess.run([sys.executable, *args], cwd=directory, capture_output=True, text=True, timeout=300)


def test_compiled_module_loads_beside_its_stub_package():
    origin = Path(importlib.util.find_spec("_korval_native").origin)
    assert origin.suffix == ".so"
    # Installed into this environment, not found in a build tree: the suite
    # tests what a user gets (make test, make wheel).
    assert origin.parent == Path(sysconfig.get_path("platlib")), origin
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
    # mypy is not pinned: its wording and type spelling change between
    # releases, so only the diagnostics that show the stubs at work are read.
    assert result.returncode == 1, result.stdout + result.stderr
    notes, errors = diagnostics(result.stdout)
    # NumPy 2.6's stubs name the dtype numpy.int64, earlier ones by its bit width.
    assert "numpy.ndarray[" in notes[6] and ("64Bit" in notes[6] or "numpy.int64" in notes[6])
    assert "None" in notes[7] and "list[bool]" in notes[7] and notes[7].count("float") == 6
    assert sorted(errors) == [8, 9], errors
    assert 'Unexpected keyword argument "cellm" for "lower_scaffold"' in errors[8]
    assert 'Argument 2 to "robust_stats_mask"' in errors[9]


def diagnostics(output):
    """mypy's notes and errors on use.py by line, ({line: text}, {line: text});
    several on one line are joined by newlines."""
    found = {"note": {}, "error": {}}
    for line in output.splitlines():
        place, _, rest = line.partition(": ")
        kind, _, text = rest.partition(": ")
        if place.startswith("use.py:") and kind in found:
            number = int(place.split(":")[1])
            found[kind][number] = (found[kind].get(number, "") + "\n" + text).lstrip("\n")
    return found["note"], found["error"]


def test_patch_stubs_match_the_runtime(tmp_path):
    import korval._patches

    assert Path(korval._patches.__file__).with_name("_patches.pyi").is_file()
    result = run_in(tmp_path, "-m", "mypy.stubtest", "korval._patches", "--mypy-config-file", "/dev/null")
    assert result.returncode == 0, result.stdout + result.stderr
