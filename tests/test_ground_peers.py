"""The side-by-side benchmark of korval and the cloth simulation filter
(bench.ground_peers) on a small scene: each classifier runs in its child
process and reports its accuracy, stages and memory, and CSF's own console
output stays out of what the benchmark prints. No timing is asserted. CSF
is in the bench extra: its cases are skipped where it is not installed."""

import pytest

import korval
from bench import ground_peers
from ground_demo.scene import GROUND, make_scene

# Labels that do not belong to their points score a kappa near 0; a scene
# this small (140 m across) is hard on CSF's cloth: kappa 79 % (korval 99 %).
KAPPA_FLOOR_PERCENT = 60


def needs(name):
    if name == "CSF" and ground_peers.csf_unavailable():
        pytest.skip(ground_peers.csf_unavailable())


@pytest.mark.parametrize("name", ["korval", "CSF"])
def test_scene_run_in_a_child_reports_accuracy_stages_and_memory(name):
    needs(name)
    report = ground_peers.scene_run(name, 20000)
    assert (report["classifier"], report["points"]) == (name, 20000)
    assert report["accuracy"]["kappa_percent"] > KAPPA_FLOOR_PERCENT
    assert report["stages"] and all(s >= 0 for s in report["stages"].values())
    assert report["peak_extra_bytes"] > 0
    rows = ground_peers.scene_table([report])
    assert rows[2].startswith(f"| {name} |") and len(rows) == 7 + len(report["stages"])


def test_csf_prints_nothing_into_the_tables(capfd):
    needs("CSF")
    scene = make_scene(20000)
    ground = ground_peers.csf_ground(scene.x, scene.y, scene.z)
    assert capfd.readouterr().out == ""
    assert ground.dtype == bool and ground.shape == scene.x.shape
    assert 100 * korval.Accuracy.of(ground, scene.classification == GROUND).kappa > KAPPA_FLOOR_PERCENT
