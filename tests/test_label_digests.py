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
    100_000: (100_000, 69_696, "9529b283416d2a7005dbc79ffbe2b647ff307e60abfda4252b2a14b8b62b8d92"),
}
FILE_DIGESTS = {
    "isprs/samp11-utm.laz": (38_010, 21_770, "139966458c2f19f2f1b40ddcff730d987f3ba68155b1db7ad2878c248864804f"),
    "isprs/samp21-utm.laz": (12_960, 10_117, "2338a648d167c1c829aff1832772a6742c1c86b1ee238140671bf21098fcec7f"),
    "isprs/samp23-utm.laz": (25_095, 13_281, "849f6e4ce86829a06e208f5883ab3c41db172115b33905593e9793235ea2ce05"),
    "isprs/samp31-utm.laz": (28_862, 15_815, "f3a8b9a8227ed5bf0f31bdf5508257e06155ea190ec68a84778863fd57a94fcd"),
    "isprs/samp41-utm.laz": (11_231, 5_651, "4b2325f31ff160f71446def1cc8a1c59558a8721d6a4087159194a4d975fc9d3"),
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
    "grow_rounds=0": (20_161, "63e12d9fe1d73ab39a061404129ba4f81513cf9b8a8f21dc2df8492514c44fd4"),
    "summit_reach_m=0": (21_776, "2dd298ba2a2174a767beec4ac65b1b84f02025c3f22af6b963c0cf5067a1389b"),
    "bump_reach_m=0": (21_851, "bba8df94baad8adf0035efb586d4f75946f8455c4490e47e382bd682f5157547"),
    "nearest_fill_m=0": (22_000, "1c9f2fc256b30385e2e82b38c6063cfb5458a532e9565b4b40c5d7ceeeac811b"),
    "detached_area_m2=0": (22_176, "6673df3d0e85e0bd2fc2f852c32efcdbc6b2cae89b603678c18e5565230472c9"),
    "outlier_below_m=0": (21_746, "4a6ed4e1abd6087df224ec6a4d8bcd10ca344ff9164f9ce0444cacfb60c767f6"),
    "grow_rounds=3": (22_196, "85bb87c42749448fa1ba1dfa5a6518c3d98d7fa8e836d7f6b4ab82518aadcb79"),
    "max_window_m=30": (21_874, "f5c13009afe002ba6a7e125295b2f10d9d04ad9ca23896b10b2f9b1c3ddbf39d"),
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
