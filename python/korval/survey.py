"""Surveys: many LAS/LAZ files, or one too large for a process, classified
in tiles on Dask distributed.

The planner reads headers only. Tiles lie on a global grid: their edges are
multiples of the tile size from the coordinate origin (in metres), half-open
([x0, x0 + size) x [y0, y0 + size)), so every point belongs to exactly one
tile, and so do edge and corner points. A tile whose points and buffer would
not fit a task's memory budget is split into quarters, on the same grid. A
task reads its tile and the buffer around it from every input that reaches
there, classifies them together, and writes the points the tile owns. The
buffer must be at least the classifier's reach (`ground_reach_m`), and the
classifier's grids are anchored to the coordinate origin, so a point's label
does not depend on the tiling: see docs/package.md for where that holds.

With a DTM cell size, a task also writes the DTM of its tile's own cells
(those whose centres it holds, on the global grid of that cell) as a
GeoTIFF, from the TIN of the ground it found with its buffer; a VRT mosaic
of them is written after the last tile. With heights, it writes every
point's height above that TIN into its tile.

Outputs are written to a temporary file and renamed into place, then read
back: a tile's point and ground counts are those of its file, which must be
what the task classified. A small sidecar (configuration hash, input
fingerprints, the counts read back, the SHA-256 of every file written) is
written last. A rerun skips the tiles whose sidecar is valid and whose files
are unchanged since, and removes stale temporary files; a worker that dies
makes its task run again elsewhere, and a tile that fails is reported with
its error while the others complete.
"""

import contextlib
import dataclasses
import functools
import glob
import hashlib
import heapq
import json
import logging
import math
import os
import signal
import threading
import time
import uuid
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from importlib.metadata import version
from pathlib import Path
from typing import Any, TypedDict, Unpack

import laspy
import numpy as np
import pyproj

from .classify import ground_reach_m
from .errors import InputError, KorvalError, OutputError, ParameterError, one_line
from .lascheck import check_header, decoder_errors
from .lasio import (
    GROUND_CLASS,
    Units,
    checked_unit,
    concatenated,
    declared_crs,
    declared_units,
    las_file_status,
    output_classes,
    read_cloud,
    write_classified,
)
from .outputs import TEMPORARY_SUFFIX, atomic_output, check_output_path
from .parameters import DEFAULT_PARAMETERS, Parameters
from .raster import write_vrt
from .selection import (
    DEFAULT_IGNORED_CLASSES,
    DEFAULT_RETURNS,
    ReturnsChoice,
    checked_classes,
    checked_returns,
    classify_candidates,
    ground_candidates,
    left_alone,
)
from .terrain import MAX_EDGE_M, GroundTin, centred_cells, covering_cells, with_ground_planes, write_dtm

_log = logging.getLogger("korval")

LAS_SUFFIXES = (".las", ".laz")
# What a task holds per point of its tile and buffer, at its peak: the
# records as read, the coordinates in metres, the classifier's grids and
# masks, and the owned records written. Measured: 198 to 205 bytes over the
# worker's idle 104 to 125 MiB (docs/performance.md).
TASK_BYTES_PER_POINT = 220
# What the TIN of the ground adds per point when a task writes a DTM or
# heights: Qhull's triangulation and SciPy's barycentric transforms, about
# two triangles per ground point, most points ground (bench/terrain.py:
# 5.61 GiB at the peak for 10^7 points, 6.9 million of them ground).
TERRAIN_BYTES_PER_POINT = 380
DEFAULT_TASK_MEMORY = 7 * 2**28  # 1.75 GiB: with the worker's own, under 2 GiB
DEFAULT_TILE_SIZE_M = 1000.0
# A worker that dies while running a task makes it run again elsewhere, up
# to this many times (Dask's allowed-failures).
WORKER_DEATHS_ALLOWED = 3
# The scheduler of a local cluster: tasks wait in its queue, not a worker's
# (a saturation of 1: a task per thread), so that a worker's death blames
# only the task it was running, never one queued behind it.
SCHEDULER_CONFIG = {
    "distributed.scheduler.allowed-failures": WORKER_DEATHS_ALLOWED,
    "distributed.scheduler.worker-saturation": 1.0,
}
# The worker processes a local cluster spawns: Dask sets glibc's heap trim
# threshold in them (MALLOC_TRIM_THRESHOLD_, so that freed memory goes back
# to the system), which also freezes the threshold above which malloc maps
# each block on its own at 128 KiB: every array a task makes then faults its
# pages in afresh, and a tile took 1.65 times as long as in a plain process
# (docs/performance.md, "Survey scaling"). The threshold is set where a plain
# process's own rises to, 32 MiB, before the processes start. The trim
# threshold goes there too: at Dask's 64 KiB, the heap a task frees goes back
# to the system and the next arrays fault their pages in again (a tile took
# 0.95 s against 0.79 s); blocks above 32 MiB are mapped on their own and go
# back when freed whatever the threshold.
WORKER_ENVIRONMENT = {"MALLOC_MMAP_THRESHOLD_": str(2**25), "MALLOC_TRIM_THRESHOLD_": str(2**25)}
# Dask restarts a worker at 95 % of its memory limit: a task's plan and the
# worker's own memory (the process, its libraries, the task's inputs in
# transit) stay within 80 % of it.
WORKER_MEMORY_SHARE = 0.8
WORKER_OWN_MEMORY = 2**28
# Worker counts whose estimated runs differ by less than this share are
# equals, and the fewest workers are taken: the estimate (points read, from
# the headers) is no finer.
WORKER_ESTIMATE_TIE = 0.02
# A survey of fewer tasks than cores weighs plans whose every tile is split
# into quarters up to this many times (2x2, 4x4 parts), so that no worker idles.
FEEDING_SPLITS = 2
# Seconds to wait for a scheduler given by address.
SCHEDULER_TIMEOUT_S = 10
# Parameters that set how fast a tile is classified, never its labels (the
# patches' labels are the same on any number of threads): a tile stays valid
# whatever they are, and a task takes its own share of the cores.
SPEED_PARAMETERS = ("dense_threads",)
SIDECAR_SUFFIX = ".json"
# Records decoded at a time when a written tile is read back for its counts.
READ_BACK_CHUNK_POINTS = 2**20
DTM_SUFFIX = ".tif"


@dataclass(frozen=True)
class Source:
    """An input file as its header describes it; bounds in metres."""

    path: str
    point_count: int
    mins: tuple[float, float]
    maxs: tuple[float, float]
    units: Units
    compressed: bool
    # Size and modification time: a rerun redoes the tiles that read a
    # changed file.
    fingerprint: tuple[int, int]

    def overlaps(self, x0: float, y0: float, x1: float, y1: float) -> bool:
        return self.mins[0] < x1 and self.maxs[0] >= x0 and self.mins[1] < y1 and self.maxs[1] >= y0


@dataclass(frozen=True)
class Tile:
    """A square of the global grid: [col * size, (col + 1) * size) x [row * size, (row + 1) * size) metres."""

    col: int
    row: int
    size: float

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        # (col + 1) * size, not x0 + size: the same float as the next tile's x0.
        return self.col * self.size, self.row * self.size, (self.col + 1) * self.size, (self.row + 1) * self.size

    def buffered(self, buffer_m: float) -> tuple[float, float, float, float]:
        x0, y0, x1, y1 = self.bounds
        return x0 - buffer_m, y0 - buffer_m, x1 + buffer_m, y1 + buffer_m

    def quarters(self) -> list["Tile"]:
        return [Tile(2 * self.col + dc, 2 * self.row + dr, self.size / 2) for dr in (0, 1) for dc in (0, 1)]

    def name(self, tile_size_m: float) -> str:
        """`x0_y0` in metres, with the size appended for a split tile."""
        x0, y0, _, _ = self.bounds
        parts = [x0, y0] if self.size == tile_size_m else [x0, y0, self.size]
        return "_".join(f"{v:.3f}".rstrip("0").rstrip(".") for v in parts)


@dataclass(frozen=True)
class SurveyPlan:
    """The tiles of a survey and what every task needs to run one."""

    sources: tuple[Source, ...]
    tiles: tuple[Tile, ...]
    tile_size_m: float
    buffer_m: float
    reach_m: float
    params: Parameters
    points_per_task: int
    suffix: str  # of the outputs: ".laz", or ".las" when every input is LAS
    unit_m: float | None = None  # metres per coordinate unit given, overriding the files' own
    ignore_classes: tuple[int, ...] = DEFAULT_IGNORED_CLASSES
    returns: ReturnsChoice = DEFAULT_RETURNS
    dtm_cell_m: float | None = None  # a DTM per tile, of this cell, or none
    height_above_ground: bool = False  # written into the tiles as HeightAboveGround
    # The local workers this plan was made for, when the survey chose their count.
    workers: "WorkerChoice | None" = None

    def sources_of(self, tile: Tile) -> list[Source]:
        return [s for s in self.sources if s.overlaps(*tile.buffered(self.buffer_m))]

    @property
    def terrain_wanted(self) -> bool:
        """Whether a task builds the TIN of its ground: for a DTM or heights."""
        return self.dtm_cell_m is not None or self.height_above_ground

    def expected_points(self, tile: Tile) -> float:
        """The points a task reads for `tile`, from the headers: each file's
        points spread evenly over its bounds."""
        x0, y0, x1, y1 = tile.buffered(self.buffer_m)
        mins_x, mins_y, maxs_x, maxs_y, counts = self._source_extents
        share = np.ones(counts.size)
        for low, high, lo, hi in ((mins_x, maxs_x, x0, x1), (mins_y, maxs_y, y0, y1)):
            extent = high - low
            with np.errstate(divide="ignore", invalid="ignore"):
                share *= np.where(
                    extent <= 0, 1.0, np.clip((np.minimum(high, hi) - np.maximum(low, lo)) / extent, 0, 1)
                )
        overlaps = (mins_x < x1) & (maxs_x >= x0) & (mins_y < y1) & (maxs_y >= y0)
        # Summed in the files' order, one at a time: the same float on any machine.
        return sum(np.where(overlaps, share * counts, 0.0).tolist())

    @functools.cached_property
    def _source_extents(self) -> np.ndarray:
        """The sources' min x, min y, max x, max y and point counts: five
        arrays of a value per source, made once per plan (the planner asks
        for every tile and its parts)."""
        rows = [(*s.mins, *s.maxs, s.point_count) for s in self.sources]
        return np.array(rows, dtype=np.float64).reshape(-1, 5).T


@dataclass(frozen=True)
class TileResult:
    """What became of a tile: "classified", "skipped" (its output was valid
    from an earlier run) or "failed" (with the error)."""

    name: str
    status: str
    points: int = 0  # owned, written
    ground_points: int = 0
    points_read: int = 0  # owned and buffer
    seconds: float = 0.0
    output: str | None = None
    dtm: str | None = None  # the tile's DTM, when it holds a cell with ground
    error: str | None = None
    warnings: tuple[str, ...] = ()


@dataclass(frozen=True)
class SurveySummary:
    """The outcome of `classify_survey`: one result per tile, in plan order."""

    output_dir: Path
    plan: SurveyPlan
    tiles: tuple[TileResult, ...]
    seconds: float
    workers: int
    dtm: Path | None = None  # the VRT mosaic of the tiles' DTMs
    # Workers lost during the run (killed for their memory, crashed): their
    # tasks ran again elsewhere, or failed after too many deaths.
    worker_deaths: int = 0

    @property
    def points(self) -> int:
        return sum(t.points for t in self.tiles)

    @property
    def ground_points(self) -> int:
        return sum(t.ground_points for t in self.tiles)

    @property
    def failures(self) -> tuple[TileResult, ...]:
        return tuple(t for t in self.tiles if t.status == "failed")

    @property
    def input_points(self) -> int:
        return sum(s.point_count for s in self.plan.sources)

    def as_dict(self) -> dict[str, Any]:
        return {
            "output_dir": str(self.output_dir),
            "dtm": None if self.dtm is None else str(self.dtm),
            "tile_size_m": self.plan.tile_size_m,
            "buffer_m": self.plan.buffer_m,
            "reach_m": self.plan.reach_m,
            "selection": {"ignore_classes": list(self.plan.ignore_classes), "returns": self.plan.returns},
            "workers": self.workers,
            "workers_chosen": None if self.plan.workers is None else self.plan.workers.reason,
            "worker_deaths": self.worker_deaths,
            "seconds": self.seconds,
            "input_points": self.input_points,
            "points": self.points,
            "ground_points": self.ground_points,
            "failures": len(self.failures),
            "tiles": [dataclasses.asdict(t) for t in self.tiles],
        }


def find_inputs(inputs: Sequence[str | os.PathLike[str]]) -> list[Path]:
    """The LAS/LAZ files named: files, the .las/.laz files of a directory
    (not its subdirectories), or glob patterns; resolved to absolute paths,
    sorted, each once."""
    found: list[Path] = []
    for given in inputs:
        path = Path(given)
        if path.is_dir():
            matches = sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() in LAS_SUFFIXES)
            if not matches:
                raise InputError(f"{path}: the directory holds no .las or .laz file")
        elif path.exists() or not glob.has_magic(str(given)):
            matches = [path]
        else:
            matches = sorted(Path(p) for p in glob.glob(str(given)) if Path(p).is_file())
            if not matches:
                raise InputError(f"{given}: no file matches")
        found += matches
    # Resolved: workers elsewhere see the same paths, and a rerun that spells
    # them another way resumes the same tiles.
    return sorted({p.resolve() for p in found})


def read_source(path: Path, unit_m: float | None = None) -> tuple[Source, Any, tuple[int, tuple[str, ...]]]:
    """An input as its header describes it (its points are not read), its
    CRS (None when it declares none) and its point format (id, extra
    dimensions): what the files of a survey must share."""
    status = las_file_status(path)
    check_header(path)  # the points, the VLRs and the chunk table are checked where a tile reads them
    with decoder_errors(path, "corrupt LAS/LAZ header"), laspy.open(path) as reader:
        header = reader.header
    units = Units(unit_m, unit_m, "given") if unit_m is not None else declared_units(header, path)
    try:
        crs = header.parse_crs()
    except pyproj.exceptions.CRSError:
        crs = None  # declared_units has already refused what it cannot read
    source = Source(
        path=str(path),
        point_count=int(header.point_count),
        mins=(float(header.mins[0]) * units.horizontal_m, float(header.mins[1]) * units.horizontal_m),
        maxs=(float(header.maxs[0]) * units.horizontal_m, float(header.maxs[1]) * units.horizontal_m),
        units=units,
        compressed=bool(header.are_points_compressed),
        fingerprint=(int(status.st_size), int(status.st_mtime_ns)),
    )
    return source, crs, (header.point_format.id, tuple(header.point_format.extra_dimension_names))


class SurveyOptions(TypedDict, total=False):
    """The keyword options of `read_survey`, which `plan_survey` takes too."""

    params: Parameters | None
    tile_size_m: float
    buffer_m: float | None
    unit_m: float | None
    ignore_classes: Sequence[int]
    returns: ReturnsChoice
    dtm_cell_m: float | None
    height_above_ground: bool


def plan_survey(
    inputs: Sequence[str | os.PathLike[str]],
    *,
    task_memory: int = DEFAULT_TASK_MEMORY,
    **options: Unpack[SurveyOptions],
) -> SurveyPlan:
    """Tiles a survey from its files' headers (`read_survey`, whose options
    it takes). A tile whose points with their buffer would exceed
    `task_memory` bytes is split into quarters, on the same grid, down to
    half the buffer's width. Raises as `read_survey` does, and
    `ParameterError` for a task memory out of range, before any file is
    read."""
    _checked_task_memory(task_memory)
    return tile_survey(read_survey(inputs, **options), task_memory)


def read_survey(
    inputs: Sequence[str | os.PathLike[str]],
    *,
    params: Parameters | None = None,
    tile_size_m: float = DEFAULT_TILE_SIZE_M,
    buffer_m: float | None = None,
    unit_m: float | None = None,
    ignore_classes: Sequence[int] = DEFAULT_IGNORED_CLASSES,
    returns: ReturnsChoice = DEFAULT_RETURNS,
    dtm_cell_m: float | None = None,
    height_above_ground: bool = False,
) -> SurveyPlan:
    """A survey's inputs as their headers describe them, read and checked
    once, not yet tiled (`tile_survey` tiles it at any task budget).
    `buffer_m` defaults to the classifier's reach and may not be less;
    `unit_m`, `ignore_classes` and `returns` are those of `read_cloud` and
    `ground_candidates`; `dtm_cell_m`: each task writes its tile's DTM with
    cells of that size, `height_above_ground`: its points' heights above
    the ground. Raises `InputError` for inputs that are missing, not
    LAS/LAZ, of mixed CRS or of mixed point formats, `ParameterError` for a
    buffer below the reach and for a tile size, unit or selection out of
    range, before any file is read."""
    params = DEFAULT_PARAMETERS if params is None else params
    reach = ground_reach_m(params)
    buffer_m, ignore_classes, returns = _checked_options(
        params, tile_size_m=tile_size_m, buffer_m=buffer_m, unit_m=unit_m, ignore_classes=ignore_classes,
        returns=returns,
    )  # fmt: skip
    _checked_terrain(buffer_m, dtm_cell_m, height_above_ground)
    paths = find_inputs(inputs)
    if not paths:
        raise InputError("no input file given")
    read = [read_source(p, unit_m) for p in paths]
    sources = tuple(source for source, _, _ in read)
    _refuse_mixed("CRS", [(s, crs) for s, crs, _ in read], lambda crs: "none" if crs is None else crs.name)
    _refuse_mixed("point formats", [(s, fmt) for s, _, fmt in read], lambda f: f"{f[0]} {list(f[1])}")
    return SurveyPlan(
        sources,
        (),
        tile_size_m,
        buffer_m,
        reach,
        params,
        0,
        ".las" if not any(s.compressed for s in sources) else ".laz",
        unit_m,
        tuple(ignore_classes),
        returns,
        None if dtm_cell_m is None else float(dtm_cell_m),
        height_above_ground,
    )


def tile_survey(survey: SurveyPlan, task_memory: int, splits: int = 0) -> SurveyPlan:
    """`survey`'s tiles on its grid where its inputs' bounds reach, each
    split into quarters `splits` times, then while its task would plan more
    than `task_memory` bytes (`_split`)."""
    plan = dataclasses.replace(survey, points_per_task=int(task_memory // bytes_per_point(survey.terrain_wanted)))
    size = plan.tile_size_m
    tiles: set[Tile] = set()
    for source in plan.sources:
        if source.point_count == 0:
            continue
        # One more each way: the quotient's rounding may put a point on the
        # other side of an edge than col * size does; _split keeps what overlaps.
        cols = range(math.floor(source.mins[0] / size) - 1, math.floor(source.maxs[0] / size) + 2)
        rows = range(math.floor(source.mins[1] / size) - 1, math.floor(source.maxs[1] / size) + 2)
        tiles |= {Tile(c, r, size) for r in rows for c in cols}
    split: list[Tile] = []
    for tile in sorted(tiles, key=lambda t: (t.row, t.col)):
        split += _split(plan, tile, splits)
    return dataclasses.replace(plan, tiles=tuple(split))


def bytes_per_point(terrain_wanted: bool) -> int:
    """What a task plans to hold per point it reads, with the terrain's TIN or without."""
    return TASK_BYTES_PER_POINT + TERRAIN_BYTES_PER_POINT * terrain_wanted


def task_bytes(plan: SurveyPlan, tile: Tile) -> int:
    """The memory a task plans to use for `tile`, from the headers."""
    return int(plan.expected_points(tile) * bytes_per_point(plan.terrain_wanted))


def _checked_options(
    params: Parameters | None,
    *,
    tile_size_m: float,
    buffer_m: float | None,
    unit_m: float | None,
    ignore_classes: Sequence[int],
    returns: str,
) -> tuple[float, tuple[int, ...], ReturnsChoice]:
    """The buffer (the reach when None), the ignored classes and the returns
    of a survey, once its options are known to be in range; else
    `ParameterError`."""
    reach = ground_reach_m(DEFAULT_PARAMETERS if params is None else params)
    buffer_m = reach if buffer_m is None else float(buffer_m)
    if not (math.isfinite(tile_size_m) and tile_size_m > 0):
        raise ParameterError(f"the tile size must be finite and > 0 (got {tile_size_m})")
    if unit_m is not None:
        checked_unit(unit_m)
    if not (math.isfinite(buffer_m) and buffer_m >= reach):
        raise ParameterError(
            f"a buffer of {buffer_m:g} m is below the classifier's reach of {reach:g} m: labels near tile edges "
            "would depend on the tiling"
        )
    return buffer_m, checked_classes(ignore_classes), checked_returns(returns)


def _checked_task_memory(task_memory: int) -> None:
    if not task_memory > 0:
        raise ParameterError(f"the task memory must be > 0 bytes (got {task_memory})")


def _checked_terrain(buffer_m: float, dtm_cell_m: float | None, height_above_ground: bool) -> None:
    """Refuses a DTM cell that is not a positive size, and a buffer shorter
    than the longest triangle edge the terrain interpolates across."""
    if dtm_cell_m is not None and not (math.isfinite(dtm_cell_m) and dtm_cell_m > 0):
        raise ParameterError(f"the DTM cell must be finite and > 0 metres (got {dtm_cell_m})")
    if (dtm_cell_m is not None or height_above_ground) and buffer_m < MAX_EDGE_M:
        raise ParameterError(
            f"a buffer of {buffer_m:g} m is below the terrain's longest triangle edge of {MAX_EDGE_M:g} m"
        )


def _refuse_mixed(what: str, values: list[tuple[Source, Any]], describe: Callable[[Any], str]) -> None:
    first_source, first = values[0]
    for source, value in values[1:]:
        if value != first:
            raise InputError(
                f"mixed {what}: {first_source.path} has {describe(first)}, {source.path} has {describe(value)}; "
                "a survey is classified in one"
            )


def _split(plan: SurveyPlan, tile: Tile, splits: int = 0) -> list[Tile]:
    """`tile`'s parts that hold points: its quarters `splits` times, then
    while a part's task needs more than the plan's budget; never under half
    the buffer's width."""
    if tile.size / 2 < plan.buffer_m / 2 or (splits <= 0 and plan.expected_points(tile) <= plan.points_per_task):
        return [tile] if any(s.overlaps(*tile.bounds) for s in plan.sources) else []
    return [part for quarter in tile.quarters() for part in _split(plan, quarter, splits - 1)]


def classify_tile(plan: SurveyPlan, tile: Tile, output_dir: str, keep_classes: bool) -> TileResult:
    """Reads a tile with its buffer, classifies it, writes the points it owns
    and then its sidecar. Foreseen failures (a corrupt input, too few points)
    come back as a "failed" result; a worker that dies takes the task with it."""
    start = time.perf_counter()
    name = tile.name(plan.tile_size_m)
    sources = plan.sources_of(tile)
    try:
        # A missing sidecar means "redo": the old one goes before the output
        # is replaced, so that a failure to write the new one never leaves
        # the old one vouching for other labels.
        (Path(output_dir) / (name + SIDECAR_SUFFIX)).unlink(missing_ok=True)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = _classify_tile(plan, tile, sources, Path(output_dir), keep_classes)
    except (KorvalError, OSError, MemoryError) as error:
        return TileResult(name, "failed", seconds=time.perf_counter() - start, error=one_line(error))
    return dataclasses.replace(
        result, seconds=time.perf_counter() - start, warnings=tuple(str(w.message) for w in caught)
    )


def _classify_tile(
    plan: SurveyPlan, tile: Tile, sources: list[Source], output_dir: Path, keep_classes: bool
) -> TileResult:
    name = tile.name(plan.tile_size_m)
    buffered = tile.buffered(plan.buffer_m)
    cloud = concatenated([read_cloud(s.path, unit_m=plan.unit_m, bounds=buffered) for s in sources])
    x0, y0, x1, y1 = tile.bounds
    owned = (cloud.x >= x0) & (cloud.x < x1) & (cloud.y >= y0) & (cloud.y < y1)
    output = dtm = None
    points = ground_points = 0
    # A tile that owns no point still owns DTM cells: a hole in the cloud
    # that the ground around it spans.
    if owned.any() or (plan.dtm_cell_m is not None and cloud.size):
        candidates = ground_candidates(cloud, ignore_classes=plan.ignore_classes, returns=plan.returns)
        ground = classify_candidates(cloud, candidates, params=plan.params)
        tin = GroundTin.of(cloud.x[ground], cloud.y[ground], cloud.z[ground]) if plan.terrain_wanted else None
        if owned.any():
            output = name + plan.suffix
            written = cloud.subset(owned)
            untouched = left_alone(written, plan.ignore_classes)
            heights = None
            if tin is not None and plan.height_above_ground:
                heights = tin.height_above(written.x, written.y, written.z)
            write_classified(
                written, ground[owned], output_dir / output, keep_classes=keep_classes, untouched=untouched,
                height_above_ground=heights,
            )  # fmt: skip
            classes = output_classes(ground[owned], written.classification, keep_classes=keep_classes,
                                     untouched=untouched)  # fmt: skip
            points, ground_points = checked_counts(
                output_dir / output, written.size, int(np.count_nonzero(classes == GROUND_CLASS))
            )
        if tin is not None and plan.dtm_cell_m is not None and ground.any():
            dtm = _write_tile_dtm(plan, tile, cloud, tin, ground, output_dir)
    result = TileResult(
        name, "classified", points=points, ground_points=ground_points, points_read=cloud.size,
        output=output, dtm=dtm,
    )  # fmt: skip
    _write_sidecar(plan, tile, output_dir, keep_classes, result)
    return result


def written_counts(path: Path) -> tuple[int, int]:
    """The points a written tile holds and those its classification labels
    ground, read back from the file: every record is decoded (for LAZ in
    point format 6 and above, only the layers of the coordinates and of the
    classification). Raises `OutputError` for a file that cannot be read or
    holds fewer records than its header declares."""
    layers = laspy.DecompressionSelection.XY_RETURNS_CHANNEL | laspy.DecompressionSelection.CLASSIFICATION
    try:
        with decoder_errors(path, "cannot read the tile back"), laspy.open(path, decompression_selection=layers) as las:
            declared = int(las.header.point_count)
            decoded = ground = 0
            for chunk in las.chunk_iterator(READ_BACK_CHUNK_POINTS):
                decoded += len(chunk)
                ground += int(np.count_nonzero(np.asarray(chunk.classification) == GROUND_CLASS))
    except InputError as error:
        raise OutputError(str(error)) from None
    if decoded != declared:
        raise OutputError(f"{path}: its header declares {declared:,} points, {decoded:,} can be read")
    return declared, ground


def checked_counts(path: Path, points: int, ground_points: int) -> tuple[int, int]:
    """The points and ground points of a tile as written to `path`, which
    must be those the task meant to write; else `OutputError`."""
    found = written_counts(path)
    if found != (points, ground_points):
        raise OutputError(
            f"{path}: the file written holds {found[0]:,} points, {found[1]:,} of them ground, where the tile has "
            f"{points:,} and {ground_points:,}; the tile is not done"
        )
    return found


def _write_tile_dtm(
    plan: SurveyPlan, tile: Tile, cloud: Any, tin: GroundTin, ground: Any, output_dir: Path
) -> str | None:
    """Writes the DTM of the tile's own cells that the ground (its buffer's
    included) spans, in the files' units; returns its name, None when the
    tile holds no such cell."""
    cell = float(plan.dtm_cell_m)  # type: ignore[arg-type]
    x0, y0, x1, y1 = tile.bounds
    own_cols, own_rows = centred_cells(x0, x1, cell), centred_cells(y0, y1, cell)
    ground_cols = covering_cells(tin.x.min(), tin.x.max(), cell)
    ground_rows = covering_cells(tin.y.min(), tin.y.max(), cell)
    cols = (max(own_cols[0], ground_cols[0]), min(own_cols[1], ground_cols[1]))
    rows = (max(own_rows[0], ground_rows[0]), min(own_rows[1], ground_rows[1]))
    if cols[0] >= cols[1] or rows[0] >= rows[1]:
        return None
    terrain = tin.raster(cols, rows, cell, declared_crs(cloud.header))
    terrain = with_ground_planes(terrain, cols, rows, cloud.x, cloud.y, cloud.z, ground, plan.params)
    name = tile.name(plan.tile_size_m) + DTM_SUFFIX
    write_dtm(output_dir / name, terrain.in_units(cloud.units.horizontal_m, cloud.units.vertical_m))
    return name


@functools.cache
def code_fingerprint() -> str:
    """The `sources_fingerprint` of the installed package and native module,
    computed once per process."""
    return sources_fingerprint(Path(__file__).resolve().parent, Path(_korval_native_file()))


def _korval_native_file() -> str:
    import _korval_native

    return str(_korval_native.__file__)


def sources_fingerprint(package: Path, native: Path) -> str:
    """A hash of the code that classifies: every .py file under `package`
    (by its path within it) and the native module's file, so that a tile
    written by other code (a change, another build) does not pass for this
    code's."""
    digest = hashlib.sha256()
    for path in sorted(package.rglob("*.py")):
        digest.update(path.relative_to(package).as_posix().encode() + b"\0")
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    digest.update(hashlib.sha256(native.read_bytes()).digest())
    return digest.hexdigest()


def configuration_hash(plan: SurveyPlan, tile: Tile, keep_classes: bool) -> str:
    """What a tile's output depends on besides its inputs' contents."""
    text = json.dumps(
        {
            "korval": version("korval"),
            "code": code_fingerprint(),
            "parameters": {
                name: value for name, value in dataclasses.asdict(plan.params).items() if name not in SPEED_PARAMETERS
            },
            "ignore_classes": plan.ignore_classes,
            "returns": plan.returns,
            "tile": dataclasses.asdict(tile),
            "buffer_m": plan.buffer_m,
            "keep_classes": keep_classes,
            "suffix": plan.suffix,
            "dtm_cell_m": plan.dtm_cell_m,
            "height_above_ground": plan.height_above_ground,
            "units": [dataclasses.asdict(s.units) for s in plan.sources_of(tile)],
        },
        sort_keys=True,
    )
    return hashlib.sha256(text.encode()).hexdigest()


def _sidecar_content(plan: SurveyPlan, tile: Tile, keep_classes: bool) -> dict[str, Any]:
    return {
        "configuration": configuration_hash(plan, tile, keep_classes),
        "plan": plan_key(plan),
        "inputs": [[s.path, *s.fingerprint] for s in plan.sources_of(tile)],
    }


def _write_sidecar(plan: SurveyPlan, tile: Tile, output_dir: Path, keep_classes: bool, result: TileResult) -> None:
    content = _sidecar_content(plan, tile, keep_classes)
    content |= {
        "points": result.points,
        "ground_points": result.ground_points,
        "points_read": result.points_read,
        "output": result.output,
        "dtm": result.dtm,
        "sha256": {name: file_digest(output_dir / name) for name in (result.output, result.dtm) if name is not None},
    }
    path = output_dir / (tile.name(plan.tile_size_m) + SIDECAR_SUFFIX)
    try:
        with atomic_output(path) as temporary:
            temporary.write_text(json.dumps(content, indent=1) + "\n")
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def file_digest(path: Path) -> str:
    """The SHA-256 of a file's bytes, in hex."""
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def valid_output(plan: SurveyPlan, tile: Tile, output_dir: Path, keep_classes: bool) -> TileResult | None:
    """The tile's result from an earlier run when its sidecar matches this
    run's configuration and inputs and its output is whole; else None."""
    name = tile.name(plan.tile_size_m)
    try:
        content = json.loads((output_dir / (name + SIDECAR_SUFFIX)).read_text())
        if any(content[k] != v for k, v in _sidecar_content(plan, tile, keep_classes).items()):
            return None
        # Files changed since they were written (another tool's edit, a
        # partial copy) are not this run's: the tile is redone.
        written = [n for n in (content["output"], content["dtm"]) if n is not None]
        if sorted(content["sha256"]) != sorted(written) or any(
            file_digest(output_dir / n) != content["sha256"][n] for n in written
        ):
            return None
        return TileResult(
            name,
            "skipped",
            points=content["points"],
            ground_points=content["ground_points"],
            points_read=content["points_read"],
            output=content["output"],
            dtm=content["dtm"],
        )
    except (OSError, ValueError, KeyError, TypeError):
        return None


def remove_stale_temporaries(plan: SurveyPlan, output_dir: Path) -> list[Path]:
    """Removes the temporary files an interrupted run left for this plan's tiles."""
    suffixes = (plan.suffix, SIDECAR_SUFFIX, DTM_SUFFIX)
    outputs = {t.name(plan.tile_size_m) + suffix for t in plan.tiles for suffix in suffixes}
    stale = [p for p in output_dir.glob(f".*{TEMPORARY_SUFFIX}") if p.name[1:].rsplit(".", 2)[0] in outputs]
    for path in stale:
        path.unlink(missing_ok=True)
    return stale


@dataclass(frozen=True)
class ClusterSetup:
    """The local cluster a survey starts, or the scheduler it joins: checked
    before any work starts."""

    scheduler: str | None
    # The most a local cluster starts: the count given, else one per core,
    # of which `choose_workers` takes the count that finishes soonest.
    workers: int
    memory_limit: int | None  # bytes per local worker; None: the machine's, shared among those started
    workers_given: bool = True

    @classmethod
    def of(cls, scheduler: str | None, workers: int | None, memory_limit: str | int) -> "ClusterSetup":
        if workers is not None and scheduler is not None:
            raise ParameterError("workers are those of the scheduler: give either a scheduler or a worker count")
        if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
            raise ParameterError(f"the worker count must be a whole number of at least 1 (got {workers!r})")
        return cls(
            scheduler,
            available_cores() if workers is None else workers,
            _memory_bytes(memory_limit),
            workers_given=workers is not None or scheduler is not None,
        )

    def local_workers(self, tasks: int, largest_task_bytes: int = 0) -> int:
        """Workers a local cluster starts for `tasks` tasks: never more than
        there are tasks, nor, while they share the machine's memory, more
        than leave each room for the largest task (one whose buffer alone
        holds more points than the budget, which no split makes smaller)."""
        count = max(1, min(self.workers, tasks))
        if self.memory_limit is None and largest_task_bytes > 0:
            from distributed.system import MEMORY_LIMIT

            needed = (largest_task_bytes + WORKER_OWN_MEMORY) / WORKER_MEMORY_SHARE
            count = max(1, min(count, int(MEMORY_LIMIT // needed)))
        return count

    def worker_memory(self, workers: int) -> int:
        """Each local worker's memory limit when `workers` are started."""
        from distributed.system import MEMORY_LIMIT

        return self.memory_limit if self.memory_limit is not None else MEMORY_LIMIT // workers


@dataclass(frozen=True)
class WorkerEstimate:
    """What a survey's plan for a count of local workers gives them to do,
    from the headers."""

    workers: int
    tasks: int
    points_read: float  # by all its tasks, each its tile and buffer
    smallest_tile_m: float
    # Read by the busiest worker when the tasks are handed out largest first,
    # each to the worker that becomes free first: the run's length, in points.
    busiest_points: float
    splits: int = 0  # quarterings of every tile to give idle workers a task


@dataclass(frozen=True)
class WorkerChoice:
    """The count of local workers a survey's plan is made for, and why."""

    workers: int
    reason: str
    estimates: tuple[WorkerEstimate, ...]  # of every count considered, fewest first


def worker_estimate(plan: SurveyPlan, workers: int, splits: int = 0) -> WorkerEstimate:
    """`plan`'s tasks on `workers` workers, a task's length its points read;
    `splits`: the quarterings of every tile the plan was made with."""
    points = sorted((plan.expected_points(t) for t in plan.tiles), reverse=True)
    loads = [0.0] * workers  # a heap: the least loaded worker first
    for task in points:
        heapq.heapreplace(loads, loads[0] + task)
    smallest = min((t.size for t in plan.tiles), default=plan.tile_size_m)
    return WorkerEstimate(workers, len(points), sum(points), smallest, max(loads), splits)


def choose_workers(survey: SurveyPlan, setup: ClusterSetup, task_memory: int) -> tuple[SurveyPlan, WorkerChoice]:
    """`survey` (`read_survey`'s) tiled for the local cluster that should
    finish it soonest, with that choice (`SurveyPlan.workers`): of 1 to
    `setup.workers` workers, never more than the tasks of one worker's plan,
    nor than leave room for the largest task, the count whose plan (tiled
    at the budget of its workers' memory, `task_budget`) leaves the least to
    its busiest worker (`worker_estimate`); of equals (within
    `WORKER_ESTIMATE_TIE`), the fewest workers, then the fewest splits.
    Where the workers share the machine's memory, more of them split the
    tiles smaller, and each part reads its buffer again: more workers can
    take longer. With fewer tasks than `setup.workers`, plans whose every
    tile is split into quarters once or twice more (`FEEDING_SPLITS`) are
    weighed too, and their counts of workers up to their tasks. `setup`'s
    budget for one worker must be positive."""
    plans: dict[tuple[int, int], SurveyPlan] = {}  # by budget and splits: counts of one budget share a plan

    def plan_for(workers: int, splits: int) -> SurveyPlan | None:
        budget = task_budget(setup.worker_memory(workers), task_memory)
        if budget <= 0:
            return None
        if (budget, splits) not in plans:
            plans[budget, splits] = tile_survey(survey, budget, splits)
        return plans[budget, splits]

    considered: list[tuple[WorkerEstimate, SurveyPlan]] = []
    tasks: list[int] = []  # of one worker's plan, unsplit and split
    for splits in range(FEEDING_SPLITS + 1):
        first = plan_for(1, splits)
        assert first is not None, "the budget of one worker is checked before the headers are read"
        if tasks and (tasks[-1] >= setup.workers or len(first.tiles) == tasks[-1]):
            break  # a task for every worker already, or the tiles as small as they go
        tasks.append(len(first.tiles))
        for workers in range(1, max(1, min(setup.workers, len(first.tiles))) + 1):
            plan = plan_for(workers, splits)
            if plan is None:
                break
            largest = max((task_bytes(plan, t) for t in plan.tiles), default=0)
            if workers > 1 and setup.local_workers(len(plan.tiles), largest) < workers:
                break  # the counts above have less memory each still
            considered.append((worker_estimate(plan, workers, splits), plan))
    least = min(e.busiest_points for e, _ in considered)
    considered.sort(key=lambda c: (c[0].workers, c[0].splits))
    chosen, plan = next(c for c in considered if c[0].busiest_points <= least * (1 + WORKER_ESTIMATE_TIE))
    estimates = tuple(e for e, _ in considered)
    choice = WorkerChoice(chosen.workers, _choice_reason(chosen, estimates, setup.workers, tasks[0], plan), estimates)
    return dataclasses.replace(plan, workers=choice), choice


def _choice_reason(
    chosen: WorkerEstimate, estimates: tuple[WorkerEstimate, ...], cores: int, tasks: int, plan: SurveyPlan
) -> str:
    workers = f"{chosen.workers} worker{'s' * (chosen.workers > 1)}"
    owned = max(1, sum(s.point_count for s in plan.sources))
    unsplit = [e for e in estimates if e.splits == 0]
    if chosen.splits:
        parts, ratio = 2**chosen.splits, chosen.points_read / owned
        return (
            f"{workers}, every tile split in {parts}×{parts} parts to give each work: {ratio:.1f} points read per "
            f"point written, against {unsplit[0].points_read / owned:.1f}"
        )
    most = unsplit[-1]
    if chosen.workers == most.workers:
        if most.workers == cores:
            return f"{workers}, one per core"
        if most.workers == tasks:
            return f"{workers}, one per task"
        return f"{workers}: more would not leave each room for the largest task"
    if most.tasks > chosen.tasks:
        return (
            f"{workers}: {most.workers} would split the tiles to {most.smallest_tile_m:g} m and read "
            f"{most.points_read / owned:.1f} points per point written (against {chosen.points_read / owned:.1f})"
        )
    return f"{workers}: {most.workers} would not finish sooner ({chosen.tasks} tasks)"


def _memory_bytes(memory_limit: str | int) -> int | None:
    if memory_limit == "auto":
        return None
    from dask.utils import parse_bytes

    try:
        count = parse_bytes(memory_limit) if isinstance(memory_limit, str) else int(memory_limit)
    except (ValueError, TypeError):
        count = 0
    if count <= 0:
        raise ParameterError(
            f"the memory limit must be a positive size such as 4GiB, or auto (got {memory_limit!r})"
        ) from None
    return count


def task_budget(worker_memory: int, task_memory: int) -> int:
    """The memory a task may plan to use on a worker of `worker_memory`
    bytes: `task_memory`, or less where the worker holds less, so that the
    task and the worker's own memory stay below the fraction at which Dask
    restarts a worker, with a margin."""
    return min(task_memory, int(worker_memory * WORKER_MEMORY_SHARE) - WORKER_OWN_MEMORY)


@contextlib.contextmanager
def _workers_ignore_ctrl_c() -> Iterator[None]:
    """Ctrl-C signals the terminal's whole process group: worker processes
    started meanwhile ignore it (an ignored signal stays ignored in a child,
    and Python then installs no KeyboardInterrupt of its own), so that only
    this process stops the survey and ends its cluster, without a traceback
    from every worker."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    earlier = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, earlier)


@contextlib.contextmanager
def _worker_environment() -> Iterator[None]:
    """`WORKER_ENVIRONMENT` in the local workers that start meanwhile. Dask's
    nanny sets its pre-spawn variables in this process's environment to
    spawn a worker, leaves them there, and takes them from there before its
    configuration: they are set in both while the workers start, and this
    process's environment is given back after."""
    import dask

    earlier = {name: os.environ.get(name) for name in WORKER_ENVIRONMENT}
    os.environ.update(WORKER_ENVIRONMENT)
    try:
        with dask.config.set({f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENVIRONMENT.items()}):
            yield
    finally:
        for name, value in earlier.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def available_cores() -> int:
    """The cores this process may run on: its CPU affinity, which a container,
    a batch scheduler or taskset may hold below the machine's count."""
    affinity = getattr(os, "sched_getaffinity", None)
    return len(affinity(0)) if affinity is not None else os.cpu_count() or 1


def worker_threads(workers: int) -> dict[str, str]:
    """The environment that holds the LAZ compressor's thread pool (Rayon's)
    in each of `workers` local worker processes to its share of the cores;
    Dask already holds BLAS and OpenMP to one thread a worker."""
    return {"RAYON_NUM_THREADS": str(max(1, available_cores() // workers))}


@dataclass(frozen=True)
class WorkerCores:
    """A Dask worker as far as its share of the cores goes."""

    host: str
    threads: int  # the tasks it runs at once
    cores: int  # the cores its process may run on


def worker_cores(client: Any) -> list[WorkerCores]:
    """Every worker of `client`'s scheduler: its host, threads and cores."""
    cores = client.run(available_cores)
    return [
        WorkerCores(info["host"], info["nthreads"], cores[address])
        for address, info in client.scheduler_info()["workers"].items()
        if address in cores
    ]


def task_parameters(params: Parameters, workers: Sequence[WorkerCores]) -> Parameters:
    """`params` for a task on `workers`: the native patch pool
    (`dense_threads`) held to a task's share of the cores. On each host the
    cores its workers may run on are shared among the tasks they run at once
    (one per thread); a task may land on any worker, so it takes the least
    share of any host. A smaller `dense_threads` given stays."""
    threads: dict[str, int] = {}
    cores: dict[str, int] = {}
    for worker in workers:
        threads[worker.host] = threads.get(worker.host, 0) + worker.threads
        cores[worker.host] = max(cores.get(worker.host, 0), worker.cores)
    share = max(1, min((cores[host] // threads[host] for host in threads if threads[host] > 0), default=1))
    given = params.dense_threads
    return dataclasses.replace(params, dense_threads=share if given == 0 else min(given, share))


@contextlib.contextmanager
def dask_client(
    setup: ClusterSetup, tasks: int, largest_task_bytes: int = 0, params: Parameters = DEFAULT_PARAMETERS
) -> Iterator[Any]:
    """A client of `setup`'s scheduler, or of a `LocalCluster` of at most
    `tasks` processes (`ClusterSetup.local_workers`), one thread each, each
    held to `setup`'s memory per worker, with `WORKER_ENVIRONMENT`, and
    warmed up with `params` before the block (`worker_warmup`). The local
    cluster ends with the block. An unreachable scheduler raises
    `KorvalError`."""
    import dask
    from distributed import Client, LocalCluster

    from .worker_warmup import WarmUp

    with dask.config.set(SCHEDULER_CONFIG):
        if setup.scheduler is not None:
            try:
                client = Client(setup.scheduler, timeout=SCHEDULER_TIMEOUT_S)
            except (OSError, ValueError) as error:
                raise KorvalError(f"{setup.scheduler}: no scheduler answers there ({one_line(error)})") from None
            with client:
                yield client
            return
        count = setup.local_workers(tasks, largest_task_bytes)
        with _workers_ignore_ctrl_c(), _worker_environment():
            cluster = LocalCluster(
                n_workers=count,
                threads_per_worker=1,
                processes=True,
                memory_limit=setup.worker_memory(count),
                dashboard_address=":0",  # any free port: two surveys may run at once
                silence_logs=logging.ERROR,
                env=worker_threads(count),
            )
        with cluster, Client(cluster) as client:
            client.register_plugin(WarmUp(params), name="korval-warm-up")  # returns once every worker ran it
            yield client


class _TilingOptions(TypedDict):
    """The options `classify_survey` passes on to `_checked_options` and `read_survey` alike."""

    tile_size_m: float
    buffer_m: float | None
    unit_m: float | None
    ignore_classes: Sequence[int]
    returns: ReturnsChoice


def classify_survey(
    inputs: Sequence[str | os.PathLike[str]],
    output_dir: str | os.PathLike[str],
    *,
    params: Parameters | None = None,
    tile_size_m: float = DEFAULT_TILE_SIZE_M,
    buffer_m: float | None = None,
    scheduler: str | None = None,
    workers: int | None = None,
    memory_limit: str | int = "auto",
    task_memory: int = DEFAULT_TASK_MEMORY,
    keep_classes: bool = False,
    unit_m: float | None = None,
    ignore_classes: Sequence[int] = DEFAULT_IGNORED_CLASSES,
    returns: ReturnsChoice = DEFAULT_RETURNS,
    overwrite: bool = False,
    dtm: str | os.PathLike[str] | None = None,
    dtm_cell_m: float | None = None,
    height_above_ground: bool = False,
    progress: bool = False,
    on_plan: Callable[[SurveyPlan, int], None] | None = None,
    on_tile: Callable[[TileResult], None] | None = None,
) -> SurveySummary:
    """Classifies a survey in tiles on Dask distributed and writes one file
    per tile into `output_dir` (created when missing; its parent must exist).

    `inputs`: LAS/LAZ files, directories or glob patterns. Tiles are
    `tile_size_m` squares of a global grid, split when a task would hold more
    than `task_memory` bytes, or more than a worker's memory allows;
    `buffer_m` defaults to the classifier's reach. `scheduler`: the address
    of a running scheduler (its workers must see the inputs and `output_dir`
    at the same absolute paths), else a `LocalCluster` of `workers` processes
    (default: one per core, never more than there are tiles to classify),
    each held to `memory_limit` ("auto": the machine's memory shared among
    the workers started) is started and ended here. Tiles whose output is
    valid from an earlier run are skipped; the tiles of another plan (another
    tiling, other inputs) in `output_dir` are refused, or removed with
    `overwrite`. `unit_m`, `ignore_classes` and `returns` are those of
    `read_cloud` and `ground_candidates`. `dtm`: the path of a VRT mosaic of
    the tiles' DTMs (one GeoTIFF per tile, `x0_y0.tif` beside its tile,
    cells of `dtm_cell_m` metres, default the classifier's `cell_m`),
    written when no tile failed; `height_above_ground` writes every point's
    height above the ground into its tile, as `write_classified` does.
    `progress` shows a bar over the tiles on stderr; `on_plan`
    is called with the plan and the count of tiles to classify before any
    is; `on_tile` with each tile's result as it arrives. Planning errors
    raise (`InputError`, `ParameterError`, `OutputError`, `KorvalError` for
    a scheduler that does not answer); a tile that fails is reported in the
    summary's `failures` while the others complete."""
    start = time.perf_counter()
    options = _TilingOptions(
        tile_size_m=tile_size_m, buffer_m=buffer_m, unit_m=unit_m, ignore_classes=ignore_classes, returns=returns
    )
    _checked_task_memory(task_memory)
    buffer_checked, _, _ = _checked_options(params, **options)  # before a scheduler is reached
    if dtm is not None:
        dtm_cell_m = (DEFAULT_PARAMETERS if params is None else params).cell_m if dtm_cell_m is None else dtm_cell_m
    else:
        dtm_cell_m = None
    _checked_terrain(buffer_checked, dtm_cell_m, height_above_ground)
    setup = ClusterSetup.of(scheduler, workers, memory_limit)
    output_dir = check_survey_output(output_dir)
    with contextlib.ExitStack() as stack:
        client = None
        if setup.scheduler is not None:
            client = stack.enter_context(dask_client(setup, 0))
            worker_memory = min((w["memory_limit"] or task_memory * 2 for w in _workers(client)), default=0)
        else:
            worker_memory = setup.worker_memory(setup.workers if setup.workers_given else 1)
        budget = task_budget(worker_memory, task_memory)
        if budget <= 0:
            raise ParameterError(
                f"a worker's memory of {worker_memory / 2**30:.2f} GiB leaves no room for a task: give each worker "
                "more (memory limit) or start fewer"
            )
        survey = read_survey(
            inputs, params=params, dtm_cell_m=dtm_cell_m, height_above_ground=height_above_ground, **options
        )
        if setup.workers_given:
            plan = tile_survey(survey, budget)
        else:
            plan, choice = choose_workers(survey, setup, task_memory)
            setup = dataclasses.replace(setup, workers=choice.workers)
            budget = task_budget(setup.worker_memory(choice.workers), task_memory)
        if setup.scheduler is not None:
            _refuse_unseen(client, setup.scheduler, plan, output_dir)
        _refuse_other_plans(plan, output_dir, overwrite)
        output_dir.mkdir(exist_ok=True)
        # After the directory is made: the mosaic may lie among its tiles.
        mosaic = None if dtm is None else check_output_path(dtm, [Path(s.path) for s in plan.sources])
        remove_stale_temporaries(plan, output_dir)
        results: dict[Tile, TileResult] = {}
        pending = []
        for tile in plan.tiles:
            earlier = valid_output(plan, tile, output_dir, keep_classes)
            if earlier is None:
                pending.append(tile)
            else:
                results[tile] = earlier
        _log.info(f"survey: {len(plan.tiles)} tiles, {len(pending)} to classify, buffer {plan.buffer_m:g} m")
        if on_plan is not None:
            on_plan(plan, len(pending))
        worker_count = deaths = 0
        if pending:
            largest = max(task_bytes(plan, tile) for tile in pending)
            if largest > budget:
                _log.warning(
                    f"survey: a task needs about {largest / 2**30:.2f} GiB, over the {budget / 2**30:.2f} GiB a task "
                    "may plan to use: its buffer alone holds that many points"
                    + ("; fewer local workers start, each with more memory" if client is None else "")
                )
            if client is None:
                client = stack.enter_context(dask_client(setup, len(pending), largest, plan.params))
            worker_count = len(_workers(client))
            ran, deaths = _run(client, plan, pending, output_dir, keep_classes, progress, on_tile)
            results |= ran
            # Every task has ended: what a worker killed mid-write left is stale.
            remove_stale_temporaries(plan, output_dir)
    tiles = tuple(results[t] for t in plan.tiles)
    rasters = [output_dir / t.dtm for t in tiles if t.dtm is not None]
    if mosaic is not None and rasters and not any(t.status == "failed" for t in tiles):
        write_vrt(mosaic, rasters)
    else:
        mosaic = None
    return SurveySummary(output_dir, plan, tiles, time.perf_counter() - start, worker_count, mosaic, deaths)


def _workers(client: Any) -> list[dict[str, Any]]:
    return list(client.scheduler_info()["workers"].values())


def _refuse_unseen(client: Any, scheduler: str, plan: SurveyPlan, output_dir: Path) -> None:
    """Refuses a scheduler whose workers do not see the inputs and the output
    directory's parent where this process does."""
    wanted = [s.path for s in plan.sources] + [str(output_dir.parent)]
    seen = client.run(_existing, wanted)
    for worker, present in seen.items():
        missing = [p for p, here in zip(wanted, present) if not here]
        if missing:
            raise InputError(
                f"{missing[0]}: the worker {worker} of {scheduler} cannot see it; inputs and outputs must lie on a "
                "file system every worker reaches at the same path"
            )


def _existing(paths: list[str]) -> list[bool]:
    return [os.path.exists(p) for p in paths]


def _task_error(error: BaseException | None) -> str:
    from distributed import KilledWorker

    if error is None:  # cancelled, or lost with the cluster
        return "the task was cancelled or lost with its cluster"
    if isinstance(error, KilledWorker):
        return (
            f"{WORKER_DEATHS_ALLOWED + 1} workers died running it (killed, out of memory, or a crash while reading "
            "a corrupt input); if memory was the cause, give each worker more (--memory-limit, fewer --workers) or "
            "plan smaller tasks (--task-memory)"
        )
    return f"{type(error).__name__}: {one_line(error)}"


def check_survey_output(output_dir: str | os.PathLike[str]) -> Path:
    """The directory of tiles as an absolute path, checked before any work
    but not yet made: refused when named as a LAS/LAZ file, when it is an
    existing file, or when it (or, while missing, its parent) is not a
    writable directory."""
    output_dir = Path(output_dir).absolute()
    if output_dir.suffix.lower() in LAS_SUFFIXES:
        raise OutputError(f"{output_dir}: a survey writes a directory of tiles; name a directory, not a LAS/LAZ file")
    if output_dir.exists() and not output_dir.is_dir():
        raise OutputError(f"{output_dir}: exists and is not a directory")
    parent = output_dir if output_dir.exists() else output_dir.parent
    if not parent.is_dir():
        raise OutputError(f"{output_dir}: its parent directory does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise OutputError(f"{parent}: the directory is not writable")
    return output_dir


def _refuse_other_plans(plan: SurveyPlan, output_dir: Path, overwrite: bool) -> None:
    """Refuses an output directory that holds input files, or tiles that are
    not this plan's (another tiling, another split, other inputs), which
    would lie beside this plan's; `overwrite` removes those tiles instead."""
    if output_dir.resolve() in {Path(s.path).parent for s in plan.sources}:
        raise OutputError(f"{output_dir}: holds input files; write the tiles into another directory")
    if not output_dir.is_dir():
        return
    ours = {t.name(plan.tile_size_m) for t in plan.tiles}
    others = []
    for sidecar in sorted(output_dir.glob(f"*{SIDECAR_SUFFIX}")):
        try:
            content = json.loads(sidecar.read_text())
        except (OSError, ValueError):
            continue
        if not isinstance(content, dict) or "configuration" not in content:
            continue  # not a tile's sidecar
        tile_name = sidecar.name[: -len(SIDECAR_SUFFIX)]
        if tile_name not in ours or content.get("plan") != plan_key(plan):
            others.append((sidecar, content.get("output"), content.get("dtm")))
    if others and not overwrite:
        raise OutputError(
            f"{output_dir}: holds {len(others)} tile(s) that are not this survey's (another tiling or other inputs, "
            f"such as {others[0][0].name}); write into another directory, or remove them with overwrite"
        )
    for sidecar, *outputs in others:
        sidecar.unlink(missing_ok=True)
        for output in outputs:
            if isinstance(output, str) and Path(output).name == output:
                (output_dir / output).unlink(missing_ok=True)


def plan_key(plan: SurveyPlan) -> dict[str, Any]:
    """The tiling a tile belongs to: tile names are their corners (and sizes
    when split), the same in another tiling."""
    return {"tile_size_m": plan.tile_size_m}


def _run(
    client: Any,
    plan: SurveyPlan,
    tiles: list[Tile],
    output_dir: Path,
    keep_classes: bool,
    progress: bool,
    on_tile: Callable[[TileResult], None] | None,
) -> tuple[dict[Tile, TileResult], int]:
    """Runs a task per tile; returns their results and the workers lost meanwhile."""
    from distributed import as_completed
    from tqdm import tqdm

    from .worker_losses import WorkerLosses, workers_lost

    run = uuid.uuid4().hex[:8]
    losses = f"korval-worker-losses-{run}"
    client.register_plugin(WorkerLosses(), name=losses)
    # Each task carries the plan with its own sources only: small, and never
    # lost (a scattered plan dies with the workers that hold it).
    futures = {}
    params = task_parameters(plan.params, worker_cores(client))
    # Largest first, in submission and in priority: no worker idles at the
    # end while one large task runs.
    for tile in sorted(tiles, key=plan.expected_points, reverse=True):
        own_plan = dataclasses.replace(plan, sources=tuple(plan.sources_of(tile)), tiles=(), params=params)
        key = f"korval-tile-{tile.name(plan.tile_size_m)}-{run}"
        priority = int(plan.expected_points(tile))
        futures[
            client.submit(classify_tile, own_plan, tile, str(output_dir), keep_classes, key=key, priority=priority)
        ] = tile
    results = {}
    with tqdm(total=len(tiles), unit="tile", disable=not progress, desc="tiles") as bar:
        done = as_completed(futures)
        for future in done:
            if future.status in ("pending", "lost"):
                # Its result died with the worker that held it before it
                # reached here: the scheduler runs the task again.
                done.add(future)
                continue
            tile = futures[future]
            if future.status == "finished":
                result = future.result()
            else:
                result = TileResult(tile.name(plan.tile_size_m), "failed", error=_task_error(future.exception()))
            results[tile] = result
            bar.update()
            if on_tile is not None:
                on_tile(result)
    return results, client.run_on_scheduler(workers_lost, losses)
