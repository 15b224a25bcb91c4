"""The installed type stubs: where they live, that they match the runtime
signatures, and that a type checker applies them to calls of the module."""

import importlib.util
import re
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
    misspelt_keyword = "kn.lower_scaffold(np.arange(3), np.zeros(3), np.zeros(3), np.zeros(3), cellm=1.0)"
    str_for_float = 'kn.robust_stats_mask(np.zeros(3), "0.1", 3.0, 3.0)'
    source = textwrap.dedent(
        f"""
        from typing import assert_type

        import numpy as np
        import numpy.typing as npt
        import _korval_native as kn

        ids = kn.lower_scaffold(np.arange(3), np.zeros(3), np.zeros(3), np.zeros(3), cell_m=1.0)
        assert_type(ids, npt.NDArray[np.int64])
        fit = kn.surface_robust_plane_experimental(np.zeros(3), np.zeros(3), np.zeros(3), True)
        assert_type(fit, tuple[float, float, float, float, float, float, list[bool]] | None)
        {misspelt_keyword}
        {str_for_float}
        """
    )
    (tmp_path / "use.py").write_text(source)
    options = ["--show-error-codes", "--show-column-numbers", "--cache-dir", str(tmp_path / "cache")]
    result = run_in(tmp_path, "-m", "mypy", *options, "use.py")
    # mypy is not pinned everywhere the suite runs (make test-latest,
    # cibuildwheel), and its wording and its spelling of NumPy's types change
    # between releases: assert_type compares the types themselves (any other
    # result type is an error on its line), and the errors are read by place
    # and error code only.
    assert result.returncode == 1, result.stdout + result.stderr
    lines = source.splitlines()
    line_of = {text: number for number, text in enumerate(lines, start=1)}
    assert errors(result.stdout) == [
        (line_of[misspelt_keyword], 1, "call-arg"),
        (line_of[str_for_float], str_for_float.index('"0.1"') + 1, "arg-type"),
    ], result.stdout


def errors(output):
    """mypy's errors on use.py as sorted (line, column, error code)."""
    found = re.findall(r"^use\.py:(\d+):(\d+): error: .*  \[([a-z-]+)\]$", output, flags=re.MULTILINE)
    return sorted((int(line), int(column), code) for line, column, code in found)


def test_patch_stubs_match_the_runtime(tmp_path):
    import korval._patches

    assert Path(korval._patches.__file__).with_name("_patches.pyi").is_file()
    result = run_in(tmp_path, "-m", "mypy.stubtest", "korval._patches", "--mypy-config-file", "/dev/null")
    assert result.returncode == 0, result.stdout + result.stderr
