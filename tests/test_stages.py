"""The classifier's stages and its parameters: what each stage reads and
writes of the shared state, the reach the stages add up to, the line each
logs, the rasters written for inspection, and parameter sets in files."""

import dataclasses
import json
import logging

import numpy as np
import pyproj
import pytest
import rasterio

import korval
from ground_demo.scene import make_scene
from korval.classify import ground_reach_m
from korval.cli import main
from korval.parameters import STAGE_NAMES, parameter_fields
from korval.stages import STAGES, initial_state, run_stages

SCENE = make_scene(20_000, 3)


def test_stages_declare_what_they_read_and_write():
    state = initial_state(SCENE.x, SCENE.y, SCENE.z, korval.DEFAULT_PARAMETERS)
    seen = {**state.rasters, **state.points}

    def checked(stage):
        def run(state, params, progress):
            before = {name: id(value) for name, value in {**state.rasters, **state.points}.items()}
            summary = stage.run(state, params, progress)
            after = {**state.rasters, **state.points}
            changed = {name for name, value in after.items() if before.get(name) != id(value)}
            assert changed <= set(stage.writes), f"{stage.name} writes {changed - set(stage.writes)} undeclared"
            assert set(stage.writes) <= set(after), f"{stage.name} leaves {set(stage.writes) - set(after)} unwritten"
            assert set(stage.reads) <= set(seen), f"{stage.name} reads {set(stage.reads) - set(seen)} unwritten"
            seen.update(after)
            return summary

        return dataclasses.replace(stage, run=run)

    run_stages(tuple(checked(s) for s in STAGES), state, korval.DEFAULT_PARAMETERS)
    assert np.array_equal(state.points["ground"], korval.classify_ground(SCENE.x, SCENE.y, SCENE.z))


def test_every_parameter_belongs_to_a_stage_in_the_pipeline_order():
    assert tuple(s.name for s in STAGES) == STAGE_NAMES
    assert {f.metadata["stage"] for f in parameter_fields()} == set(STAGE_NAMES)
    assert sum(len(s.parameters()) for s in STAGES) == len(parameter_fields())
    for f in parameter_fields():  # a sentence of its own, not a fragment continuing the field before
        doc = f.metadata["doc"]
        assert doc[0].isupper() and doc.endswith(".") and "..." not in doc, f.name


@pytest.mark.parametrize("cell_m", [0.5, 1.0, 2.0])
def test_reach_is_the_sum_of_the_stages_and_only_the_grid_follows_the_cell(cell_m):
    params = korval.Parameters(cell_m=cell_m)
    by_stage = {s.name: s.reach_m(params) for s in STAGES}
    assert ground_reach_m(params) == sum(by_stage.values())
    # Stated in metres, the densification's TIN and every other reach keep their extent at any cell size.
    assert by_stage["densification"] == 144.0
    assert by_stage["objects"] == 36.0 and by_stage["summits"] == 7.0
    assert by_stage["lowest surface"] == 2 * cell_m * 64 + 8.0 + cell_m
    if cell_m == 1.0:
        assert ground_reach_m() == 338.0


def test_a_line_per_stage_and_a_timing_per_stage_run(caplog):
    timings = {}
    params = korval.Parameters(summit_reach_m=0.0)
    with caplog.at_level(logging.INFO, logger="korval"):
        korval.classify_ground(SCENE.x, SCENE.y, SCENE.z, params=params, timings=timings)
    ran = [s for s in STAGES if s.name not in ("summits", "dense ground")]  # the dense stage is off by default
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.name == "korval"] == [s.name for s in ran]
    assert list(timings) == [s.title for s in ran]


def test_debug_rasters_are_georeferenced_cloud_optimized_geotiffs(tmp_path):
    east, north = 500_000.0, 5_000_000.0
    x, y = SCENE.x + east, SCENE.y + north
    crs = pyproj.CRS.from_epsg(32632)
    ground = korval.classify_ground(x, y, SCENE.z, debug_dir=tmp_path, crs=crs)
    assert np.array_equal(ground, korval.classify_ground(x, y, SCENE.z))
    expected = [f"{n:02d}-{s.name.replace(' ', '-')}-{w.replace('_', '-')}.tif" for n, s in enumerate(STAGES, 1)
                for w in s.writes if w not in ("ground", "on_supported")]  # fmt: skip
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(expected)
    with rasterio.open(tmp_path / "01-lowest-surface-lowest.tif") as raster:
        assert raster.tags(ns="IMAGE_STRUCTURE").get("LAYOUT") == "COG"
        assert raster.crs.to_epsg() == 32632 and np.isnan(raster.nodata)
        lowest = raster.read(1)
        row, col = rasterio.transform.rowcol(raster.transform, x, y, op=np.floor)
    # Each point's pixel holds the lowest z of the points in it (but where noise, far outliers among it, lies).
    pixel = np.asarray(row, dtype=np.int64), np.asarray(col, dtype=np.int64)
    expected_lowest = np.full(lowest.shape, np.inf)
    np.minimum.at(expected_lowest, pixel, SCENE.z)
    noisy = np.zeros(lowest.shape, dtype=bool)
    noisy[tuple(p[SCENE.classification == 7] for p in pixel)] = True
    occupied = np.isfinite(expected_lowest)
    assert np.array_equal(lowest[occupied & ~noisy], expected_lowest[occupied & ~noisy])
    assert np.isnan(lowest[~occupied]).all()


def test_debug_rasters_where_no_directory_can_be_made_are_an_output_error(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(korval.OutputError, match="cannot make the directory"):
        korval.classify_ground(SCENE.x, SCENE.y, SCENE.z, debug_dir=tmp_path / "file" / "rasters")


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_parameter_files_round_trip_and_refuse_unknown_keys(tmp_path, suffix):
    params = korval.Parameters(max_slope=0.3, grow_rounds=3, rim_m=2.5)
    path = tmp_path / f"set{suffix}"
    params.to_file(path)
    assert korval.Parameters.from_file(path) == params
    path.write_text('{"max_slope": 0.3, "max_slop": 1}' if suffix == ".json" else "max_slope = 0.3\nmax_slop = 1\n")
    with pytest.raises(korval.ParameterError, match=r"set\.\w+: unknown parameter\(s\) max_slop$"):
        korval.Parameters.from_file(path)


@pytest.mark.parametrize(
    "text, message",
    [
        ("grow_rounds = 1.5\n", "grow_rounds must be an integer (got 1.5)"),
        ('max_slope = "steep"\n', "max_slope must be a number (got 'steep')"),
        ("max_slope = -1.0\n", "max_slope must be finite and > 0 (got -1.0)"),
        ("max_slope = \n", "not a parameter file"),
    ],
)
def test_parameter_files_with_bad_values_are_refused(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with pytest.raises(korval.ParameterError, match=message.replace("(", r"\(").replace(")", r"\)")):
        korval.Parameters.from_file(path)


def test_command_line_reads_a_parameter_file_options_override_it_and_the_report_records_the_set(tmp_path, capsys):
    from las_files import las_data, write

    cloud = write(las_data(3, "1.2", 8000), tmp_path / "scene.las")
    settings = tmp_path / "set.toml"
    settings.write_text("max_slope = 0.3\ngrow_rounds = 1\n")
    report = tmp_path / "report.json"
    args = ["ground", str(cloud), "--params", str(settings), "--grow-rounds", "0", "--report", str(report), "-q"]
    assert main(args) == 0
    recorded = korval.Parameters.from_mapping(json.loads(report.read_text())["parameters"])
    assert recorded == korval.Parameters(max_slope=0.3, grow_rounds=0)
    settings.write_text("max_slop = 0.3\n")
    assert main(args) == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"korval: error: {settings}: unknown parameter(s) max_slop"
