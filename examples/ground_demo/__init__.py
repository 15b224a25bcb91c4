"""A small ground-classification pipeline on top of _korval_native: a
synthetic airborne scene with ground truth, the classifier, and the report.
Run it with `make demo` or `python -m ground_demo --help` (with examples/ on
PYTHONPATH)."""
