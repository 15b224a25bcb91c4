"""Smoke test of the demonstration (examples/ground_demo): a small synthetic
scene end to end through the package. The accuracy floors guard against
regressions of the classifier or the module; they are not timings."""

from ground_demo.__main__ import main

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Measured on the 30,000-point scene of seed 7: kappa 98.5 %, total error
# 0.52 %. Seeds 1 to 3 at this size gave kappa 96.0 to 98.4 %.
KAPPA_FLOOR = 0.95
TOTAL_ERROR_CEILING = 0.02


def test_synthetic_scene_end_to_end(tmp_path, capsys):
    figure = tmp_path / "scene.png"
    outcome = main(["--points", "30000", "--figure", str(figure), "--no-progress"])

    assert outcome.accuracy.kappa >= KAPPA_FLOOR
    assert outcome.accuracy.total_error <= TOTAL_ERROR_CEILING
    assert outcome.accuracy.n == 30000
    printed = capsys.readouterr().out
    for line in ("type I error", "type II error", "total error", "Cohen's kappa", "support: airborne_prepare"):
        assert line in printed
    assert figure.read_bytes().startswith(PNG_SIGNATURE)


def test_parameter_options_reach_the_classifier(tmp_path):
    figure = tmp_path / "scene.png"
    without_rounds = main(["--points", "5000", "--figure", str(figure), "--no-progress", "--rounds", "0"])
    # No densification round: only the seeds are ground.
    assert 0 < without_rounds.ground.sum() < 100
