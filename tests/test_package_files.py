"""korval's LAS/LAZ reading and writing: the declared units honoured, and a
round trip that keeps every byte of the file but the classes: the header
block, every VLR and EVLR, every dimension of every point (extra bytes too)."""

import struct

import laspy
import numpy as np
import pyproj
import pytest
from las_files import (
    FOOT_M,
    FOOT_WKT,
    REAL_FILES,
    US_SURVEY_FOOT_M,
    geokeys,
    las_data,
    real_file,
    wkt,
    write,
    write_copc,
)

import korval
from korval.lasio import EVLR_START_OFFSET, declared_units, output_classes
from korval.selection import left_alone

FORMATS = [
    pytest.param(0, "1.2", False, False, ".las", id="LAS 1.2 pf0"),
    pytest.param(1, "1.2", False, False, ".las", id="LAS 1.2 pf1"),
    pytest.param(3, "1.2", False, False, ".las", id="LAS 1.2 pf3"),
    pytest.param(6, "1.4", True, True, ".las", id="LAS 1.4 pf6 extra bytes EVLR"),
    pytest.param(8, "1.4", True, True, ".las", id="LAS 1.4 pf8 extra bytes EVLR"),
    pytest.param(1, "1.2", False, False, ".laz", id="LAZ 1.2 pf1"),
    pytest.param(8, "1.4", True, True, ".laz", id="LAZ 1.4 pf8 extra bytes EVLR"),
]


def same_bits(u, v) -> bool:
    """Equal arrays, bit for bit (random bytes make NaN times)."""
    u, v = np.asarray(u), np.asarray(v)
    return u.dtype == v.dtype and u.shape == v.shape and u.tobytes() == v.tobytes()


def point_data_offset(raw: bytes) -> int:
    return struct.unpack_from("<I", raw, 96)[0]


def assert_same_but_classes(source, written, expected_classes):
    """Every dimension of `written` equals `source`'s but the class, which is
    `expected_classes`; the bytes before the point data (header block and
    VLRs) are the source's; the EVLRs too, wherever they now start."""
    a, b = laspy.read(source), laspy.read(written)
    assert list(a.point_format.dimension_names) == list(b.point_format.dimension_names)
    for name in a.point_format.dimension_names:
        if name != "classification":
            assert same_bits(a[name], b[name]), name
    assert np.array_equal(np.asarray(b.classification), expected_classes)
    raw_a, raw_b = source.read_bytes(), written.read_bytes()
    start = point_data_offset(raw_a)
    head_a, head_b = bytearray(raw_a[:start]), bytearray(raw_b[:start])
    if a.header.number_of_evlrs:
        evlr_a = struct.unpack_from("<Q", raw_a, EVLR_START_OFFSET)[0]
        evlr_b = struct.unpack_from("<Q", raw_b, EVLR_START_OFFSET)[0]
        assert raw_a[evlr_a:] == raw_b[evlr_b:]
        head_a[EVLR_START_OFFSET : EVLR_START_OFFSET + 8] = head_b[EVLR_START_OFFSET : EVLR_START_OFFSET + 8]
    assert head_a == head_b
    if not a.header.are_points_compressed:
        assert len(raw_a) == len(raw_b)


@pytest.mark.parametrize("point_format, version, extra_bytes, evlr, suffix", FORMATS)
@pytest.mark.parametrize("keep_classes", [False, True], ids=["classes 1/2", "keep classes"])
def test_round_trip_keeps_everything_but_the_classes(tmp_path, point_format, version, extra_bytes, evlr, suffix,
                                                     keep_classes):  # fmt: skip
    source = write(las_data(point_format, version, extra_bytes=extra_bytes, evlr=evlr), tmp_path / f"in{suffix}")
    cloud = korval.read_cloud(source)
    ground = np.random.default_rng(5).random(cloud.size) < 0.6
    output = tmp_path / f"out{suffix}"

    korval.write_classified(cloud, ground, output, keep_classes=keep_classes)

    expected = output_classes(ground, cloud.classification, keep_classes=keep_classes, untouched=left_alone(cloud))
    assert_same_but_classes(source, output, expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, output.name])


def test_output_classes():
    ground = np.array([True, True, False, False, False, False])
    classes = np.array([6, 0, 2, 0, 6, 7], dtype=np.uint8)
    assert output_classes(ground, classes).tolist() == [2, 2, 1, 1, 1, 1]
    assert output_classes(ground, classes, keep_classes=True).tolist() == [2, 2, 1, 1, 6, 7]


@pytest.mark.parametrize("suffix_in, suffix_out", [(".las", ".laz"), (".laz", ".las")])
def test_conversion_between_las_and_laz_keeps_the_points(tmp_path, suffix_in, suffix_out):
    source = write(las_data(8, "1.4", extra_bytes=True), tmp_path / f"in{suffix_in}")
    cloud = korval.read_cloud(source)
    ground = cloud.classification == 2
    output = tmp_path / f"out{suffix_out}"

    korval.write_classified(cloud, ground, output)

    written = laspy.read(output)
    assert written.header.are_points_compressed == (suffix_out == ".laz")
    for name in cloud.las.point_format.dimension_names:
        if name != "classification":
            assert same_bits(cloud.las[name], written[name]), name
    assert np.array_equal(np.asarray(written.classification) == 2, ground)


@pytest.mark.parametrize("name", REAL_FILES)
def test_round_trip_of_the_real_files(tmp_path, name):
    source = real_file(name)
    cloud = korval.read_cloud(source)
    ground = np.random.default_rng(9).random(cloud.size) < 0.5
    output = tmp_path / source.name

    korval.write_classified(cloud, ground, output, keep_classes=True)

    expected = output_classes(ground, cloud.classification, keep_classes=True, untouched=left_alone(cloud))
    assert_same_but_classes(source, output, expected)


@pytest.mark.parametrize(
    "name, unit_m, source",
    [("autzen_trim.las", FOOT_M, "CRS NAD_1983_HARN_Lambert_Conformal_Conic"),
     ("Topography.las", 1.0, "CRS NAD83(CSRS) / MTM zone 7"),
     ("las_with_several_extra_byte_bloc.laz", 1.0, "CRS RGF93 / Lambert-93")],
)  # fmt: skip
def test_units_of_the_real_files(name, unit_m, source):
    cloud = korval.read_cloud(real_file(name))
    assert (cloud.units.horizontal_m, cloud.units.vertical_m, cloud.units.source) == (unit_m, unit_m, source)
    assert np.allclose(cloud.x, np.asarray(cloud.las.x) * unit_m)


COMPOUND_WKT = 'COMPD_CS["feet over metres",' + FOOT_WKT + ',VERT_CS["height",VERT_DATUM["d",2005],UNIT["metre",1.0]]]'
WKT2 = (
    'PROJCRS["x",BASEGEOGCRS["g",DATUM["d",ELLIPSOID["e",6378137,298.2]],ANGLEUNIT["degree",0.01745]],'
    'CONVERSION["c",METHOD["m"]],CS[Cartesian,2],AXIS["easting",east,LENGTHUNIT["US survey foot",0.304800609601219]],'
    'AXIS["northing",north,LENGTHUNIT["US survey foot",0.304800609601219]]]'
)
# UTM in metres over heights in US survey feet, as WKT 1 and WKT 2.
METRES_OVER_FEET = pyproj.CRS("EPSG:26910+6360")


@pytest.mark.parametrize(
    "records, expected",
    [
        ([wkt(FOOT_WKT)], (FOOT_M, FOOT_M, "CRS local, feet")),
        ([wkt(COMPOUND_WKT)], (FOOT_M, 1.0, "CRS feet over metres")),
        ([wkt(WKT2)], (US_SURVEY_FOOT_M, US_SURVEY_FOOT_M, "CRS x")),
        ([wkt(METRES_OVER_FEET.to_wkt("WKT1_GDAL"))], (1.0, US_SURVEY_FOOT_M, f"CRS {METRES_OVER_FEET.name}")),
        ([wkt(METRES_OVER_FEET.to_wkt())], (1.0, US_SURVEY_FOOT_M, f"CRS {METRES_OVER_FEET.name}")),
        ([geokeys((1024, 0, 1, 1), (3072, 0, 1, 2994))], (FOOT_M, FOOT_M, "CRS NAD83(HARN) / Oregon GIC Lambert (ft)")),
        ([geokeys((3072, 0, 1, 2236), (4099, 0, 1, 9001))], (US_SURVEY_FOOT_M, 1.0, "CRS NAD83 / Florida East (ftUS)")),
        ([geokeys((1024, 0, 1, 1), (3072, 0, 1, 32767), (3076, 0, 1, 9002))], (FOOT_M, FOOT_M, "GeoTIFF keys")),
        ([geokeys((3076, 0, 1, 9003), (4099, 0, 1, 9001))], (US_SURVEY_FOOT_M, 1.0, "GeoTIFF keys")),
        ([geokeys((3072, 0, 1, 26910)), wkt(FOOT_WKT)], (1.0, 1.0, "CRS NAD83 / UTM zone 10N")),
        ([geokeys((3072, 0, 1, 32767), (3076, 0, 1, 9001)), wkt(FOOT_WKT)], (FOOT_M, FOOT_M, "CRS local, feet")),
        ([], (1.0, 1.0, "none declared")),
    ],
    ids=["WKT feet", "compound WKT", "WKT 2 survey feet", "WKT compound, z in feet", "WKT 2 compound, z in feet",
         "GeoTIFF EPSG feet", "GeoTIFF EPSG survey feet, z metres", "GeoTIFF user-defined, feet",
         "GeoTIFF unit keys only", "GeoTIFF EPSG before WKT", "WKT when the keys name no CRS", "none"],
)  # fmt: skip
def test_declared_units(tmp_path, records, expected):
    las = las_data(3, "1.2")
    las.header.vlrs.extend(records)
    cloud = korval.read_cloud(write(las, tmp_path / "units.las"))
    assert (cloud.units.horizontal_m, cloud.units.vertical_m, cloud.units.source) == pytest.approx(expected)
    assert declared_units(cloud.las.header).source == expected[2]


def test_a_cloud_in_feet_is_classified_like_the_same_cloud_in_metres(tmp_path):
    metres = korval.read_cloud(write(las_data(6, "1.4", 20000), tmp_path / "m.las"))
    las = las_data(6, "1.4", 20000, unit_m=FOOT_M)
    las.header.vlrs.append(laspy.vlrs.known.WktCoordinateSystemVlr(FOOT_WKT))
    feet = korval.read_cloud(write(las, tmp_path / "ft.las"))

    assert feet.units.horizontal_m == FOOT_M
    assert np.allclose(feet.x, metres.x, atol=1e-3) and np.allclose(feet.z, metres.z, atol=1e-3)
    accuracy = korval.Accuracy.of(korval.classify_ground(feet.x, feet.y, feet.z), feet.classification == 2)
    assert accuracy.kappa > 0.95


def hierarchy(path):
    """The COPC hierarchy's nodes as laspy reads them: key -> point count."""
    with laspy.CopcReader.open(path) as reader:
        return {key: entry.point_count for key, entry in reader.root_page.entries.items()}


@pytest.mark.parametrize("depth", [0, 1], ids=["one node", "root and eight children"])
def test_a_copc_input_classified_into_copc_stays_a_copc_file(tmp_path, depth):
    las = las_data(6, "1.4", 20000, extra_bytes=True)
    source = write_copc(las, tmp_path / "cloud.copc.laz", depth=depth)
    cloud = korval.read_cloud(source)
    ground = cloud.classification == 2
    output = tmp_path / "out.copc.laz"

    korval.write_classified(cloud, ground, output)

    assert hierarchy(output) == hierarchy(source) and len(hierarchy(source)) == 1 + 8 * depth
    written, original = laspy.read(output), laspy.read(source)
    for name in original.point_format.dimension_names:
        if name != "classification":
            assert same_bits(written[name], original[name]), name
    expected = output_classes(ground, cloud.classification, untouched=left_alone(cloud))
    assert np.array_equal(written.classification, expected)
    x, y = np.asarray(written.x), np.asarray(written.y)
    with laspy.CopcReader.open(output) as reader:
        assert reader.query().array.tobytes() == written.points.array.tobytes()  # every point, node by node
        quarter = reader.query(bounds=laspy.Bounds(mins=np.array([0.0, 35.0]), maxs=np.array([35.0, 70.0])))
    inside = np.flatnonzero((x >= 0) & (x <= 35) & (y >= 35) & (y <= 70))
    assert 0 < inside.size < 20000
    assert sorted(r.tobytes() for r in quarter.array) == sorted(r.tobytes() for r in written.points.array[inside])


def test_a_copc_input_written_as_laz_loses_its_copc_records(tmp_path):
    las = las_data(6, "1.4", 20000, extra_bytes=True)
    cloud = korval.read_cloud(write_copc(las, tmp_path / "cloud.copc.laz", depth=1))
    ground = cloud.classification == 2

    korval.write_classified(cloud, ground, tmp_path / "out.laz")

    written = laspy.read(tmp_path / "out.laz")
    assert written.header.point_count == 20000 and written.header.are_points_compressed
    expected = output_classes(ground, cloud.classification, untouched=left_alone(cloud))
    assert np.array_equal(written.classification, expected)
    records = list(written.header.vlrs) + list(written.header.evlrs or [])
    assert not any(v.user_id == "copc" for v in records)
    with pytest.raises(laspy.errors.LaspyException, match="not a valid COPC"):
        laspy.CopcReader.open(tmp_path / "out.laz")  # not a COPC file that reads 0 points


@pytest.mark.parametrize("part", [False, True], ids=["a LAZ input", "part of a COPC input"])
def test_a_copc_output_needs_a_whole_copc_input(tmp_path, part):
    las = las_data(6, "1.4", 5000)
    if part:
        cloud = korval.read_cloud(write_copc(las, tmp_path / "in.copc.laz"), bounds=(0.0, 0.0, 30.0, 30.0))
    else:
        cloud = korval.read_cloud(write(las, tmp_path / "in.laz"))

    with pytest.raises(korval.OutputError, match="a COPC output keeps the octree of a whole COPC input"):
        korval.write_classified(cloud, cloud.classification == 2, tmp_path / "out.COPC.laz")
    assert not (tmp_path / "out.COPC.laz").exists()
