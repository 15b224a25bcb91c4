"""Bad input to the korval API: each case raises its own exception type with
a message that names the fault, and never leaves a half-written output."""

import os
import warnings

import numpy as np
import pyproj
import pytest
from las_files import FOOT_M, geokeys, las_data, wkt, write

import korval
from ground_demo.scene import make_scene
from korval.outputs import atomic_output, check_output_path

NAN, INF = float("nan"), float("inf")
GRID = np.meshgrid(np.arange(0.0, 60.0, 1.0), np.arange(0.0, 60.0, 1.0))
FLAT_X, FLAT_Y = GRID[0].ravel(), GRID[1].ravel()


@pytest.mark.parametrize(
    "x, y, z, message",
    [
        ([0.0, 1.0], [0.0, 1.0, 2.0], [0.0, 0.0], "x, y and z must be 1-D arrays of one length"),
        (np.zeros((2, 2)), np.zeros((2, 2)), np.zeros((2, 2)), "x, y and z must be 1-D arrays of one length"),
        ([], [], [], "empty cloud: there are no points to classify"),
        ([0.0, NAN, 2.0], [0.0, 1.0, 2.0], [0.0, 0.0, 0.0], "1 of 3 points have a NaN or infinite coordinate "
         "(the first at index 1)"),
        ([0.0, 1.0, 2.0], [0.0, 1.0, 2.0], [0.0, INF, -INF], "2 of 3 points have a NaN or infinite coordinate"),
        ([5.0] * 4, [7.0] * 4, [0.0, 1.0, 2.0, 3.0], "all 4 points lie at one spot (x 5.000 m, y 7.000 m)"),
        ([0.0, 0.5, 1.5], [0.0, 0.5, 0.2], [0.0, 0.0, 0.0], "too few points to model the terrain: 3 points fill 2 "
         "grid cell(s) of 1 m, at least 3 are needed"),
        ([0.0, 1e5, 2e5], [0.0, 1e5, 0.0], [0.0, 0.0, 0.0], "too few points to model the terrain: 3 points in 3 "
         "groups more than 338 m apart, none filling 3 grid cells of 1 m"),
        (np.arange(30) * 300.0, np.arange(30) * 300.0, np.zeros(30), "the cloud spans 8,700 m x 8,700 m: more than "
         "67,108,864 grid cells of 1 m; classify it in tiles"),
    ],
    ids=["lengths", "2-D", "empty", "NaN", "infinite", "one spot", "too few cells", "too few in each group",
         "too wide"],
)  # fmt: skip
def test_classify_ground_refuses_bad_points(x, y, z, message):
    with pytest.raises(korval.InputError) as caught:
        korval.classify_ground(np.asarray(x), np.asarray(y), np.asarray(z))
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)


def sparse_lattice(n=5000, spacing_m=5.0):
    """Points at cell centres, farther apart than a fill of no levels reaches."""
    i = np.arange(n)
    return spacing_m * (i % 100) + 0.5, spacing_m * (i // 100) + 0.5


def test_no_ground_is_an_empty_result_with_a_warning():
    x, y = sparse_lattice()
    with pytest.warns(korval.NoGroundWarning, match="no ground found: none of the 5,000 points lies on the terrain"):
        ground = korval.classify_ground(x, y, np.zeros_like(x), params=korval.Parameters(fill_levels=0))
    assert ground.dtype == bool and ground.shape == x.shape and not ground.any()
    # The same points with the default fill are ground.
    assert korval.classify_ground(x, y, np.zeros_like(x)).all()


def test_open_water_is_classified_without_failing():
    # A lake: a flat, low surface of returns is, to geometry, ground (see
    # docs/package.md); what matters here is a valid result, no exception.
    rng = np.random.default_rng(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ground = korval.classify_ground(FLAT_X, FLAT_Y, 100.0 + rng.normal(0.0, 0.02, FLAT_X.size))
    assert ground.all()


def test_a_cluster_of_low_outliers_is_not_ground():
    # Multipath echoes: a few points 12 m below flat ground, within 2 m of
    # each other. Without the pit test they make a terrain of their own.
    rng = np.random.default_rng(3)
    low_x, low_y = 30.2 + rng.uniform(0.0, 2.0, 8), 30.2 + rng.uniform(0.0, 2.0, 8)
    x, y = np.r_[FLAT_X + 0.5, low_x], np.r_[FLAT_Y + 0.5, low_y]
    z = np.r_[rng.normal(0.0, 0.02, FLAT_X.size), -12.0 + rng.normal(0.0, 0.1, low_x.size)]
    outlier = np.arange(x.size) >= FLAT_X.size
    ground = korval.classify_ground(x, y, z)
    assert ground[~outlier].all() and not ground[outlier].any()
    assert korval.classify_ground(x, y, z, params=korval.Parameters(outlier_below_m=0.0))[outlier].any()


def test_large_offsets_give_the_same_labels():
    # The grids are anchored at multiples of the fill's largest block from
    # the coordinate origin: a shift by such a multiple changes nothing.
    scene = make_scene(20000)
    params = korval.DEFAULT_PARAMETERS
    block = params.cell_m * 2**params.fill_levels
    east, north = round(5e5 / block) * block, round(5e6 / block) * block
    here = korval.classify_ground(scene.x, scene.y, scene.z)
    shifted = korval.classify_ground(scene.x + east, scene.y + north, scene.z)
    assert np.array_equal(here, shifted)
    assert korval.Accuracy.of(here, scene.classification == 2).kappa > 0.95


@pytest.mark.parametrize(
    "change, message",
    [
        ({"cell_m": 0.0}, "cell_m must be finite and > 0 (got 0.0)"),
        ({"max_slope": NAN}, "max_slope must be finite and > 0 (got nan)"),
        ({"below_m": -1.0}, "below_m must be finite and >= 0 (got -1.0)"),
        ({"outlier_reach_m": NAN}, "outlier_reach_m must be finite and >= 0 (got nan)"),
        ({"max_window_m": INF}, "max_window_m must be finite and >= 0 (got inf)"),
        ({"grow_max_angle_deg": 91.0}, "grow_max_angle_deg must be 0 to 90 (got 91.0)"),
        ({"grow_max_angle_deg": NAN}, "grow_max_angle_deg must be 0 to 90 (got nan)"),
        ({"fill_levels": 17}, "fill_levels must be 0 to 16 (got 17)"),
        ({"fill_levels": -1}, "fill_levels must be 0 to 16 (got -1)"),
        ({"grow_rounds": -1}, "grow_rounds must be 0 to 100 (got -1)"),
        ({"continued_share": NAN}, "continued_share must be 0 to 1 (got nan)"),
        ({"steep_share": 1.5}, "steep_share must be 0 to 1 (got 1.5)"),
        ({"wall_slope": 0.0}, "wall_slope must be finite and > 0 (got 0.0)"),
        ({"embankment_min_m": -1.0}, "embankment_min_m must be finite and >= 0 (got -1.0)"),
        ({"raised_spreads": -1.0}, "raised_spreads must be finite and >= 0 (got -1.0)"),
        ({"supported_cells": 10}, "supported_cells must be 0 to 9, of the 3 x 3 cells around (got 10)"),
        ({"least_occupied_cells": 0}, "least_occupied_cells must be >= 1 (got 0)"),
        # Bounds that keep a run finite: each of these was accepted once and never finished.
        (
            {"max_window_m": 1e9},
            "max_window_m must be at most 1000 m and 1,000 cells of cell_m, one opening per cell (got 1e+09 m)",
        ),
        (
            {"max_window_m": 18.0, "cell_m": 0.01},
            "max_window_m must be at most 1000 m and 1,000 cells of cell_m, one opening per cell (got 18 m)",
        ),
        ({"grow_rounds": 10**6}, "grow_rounds must be 0 to 100 (got 1000000)"),
        (
            {"summit_reach_m": 10_000.0},
            "summit_reach_m must be at most 200 cells of cell_m, every cell within it "
            "visited per point (200 m; got 10000 m)",
        ),
        ({"bump_reach_m": 10_000.0}, "bump_reach_m must be at most 1000 m (got 10000 m)"),
        ({"outlier_reach_m": 10_000.0}, "outlier_reach_m must be at most 1000 m (got 10000 m)"),
        ({"grow_hole_m": 1e6}, "grow_hole_m must be at most 1000 m (got 1e+06 m)"),
    ],
)
def test_parameters_are_checked(change, message):
    with pytest.raises(korval.ParameterError) as caught:
        korval.Parameters(**change)
    assert str(caught.value) == message


def truncated(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * keep)])
    return path


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: d / "absent.las", "absent.las: no such file"),
        (lambda d: d, "is a directory, not a LAS/LAZ file"),
        (lambda d: write_text(d / "points.las", "x,y,z\n1,2,3\n"), "not a LAS/LAZ file (it does not start with"),
        (lambda d: truncated(write(las_data(1, "1.2"), d / "t.las"), 0.5), "truncated: 70,160 bytes where its header "
         "announces 5,000 points"),
        (lambda d: truncated(write(las_data(1, "1.2"), d / "t.laz"), 0.5), "truncated or corrupt LAS/LAZ file"),
        (lambda d: truncated(write(las_data(1, "1.2"), d / "t.las"), 0.001), "truncated or corrupt LAS/LAZ file"),
        (lambda d: write(las_data(1, "1.2", 0), d / "empty.las"), "empty.las: the file holds no points"),
    ],
    ids=["missing", "directory", "text", "truncated LAS", "truncated LAZ", "header cut", "empty"],
)  # fmt: skip
def test_read_cloud_refuses_bad_files(tmp_path, make, message):
    with pytest.raises(korval.InputError) as caught:
        korval.read_cloud(make(tmp_path))
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)


def write_text(path, text):
    path.write_text(text)
    return path


BROKEN_PROJCS = 'PROJCS["long name' + "x" * 2000 + '",UNIT["foot",0.3048]]'


@pytest.mark.parametrize(
    "records, message",
    [
        ([wkt(pyproj.CRS("EPSG:4326").to_wkt("WKT1_GDAL"))], "geographic coordinates (degrees)"),
        ([wkt(pyproj.CRS("EPSG:4326+5703").to_wkt())], "geographic coordinates (degrees)"),
        ([geokeys((1024, 0, 1, 2), (2048, 0, 1, 4326))], "geographic coordinates (degrees)"),
        ([geokeys((1024, 0, 1, 2), (2048, 0, 1, 32767))], "geographic coordinates (degrees)"),
        ([wkt(pyproj.CRS("EPSG:4978").to_wkt())], f"geocentric coordinates ({pyproj.CRS('EPSG:4978').name})"),
        ([geokeys((3076, 0, 1, 9102))], "unknown linear unit (GeoTIFF code 9102): give the unit in metres (--unit-m)"),
        ([geokeys((3076, 0, 1, 9001), (4099, 0, 1, 32767))], "unknown linear unit (GeoTIFF code 32767)"),
    ],
    ids=["WKT", "compound WKT 2", "GeoTIFF EPSG", "GeoTIFF model type", "geocentric", "angular unit key",
         "user-defined vertical unit"],
)  # fmt: skip
def test_read_cloud_refuses_unusable_crs(tmp_path, records, message):
    path = write_with_crs(records, tmp_path / "crs.las")
    with pytest.raises(korval.InputError) as caught:
        korval.read_cloud(path)
    assert message in str(caught.value)
    assert "\n" not in str(caught.value) and len(str(caught.value)) < 400
    if "(--unit-m)" in str(caught.value):
        assert_unit_given_reads(path)


NO_DATUM = 'GEOGCS["WGS 84",UNIT["degree",0.0174]]'


@pytest.mark.parametrize(
    "records, parse",
    [
        ([wkt(NO_DATUM)], lambda: pyproj.CRS.from_wkt(NO_DATUM)),
        ([wkt("not a CRS [[")], lambda: pyproj.CRS.from_wkt("not a CRS [[")),
        ([wkt(BROKEN_PROJCS)], lambda: pyproj.CRS.from_wkt(BROKEN_PROJCS)),
        ([geokeys((3072, 0, 1, 1025))], lambda: pyproj.CRS.from_epsg(1025)),
    ],
    ids=["no datum", "not WKT", "long broken WKT", "unknown EPSG code"],
)
def test_read_cloud_gives_proj_reason_for_a_crs_it_cannot_parse(tmp_path, records, parse):
    # PROJ's wording is its own (and changes between releases): the message
    # must carry it on one line, the start and the end of a long one (PROJ
    # quotes the whole WKT before saying what is wrong) kept.
    with pytest.raises(pyproj.exceptions.CRSError) as refused:
        parse()
    reason = " ".join(str(refused.value).split())
    path = write_with_crs(records, tmp_path / "crs.las")
    with pytest.raises(korval.InputError) as caught:
        korval.read_cloud(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: its CRS cannot be parsed ({reason[:24]}")
    assert message.endswith(f"{reason[-24:]}): give the unit in metres (--unit-m)")
    assert "\n" not in message and len(message) < 400
    assert_unit_given_reads(path)


def write_with_crs(records, path):
    las = las_data(3, "1.2")
    las.header.vlrs.extend(records)
    return write(las, path)


def assert_unit_given_reads(path):
    """The way out that the message offers, --unit-m, works."""
    units = korval.read_cloud(path, unit_m=FOOT_M).units
    assert (units.horizontal_m, units.vertical_m, units.source) == (FOOT_M, FOOT_M, "given")


@pytest.mark.parametrize(
    "output, message",
    [
        (lambda d: d / "in.las", "the output would overwrite the input"),
        (lambda d: d / "sub" / ".." / "in.las", "the output would overwrite the input"),
        (lambda d: symlink(d / "link.las", d / "in.las"), "the output would overwrite the input"),
        (lambda d: d / "missing" / "out.las", "does not exist"),
        (lambda d: d / "sub", "is a directory"),
    ],
    ids=["same path", "other spelling", "symlink", "missing directory", "a directory"],
)
def test_output_paths_are_checked_before_any_work(tmp_path, output, message):
    (tmp_path / "sub").mkdir()
    (tmp_path / "in.las").write_bytes(b"LASF")
    with pytest.raises(korval.OutputError) as caught:
        check_output_path(output(tmp_path), [tmp_path / "in.las"])
    assert message in str(caught.value)


def symlink(link, target):
    link.symlink_to(target)
    return link


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write in a read-only directory")
def test_an_unwritable_directory_is_refused(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(korval.OutputError, match="is not writable"):
        check_output_path(locked / "out.las")


def test_a_failed_write_leaves_the_existing_output_untouched(tmp_path, monkeypatch):
    cloud = korval.read_cloud(write(las_data(1, "1.2"), tmp_path / "in.las"))
    output = tmp_path / "out.las"
    output.write_bytes(b"an earlier result")

    def fail_halfway(source, header, records, destination):
        destination.write_bytes(records.tobytes()[:1000])
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("korval.lasio._write_as_input", fail_halfway)
    with pytest.raises(korval.OutputError, match="out.las: cannot write it .No space left on device."):
        korval.write_classified(cloud, np.zeros(cloud.size, bool), output)
    assert output.read_bytes() == b"an earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.las", "out.las"]


def test_atomic_output_replaces_only_when_complete(tmp_path):
    target = tmp_path / "report.json"
    with pytest.raises(KeyboardInterrupt), atomic_output(target) as temporary:
        temporary.write_text("half")
        raise KeyboardInterrupt
    assert list(tmp_path.iterdir()) == []
    with atomic_output(target) as temporary:
        temporary.write_text("whole")
    assert target.read_text() == "whole"
    assert list(tmp_path.iterdir()) == [target]
    assert target.stat().st_mode & 0o777 == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
