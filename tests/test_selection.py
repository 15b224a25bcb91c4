"""Which points may be ground: noise classes and withheld points are left
alone, earlier returns of a pulse are not searched unless asked; the single
file and the command line classify only the candidates and write the others
as the selection says."""

from types import SimpleNamespace

import laspy
import numpy as np
import pytest
from las_files import las_data, write

import korval
from ground_demo.scene import make_scene
from korval.cli import main

# class, withheld, return number, number of returns
POINTS = [
    (2, False, 1, 1),  # a single return
    (1, False, 2, 2),  # the last of two
    (2, False, 1, 2),  # the first of two
    (5, False, 2, 3),  # a middle return
    (7, False, 1, 1),  # low noise
    (18, False, 1, 1),  # high noise
    (2, True, 1, 1),  # withheld
    (2, False, 0, 0),  # no return numbers
    (3, False, 4, 2),  # inconsistent return numbers
]


def attributes():
    classes, withheld, number, count = (np.array(column) for column in zip(*POINTS, strict=True))
    return SimpleNamespace(
        classification=classes.astype(np.uint8), withheld=withheld.astype(bool),
        return_number=number.astype(np.uint8), number_of_returns=count.astype(np.uint8),
    )  # fmt: skip


@pytest.mark.parametrize(
    "options, candidates, untouched",
    [
        ({}, [1, 1, 0, 0, 0, 0, 0, 1, 1], [0, 0, 0, 0, 1, 1, 1, 0, 0]),
        ({"returns": "all"}, [1, 1, 1, 1, 0, 0, 0, 1, 1], [0, 0, 0, 0, 1, 1, 1, 0, 0]),
        ({"ignore_classes": ()}, [1, 1, 0, 0, 1, 1, 0, 1, 1], [0, 0, 0, 0, 0, 0, 1, 0, 0]),
        ({"ignore_classes": (7, 5), "returns": "all"}, [1, 1, 1, 0, 0, 1, 0, 1, 1], [0, 0, 0, 1, 1, 0, 1, 0, 0]),
    ],
    ids=["defaults", "all returns", "no ignored class", "other classes"],
)
def test_candidates_and_the_points_left_alone(options, candidates, untouched):
    cloud = attributes()
    ignored = options.get("ignore_classes", korval.DEFAULT_IGNORED_CLASSES)

    assert korval.ground_candidates(cloud, **options).astype(int).tolist() == candidates
    assert korval.left_alone(cloud, ignored).astype(int).tolist() == untouched


@pytest.mark.parametrize(
    "options, message", [({"returns": "first"}, "returns must be one of last, all"),
                         ({"ignore_classes": (7, 256)}, "an ignored class must be 0 to 255")],
)  # fmt: skip
def test_a_selection_out_of_range_is_refused(options, message):
    with pytest.raises(korval.ParameterError, match=message):
        korval.ground_candidates(attributes(), **options)


def run(argv, capsys):
    code = main([str(a) for a in argv])
    return code, *capsys.readouterr()


@pytest.mark.parametrize("ignored, noise_as_ground", [([], False), (["--ignore-classes", "none"], True)])
def test_no_noise_point_of_the_demo_scene_is_ground(tmp_path, capsys, ignored, noise_as_ground):
    scene = make_scene()
    las = laspy.LasData(laspy.LasHeader(point_format=6, version="1.4"))
    las.header.scales, las.header.offsets = [0.001] * 3, [0.0] * 3
    las.x, las.y, las.z, las.classification = scene.x, scene.y, scene.z, scene.classification
    source = write(las, tmp_path / "demo.las")

    code, _, err = run(["ground", source, "-o", tmp_path / "out.las", "-q", *ignored], capsys)

    assert (code, err) == (0, "")
    written = laspy.read(tmp_path / "out.las").classification
    noise = scene.classification == 7
    assert noise.sum() == 100
    assert bool(np.any(written[noise] == 2)) == noise_as_ground
    if not noise_as_ground:
        assert np.all(written[noise] == 7)


@pytest.fixture
def pulses(tmp_path):
    """The synthetic scene with a tenth of its ground points made the first
    of two returns and another tenth withheld (in class 2)."""
    las = las_data(6, "1.4", 20000)
    ground = np.flatnonzero(np.asarray(las.classification) == 2)
    rng = np.random.default_rng(3)
    first, withheld = np.split(rng.choice(ground, 2 * (ground.size // 10), replace=False), 2)
    las.return_number[first], las.number_of_returns[first] = 1, 2
    flags = np.zeros(len(las.points), dtype=np.uint8)
    flags[withheld] = 1
    las.withheld = flags
    return write(las, tmp_path / "pulses.las"), first, withheld


@pytest.mark.parametrize("returns", ["last", "all"])
def test_earlier_returns_and_withheld_points_on_the_command_line(tmp_path, capsys, pulses, returns):
    source, first, withheld = pulses
    output, report = tmp_path / "out.laz", tmp_path / "report.json"

    code, _, err = run(["ground", source, "-o", output, "--report", report, "--returns", returns, "-q"], capsys)

    assert (code, err) == (0, "")
    before, after = laspy.read(source), laspy.read(output)
    assert np.all(after.classification[withheld] == 2)  # left as they were, though never searched
    first_as_ground = np.mean(after.classification[first] == 2)
    assert first_as_ground == 0 if returns == "last" else first_as_ground > 0.9
    assert np.array_equal(after.return_number, before.return_number)
    assert np.array_equal(after.withheld, before.withheld)
