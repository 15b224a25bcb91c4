"""The demonstration of korval: a synthetic airborne scene with ground
truth (scene.py), classified with the package, its accuracy, stage times and
figure. Run it with `make demo` or `python -m ground_demo --help` (with
examples/ on PYTHONPATH)."""
