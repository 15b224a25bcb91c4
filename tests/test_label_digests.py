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
    "isprs/samp11-utm.laz": (38_010, 21_796, "d9d7b76e0c1a991dae3f5a451245ef08c22081045f2110f8b58d00db98b73634"),
    "isprs/samp21-utm.laz": (12_960, 10_117, "2338a648d167c1c829aff1832772a6742c1c86b1ee238140671bf21098fcec7f"),
    "isprs/samp23-utm.laz": (25_095, 13_288, "6754e470470617f98c0ec1ce6b522fb6b4600ede8389cb8c0f176b577e3d70b7"),
    "isprs/samp31-utm.laz": (28_862, 15_850, "69e3278f0fca0b51948e31b28f4dd60cca15ba8b146e5a518381fceaff42a2cc"),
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
    "grow_rounds=0": (20_206, "c951df60a1b997d2795d4f10cdc30e806f5efda93dbde0eea5afe7c10f33cb44"),
    "summit_reach_m=0": (21_802, "00fa1ce9042736792e23ac718188cd44a8b5a769f1661339a9f946d2ceb37097"),
    "bump_reach_m=0": (21_875, "939f68cc16cc9c78568cf6b9152f5e4e37e1665b7e5983095750756e20a0d9cf"),
    "nearest_fill_m=0": (22_033, "5e410e554d36098a693132736bb5f119a06c99369a5579aa1d4481115f2562be"),
    "detached_area_m2=0": (22_231, "d09be81b12b117ac862ccfef5a83ac1a7461d5124c9de1b2f365fe1049d3d508"),
    "outlier_below_m=0": (21_774, "7d62a2f1673478c5926adc834bac8c3080a346022b0fb6df6428f4fc54ad7481"),
    "grow_rounds=3": (22_204, "021d8ede4b6aaf9511e332a6ab427542bffec17e306bfd20b659a9f7f9bcf049"),
    "max_window_m=30": (22_002, "1df1a3835d0ad38b332bcafdb41903843a9ce3f3f0c2b7741861a8c403f3a762"),
    "alone_below_m=2.5": (21_795, "3ffe6adb3c525b9fae2e239c4b9105f97a07bd58985c7dbd9c471e3b83242664"),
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
