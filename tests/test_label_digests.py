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
    "isprs/samp11-utm.laz": (38_010, 21_775, "c7b7f6faa090de773c06b4a6126d4fdcbe487bb590825736fea80a93b9e19aa6"),
    "isprs/samp21-utm.laz": (12_960, 10_116, "89280e24a5eac460fa805130ca01695d422fa41dcb800989400e3eae761a229b"),
    "isprs/samp23-utm.laz": (25_095, 13_281, "849f6e4ce86829a06e208f5883ab3c41db172115b33905593e9793235ea2ce05"),
    "isprs/samp31-utm.laz": (28_862, 15_816, "85381288fe669fa082e343b594bf8f0d1481e37918ee89deaf58522840c30a92"),
    "isprs/samp41-utm.laz": (11_231, 5_652, "d6740439acb6dc1d0ae509e9ebf56267e104507ca6b497bc0836570ca03fc53c"),
    "isprs/samp51-utm.laz": (17_845, 14_217, "16691a532a0311b1a5167faffe111601d0e64b7aecf2ca8a274868eacad9ea6c"),
    "isprs/samp53-utm.laz": (34_378, 32_536, "80272facff60f38c3df327d8da745e0da53e2816179e961ddf71944c6cffa7e0"),
    "isprs/samp61-utm.laz": (35_060, 33_877, "ffff65d13b713eaa20307721aff4d40b19b83bc80bf5cfa1b6b39776f6c81c69"),
    "autzen_trim.las": (110_000, 87_399, "47ea6e2b8aabd10e11139c28bbdc8ba8df69150682c0ce4adac339649814e684"),
    "Topography.las": (73_403, 25_902, "3a5815d9f7bb65f9c47605c4331b1f4922f09f1f685dc7fd3274fbbc0b0377c6"),
    # About 8 ground points per m²: the dense ground stage acts here (14,753
    # points leave the ground, 99 join it; the other clouds are too sparse).
    "las_with_several_extra_byte_bloc.laz": (
        697_721, 671_929, "5d9fb58ef947e2043f7aa4d08cb68cbf777dd93447c5d2d024ac7e29d226d660",
    ),
}  # fmt: skip
# samp11 (a town on a slope) with one parameter changed: each switch of a
# step, and the growth and the openings stretched, reach their own code.
SAMPLE_WITH_CHANGES = "isprs/samp11-utm.laz"
CHANGED_DIGESTS = {
    "grow_rounds=0": (20_161, "63e12d9fe1d73ab39a061404129ba4f81513cf9b8a8f21dc2df8492514c44fd4"),
    "summit_reach_m=0": (21_781, "5fa04242b7366a492e1a8be85fd741a75f434cfa0552eb1588ce83b17d9d3f8e"),
    "bump_reach_m=0": (21_856, "51b1a671f8e6c6b217a8794d7b417827c24e5890f8b85cd2b06366a5a66f2caa"),
    "nearest_fill_m=0": (22_006, "7fa4dd81cbb75645b4d5d56c2e03df293c4c9eaa88ce0ef9ce2ed98d59cffe20"),
    "detached_area_m2=0": (22_180, "7758b325252c8fbf7ea2552e93ba87a1f3f2885b2b34e557b5a52b09ff73ae8a"),
    "outlier_below_m=0": (21_751, "bb10e3c121da27ab0435e3a9a21cd8a2dd266c270d307b3e13c8a1c84cb2d719"),
    "grow_rounds=3": (22_199, "278257823227f249ac560f7b27eb8f999334ddfc007e19fb60faa856710f7b64"),
    "max_window_m=30": (21_880, "b33cae011b8c16947c4ac029fdcf995ab01413fcf83aff73c688b8576b8d6fdd"),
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
