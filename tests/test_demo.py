"""Smoke tests of the demonstration pipeline (examples/ground_demo): a small
synthetic scene end to end, and the LAS path on a file written here. The
accuracy floors guard against regressions of the classifier or the module;
they are not timings."""

import laspy
import numpy as np

from ground_demo.__main__ import main
from ground_demo.lasfile import FOOT_M, declared_unit_m
from ground_demo.scene import GROUND, make_scene

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Measured on the 30,000-point scene of seed 7: kappa 98.5 %, total error
# 0.52 %. Seeds 1 to 3 at this size gave kappa 96.0 to 98.4 %.
KAPPA_FLOOR = 0.95
TOTAL_ERROR_CEILING = 0.02


def test_synthetic_scene_end_to_end(tmp_path, capsys):
    figure, cloud = tmp_path / "scene.png", tmp_path / "classified.las"
    outcome = main(["--points", "30000", "--figure", str(figure), "--output", str(cloud), "--no-progress"])

    assert outcome.accuracy.kappa >= KAPPA_FLOOR
    assert outcome.accuracy.total_error <= TOTAL_ERROR_CEILING
    assert outcome.accuracy.n == 30000
    printed = capsys.readouterr().out
    for line in ("type I error", "type II error", "total error", "Cohen's kappa", "support: airborne_prepare"):
        assert line in printed
    assert figure.read_bytes().startswith(PNG_SIGNATURE)
    written = laspy.read(cloud)
    assert np.array_equal(written.classification == 2, outcome.ground)
    assert np.allclose(written.x, make_scene(30000).x, atol=1e-3)


def test_las_input_in_feet_is_read_in_metres(tmp_path, capsys):
    scene = make_scene(30000)
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [0.0, 0.0, 0.0]
    header.vlrs.append(
        laspy.vlrs.known.WktCoordinateSystemVlr('PROJCS["local",UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]]')
    )
    las = laspy.LasData(header)
    las.x, las.y, las.z = scene.x / FOOT_M, scene.y / FOOT_M, scene.z / FOOT_M
    las.classification = scene.classification
    path = tmp_path / "scene_in_feet.las"
    las.write(path)
    assert declared_unit_m(laspy.read(path)) == FOOT_M

    outcome = main(["--input", str(path), "--figure", str(tmp_path / "f.png"), "--no-progress"])

    assert "converted to metres, 1 unit = 0.3048 m" in capsys.readouterr().out
    assert outcome.accuracy.n == 30000
    assert outcome.accuracy.kappa >= KAPPA_FLOOR
    assert outcome.accuracy.total_error <= TOTAL_ERROR_CEILING
    truth = scene.classification == GROUND
    assert outcome.accuracy.ground_as_ground + outcome.accuracy.ground_as_other == truth.sum()


def test_unlabelled_input_reports_no_accuracy(tmp_path, capsys):
    scene = make_scene(5000)
    las = laspy.LasData(laspy.LasHeader(point_format=3, version="1.2"))
    las.header.scales = [0.001, 0.001, 0.001]
    las.x, las.y, las.z = scene.x, scene.y, scene.z
    path = tmp_path / "unlabelled.las"
    las.write(path)

    outcome = main(["--input", str(path), "--figure", str(tmp_path / "f.png"), "--no-progress"])

    assert outcome.accuracy is None
    assert "the input has no ground labels (class 2): no accuracy to report" in capsys.readouterr().out
    assert 0 < outcome.ground.sum() < 5000
