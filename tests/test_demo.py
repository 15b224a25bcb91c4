"""Smoke test of the demonstration (examples/ground_demo): a small synthetic
scene end to end through the package. The accuracy floors guard against
regressions of the classifier or the module; they are not timings."""

from ground_demo.__main__ import main

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Measured on the 30,000-point scene of seed 7: kappa 99.46 %, total error
# 0.19 % (seeds 1 to 3 at this size: kappa 94.7 to 97.4 %).
KAPPA_FLOOR = 0.99
TOTAL_ERROR_CEILING = 0.0025


def test_synthetic_scene_end_to_end(tmp_path, capsys):
    figure = tmp_path / "scene.png"
    outcome = main(["--points", "30000", "--figure", str(figure), "--no-progress"])

    assert outcome.accuracy.kappa >= KAPPA_FLOOR
    assert outcome.accuracy.total_error <= TOTAL_ERROR_CEILING
    assert outcome.accuracy.n == 30000
    printed = capsys.readouterr().out
    for line in ("type I error", "type II error", "total error", "Cohen's kappa", "objects: progressive opening"):
        assert line in printed
    assert figure.read_bytes().startswith(PNG_SIGNATURE)


def test_parameter_options_reach_the_classifier(tmp_path):
    figure = tmp_path / "scene.png"
    grown = main(["--points", "5000", "--figure", str(figure), "--no-progress"])
    not_grown = main(["--points", "5000", "--figure", str(figure), "--no-progress", "--grow-rounds", "0"])
    # Growth only adds ground.
    assert not (not_grown.ground & ~grown.ground).any()
    assert not_grown.ground.sum() < grown.ground.sum()
