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

Outputs are written to a temporary file and renamed into place; a small
sidecar (configuration hash, input fingerprints, counts) is written last. A
rerun skips the tiles whose sidecar is valid and removes stale temporary
files; a worker that dies makes its task run again elsewhere, and a tile
that fails is reported with its error while the others complete.
"""

import contextlib
import dataclasses
import glob
import hashlib
import json
import logging
import math
import os
import time
import uuid
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from importlib.metadata import version
from pathlib import Path
from typing import Any

import laspy
import numpy as np
import pyproj
from laspy.vlrs.vlrlist import VLRList
from numpy.typing import NDArray

from .classify import classify_ground, ground_reach_m
from .errors import InputError, KorvalError, OutputError, ParameterError, one_line
from .lascheck import check_decoded_bounds, check_file, check_header, decoder_errors
from .lasio import Units, declared_units, las_file_status, output_classes
from .outputs import TEMPORARY_SUFFIX, atomic_output
from .parameters import DEFAULT_PARAMETERS, Parameters

_log = logging.getLogger("korval")

LAS_SUFFIXES = (".las", ".laz")
# Points read from an input at a time: a buffer of a few tens of MB.
READ_CHUNK_POINTS = 1_000_000
# What a task holds per point of its tile and buffer, at its peak: the
# records as read, the coordinates in metres, the classifier's grids and
# masks, and the owned records written. Measured: 198 to 205 bytes over the
# worker's idle 104 to 125 MiB (docs/performance.md).
TASK_BYTES_PER_POINT = 220
DEFAULT_TASK_MEMORY = 7 * 2**28  # 1.75 GiB: with the worker's own, under 2 GiB
DEFAULT_TILE_SIZE_M = 1000.0
# A worker that dies while running a task makes it run again elsewhere, up
# to this many times (Dask's allowed-failures).
WORKER_DEATHS_ALLOWED = 3
SIDECAR_SUFFIX = ".json"
COPC_USER_ID = "copc"  # of the COPC info VLR, first in a COPC file


@dataclass(frozen=True)
class Source:
    """An input file as its header describes it; bounds in metres."""

    path: str
    point_count: int
    mins: tuple[float, float]
    maxs: tuple[float, float]
    units: Units
    compressed: bool
    copc: bool
    # Size and modification time: a rerun redoes the tiles that read a
    # changed file.
    fingerprint: tuple[int, int]

    def overlaps(self, x0: float, y0: float, x1: float, y1: float) -> bool:
        return self.mins[0] < x1 and self.maxs[0] >= x0 and self.mins[1] < y1 and self.maxs[1] >= y0

    def points_within(self, x0: float, y0: float, x1: float, y1: float) -> float:
        """The points expected in a rectangle, the file's points spread evenly over its bounds."""
        width, height = self.maxs[0] - self.mins[0], self.maxs[1] - self.mins[1]
        share = 1.0
        for low, high, lo, hi, extent in (
            (self.mins[0], self.maxs[0], x0, x1, width),
            (self.mins[1], self.maxs[1], y0, y1, height),
        ):
            overlap = min(high, hi) - max(low, lo)
            share *= 1.0 if extent <= 0 else max(0.0, min(overlap / extent, 1.0))
        return share * self.point_count if self.overlaps(x0, y0, x1, y1) else 0.0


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

    def sources_of(self, tile: Tile) -> list[Source]:
        return [s for s in self.sources if s.overlaps(*tile.buffered(self.buffer_m))]

    def expected_points(self, tile: Tile) -> float:
        """The points a task reads for `tile`, from the headers."""
        return sum(s.points_within(*tile.buffered(self.buffer_m)) for s in self.sources)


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
            "tile_size_m": self.plan.tile_size_m,
            "buffer_m": self.plan.buffer_m,
            "reach_m": self.plan.reach_m,
            "workers": self.workers,
            "seconds": self.seconds,
            "input_points": self.input_points,
            "points": self.points,
            "ground_points": self.ground_points,
            "failures": len(self.failures),
            "tiles": [dataclasses.asdict(t) for t in self.tiles],
        }


def find_inputs(inputs: Sequence[str | os.PathLike[str]]) -> list[Path]:
    """The LAS/LAZ files named: files, the .las/.laz files of a directory
    (not its subdirectories), or glob patterns; sorted, each once."""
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
    unique = {p.resolve(): p for p in found}
    return sorted(unique.values())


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
    copc = any(v.user_id == COPC_USER_ID for v in header.vlrs)
    source = Source(
        path=str(path),
        point_count=int(header.point_count),
        mins=(float(header.mins[0]) * units.horizontal_m, float(header.mins[1]) * units.horizontal_m),
        maxs=(float(header.maxs[0]) * units.horizontal_m, float(header.maxs[1]) * units.horizontal_m),
        units=units,
        compressed=bool(header.are_points_compressed),
        copc=copc,
        fingerprint=(int(status.st_size), int(status.st_mtime_ns)),
    )
    return source, crs, (header.point_format.id, tuple(header.point_format.extra_dimension_names))


def plan_survey(
    inputs: Sequence[str | os.PathLike[str]],
    *,
    params: Parameters | None = None,
    tile_size_m: float = DEFAULT_TILE_SIZE_M,
    buffer_m: float | None = None,
    task_memory: int = DEFAULT_TASK_MEMORY,
    unit_m: float | None = None,
) -> SurveyPlan:
    """Tiles a survey from its files' headers. `buffer_m` defaults to the
    classifier's reach and may not be less; a tile whose points with their
    buffer would exceed `task_memory` bytes is split into quarters, on the
    same grid, down to half the buffer's width. Raises `InputError` for
    inputs that are missing, not LAS/LAZ, of mixed CRS or of mixed point
    formats, `ParameterError` for a buffer below the reach."""
    params = DEFAULT_PARAMETERS if params is None else params
    reach = ground_reach_m(params)
    buffer_m = reach if buffer_m is None else float(buffer_m)
    if not (math.isfinite(tile_size_m) and tile_size_m > 0):
        raise ParameterError(f"the tile size must be finite and > 0 (got {tile_size_m})")
    if not (math.isfinite(buffer_m) and buffer_m >= reach):
        raise ParameterError(
            f"a buffer of {buffer_m:g} m is below the classifier's reach of {reach:g} m: labels near tile edges "
            "would depend on the tiling"
        )
    paths = find_inputs(inputs)
    if not paths:
        raise InputError("no input file given")
    read = [read_source(p, unit_m) for p in paths]
    sources = tuple(source for source, _, _ in read)
    _refuse_mixed("CRS", [(s, crs) for s, crs, _ in read], lambda crs: "none" if crs is None else crs.name)
    _refuse_mixed("point formats", [(s, fmt) for s, _, fmt in read], lambda f: f"{f[0]} {list(f[1])}")
    points_per_task = int(task_memory // TASK_BYTES_PER_POINT)

    tiles: list[Tile] = []
    for source in sources:
        if source.point_count == 0:
            continue
        # One more each way: the quotient's rounding may put a point on the
        # other side of an edge than col * size does; _split keeps what overlaps.
        cols = range(math.floor(source.mins[0] / tile_size_m) - 1, math.floor(source.maxs[0] / tile_size_m) + 2)
        rows = range(math.floor(source.mins[1] / tile_size_m) - 1, math.floor(source.maxs[1] / tile_size_m) + 2)
        tiles += [Tile(c, r, tile_size_m) for r in rows for c in cols]
    plan = SurveyPlan(
        sources,
        (),
        tile_size_m,
        buffer_m,
        reach,
        params,
        points_per_task,
        ".las" if not any(s.compressed for s in sources) else ".laz",
    )
    split: list[Tile] = []
    for tile in sorted(set(tiles), key=lambda t: (t.row, t.col)):
        split += _split(plan, tile)
    return dataclasses.replace(plan, tiles=tuple(split))


def _refuse_mixed(what: str, values: list[tuple[Source, Any]], describe: Callable[[Any], str]) -> None:
    first_source, first = values[0]
    for source, value in values[1:]:
        if value != first:
            raise InputError(
                f"mixed {what}: {first_source.path} has {describe(first)}, {source.path} has {describe(value)}; "
                "a survey is classified in one"
            )


def _split(plan: SurveyPlan, tile: Tile) -> list[Tile]:
    if plan.expected_points(tile) <= plan.points_per_task or tile.size / 2 < plan.buffer_m / 2:
        return [tile] if any(s.overlaps(*tile.bounds) for s in plan.sources) else []
    return [part for quarter in tile.quarters() for part in _split(plan, quarter)]


def classify_tile(plan: SurveyPlan, tile: Tile, output_dir: str, keep_classes: bool) -> TileResult:
    """Reads a tile with its buffer, classifies it, writes the points it owns
    and then its sidecar. Foreseen failures (a corrupt input, too few points)
    come back as a "failed" result; a worker that dies takes the task with it."""
    start = time.perf_counter()
    name = tile.name(plan.tile_size_m)
    sources = plan.sources_of(tile)
    try:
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
    read = [_read_within(source, tile, plan.buffer_m) for source in sources]
    x, y, z, owned = (np.concatenate([getattr(r, a) for r in read]) for a in ("x", "y", "z", "owned"))
    output = None
    ground_points = 0
    if owned.any():
        ground = classify_ground(x, y, z, params=plan.params)[owned]
        ground_points = int(ground.sum())
        template = read[0].header
        records = np.concatenate([_requantized(r.records, r.header, template) for r in read])
        output = name + plan.suffix
        _write_tile(template, records, ground, output_dir / output, keep_classes)
    result = TileResult(
        name, "classified", points=int(owned.sum()), ground_points=ground_points, points_read=int(x.size), output=output
    )
    _write_sidecar(plan, tile, output_dir, keep_classes, result)
    return result


@dataclass(frozen=True, eq=False)
class _SourcePoints:
    """An input's points within a tile and its buffer, in file order."""

    x: NDArray[np.float64]  # metres
    y: NDArray[np.float64]
    z: NDArray[np.float64]
    owned: NDArray[np.bool_]  # within the tile itself
    records: np.ndarray  # the owned points' records, as read
    header: Any


def _read_within(source: Source, tile: Tile, buffer_m: float) -> _SourcePoints:
    """The points of `source` within `tile` and `buffer_m` around it: a COPC
    file is queried by bounds, another read chunk by chunk."""
    path = Path(source.path)
    h, v = source.units.horizontal_m, source.units.vertical_m
    x0, y0, x1, y1 = tile.bounds
    b0, c0, b1, c1 = tile.buffered(buffer_m)
    parts = []
    point_count = check_file(path, las_file_status(path).st_size)
    with decoder_errors(path):
        if source.copc:
            reader: Any = laspy.CopcReader.open(path)
            # A scale unit wider: the query compares integer coordinates with rounded bounds.
            scales = reader.header.scales
            query = laspy.Bounds(
                mins=np.array([b0 / h - scales[0], c0 / h - scales[1]]),
                maxs=np.array([b1 / h + scales[0], c1 / h + scales[1]]),
            )
            chunks: Any = [reader.query(bounds=query)]
        else:
            # One decompression thread: a worker runs one task on one thread.
            reader = laspy.open(path, laz_backend=laspy.LazBackend.Lazrs)
            reader.header.point_count = point_count  # more than announced when the file plainly holds more
            chunks = reader.chunk_iterator(READ_CHUNK_POINTS)
        with reader:
            header = reader.header
            for chunk in chunks:
                check_decoded_bounds(path, header, chunk)
                cx, cy = np.asarray(chunk.x) * h, np.asarray(chunk.y) * h
                keep = np.flatnonzero((cx >= b0) & (cx < b1) & (cy >= c0) & (cy < c1))
                cx, cy = cx[keep], cy[keep]
                owned = (cx >= x0) & (cx < x1) & (cy >= y0) & (cy < y1)
                parts.append((cx, cy, np.asarray(chunk.z)[keep] * v, owned, chunk.array[keep[owned]]))
    if not parts:
        empty = np.empty(0)
        return _SourcePoints(empty, empty, empty, np.empty(0, bool), np.empty(0, header.point_format.dtype()), header)
    return _SourcePoints(*(np.concatenate([p[i] for p in parts]) for i in range(5)), header=header)


def _requantized(records: np.ndarray, header: Any, template: Any) -> np.ndarray:
    """Records re-expressed in the integer coordinates of `template`'s scales and offsets."""
    if np.array_equal(header.scales, template.scales) and np.array_equal(header.offsets, template.offsets):
        return records
    records = records.copy()
    for axis, name in enumerate("XYZ"):
        value = records[name] * header.scales[axis] + header.offsets[axis]
        records[name] = np.round((value - template.offsets[axis]) / template.scales[axis])
    return records


def _write_tile(template: Any, records: np.ndarray, ground: NDArray[np.bool_], path: Path, keep_classes: bool) -> None:
    header = template.copy()
    # A tile is a plain LAS/LAZ file: the COPC records do not describe it.
    header.vlrs = VLRList(v for v in header.vlrs if v.user_id != COPC_USER_ID)
    if header.evlrs is not None:
        header.evlrs = VLRList(v for v in header.evlrs if v.user_id != COPC_USER_ID)
    points = laspy.PackedPointRecord(records, header.point_format)
    points.classification = output_classes(ground, points.classification, keep_classes=keep_classes)
    las = laspy.LasData(header=header, points=points)
    try:
        with atomic_output(path) as temporary, open(temporary, "wb") as out:
            las.write(out, do_compress=path.suffix == ".laz")
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def configuration_hash(plan: SurveyPlan, tile: Tile, keep_classes: bool) -> str:
    """What a tile's output depends on besides its inputs' contents."""
    text = json.dumps(
        {
            "korval": version("korval"),
            "parameters": dataclasses.asdict(plan.params),
            "tile": dataclasses.asdict(tile),
            "buffer_m": plan.buffer_m,
            "keep_classes": keep_classes,
            "suffix": plan.suffix,
            "units": [dataclasses.asdict(s.units) for s in plan.sources_of(tile)],
        },
        sort_keys=True,
    )
    return hashlib.sha256(text.encode()).hexdigest()


def _sidecar_content(plan: SurveyPlan, tile: Tile, keep_classes: bool) -> dict[str, Any]:
    return {
        "configuration": configuration_hash(plan, tile, keep_classes),
        "inputs": [[s.path, *s.fingerprint] for s in plan.sources_of(tile)],
    }


def _write_sidecar(plan: SurveyPlan, tile: Tile, output_dir: Path, keep_classes: bool, result: TileResult) -> None:
    content = _sidecar_content(plan, tile, keep_classes)
    output_bytes = None if result.output is None else (output_dir / result.output).stat().st_size
    content |= {
        "points": result.points,
        "ground_points": result.ground_points,
        "points_read": result.points_read,
        "output": result.output,
        "output_bytes": output_bytes,
    }
    path = output_dir / (tile.name(plan.tile_size_m) + SIDECAR_SUFFIX)
    try:
        with atomic_output(path) as temporary:
            temporary.write_text(json.dumps(content, indent=1) + "\n")
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def valid_output(plan: SurveyPlan, tile: Tile, output_dir: Path, keep_classes: bool) -> TileResult | None:
    """The tile's result from an earlier run when its sidecar matches this
    run's configuration and inputs and its output is whole; else None."""
    name = tile.name(plan.tile_size_m)
    try:
        content = json.loads((output_dir / (name + SIDECAR_SUFFIX)).read_text())
        if any(content[k] != v for k, v in _sidecar_content(plan, tile, keep_classes).items()):
            return None
        if content["output"] is not None and (output_dir / content["output"]).stat().st_size != content["output_bytes"]:
            return None
        return TileResult(
            name,
            "skipped",
            points=content["points"],
            ground_points=content["ground_points"],
            points_read=content["points_read"],
            output=content["output"],
        )
    except (OSError, ValueError, KeyError, TypeError):
        return None


def remove_stale_temporaries(plan: SurveyPlan, output_dir: Path) -> list[Path]:
    """Removes the temporary files an interrupted run left for this plan's tiles."""
    outputs = {t.name(plan.tile_size_m) + suffix for t in plan.tiles for suffix in (plan.suffix, SIDECAR_SUFFIX)}
    stale = [p for p in output_dir.glob(f".*{TEMPORARY_SUFFIX}") if p.name[1:].rsplit(".", 2)[0] in outputs]
    for path in stale:
        path.unlink(missing_ok=True)
    return stale


@contextlib.contextmanager
def dask_client(
    scheduler: str | None = None, workers: int | None = None, memory_limit: str | int = "auto"
) -> Iterator[Any]:
    """A client of the scheduler at `scheduler`, or of a `LocalCluster` of
    `workers` processes (default: one per core), one thread each, each held
    to `memory_limit` (bytes or a text such as "4GiB"; "auto": the machine's
    memory shared among them). The local cluster ends with the block."""
    import dask
    from distributed import Client, LocalCluster

    with dask.config.set({"distributed.scheduler.allowed-failures": WORKER_DEATHS_ALLOWED}):
        if scheduler is not None:
            with Client(scheduler) as client:
                yield client
            return
        count = workers if workers is not None else os.cpu_count() or 1
        with (
            LocalCluster(
                n_workers=count,
                threads_per_worker=1,
                processes=True,
                memory_limit=memory_limit,
                dashboard_address=":0",  # any free port: two surveys may run at once
                silence_logs=logging.ERROR,
            ) as cluster,
            Client(cluster) as client,
        ):
            yield client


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
    progress: bool = False,
    on_tile: Callable[[TileResult], None] | None = None,
) -> SurveySummary:
    """Classifies a survey in tiles on Dask distributed and writes one file
    per tile into `output_dir` (created when missing; its parent must exist).

    `inputs`: LAS/LAZ files, directories or glob patterns. Tiles are
    `tile_size_m` squares of a global grid, split when a task would hold more
    than `task_memory` bytes; `buffer_m` defaults to the classifier's reach.
    `scheduler`: the address of a running scheduler, else a `LocalCluster` of
    `workers` processes with `memory_limit` each is started and ended here.
    `progress` shows a bar over the tiles on stderr; `on_tile` is called with
    each tile's result as it arrives. Tiles whose output is valid from an
    earlier run are skipped. Planning errors raise (`InputError`,
    `ParameterError`, `OutputError`); a tile that fails is reported in the
    summary's `failures` while the others complete."""
    start = time.perf_counter()
    plan = plan_survey(
        inputs, params=params, tile_size_m=tile_size_m, buffer_m=buffer_m, task_memory=task_memory, unit_m=unit_m
    )
    output_dir = _output_directory(Path(output_dir), plan)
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
    worker_count = 0
    if pending:
        with dask_client(scheduler, workers, memory_limit) as client:
            worker_count = len(client.scheduler_info()["workers"])
            results |= _run(client, plan, pending, output_dir, keep_classes, progress, on_tile)
    tiles = tuple(results[t] for t in plan.tiles)
    return SurveySummary(output_dir, plan, tiles, time.perf_counter() - start, worker_count)


def _task_error(error: BaseException | None) -> str:
    from distributed import KilledWorker

    if error is None:  # cancelled, or lost with the cluster
        return "the task was cancelled or lost with its cluster"
    if isinstance(error, KilledWorker):
        return (
            f"the worker running it died {WORKER_DEATHS_ALLOWED} times (killed, out of memory, or a crash while "
            "reading a corrupt input)"
        )
    return f"{type(error).__name__}: {one_line(error)}"


def _output_directory(output_dir: Path, plan: SurveyPlan) -> Path:
    sources = {Path(s.path).resolve().parent for s in plan.sources}
    if output_dir.resolve() in sources:
        raise OutputError(f"{output_dir}: holds input files; write the tiles into another directory")
    if output_dir.exists() and not output_dir.is_dir():
        raise OutputError(f"{output_dir}: exists and is not a directory")
    try:
        output_dir.mkdir(exist_ok=True)
    except OSError as error:
        raise OutputError(f"{output_dir}: cannot create it ({error.strerror})") from error
    if not os.access(output_dir, os.W_OK | os.X_OK):
        raise OutputError(f"{output_dir}: the directory is not writable")
    return output_dir


def _run(
    client: Any,
    plan: SurveyPlan,
    tiles: list[Tile],
    output_dir: Path,
    keep_classes: bool,
    progress: bool,
    on_tile: Callable[[TileResult], None] | None,
) -> dict[Tile, TileResult]:
    from distributed import as_completed
    from tqdm import tqdm

    run = uuid.uuid4().hex[:8]
    # Each task carries the plan with its own sources only: small, and never
    # lost (a scattered plan dies with the workers that hold it).
    futures = {}
    for tile in tiles:
        own_plan = dataclasses.replace(plan, sources=tuple(plan.sources_of(tile)), tiles=())
        key = f"korval-tile-{tile.name(plan.tile_size_m)}-{run}"
        futures[client.submit(classify_tile, own_plan, tile, str(output_dir), keep_classes, key=key)] = tile
    results = {}
    with tqdm(total=len(tiles), unit="tile", disable=not progress, desc="tiles") as bar:
        for future in as_completed(futures):
            tile = futures[future]
            if future.status == "finished":
                result = future.result()
            else:
                result = TileResult(tile.name(plan.tile_size_m), "failed", error=_task_error(future.exception()))
            results[tile] = result
            bar.update()
            if on_tile is not None:
                on_tile(result)
    return results
