"""The labels of `classify_ground`, held to stored digests (sha256 of the
packed ground mask) on the demonstration's synthetic scene, the ISPRS
samples and the real tiles of ../shared/data: a rearrangement of the
classifier that changes a single label fails here. A deliberate change of
the method updates the digests in the same commit, with its accuracy.

The real tiles take 0.2 to 0.6 s each, the samples 0.1 to 1 s."""

import hashlib

import numpy as np
import pytest

import korval
from bench.ground_accuracy import DATA
from ground_demo.scene import make_scene

# (points, ground points, digest) per cloud, default parameters.
DEMO_DIGESTS = {
    100_000: (100_000, 69_694, "d25cb506f4bb6a887fa31b8a0286d4c221ae8b4776fe693ef654f57cebb206ce"),
}
FILE_DIGESTS = {
    "isprs/samp11-utm.laz": (38_010, 21_804, "3620ea20fb2f57c292258e98841d7688ecc9f88dba0f41a676ec7622d59e99d5"),
    "isprs/samp21-utm.laz": (12_960, 10_117, "2338a648d167c1c829aff1832772a6742c1c86b1ee238140671bf21098fcec7f"),
    "isprs/samp23-utm.laz": (25_095, 13_297, "4af7ba6396f0cdcb78d0acb0cdec5dba97a1b2cb4105b3c79a20b0af056d28eb"),
    "isprs/samp31-utm.laz": (28_862, 15_848, "508ea9e20ad767b9fe99b51442c0e8a77cb40b73defa11d30d8b2e15621d8f46"),
    "isprs/samp41-utm.laz": (11_231, 5_647, "10f2b99ae217d474bf03186695b2d8cd3b3bd34d15c6ebb6d1175d7c73a8d0cf"),
    "isprs/samp51-utm.laz": (17_845, 14_217, "16691a532a0311b1a5167faffe111601d0e64b7aecf2ca8a274868eacad9ea6c"),
    "isprs/samp53-utm.laz": (34_378, 32_536, "80272facff60f38c3df327d8da745e0da53e2816179e961ddf71944c6cffa7e0"),
    "isprs/samp61-utm.laz": (35_060, 33_876, "8f0d55fb00e452a34b202e134d0e55838f2588f8bbeeab8a3ec40a054be70be5"),
    "autzen_trim.las": (110_000, 87_404, "666608744fa06850f3db53ef63ff5ea14b37563d1a98b035c0744a32cb228b64"),
    "Topography.las": (73_403, 25_902, "3a5815d9f7bb65f9c47605c4331b1f4922f09f1f685dc7fd3274fbbc0b0377c6"),
    "las_with_several_extra_byte_bloc.laz": (
        697_721, 686_531, "4f5c62dae0d0f4212ee1b1050454774975f6353a6108826be01a8c28ca5e980b",
    ),
}  # fmt: skip
# samp11 (a town on a slope) with one parameter changed: each switch of a
# step, and the growth and the openings stretched, reach their own code.
SAMPLE_WITH_CHANGES = "isprs/samp11-utm.laz"
CHANGED_DIGESTS = {
    "grow_rounds=0": (20_223, "4112bfdf9769c8da22fa98e7f62e98d1fb801b6045c166f112c8dc69d8465c5b"),
    "summit_reach_m=0": (21_809, "9161812b8f1898639f32b43322ee21a2509243edbb6db0b7fd355809f719bb40"),
    "bump_reach_m=0": (21_833, "54173a90d30cb41961d011188384dddfb86e0263660369c76b29cf68601ffc16"),
    "nearest_fill_m=0": (21_992, "e0670b7dcb2a04f786c9272b9fb9693500c1e8a1223a2d23cbdc8d5d0e5061e1"),
    "detached_area_m2=0": (22_208, "e6469e55711c7739207957c44a1d52da86f49861aa488db73763f1eaa35ca068"),
    "outlier_below_m=0": (21_815, "a01ee8921a1826653f2db103ae4aba6414fbca7c19119b7eaf346570d70de4e3"),
    "grow_rounds=3": (22_103, "db2de80b2957564e3383e910027ec674c6f09829e6cf6065ba4e746baf5c3ce3"),
    "max_window_m=30": (22_007, "4b24a68ae8349c0f7a5025d7fe40fafc13222944e7c49f03076b67ebb213100a"),
    # The labels before a point alone in a pit a few metres deep was set aside.
    "alone_below_m=0": (21_796, "d9d7b76e0c1a991dae3f5a451245ef08c22081045f2110f8b58d00db98b73634"),
}


def summary(ground):
    return ground.size, int(ground.sum()), hashlib.sha256(np.packbits(ground)).hexdigest()


def read(relative):
    path = DATA / relative
    if not path.is_file():
        pytest.skip(f"{path} is absent")
    # The ISPRS samples declare no unit: UTM metres.
    return korval.read_cloud(path, unit_m=1.0 if relative.startswith("isprs/") else None)


@pytest.mark.parametrize("points", DEMO_DIGESTS)
def test_demo_scene_labels_unchanged(points):
    scene = make_scene(points, 7)
    assert summary(korval.classify_ground(scene.x, scene.y, scene.z)) == DEMO_DIGESTS[points]


@pytest.mark.parametrize("relative", FILE_DIGESTS)
def test_real_cloud_labels_unchanged(relative):
    cloud = read(relative)
    assert summary(korval.classify_ground(cloud.x, cloud.y, cloud.z)) == FILE_DIGESTS[relative]


@pytest.mark.parametrize("change", CHANGED_DIGESTS)
def test_labels_with_one_parameter_changed_unchanged(change):
    cloud = read(SAMPLE_WITH_CHANGES)
    name, value = change.split("=")
    kind = type(getattr(korval.DEFAULT_PARAMETERS, name))
    params = korval.Parameters(**{name: kind(float(value))})
    _, ground_points, digest = summary(korval.classify_ground(cloud.x, cloud.y, cloud.z, params=params))
    assert (ground_points, digest) == CHANGED_DIGESTS[change]
