"""The terrain a classification gives: the DTM of synthetic scenes against
their known surface, nodata outside the ground's hull, heights above
ground, and the files written: the GeoTIFF read back with rasterio (CRS,
nodata, transform), and the HeightAboveGround dimension (units, every other
byte kept, extra bytes already there kept)."""

import laspy
import numpy as np
import pyproj
import pytest
import rasterio
from las_files import FOOT_M, FOOT_WKT, geokeys, las_data, real_file, wkt, write

import korval
from korval.cli import main
from korval.report import hillshade
from korval.terrain import MAX_EDGE_M, GroundTin, covering_cells

X0, Y0 = 500_032.0, 5_000_000.0  # projected coordinates far from the origin


def plane_scene(rise_x, rise_y, seed=3):
    """Ground on a plane under flat roofs and tree crowns, at 2 points per
    m² over 200 m x 160 m; the plane and a mask of the ground points."""
    rng = np.random.default_rng(seed)
    n = 64_000
    x, y = rng.uniform(0, 200, n), rng.uniform(0, 160, n)

    def surface(px, py):
        return 120.0 + rise_x * (px - X0) + rise_y * (py - Y0)

    z = surface(X0 + x, Y0 + y)
    ground = np.ones(n, dtype=bool)
    for x_lo, y_lo, size, height in ((30, 40, 20, 9.0), (120, 90, 25, 12.0), (150, 20, 15, 6.0)):
        on = (x >= x_lo) & (x < x_lo + size) & (y >= y_lo) & (y < y_lo + size)
        z[on] += height
        ground &= ~on
    crowns = rng.uniform(0, 1, n) < 0.1
    z[crowns] += rng.uniform(3, 20, crowns.sum())
    ground &= ~crowns
    return X0 + x, Y0 + y, z, ground, surface


@pytest.mark.parametrize(("rise_x", "rise_y"), [(0.0, 0.0), (0.25, -0.15)], ids=["flat", "sloped"])
def test_the_dtm_of_a_plane_under_objects_is_the_plane_at_every_cell_centre(rise_x, rise_y):
    x, y, z, truth, surface = plane_scene(rise_x, rise_y)
    result = korval.classify_terrain(x, y, z, dtm_cell_m=0.5)
    terrain = result.terrain
    rows, cols = terrain.values.shape
    col, row = np.meshgrid(np.arange(cols) + 0.5, np.arange(rows) + 0.5)
    centre_x, centre_y = terrain.transform @ (col, row)

    assert korval.Accuracy.of(result.ground, truth).kappa > 0.99
    assert terrain.transform.a == 0.5 and terrain.transform.e == -0.5
    assert terrain.transform.c % 0.5 == 0 and terrain.transform.f % 0.5 == 0  # on the global grid
    assert centre_x.min() - 0.25 <= x.min() and x.max() < centre_x.max() + 0.25
    inside = np.isfinite(terrain.values)
    assert inside.mean() > 0.98  # all but the cells past the outermost ground points
    # A TIN of points on a plane is the plane: a half-cell shift, a roof or a
    # crown point among the ground would show here.
    np.testing.assert_allclose(terrain.values[inside], surface(centre_x, centre_y)[inside], atol=1e-6)
    on_tin = np.isfinite(GroundTin.of(x[result.ground], y[result.ground], z[result.ground]).heights(x, y))
    assert on_tin.mean() > 0.99 and np.isfinite(result.height_above_ground).all()
    np.testing.assert_allclose(result.height_above_ground[on_tin], (z - surface(x, y))[on_tin], atol=1e-6)


def dtm_of(x, y, z, cell=1.0):
    """The DTM of ground points, and the centres of its cells relative to (X0, Y0)."""
    terrain = GroundTin.of(x, y, z).raster(
        covering_cells(x.min(), x.max(), cell), covering_cells(y.min(), y.max(), cell), cell
    )
    rows, cols = terrain.values.shape
    cx, cy = terrain.transform @ np.meshgrid(np.arange(cols) + 0.5, np.arange(rows) + 0.5)
    return terrain, cx - X0, cy - Y0


def test_nodata_outside_the_hull_of_the_ground_and_points_there_above_the_nearest_ground():
    """Ground in a right triangle with legs of 100 m, on a tilted plane."""
    rng = np.random.default_rng(11)
    u, v = rng.uniform(0, 100, (2, 20_000))
    flip = u + v > 100
    u[flip], v[flip] = 100 - u[flip], 100 - v[flip]
    x, y = X0 + np.concatenate([u, [0, 100, 0]]), Y0 + np.concatenate([v, [0, 0, 100]])
    z = 50 + 0.1 * (x - X0) + 0.05 * (y - Y0)
    terrain, cx, cy = dtm_of(x, y, z)
    known = np.isfinite(terrain.values)

    assert known[(cx > 0.5) & (cy > 0.5) & (cx + cy < 99.5)].all()
    assert not known[cx + cy > 100.5].any()
    tin = GroundTin.of(x, y, z)
    heights = tin.height_above(X0 + np.array([30.0, 300.0]), Y0 + np.array([30.0, 300.0]), np.array([60.0, 60.0]))
    nearest = z[np.argmin(np.hypot(x - X0 - 300, y - Y0 - 300))]
    np.testing.assert_allclose(heights, [60 - (50 + 3 + 1.5), 60 - nearest], atol=1e-9)


@pytest.mark.parametrize(("gap_m", "bridged"), [(60.0, True), (MAX_EDGE_M + 20.0, False)])
def test_a_gap_in_the_ground_is_bridged_up_to_the_longest_edge(gap_m, bridged):
    """Two strips of ground 10 m wide, `gap_m` apart along x."""
    rng = np.random.default_rng(12)
    x = np.concatenate([rng.uniform(0, 100, 4000), rng.uniform(100 + gap_m, 140 + gap_m, 2000)])
    y = rng.uniform(0, 10, x.size)
    terrain, cx, cy = dtm_of(X0 + x, Y0 + y, 20 + 0.01 * x)
    known = np.isfinite(terrain.values)

    between = (cx > 101) & (cx < 99 + gap_m) & (cy > 1) & (cy < 9)
    assert known[(cx > 1) & (cx < 99) & (cy > 1) & (cy < 9)].all()
    assert known[between].all() if bridged else not known[between].any()


def test_candidates_never_ground_and_outside_the_terrain_yet_given_a_height():
    x, y, z, truth, surface = plane_scene(0.1, 0.0)
    low = np.zeros(x.size, dtype=bool)
    low[::97] = True
    z = np.where(low, surface(x, y) - 3.0, z)  # echoes below the ground
    result = korval.classify_terrain(x, y, z, candidates=~low)

    assert not result.ground[low].any()
    np.testing.assert_allclose(result.height_above_ground[low], -3.0, atol=1e-6)
    inside = np.isfinite(result.terrain.values)
    assert np.abs(result.terrain.values[inside] - np.nanmedian(result.terrain.values)).max() < 25
    with pytest.raises(korval.InputError, match="candidates must hold one flag per point"):
        korval.classify_terrain(x, y, z, candidates=~low[1:])


def foot_cloud(tmp_path, vertical_key=False):
    """The synthetic scene in international feet, its CRS in WKT (and with
    `vertical_key`, GeoTIFF keys naming an EPSG vertical CRS besides)."""
    las = las_data(1, "1.2", 20_000, unit_m=FOOT_M)
    las.header.vlrs.append(wkt(FOOT_WKT))
    if vertical_key:
        las.header.vlrs.append(geokeys((1024, 0, 1, 1), (3072, 0, 1, 2949), (4096, 0, 1, 6647)))
    return write(las, tmp_path / "feet.las")


def test_the_dtm_geotiff_holds_the_crs_nodata_and_transform_of_the_file(tmp_path):
    path = foot_cloud(tmp_path)
    assert main(["ground", str(path), "--dtm", str(tmp_path / "dtm.tif"), "--dtm-cell", "2", "-q"]) == 0
    cloud = korval.read_cloud(path)
    result = korval.classify_terrain(
        cloud.x, cloud.y, cloud.z, candidates=korval.ground_candidates(cloud), dtm_cell_m=2.0
    )

    with rasterio.open(tmp_path / "dtm.tif") as dtm:
        assert dtm.driver == "GTiff" and dtm.tags(ns="IMAGE_STRUCTURE")["LAYOUT"] == "COG"
        assert np.isnan(dtm.nodata) and dtm.dtypes == ("float32",)
        assert pyproj.CRS(dtm.crs.to_wkt()).equals(pyproj.CRS(FOOT_WKT))
        # In the file's feet: 2 m cells, edges on multiples of 2 m.
        assert dtm.transform.a == pytest.approx(2 / FOOT_M) and dtm.transform.e == pytest.approx(-2 / FOOT_M)
        assert dtm.transform.c * FOOT_M == pytest.approx(result.terrain.transform.c)
        assert round(dtm.transform.c * FOOT_M / 2, 6) % 1 == 0
        values = dtm.read(1)
    np.testing.assert_allclose(values, result.terrain.values / FOOT_M, rtol=1e-6)
    assert 0.5 < np.isfinite(values).mean() < 1


def test_a_vertical_crs_in_the_geotiff_keys_makes_the_dtm_crs_compound(tmp_path):
    las = las_data(1, "1.2", 20_000)
    las.header.vlrs.append(geokeys((1024, 0, 1, 1), (3072, 0, 1, 2949), (4096, 0, 1, 6647)))
    path = write(las, tmp_path / "compound.las")
    assert main(["ground", str(path), "--dtm", str(tmp_path / "dtm.tif"), "-q"]) == 0
    with rasterio.open(tmp_path / "dtm.tif") as dtm:
        crs = pyproj.CRS(dtm.crs.to_wkt())
    assert crs.is_compound
    assert [part.to_epsg() for part in crs.sub_crs_list] == [2949, 6647]


@pytest.mark.parametrize(
    ("make", "vertical_m"),
    [
        (lambda tmp: foot_cloud(tmp), FOOT_M),
        (lambda tmp: write(las_data(8, "1.4", 8000, extra_bytes=True, evlr=True), tmp / "eb.laz"), 1.0),
        (lambda tmp: real_file("las_with_several_extra_byte_bloc.laz"), 1.0),
    ],
    ids=["feet", "extra-bytes-and-evlr", "several-extra-byte-records"],
)
def test_height_above_ground_is_added_in_the_z_unit_and_every_other_byte_kept(tmp_path, make, vertical_m):
    source = make(tmp_path)
    out = tmp_path / ("hag" + source.suffix)
    assert main(["ground", str(source), "-o", str(out), "--hag", "-q"]) == 0
    cloud = korval.read_cloud(source)
    result = korval.classify_terrain(cloud.x, cloud.y, cloud.z, candidates=korval.ground_candidates(cloud))
    before, after = laspy.read(source), laspy.read(out)

    np.testing.assert_allclose(after.HeightAboveGround * vertical_m, result.height_above_ground, rtol=1e-6, atol=1e-4)
    assert list(after.point_format.dimension_names)[-1] == "HeightAboveGround"
    assert after.points.array.dtype["HeightAboveGround"] == np.float32
    np.testing.assert_array_equal(after.classification == 2, result.ground)
    # Each record's own bytes lead the new record, all but the class.
    size = before.header.point_format.size
    old_bytes = before.points.array.view(np.uint8).reshape(-1, size)
    new_bytes = after.points.array.view(np.uint8).reshape(-1, after.header.point_format.size)[:, :size]
    fields = before.points.array.dtype.fields
    class_byte = fields["classification" if "classification" in fields else "raw_classification"][1]
    others = np.arange(size) != class_byte
    np.testing.assert_array_equal(new_bytes[:, others], old_bytes[:, others])
    # The extra bytes' descriptions, all of them in one record now.
    described = [s.format_name() for v in before.header.vlrs if isinstance(v, laspy.vlrs.known.ExtraBytesVlr)
                 for s in v.extra_bytes_structs]  # fmt: skip
    records = [v for v in after.header.vlrs if isinstance(v, laspy.vlrs.known.ExtraBytesVlr)]
    assert len(records) == 1 and [s.format_name() for s in records[0].extra_bytes_structs] == [
        *described,
        "HeightAboveGround",
    ]
    kept_vlrs = [(v.user_id, v.record_id, v.record_data_bytes()) for v in before.header.vlrs
                 if not isinstance(v, laspy.vlrs.known.ExtraBytesVlr)]  # fmt: skip
    assert [(v.user_id, v.record_id, v.record_data_bytes()) for v in after.header.vlrs
            if not isinstance(v, laspy.vlrs.known.ExtraBytesVlr)] == kept_vlrs  # fmt: skip
    if before.header.evlrs:
        assert [e.record_data for e in after.header.evlrs] == [e.record_data for e in before.header.evlrs]
    for field in ("version", "system_identifier", "generating_software", "file_source_id", "uuid", "creation_date"):
        assert getattr(after.header, field) == getattr(before.header, field), field
    np.testing.assert_array_equal(after.header.scales, before.header.scales)
    np.testing.assert_array_equal(after.header.offsets, before.header.offsets)

    # Run again on its own output: the dimension is rewritten, not added twice.
    again = tmp_path / ("again" + source.suffix)
    assert main(["ground", str(out), "-o", str(again), "--hag", "-q"]) == 0
    rerun = laspy.read(again)
    assert list(rerun.point_format.extra_dimension_names).count("HeightAboveGround") == 1
    assert rerun.header.point_format.size == after.header.point_format.size


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--hag"], "--hag adds a dimension to the classified file"),
        (["--dtm-cell", "2"], "--dtm-cell sets the cell of the DTM"),
        (["--dtm", "{tmp}/dtm.tif", "--dtm-cell", "-1"], "the DTM cell must be finite and > 0"),
        (["--dtm", "{tmp}/missing/dtm.tif"], "does not exist"),
        (["-o", "{tmp}/out.las", "--dtm", "{tmp}/out.las"], "must name different files"),
    ],
)
def test_the_command_line_refuses_terrain_options_that_cannot_apply(tmp_path, capsys, options, message):
    path = write(las_data(1, "1.2", 5000), tmp_path / "in.las")
    args = [o.format(tmp=tmp_path) for o in options]
    assert main(["ground", str(path), *args]) != 0
    assert message in capsys.readouterr().err
    assert not (tmp_path / "dtm.tif").exists() and not (tmp_path / "out.las").exists()


@pytest.mark.parametrize(
    ("rise_east", "rise_north", "facing"),
    [(-1.0, 0.0, "east"), (1.0, 0.0, "west"), (0.0, 1.0, "south"), (0.0, -1.0, "north")],
)
def test_the_hillshade_lights_slopes_facing_the_north_west_and_shades_the_others(rise_east, rise_north, facing):
    """A 45-degree slope lit from the north-west at 45 degrees: facing the
    light's side (west, north) it is brighter than flat ground, facing away
    darker; flat ground gets the sine of the altitude."""
    col, row = np.meshgrid(np.arange(20.0), np.arange(20.0))
    values = rise_east * col - rise_north * row  # row 0 northernmost
    shade = hillshade(values, 1.0)
    flat = hillshade(np.zeros((20, 20)), 1.0)

    np.testing.assert_allclose(flat, np.sin(np.radians(45)))
    expected = 0.5 + 0.5 * np.cos(np.radians(45))  # a slope whose aspect is 45 degrees off the light
    brighter = facing in ("west", "north")
    np.testing.assert_allclose(shade, expected if brighter else 0.5 - 0.5 * np.cos(np.radians(45)), atol=1e-12)
