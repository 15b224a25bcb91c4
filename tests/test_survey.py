"""Surveys in tiles on Dask distributed: the labels a tiled run writes are
the ones the whole cloud gets, every point is written once, with one worker
or two, when a worker dies mid-run and when an interrupted run resumes; a
corrupt input fails only the tiles that read it; the planner tiles on a
global grid from headers and refuses what it cannot tile soundly.

The scene is small and sparse (1 point per m²) and the parameters have a
short reach (140 m), so that 60 m tiles with their buffer are a fraction of
the cloud and a run takes seconds."""

import dataclasses
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import dask
import laspy
import numpy as np
import psutil
import pyproj
import pytest
from distributed import Client, LocalCluster, WorkerPlugin
from las_files import las_data, with_a_point_beyond_its_bounds, write, write_copc

import korval
import korval.survey
from korval.classify import ground_reach_m
from korval.cli import main
from korval.survey import (
    SCHEDULER_CONFIG,
    Tile,
    WorkerCores,
    classify_survey,
    configuration_hash,
    plan_survey,
    sources_fingerprint,
    task_parameters,
    worker_cores,
)

PARAMS = korval.Parameters(fill_levels=3, max_window_m=12.0, outlier_reach_m=2.0, grow_rounds=1)
PARAMETER_OPTIONS = ["--fill-levels", "3", "--max-window-m", "12", "--outlier-reach-m", "2", "--grow-rounds", "1"]
REACH_M = 140.0
TILE_M = 60.0
SIDE_M = 360.0
# Input files are bands of this height: a tile reads several, a file feeds many tiles.
BAND_M = 90.0
X0, Y0 = 500_040.0, 4_100_040.0  # on the 60 m grid, far from the origin
HOLE = (120.0, 120.0)  # a tile with no point of its own: its buffer only
ISLAND_AT = 760.0  # a patch far east in the first band: empty tiles between


def scene(seed=5):
    """Rolling terrain, flat and pitched buildings across tile edges and on a
    corner, trees, low noise; points on tile edges and corners; x, y, z and
    the index of each point (kept in gps_time)."""
    rng = np.random.default_rng(seed)
    n = int(SIDE_M * SIDE_M)
    x, y = rng.uniform(0, SIDE_M, n), rng.uniform(0, SIDE_M, n)
    edges = np.arange(0, SIDE_M + 1, TILE_M)
    on_x = np.column_stack([rng.choice(edges[:-1], 400), rng.uniform(0, SIDE_M, 400)])
    corners = np.array([(a, b) for a in edges[1:-1] for b in edges[1:-1]])
    island = rng.uniform(0, 40, (1600, 2)) + (ISLAND_AT, 10.0)
    extra = np.concatenate([on_x, on_x[:, ::-1], corners, island])
    # On the files' 1 cm grid already, so that the hole stays empty when they are written.
    x, y = np.round(np.concatenate([x, extra[:, 0]]), 2), np.round(np.concatenate([y, extra[:, 1]]), 2)
    keep = ~((x >= HOLE[0]) & (x < HOLE[0] + TILE_M) & (y >= HOLE[1]) & (y < HOLE[1] + TILE_M))
    x, y = x[keep], y[keep]
    z = 50 + 4 * np.sin(x / 45) * np.cos(y / 70) + 0.03 * x + rng.normal(0, 0.03, x.size)
    # Buildings centred on tile edges and on a corner (x from, x to, y from, y to, height).
    for x_lo, x_hi, y_lo, y_hi, height in ((105, 125, 20, 38, 8), (231, 249, 165, 200, 12),
                                           (170, 190, 230, 250, 6), (285, 330, 290, 308, 9)):  # fmt: skip
        on = (x >= x_lo) & (x <= x_hi) & (y >= y_lo) & (y <= y_hi)
        z[on] += height + (0 if height % 2 else 2 * (1 - np.abs(y[on] - (y_lo + y_hi) / 2) / ((y_hi - y_lo) / 2)))
    trees = rng.uniform(0, SIDE_M, (40, 2))
    distance = np.min(np.hypot(x[:, None] - trees[:, 0], y[:, None] - trees[:, 1]), axis=1)
    canopy = (distance < 4) & (rng.random(x.size) < 0.7)
    z[canopy] += rng.uniform(3, 15, canopy.sum())
    noise = rng.choice(x.size, 10, replace=False)
    z[noise] -= 8
    return X0 + x, Y0 + y, z, np.arange(x.size)


def with_dense_ground(x, y, z, index, seed=6):
    """The scene with a strip of grassy ground at 30 points per m² added,
    from x = 50 m to 70 m along its whole height: across the tile edge at
    60 m and the tile corners on it."""
    rng = np.random.default_rng(seed)
    n = int(20 * SIDE_M * 30)
    sx, sy = np.round(X0 + rng.uniform(50, 70, n), 2), np.round(Y0 + rng.uniform(0, SIDE_M, n), 2)
    grass = rng.random(n) < 0.6
    sz = 50 + 4 * np.sin((sx - X0) / 45) * np.cos((sy - Y0) / 70) + 0.03 * (sx - X0)
    sz += np.where(grass, rng.uniform(0.08, 0.3, n), rng.normal(0, 0.02, n))
    extra = index.size + np.arange(n)
    return np.concatenate([x, sx]), np.concatenate([y, sy]), np.concatenate([z, sz]), np.concatenate([index, extra])


def write_survey(directory, points, params):
    """The points as LAZ files of horizontal bands, in UTM 10N, and the
    labels the whole cloud gets with `params` (read back from the files, in
    the planner's order)."""
    x, y, z, index = points
    band = np.floor((y - Y0) / BAND_M).astype(int)
    for b in np.unique(band):
        header = laspy.LasHeader(point_format=1, version="1.2")
        header.scales, header.offsets = [0.01, 0.01, 0.01], [X0, Y0, 0.0]
        header.add_crs(pyproj.CRS.from_epsg(32610))
        las = laspy.LasData(header)
        on = band == b
        las.x, las.y, las.z, las.gps_time = x[on], y[on], z[on], index[on].astype(float)
        las.write(directory / f"band_{b}.laz")
    files = sorted(directory.glob("*.laz"))
    clouds = [laspy.read(f) for f in files]
    whole = korval.classify_ground(*(np.concatenate([np.asarray(getattr(c, a)) for c in clouds]) for a in "xyz"),
                                   params=params)  # fmt: skip
    ids = np.concatenate([np.asarray(c.gps_time, dtype=np.int64) for c in clouds])
    labels = np.zeros(ids.max() + 1, dtype=bool)
    labels[ids] = whole
    return directory, files, labels


@pytest.fixture(scope="module")
def survey(tmp_path_factory):
    return write_survey(tmp_path_factory.mktemp("survey"), scene(), PARAMS)


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, one thread each, reached by address on 127.0.0.1;
    every process ends with the module, whatever happens."""
    before = set(psutil.Process().children(recursive=True))
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as local:
        yield local
    # multiprocessing's resource tracker serves the whole test process and ends with it.
    left = [p for p in psutil.Process().children(recursive=True)
            if p not in before and p.is_running() and p.status() != psutil.STATUS_ZOMBIE
            and "multiprocessing.resource_tracker" not in " ".join(p.cmdline())]  # fmt: skip
    assert not left, f"processes left running: {left}"


def run(survey, output, scheduler, **options):
    _, files, _ = survey
    return classify_survey(files, output, params=PARAMS, tile_size_m=TILE_M, scheduler=scheduler, **options)


@pytest.fixture(scope="module")
def tiled(survey, cluster, tmp_path_factory):
    """A complete tiled run on the two workers."""
    output = tmp_path_factory.mktemp("tiled")
    return run(survey, output, cluster.scheduler_address)


def written_labels(output):
    """Index -> written ground flag, and how many times each index was written."""
    ids, ground = [], []
    for path in sorted(output.glob("*.laz")):
        las = laspy.read(path)
        ids.append(np.asarray(las.gps_time, dtype=np.int64))
        ground.append(np.asarray(las.classification) == 2)
    return np.concatenate(ids), np.concatenate(ground)


def file_bytes(output):
    return {p.name: p.read_bytes() for p in sorted(output.iterdir())}


def test_tiles_get_the_labels_of_the_whole_cloud_each_point_written_once(survey, tiled):
    _, _, labels = survey
    ids, ground = written_labels(tiled.output_dir)

    assert np.bincount(ids, minlength=labels.size).tolist() == [1] * labels.size
    assert (ground != labels[ids]).sum() == 0
    assert 3_000 < (~ground).sum() < 10_000  # roofs and canopy across the edges
    assert tiled.failures == () and tiled.points == tiled.input_points == labels.size
    assert tiled.plan.buffer_m == ground_reach_m(PARAMS) == REACH_M


def mosaic_values(mosaic, terrain):
    """The mosaic's values over the cells of `terrain` (NaN where it holds none)."""
    import rasterio

    rows, cols = terrain.values.shape
    left, top, cell = terrain.transform.c, terrain.transform.f, terrain.cell_size
    with rasterio.open(mosaic) as vrt:
        window = rasterio.windows.from_bounds(left, top - rows * cell, left + cols * cell, top, vrt.transform)
        return vrt.read(1, window=window, boundless=True, fill_value=np.nan)


def test_tiles_across_dense_ground_get_the_labels_and_the_dtm_of_the_whole_cloud(cluster, tmp_path):
    # The dense ground stage on: its patches lie on the grid and its patch
    # sides follow the density of blocks of the grid, so every tile lays the
    # patches the whole cloud lays.
    params = dataclasses.replace(PARAMS, dense_max_side_m=4.0)
    directory = tmp_path / "dense"
    directory.mkdir()
    _, files, labels = write_survey(directory, with_dense_ground(*scene()), params)
    without = korval.classify_ground(*(np.concatenate([np.asarray(getattr(laspy.read(f), a)) for f in files])
                                       for a in "xyz"), params=PARAMS)  # fmt: skip
    mosaic = tmp_path / "tiles" / "dtm.vrt"
    summary = classify_survey(files, tmp_path / "tiles", params=params, tile_size_m=TILE_M,
                              scheduler=cluster.scheduler_address, dtm=mosaic)  # fmt: skip
    ids, ground = written_labels(tmp_path / "tiles")

    assert summary.plan.buffer_m == ground_reach_m(params) > REACH_M and not summary.failures
    assert np.bincount(ids, minlength=labels.size).tolist() == [1] * labels.size
    assert (ground != labels[ids]).sum() == 0
    assert (labels[np.concatenate([np.asarray(laspy.read(f).gps_time, dtype=np.int64) for f in files])]
            != without).sum() > 10_000  # the stage acted  # fmt: skip
    # The DTM takes the ground's planes over the strip: the tiles' mosaic is the whole cloud's raster.
    x, y, z = (np.concatenate([np.asarray(getattr(laspy.read(f), a)) for f in files]) for a in "xyz")
    whole = korval.classify_terrain(x, y, z, params=params)
    rows, cols = whole.terrain.values.shape
    left, top, cell = whole.terrain.transform.c, whole.terrain.transform.f, whole.terrain.cell_size
    g = whole.ground
    tin = korval.terrain.GroundTin.of(x[g], y[g], z[g]).raster(
        (round(left / cell), round(left / cell) + cols), (round(top / cell) - rows, round(top / cell)), cell
    )
    assert np.count_nonzero(tin.values != whole.terrain.values) > 5_000  # the strip's cells
    np.testing.assert_array_equal(mosaic_values(mosaic, whole.terrain), whole.terrain.values.astype(np.float32))


# Object regions of the dense scene (x from, x to, y from, y to, height
# above the ground, in metres from its corner): a wide flat roof on the
# tile corner (60, 60); a block of two linked roofs across the edge x = 120
# and the corner (120, 120); a long embankment across the edges x = 60 and
# x = 120, terrain that the openings flag and the regions give back.
WIDE_ROOF = (34.0, 86.0, 38.0, 80.0, 7.0)
LINKED_ROOFS = ((100.0, 131.0, 104.0, 116.0, 9.0), (126.0, 138.0, 104.0, 134.0, 6.0))
EMBANKMENT = (12.0, 168.0, 150.0, 160.0, 2.5)  # its crest, its flanks 4 m wide on either side
TREE_BELT_Y = (20.0, 30.0)  # trees along the whole width, across every edge at x = 60 and 120
DENSE_SIDE_M = 180.0


def dense_scene_with_regions(seed=8):
    """180 m square at 8 points per m², half of the ground under grass, with
    the object regions above across tile edges and corners; x, y, z and the
    index of each point."""
    rng = np.random.default_rng(seed)
    n = int(DENSE_SIDE_M**2 * 8)
    x, y = (np.round(rng.uniform(0, DENSE_SIDE_M, n), 2) for _ in range(2))
    z = 50 + 3 * np.sin(x / 40) * np.cos(y / 55) + 0.02 * x + rng.normal(0, 0.03, n)
    z += np.where(rng.random(n) < 0.5, rng.uniform(0.05, 0.3, n), 0.0)  # grass
    x_lo, x_hi, y_lo, y_hi, height = EMBANKMENT
    across = np.clip(np.minimum(y - (y_lo - 4), (y_hi + 4) - y) / 4, 0, 1)
    z += height * across * ((x >= x_lo) & (x <= x_hi))
    for x_lo, x_hi, y_lo, y_hi, height in (WIDE_ROOF, *LINKED_ROOFS):
        z[(x >= x_lo) & (x <= x_hi) & (y >= y_lo) & (y <= y_hi)] += height
    trees = np.column_stack([np.arange(3, DENSE_SIDE_M, 6.0), rng.uniform(*TREE_BELT_Y, 30)])
    distance = np.min(np.hypot(x[:, None] - trees[:, 0], y[:, None] - trees[:, 1]), axis=1)
    crown = (distance < 4) & (rng.random(n) < 0.6)
    z[crown] += rng.uniform(8, 18, crown.sum())
    return X0 + x, Y0 + y, z, np.arange(n)


def within(points, box):
    x, y = points[0] - X0, points[1] - Y0
    return (x >= box[0]) & (x <= box[1]) & (y >= box[2]) & (y <= box[3])


def test_object_regions_across_tile_edges_get_the_labels_and_the_dtm_of_the_whole_cloud(cluster, tmp_path):
    directory = tmp_path / "dense"
    directory.mkdir()
    points = dense_scene_with_regions()
    _, files, labels = write_survey(directory, points, PARAMS)
    mosaic = tmp_path / "tiles" / "dtm.vrt"
    summary = classify_survey(files, tmp_path / "tiles", params=PARAMS, tile_size_m=TILE_M,
                              scheduler=cluster.scheduler_address, dtm=mosaic)  # fmt: skip
    ids, ground = written_labels(tmp_path / "tiles")

    assert not summary.failures and summary.plan.buffer_m == REACH_M
    assert np.bincount(ids, minlength=labels.size).tolist() == [1] * labels.size
    assert (ground != labels[ids]).sum() == 0
    # The whole cloud's decisions the tiles had to repeat: roofs and crowns
    # are objects, the embankment's crest is terrain.
    for roof in (WIDE_ROOF, *LINKED_ROOFS):
        inner = (roof[0] + 1, roof[1] - 1, roof[2] + 1, roof[3] - 1)
        assert labels[within(points, inner)].mean() < 0.01
    assert labels[within(points, EMBANKMENT)].mean() > 0.9
    assert (~labels[within(points, (0, DENSE_SIDE_M, *TREE_BELT_Y))]).sum() > 3_000
    x, y, z = (np.concatenate([np.asarray(getattr(laspy.read(f), a)) for f in files]) for a in "xyz")
    whole = korval.classify_terrain(x, y, z, params=PARAMS)
    np.testing.assert_array_equal(mosaic_values(mosaic, whole.terrain), whole.terrain.values.astype(np.float32))


@pytest.mark.xfail(
    strict=True,
    reason="regions and pieces are decided as a whole, and a task sees only the part of a region within its "
    "buffer: a roof wider than the buffer is decided otherwise in a window that cuts it",
)
def test_a_roof_wider_than_the_buffer_gets_the_whole_clouds_labels_in_a_tile_and_its_buffer():
    # What a task classifies: a tile and the buffer of the reach around it.
    # The roof (300 m x 200 m) is wider than that buffer, so the window of
    # the tile at (120, 180) cuts it on its eastern side.
    rng = np.random.default_rng(3)
    side = 480.0
    x, y = rng.uniform(0, side, (2, int(side**2)))
    z = 50 + 0.01 * x + rng.normal(0, 0.03, x.size)
    z[(x > 90) & (x < 390) & (y > 140) & (y < 340)] += 8.0
    whole = korval.classify_ground(x, y, z, params=PARAMS)
    west, south = 120.0, 180.0
    window = (
        (x >= west - REACH_M) & (x < west + TILE_M + REACH_M) & (y >= south - REACH_M) & (y < south + TILE_M + REACH_M)
    )
    tile = (x >= west) & (x < west + TILE_M) & (y >= south) & (y < south + TILE_M)
    part = korval.classify_ground(x[window], y[window], z[window], params=PARAMS)
    assert (part[tile[window]] != whole[tile]).sum() == 0


def test_empty_and_buffer_only_tiles_write_a_sidecar_and_no_points(tiled):
    results = {r.name: r for r in tiled.tiles}
    hole = Tile(int((X0 + HOLE[0]) // TILE_M), int((Y0 + HOLE[1]) // TILE_M), TILE_M).name(TILE_M)
    empty = [r for r in tiled.tiles if r.points_read == 0]

    assert results[hole].points == 0 and results[hole].points_read > 0 and results[hole].output is None
    assert empty and all(r.status == "classified" and r.output is None for r in empty)
    for result in (results[hole], *empty):
        assert (tiled.output_dir / f"{result.name}.json").is_file()
        assert not (tiled.output_dir / f"{result.name}.laz").exists()


def test_one_worker_writes_the_same_files_as_two(survey, tiled, tmp_path):
    with LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=":0") as one:
        summary = run(survey, tmp_path / "one", one.scheduler_address)

    assert summary.workers == 1 and tiled.workers == 2
    assert file_bytes(tmp_path / "one") == file_bytes(tiled.output_dir)


class StartOrder(WorkerPlugin):
    """Notes the tiles' tasks in the order the worker starts them."""

    def __init__(self, path):
        self.path = path

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("korval-tile-"):
            with open(self.path, "a") as order:
                order.write(str(key).split("-")[2] + "\n")


def test_tiles_start_largest_first(survey, tmp_path):
    order = tmp_path / "order"
    with LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=":0") as one, Client(one) as client:
        client.register_plugin(StartOrder(str(order)))
        summary = run(survey, tmp_path / "out", one.scheduler_address)

    expected = {t.name(TILE_M): summary.plan.expected_points(t) for t in summary.plan.tiles}
    started = [expected[name] for name in order.read_text().split()]
    assert len(started) == len(expected) and started == sorted(started, reverse=True)


def test_a_worker_killed_mid_run_has_its_task_run_again(survey, tiled, cluster, tmp_path):
    with Client(cluster.scheduler_address) as client:
        pids = list(client.run(os.getpid).values())
    killed = threading.Event()

    def kill_a_worker(_result):
        if not killed.is_set():
            killed.set()
            os.kill(pids[0], signal.SIGKILL)

    summary = run(survey, tmp_path / "out", cluster.scheduler_address, on_tile=kill_a_worker)

    assert killed.is_set() and not psutil.pid_exists(pids[0])
    assert summary.failures == () and summary.worker_deaths == 1
    assert file_bytes(tmp_path / "out") == file_bytes(tiled.output_dir)


class DieOnTile(WorkerPlugin):
    """Ends the worker process whenever it starts the task of one tile, and
    notes each death in a file."""

    def __init__(self, tile_name, deaths):
        self.tile_name = tile_name
        self.deaths = deaths

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and f"korval-tile-{self.tile_name}-" in str(key):
            with open(self.deaths, "a") as deaths:
                deaths.write("died\n")
            os._exit(1)


def test_a_tile_whose_worker_keeps_dying_fails_and_the_others_complete(survey, tiled, tmp_path):
    doomed = next(r.name for r in tiled.tiles if r.output is not None)
    deaths = tmp_path / "deaths"
    with (
        dask.config.set(SCHEDULER_CONFIG),
        LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as local,
        Client(local) as client,
    ):
        client.register_plugin(DieOnTile(doomed, str(deaths)))
        summary = run(survey, tmp_path / "out", local.scheduler_address)

    assert [r.name for r in summary.failures] == [doomed]
    died = len(deaths.read_text().splitlines())
    assert summary.failures[0].error.startswith(f"{died} workers died running it")
    assert summary.worker_deaths >= died  # and any other worker lost meanwhile
    assert "--memory-limit" in summary.failures[0].error
    assert summary.points == tiled.points - next(r.points for r in tiled.tiles if r.name == doomed)
    assert not (tmp_path / "out" / f"{doomed}.json").exists()


def test_an_interrupted_run_resumes_with_the_missing_tiles_only(survey, tiled, cluster, tmp_path):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    written = sorted(r.name for r in tiled.tiles if r.output is not None)
    (output / f"{written[0]}.json").unlink()  # killed before its sidecar
    (output / f"{written[1]}.laz").unlink()
    (output / f"{written[1]}.json").unlink()
    with open(output / f"{written[2]}.laz", "r+b") as damaged:  # a sidecar whose output does not match
        damaged.truncate(1000)
    stale = output / f".{written[3]}.laz.x1y2z3.part"
    stale.write_bytes(b"half a tile")

    summary = run(survey, output, cluster.scheduler_address)

    redone = sorted(r.name for r in summary.tiles if r.status == "classified")
    assert redone == written[:3]
    assert {r.status for r in summary.tiles} == {"classified", "skipped"}
    assert summary.points == tiled.points
    assert file_bytes(output) == file_bytes(tiled.output_dir)


def test_a_run_stopped_by_ctrl_c_keeps_whole_tiles_and_a_rerun_does_the_others(survey, tiled, cluster, tmp_path):
    directory, _, _ = survey
    output = tmp_path / "out"
    argv = ["survey", str(directory), "-o", str(output), "--tile-size", str(TILE_M), "--workers", "2",
            *PARAMETER_OPTIONS]  # fmt: skip
    # In a session of its own: Ctrl-C signals the terminal's whole process group, the workers too.
    command = subprocess.Popen(
        [sys.executable, "-m", "korval", *argv], stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        while not list(output.glob("*.json")) and command.poll() is None:
            time.sleep(0.05)
        cluster_processes = psutil.Process(command.pid).children(recursive=True)
        os.killpg(command.pid, signal.SIGINT)
        _, err = command.communicate(timeout=120)
    finally:
        command.kill()

    assert command.returncode == 130, err
    assert err.splitlines()[-1] == "korval: interrupted; the tiles written are whole, and a rerun does the others"
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert len(cluster_processes) >= 2  # the two workers, at least
    _, alive = psutil.wait_procs(cluster_processes, timeout=30)  # they may take a moment to end
    assert not alive, [p.cmdline() for p in alive]
    summary = run(survey, output, cluster.scheduler_address)
    skipped = [r for r in summary.tiles if r.status == "skipped"]
    assert skipped and len(skipped) < len(summary.tiles)
    assert file_bytes(output) == file_bytes(tiled.output_dir)


def test_ctrl_c_that_breaks_a_lock_on_its_way_out_is_still_one_line(survey, tmp_path, monkeypatch, capsys):
    # Ctrl-C inside threading.Condition.wait can surface as "release unlocked lock".
    def interrupted_wait(*args, **kwargs):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            raise RuntimeError("release unlocked lock") from None

    monkeypatch.setattr(korval.cli, "classify_survey", interrupted_wait)
    directory, _, _ = survey
    assert main(["survey", str(directory), "-o", str(tmp_path / "out")]) == 130
    assert capsys.readouterr().err == "korval: interrupted; the tiles written are whole, and a rerun does the others\n"


def test_a_corrupt_input_fails_the_tiles_that_read_it_and_the_rest_complete(survey, tiled, cluster, tmp_path, capsys):
    directory, files, _ = survey
    inputs = tmp_path / "inputs"
    shutil.copytree(directory, inputs)
    corrupt = inputs / files[-1].name
    with open(corrupt, "r+b") as cut:  # a copy that stopped short: its header is whole, its points are not
        cut.truncate(corrupt.stat().st_size * 2 // 3)

    code = main(["survey", str(inputs), "-o", str(tmp_path / "out"), "--tile-size", str(TILE_M), "--scheduler",
                 cluster.scheduler_address, *PARAMETER_OPTIONS])  # fmt: skip
    err = capsys.readouterr().err

    plan = plan_survey(sorted(inputs.glob("*.laz")), params=PARAMS, tile_size_m=TILE_M)
    reading = {t.name(TILE_M) for t in plan.tiles if any(s.path == str(corrupt) for s in plan.sources_of(t))}
    assert code == 1 and f"{len(reading)} of {len(plan.tiles)} tiles failed" in err
    assert str(corrupt) in err and "corrupt" in err
    good = {r.name: r for r in tiled.tiles if r.name not in reading and r.output is not None}
    assert good and all((tmp_path / "out" / r.output).read_bytes() == (tiled.output_dir / r.output).read_bytes()
                        for r in good.values())  # fmt: skip
    assert not any((tmp_path / "out" / f"{name}.json").exists() for name in reading)


def test_a_buffer_below_the_reach_is_refused(survey, capsys):
    _, files, _ = survey
    with pytest.raises(korval.ParameterError, match="a buffer of 139.9 m is below the classifier's reach of 140 m"):
        plan_survey(files, params=PARAMS, tile_size_m=TILE_M, buffer_m=139.9)
    code = main(["survey", *map(str, files), "-o", "unused", "--buffer", "100"])
    assert code == 2 and "below the classifier's reach of 338 m" in capsys.readouterr().err


@pytest.mark.parametrize(
    "options, message",
    [({"unit_m": -1.0}, "the unit must be a positive number of metres"), ({"tile_size_m": 0.0}, "the tile size"),
     ({"task_memory": 0}, "the task memory must be > 0"), ({"ignore_classes": [256]}, "an ignored class"),
     ({"returns": "first"}, "returns must be one of")],
)  # fmt: skip
def test_a_plan_out_of_range_is_refused_before_reading_a_file(tmp_path, options, message):
    with pytest.raises(korval.ParameterError, match=message):
        plan_survey([tmp_path / "absent.laz"], **options)


@pytest.mark.parametrize("size", [TILE_M, TILE_M / 2, TILE_M / 8, 1000.0 / 3])
@pytest.mark.parametrize("x", [0.0, 59.99, 60.0, -0.01, -60.0, 500_040.0, 500_039.99, 4_100_040.0, 1e6 / 3])
def test_a_point_lies_in_exactly_one_tile_of_a_grid_and_of_its_quarters(x, size):
    near = range(int(x // size) - 2, int(x // size) + 3)
    holding = [c for c in near if Tile(c, 0, size).bounds[0] <= x < Tile(c, 0, size).bounds[2]]
    quarters = [q for c in near for q in Tile(c, 0, size).quarters()[:2]]

    assert len(holding) == 1 and abs(holding[0] - x / size) <= 1
    assert sum(q.bounds[0] <= x < q.bounds[2] for q in quarters) == 1


def test_a_tile_over_the_task_memory_splits_into_quarters_on_the_same_grid(survey):
    _, files, labels = survey
    whole = plan_survey(files, params=PARAMS, tile_size_m=240.0)
    split = plan_survey(files, params=PARAMS, tile_size_m=240.0, task_memory=60_000 * 300)
    points = [laspy.read(f) for f in files]
    x, y = (np.concatenate([np.asarray(getattr(c, a)) for c in points]) for a in "xy")

    assert {t.size for t in whole.tiles} == {240.0} and min(t.size for t in split.tiles) < 240.0
    holding = np.zeros(x.size, dtype=int)
    for tile in split.tiles:
        x0, y0, x1, y1 = tile.bounds
        assert x0 == math.floor(x0 / tile.size) * tile.size and y0 == math.floor(y0 / tile.size) * tile.size
        assert split.expected_points(tile) <= split.points_per_task or tile.size / 2 < split.buffer_m / 2
        holding += (x >= x0) & (x < x1) & (y >= y0) & (y < y1)
    assert holding.tolist() == [1] * labels.size


@pytest.mark.parametrize("buffer_m", [0.0, 7.5, 15.0])
def test_a_copc_file_is_read_by_bounds_as_its_points_are_read_from_laz(tmp_path, buffer_m):
    las = las_data(6, "1.4", 20000)
    copc = write_copc(las, tmp_path / "cloud.copc.laz")
    laz = write(las, tmp_path / "cloud.laz")
    tile = Tile(1, 1, 20.0)  # the middle of a 70 m scene; its edges cross points

    from_copc, from_laz = (korval.read_cloud(path, bounds=tile.buffered(buffer_m)) for path in (copc, laz))

    x0, y0, x1, y1 = tile.bounds
    owned = (from_copc.x >= x0) & (from_copc.x < x1) & (from_copc.y >= y0) & (from_copc.y < y1)
    assert korval.lasio.is_copc(from_copc.header) and not korval.lasio.is_copc(from_laz.header)
    assert 0 < owned.sum() <= from_copc.size < 20000 and not from_copc.whole
    assert (owned.sum() < from_copc.size) == (buffer_m > 0)
    for name in ("x", "y", "z", "records", "classification", "return_number", "withheld"):
        assert getattr(from_copc, name).tobytes() == getattr(from_laz, name).tobytes(), name


def test_a_survey_of_copc_files_writes_the_labels_of_its_laz_twin(tmp_path, cluster):
    las = las_data(6, "1.4", 20000)
    for kind in ("copc", "laz"):
        (tmp_path / kind).mkdir()
    write_copc(las, tmp_path / "copc" / "cloud.copc.laz")
    write(las, tmp_path / "laz" / "cloud.laz")

    runs = [
        classify_survey([tmp_path / kind], tmp_path / f"{kind}-tiles", tile_size_m=25.0,
                        scheduler=cluster.scheduler_address)
        for kind in ("copc", "laz")
    ]  # fmt: skip

    assert runs[0].points == runs[1].points == 20000 and not runs[0].failures
    tiles = [sorted((t.output_dir).glob("*.laz")) for t in runs]
    assert [p.name for p in tiles[0]] == [p.name for p in tiles[1]]
    for copc_tile, laz_tile in zip(*tiles, strict=True):
        a, b = laspy.read(copc_tile), laspy.read(laz_tile)
        assert a.points.array.tobytes() == b.points.array.tobytes()  # random bytes: NaN times too
        assert not any(v.user_id == "copc" for v in a.header.vlrs)


@pytest.mark.parametrize("name", ["in.las", "in.laz", "in.copc.laz"])
@pytest.mark.parametrize("axis, value", [("z", -2e6), ("x", 5000.0)])
def test_a_point_beyond_its_header_s_bounds_fails_every_tile_with_the_single_file_s_message(
    tmp_path, cluster, name, axis, value, capsys
):
    # A COPC file is queried by each tile's window, all of them within the
    # header's bounds: the point must be read and refused all the same.
    path = with_a_point_beyond_its_bounds(tmp_path / name, axis, value)
    with pytest.raises(korval.InputError) as single_file:
        korval.read_cloud(path)

    code = main(["survey", str(path), "-o", str(tmp_path / "out"), "--tile-size", "25", "--scheduler",
                 cluster.scheduler_address, "-q"])  # fmt: skip

    plan = plan_survey([path], tile_size_m=25.0)
    failed = [f"korval: tile {t.name(25.0)} failed: {single_file.value}" for t in plan.tiles]
    lines = capsys.readouterr().err.splitlines()
    assert code == 1 and len(plan.tiles) > 1
    assert sorted(lines) == sorted([*failed, f"korval: error: {len(plan.tiles)} of {len(plan.tiles)} tiles failed"])
    assert not list((tmp_path / "out").glob("*.la[sz]"))


def test_mixed_crs_and_point_formats_are_refused(survey, tmp_path):
    _, files, _ = survey
    other = laspy.read(files[0])
    other.header.vlrs.clear()
    other.header.add_crs(pyproj.CRS.from_epsg(32611))
    other.write(tmp_path / "other_crs.laz")
    converted = laspy.convert(laspy.read(files[0]), point_format_id=6)
    converted.write(tmp_path / "other_format.laz")

    zone_10n, zone_11n = (re.escape(pyproj.CRS.from_epsg(code).name) for code in (32610, 32611))
    with pytest.raises(korval.InputError, match=f"mixed CRS: .* has {zone_10n}, .* {zone_11n}"):
        plan_survey([files[0], tmp_path / "other_crs.laz"])
    with pytest.raises(korval.InputError, match="mixed point formats"):
        plan_survey([files[0], tmp_path / "other_format.laz"])


def test_the_command_line_tiles_a_directory_on_its_own_local_cluster(survey, tiled, tmp_path, capsys):
    directory, _, _ = survey
    argv = ["survey", str(directory), "-o", str(tmp_path / "out"), "--tile-size", str(TILE_M), "--workers", "2",
            *PARAMETER_OPTIONS]  # fmt: skip
    code = main(argv)
    out = capsys.readouterr().out

    assert code == 0
    assert f"{len(tiled.plan.tiles)} tiles of 60 m (buffer 140 m" in out and "on 2 worker(s)" in out
    assert file_bytes(tmp_path / "out") == file_bytes(tiled.output_dir)
    assert main(argv) == 0  # a rerun finds every tile valid
    assert f"0 classified, {len(tiled.plan.tiles)} valid from an earlier run, 0 failed" in capsys.readouterr().out


def test_a_tile_made_by_other_code_is_redone(survey, tiled, cluster, tmp_path, monkeypatch):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    assert {t.status for t in run(survey, output, cluster.scheduler_address).tiles} == {"skipped"}

    monkeypatch.setattr(korval.survey, "code_fingerprint", lambda: "another build")
    redone = run(survey, output, cluster.scheduler_address)

    assert {t.status for t in redone.tiles} == {"classified"}
    assert file_bytes(output) == file_bytes(tiled.output_dir)  # the workers' code is this code


def test_the_code_fingerprint_follows_every_source_file(tmp_path):
    package = tmp_path / "korval"
    shutil.copytree(Path(korval.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    native = tmp_path / "native.so"
    native.write_bytes(b"a build")
    before = sources_fingerprint(package, native)

    assert sources_fingerprint(package, native) == before
    (package / "selection.py").write_text((package / "selection.py").read_text() + "\n# changed\n")
    assert sources_fingerprint(package, native) != before
    (package / "selection.py").write_text((Path(korval.__file__).parent / "selection.py").read_text())
    assert sources_fingerprint(package, native) == before
    native.write_bytes(b"another build")
    assert sources_fingerprint(package, native) != before
    assert korval.survey.code_fingerprint() == sources_fingerprint(
        Path(korval.__file__).parent, Path(korval.survey._korval_native_file())
    )


@pytest.mark.parametrize("returns", ["last", "all"])
def test_a_survey_selects_points_as_the_single_file_does(tmp_path, cluster, returns):
    las = las_data(6, "1.4", 20000)
    las.gps_time = np.arange(len(las.points), dtype=float)  # to match points across tiles
    rng = np.random.default_rng(11)
    first, withheld = np.split(rng.choice(len(las.points), 4000, replace=False), 2)
    las.return_number[first], las.number_of_returns[first] = 1, 2
    flags = np.zeros(len(las.points), dtype=np.uint8)
    flags[withheld] = 1
    las.withheld = flags
    (tmp_path / "in").mkdir()
    source = write(las, tmp_path / "in" / "cloud.laz")

    assert main(["ground", str(source), "-o", str(tmp_path / "whole.laz"), "--returns", returns, "-q"]) == 0
    summary = classify_survey([source], tmp_path / "tiles", tile_size_m=25.0, returns=returns,
                              scheduler=cluster.scheduler_address)  # fmt: skip

    assert summary.points == 20000 and not summary.failures and len(summary.plan.tiles) > 1
    tiles = [laspy.read(p) for p in sorted((tmp_path / "tiles").glob("*.laz"))]
    index = np.concatenate([np.asarray(t.gps_time, dtype=np.int64) for t in tiles])
    classes = np.zeros(20000, dtype=np.uint8)
    classes[index] = np.concatenate([np.asarray(t.classification) for t in tiles])
    whole = np.asarray(laspy.read(tmp_path / "whole.laz").classification)
    assert np.array_equal(classes, whole)
    noise = np.asarray(las.classification) == 7
    assert np.array_equal(whole[noise | (flags == 1)], np.asarray(las.classification)[noise | (flags == 1)])


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"workers": 0}, "the worker count must be a whole number of at least 1 (got 0)"),
        ({"workers": -3}, "the worker count must be a whole number of at least 1 (got -3)"),
        ({"memory_limit": "lots"}, "the memory limit must be a positive size such as 4GiB, or auto (got 'lots')"),
        ({"memory_limit": "0B"}, "the memory limit must be a positive size"),
        ({"workers": 2, "scheduler": "tcp://127.0.0.1:1"}, "give either a scheduler or a worker count"),
    ],
)
def test_cluster_options_are_refused_before_anything_is_read_or_made(tmp_path, options, message):
    with pytest.raises(korval.ParameterError, match=re.escape(message)):
        classify_survey([tmp_path / "missing.laz"], tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("workers", ["0", "-3", "two"])
def test_the_command_line_takes_only_positive_worker_counts(survey, tmp_path, workers, capsys):
    directory, _, _ = survey
    code = main(["survey", str(directory), "-o", str(tmp_path / "out"), "--workers", workers])
    assert code == 2 and "a whole number of at least 1 is needed" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_an_unreachable_scheduler_is_one_error_and_no_output_directory(survey, tmp_path):
    _, files, _ = survey
    with pytest.raises(korval.KorvalError, match=r"^tcp://127\.0\.0\.1:1: no scheduler answers there"):
        classify_survey(files, tmp_path / "out", scheduler="tcp://127.0.0.1:1")
    assert not (tmp_path / "out").exists()


def environment_variable(name):
    return os.environ.get(name)  # where it runs: a worker's own


@pytest.mark.parametrize(("workers", "tasks", "started"), [(2, 5, 2), (4, 1, 1)])
def test_a_local_cluster_shares_the_machine_memory_and_cores_among_the_workers_it_starts(workers, tasks, started):
    from distributed.system import MEMORY_LIMIT

    from korval.survey import ClusterSetup, dask_client

    environment = dict(os.environ)
    with dask_client(ClusterSetup.of(None, workers, "auto"), tasks) as client:
        limits = [w["memory_limit"] for w in client.scheduler_info()["workers"].values()]
        pools = set(client.run(environment_variable, "RAYON_NUM_THREADS").values())
        patch_pool = task_parameters(PARAMS, worker_cores(client)).dense_threads
        started_with = client.run(environment_at_start)
    share = max(1, len(os.sched_getaffinity(0)) // started)
    assert limits == [MEMORY_LIMIT // started] * started
    assert pools == {str(share)} and patch_pool == share
    # glibc reads it when the process starts: it must be in the environment the process began with.
    # Whatever an earlier cluster of this process left in its environment.
    thresholds = {(e.get("MALLOC_MMAP_THRESHOLD_"), e.get("MALLOC_TRIM_THRESHOLD_")) for e in started_with.values()}
    assert thresholds == {(str(2**25), str(2**25))} and dict(os.environ) == environment


def environment_at_start():
    """The environment the process was started with (not what it set since)."""
    entries = Path("/proc/self/environ").read_bytes().split(b"\0")
    return dict(e.decode().split("=", 1) for e in entries if b"=" in e)


@pytest.mark.parametrize("share", [0, 1 / 40, 1 / 5, 1 / 2, 2])
def test_a_local_cluster_starts_no_more_workers_than_leave_room_for_its_largest_task(share):
    from distributed.system import MEMORY_LIMIT

    from korval.survey import ClusterSetup, task_budget

    largest = int(share * MEMORY_LIMIT)
    shared, given = ClusterSetup.of(None, 16, "auto"), ClusterSetup.of(None, 16, "1GiB")
    count = shared.local_workers(12, largest)

    assert given.local_workers(12, largest) == 12  # a limit given is the user's to choose
    assert 1 <= count <= 12
    if count > 1 or share < 1:
        assert task_budget(shared.worker_memory(count), 2**62) >= largest
    assert count == 12 or task_budget(shared.worker_memory(count + 1), 2**62) < largest


def untiled_survey(width_m, height_m, points_per_m2, tile_size_m=1000.0):
    """A survey of one file over [0, width) x [0, height) metres, as its header
    describes it, not yet tiled."""
    source = korval.survey.Source("a.laz", int(width_m * height_m * points_per_m2), (0.0, 0.0),
                                  (width_m - 0.01, height_m - 0.01), korval.lasio.Units(1.0, 1.0, "given"), True,
                                  (0, 0))  # fmt: skip
    reach = ground_reach_m()
    return korval.survey.SurveyPlan((source,), (), tile_size_m, reach, reach, korval.DEFAULT_PARAMETERS, 0, ".laz")


GIB = 2**30


@pytest.mark.parametrize(
    ("survey_m", "density", "cores", "machine", "limit", "workers", "reason"),
    [
        # 16 tiles that fit any worker: one worker per core.
        ((4000, 4000), 1.0, 8, 64 * GIB, None, 8, "8 workers, one per core"),
        # Four tiles: never more workers than tasks.
        ((2000, 2000), 1.0, 8, 64 * GIB, None, 4, "4 workers, one per task"),
        # Four large tiles on little memory: four workers would split them
        # into 16 parts that read their buffers again; two finish as soon.
        ((2000, 2000), 4.0, 8, 8 * GIB, None, 2,
         "2 workers: 4 would split the tiles to 500 m and read 4.1 points per point written (against 1.8)"),
        # A memory limit given per worker: their count splits nothing.
        ((2000, 2000), 4.0, 8, 8 * GIB, 4 * GIB, 4, "4 workers, one per task"),
        # One tile: one worker.
        ((500, 500), 4.0, 8, 64 * GIB, None, 1, "1 worker, one per task"),
        # Two tiles on 15 cores: their quarters keep 8 workers busy, for
        # twice the reading; 4x4 parts would read more than they gain.
        ((2000, 1000), 1.0, 15, 64 * GIB, None, 8,
         "8 workers, every tile split in 2×2 parts to give each work: 3.4 points read per point written, against 1.3"),
    ],
)  # fmt: skip
def test_a_local_cluster_takes_the_worker_count_that_finishes_soonest(
    monkeypatch, survey_m, density, cores, machine, limit, workers, reason
):
    import distributed.system

    from korval.survey import (
        DEFAULT_TASK_MEMORY,
        WORKER_ESTIMATE_TIE,
        ClusterSetup,
        choose_workers,
        task_budget,
        tile_survey,
    )

    monkeypatch.setattr(distributed.system, "MEMORY_LIMIT", machine)
    setup = ClusterSetup(None, cores, limit, workers_given=False)
    survey = untiled_survey(*survey_m, density)
    plan, choice = choose_workers(survey, setup, DEFAULT_TASK_MEMORY)

    assert (choice.workers, choice.reason) == (workers, reason) and plan.workers == choice
    # The plan is the one its workers' memory gives, split as its estimate
    # says; every count up to the tasks of one worker was weighed, and none
    # of fewer workers comes near the chosen one's estimate.
    [chosen] = [e for e in choice.estimates if e.workers == workers and e.tasks == len(plan.tiles)]
    budget = task_budget(setup.worker_memory(workers), DEFAULT_TASK_MEMORY)
    assert plan == dataclasses.replace(tile_survey(survey, budget, chosen.splits), workers=choice)
    unsplit = [e.workers for e in choice.estimates if e.splits == 0]
    assert unsplit == list(range(1, len(tile_survey(survey, DEFAULT_TASK_MEMORY).tiles[:cores]) + 1))
    least = min(e.busiest_points for e in choice.estimates)
    assert chosen.busiest_points <= least * (1 + WORKER_ESTIMATE_TIE)
    assert all(e.busiest_points > least * (1 + WORKER_ESTIMATE_TIE) for e in choice.estimates if e.workers < workers)


def test_the_command_line_chooses_its_worker_count_and_says_why(survey, tiled, tmp_path, capsys):
    directory, _, _ = survey
    earlier = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(earlier)[:2])  # a two-core machine: two workers
    try:
        code = main(["survey", str(directory), "-o", str(tmp_path / "out"), "--tile-size", str(TILE_M),
                     *PARAMETER_OPTIONS])  # fmt: skip
    finally:
        os.sched_setaffinity(0, earlier)
    out = capsys.readouterr().out

    assert code == 0
    assert "points read per point written; 2 workers, one per core\n" in out and "on 2 worker(s)" in out
    assert file_bytes(tmp_path / "out") == file_bytes(tiled.output_dir)


@pytest.mark.parametrize(
    ("workers", "given", "share"),
    [
        ([("a", 1, 15)] * 15, 0, 1),  # one worker per core
        ([("a", 1, 16)] * 3, 0, 5),
        ([("a", 4, 16), ("a", 4, 16)], 0, 2),  # a task per thread
        ([("a", 1, 16), ("b", 2, 8)], 0, 4),  # the least share of any host
        ([("a", 1, 2)] * 5, 0, 1),  # more tasks than cores: still one thread
        ([("a", 1, 16)] * 2, 3, 3),  # a smaller count given stays
        ([("a", 1, 16)] * 2, 12, 8),
    ],
)
def test_a_task_fits_its_patches_on_its_share_of_its_hosts_cores(workers, given, share):
    params = dataclasses.replace(PARAMS, dense_threads=given)
    planned = task_parameters(params, [WorkerCores(*w) for w in workers])
    assert planned.dense_threads == share
    assert planned == dataclasses.replace(params, dense_threads=share)  # nothing else changes


def test_the_cores_a_task_is_given_leave_its_tile_valid(survey, tiled):
    tile = tiled.plan.tiles[0]
    threaded = dataclasses.replace(tiled.plan, params=dataclasses.replace(PARAMS, dense_threads=7))
    assert configuration_hash(threaded, tile, False) == configuration_hash(tiled.plan, tile, False)


def test_relative_paths_reach_a_scheduler_as_the_caller_means_them(survey, tiled, cluster, tmp_path, monkeypatch):
    directory, _, _ = survey
    monkeypatch.chdir(directory.parent)  # the workers' working directory is another
    summary = classify_survey(
        [directory.name], os.path.relpath(tmp_path / "out"), params=PARAMS, tile_size_m=TILE_M,
        scheduler=cluster.scheduler_address,
    )  # fmt: skip

    assert summary.output_dir == tmp_path / "out" and not summary.failures
    assert file_bytes(tmp_path / "out") == file_bytes(tiled.output_dir)


def test_a_rerun_resumes_whatever_the_spelling_of_the_input_paths(survey, tiled, cluster, tmp_path, monkeypatch):
    directory, files, _ = survey
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    monkeypatch.chdir(directory)
    spelled = [f"./{path.name}" for path in files] + [str(files[0])]  # relative, and one twice

    summary = classify_survey(spelled, output, params=PARAMS, tile_size_m=TILE_M, scheduler=cluster.scheduler_address)

    assert {r.status for r in summary.tiles} == {"skipped"}


def test_a_tile_whose_new_sidecar_cannot_be_written_is_redone_by_a_rerun(survey, tiled, monkeypatch, tmp_path):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    tile = next(t for t in tiled.plan.tiles if (output / f"{t.name(TILE_M)}.laz").exists())
    name = tile.name(TILE_M)

    def disk_full(*args, **kwargs):
        raise korval.OutputError(f"{name}.json: cannot write it (No space left on device)")

    monkeypatch.setattr(korval.survey, "_write_sidecar", disk_full)
    result = korval.survey.classify_tile(tiled.plan, tile, str(output), keep_classes=True)

    assert result.status == "failed" and "No space left on device" in result.error
    assert not (output / f"{name}.json").exists()  # the old sidecar vouches for nothing
    assert korval.survey.valid_output(tiled.plan, tile, output, keep_classes=True) is None


def read_counts(output):
    """Points and ground points of every tile file, read from the files."""
    counts = {}
    for path in sorted(output.glob("*.laz")):
        classes = np.asarray(laspy.read(path).classification)
        counts[path.stem] = (classes.size, int(np.count_nonzero(classes == 2)))
    return counts


def reclassified(path):
    """Another tool's edit: every label swapped, the file written anew."""
    las = laspy.read(path)
    las.classification = np.where(np.asarray(las.classification) == 2, 1, 2).astype(np.uint8)
    las.write(path)


def a_byte_changed(path):
    """Damage that keeps the file's size: a byte of the last chunk's points."""
    with open(path, "r+b") as file:
        file.seek(-200, os.SEEK_END)
        byte = file.read(1)[0]
        file.seek(-1, os.SEEK_CUR)
        file.write(bytes([byte ^ 0xFF]))


@pytest.mark.parametrize("change", [reclassified, a_byte_changed])
def test_a_tile_changed_after_it_was_written_is_redone_and_counts_are_the_files(
    survey, tiled, cluster, tmp_path, change
):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    changed = sorted(output.glob("*.laz"))[1]
    change(changed)

    summary = run(survey, output, cluster.scheduler_address)

    status = {t.name: t.status for t in summary.tiles}
    assert status.pop(changed.stem) == "classified" and set(status.values()) == {"skipped"}
    assert file_bytes(output) == file_bytes(tiled.output_dir)
    counts = read_counts(output)
    assert {t.name: (t.points, t.ground_points) for t in summary.tiles if t.output} == counts
    assert summary.ground_points == sum(g for _, g in counts.values())


def a_point_short(cloud, ground, untouched):
    kept = np.arange(cloud.size) > 0
    return cloud.subset(kept), ground[kept], untouched[kept]


def a_label_other(cloud, ground, untouched):
    ground = ground.copy()
    ground[0] = not ground[0]
    return cloud, ground, untouched


@pytest.mark.parametrize("fault", [a_point_short, a_label_other])
def test_a_tile_whose_file_is_not_what_it_classified_fails(survey, tiled, monkeypatch, tmp_path, fault):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    tile = next(t for t in tiled.plan.tiles if (output / f"{t.name(TILE_M)}.laz").exists())
    write = korval.survey.write_classified

    def faulty_write(cloud, ground, path, *, untouched, **options):
        cloud, ground, untouched = fault(cloud, ground, untouched)
        write(cloud, ground, path, untouched=untouched, **options)

    monkeypatch.setattr(korval.survey, "write_classified", faulty_write)
    result = korval.survey.classify_tile(tiled.plan, tile, str(output), keep_classes=False)

    assert result.status == "failed"
    assert "the file written holds" in result.error and "the tile is not done" in result.error
    assert korval.survey.valid_output(tiled.plan, tile, output, keep_classes=False) is None


def test_tiles_of_another_tiling_in_the_output_directory_are_refused_or_overwritten(survey, tiled, cluster, tmp_path):
    output = tmp_path / "out"
    shutil.copytree(tiled.output_dir, output)
    _, files, _ = survey
    other = {"params": PARAMS, "tile_size_m": 2 * TILE_M, "scheduler": cluster.scheduler_address}

    with pytest.raises(korval.OutputError, match="tile\\(s\\) that are not this survey's"):
        classify_survey(files, output, **other)
    assert file_bytes(output) == file_bytes(tiled.output_dir)

    summary = classify_survey(files, output, overwrite=True, **other)
    written = {t.name(2 * TILE_M) for t in summary.plan.tiles}
    assert {p.name.split(".")[0] for p in output.iterdir()} == written
    assert summary.points == summary.input_points


def test_the_tiles_dtm_mosaic_and_heights_are_the_whole_clouds(survey, cluster, tmp_path):
    import rasterio

    _, files, labels = survey
    mosaic = tmp_path / "tiles" / "dtm.vrt"  # among the tiles, in a directory the survey makes
    summary = run(survey, tmp_path / "tiles", cluster.scheduler_address, dtm=mosaic, height_above_ground=True)
    clouds = [laspy.read(f) for f in files]
    x, y, z = (np.concatenate([np.asarray(getattr(c, a)) for c in clouds]) for a in "xyz")
    whole = korval.classify_terrain(x, y, z, params=PARAMS)
    ids, ground = written_labels(tmp_path / "tiles")
    heights = np.full(labels.size, np.nan)
    heights[np.concatenate([np.asarray(c.gps_time, dtype=np.int64) for c in clouds])] = whole.height_above_ground
    written = np.concatenate([laspy.read(p).HeightAboveGround for p in sorted((tmp_path / "tiles").glob("*.laz"))])

    assert summary.dtm == mosaic and (ground == labels[ids]).all()
    np.testing.assert_array_equal(written, heights[ids].astype(np.float32))
    rows, cols = whole.terrain.values.shape
    left, top, cell = whole.terrain.transform.c, whole.terrain.transform.f, whole.terrain.cell_size
    # Every raster on the whole cloud's grid; together they hold each cell with ground once.
    holders = np.zeros((rows, cols), dtype=int)
    rasters = [tmp_path / "tiles" / t.dtm for t in summary.tiles if t.dtm is not None]
    assert len(rasters) > 9
    for path in rasters:
        with rasterio.open(path) as tile:
            col, row = (tile.transform.c - left) / cell, (top - tile.transform.f) / cell
            assert col == round(col) and row == round(row) and tile.transform.a == cell
            assert tile.crs == rasterio.crs.CRS.from_epsg(32610)
            holders[round(row) : round(row) + tile.height, round(col) : round(col) + tile.width] += 1
    assert holders.max() == 1 and (holders[np.isfinite(whole.terrain.values)] == 1).all()
    expected = whole.terrain.values.astype(np.float32)
    assert np.isfinite(expected).sum() > 0.95 * SIDE_M**2  # the square, its hole bridged, and the island
    np.testing.assert_array_equal(mosaic_values(mosaic, whole.terrain), expected)
