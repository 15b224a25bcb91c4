"""The command line: `korval ground INPUT -o OUTPUT` classifies one file
whole, `korval survey INPUTS... -o OUTDIR` a survey in tiles; a thin layer
over the library. Every option maps to an argument of `read_cloud`,
`ground_candidates`, `Parameters`, `classify_ground`, `write_classified` or
`classify_survey`, and applies to one command or to both; every path, unit
and option is checked before any work starts. A foreseen failure is one line
on stderr and a non-zero exit: 1 for bad input or output (or a tile that
failed), 2 for bad usage."""

import argparse
import contextlib
import dataclasses
import glob
import io
import logging
import math
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Iterator, Sequence
from importlib.metadata import version
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from .accuracy import Accuracy
from .errors import KorvalError, MissingDependencyError, OutputError, ParameterError
from .lasio import check_cloud_output, checked_unit, declared_crs, output_classes, read_cloud, write_classified
from .outputs import check_output_path, one_outcome
from .parameters import DEFAULT_PARAMETERS, STAGE_NAMES, Parameters, parameter_fields
from .report import accuracy_section, draw_figure, stage_table, write_json
from .selection import (
    DEFAULT_IGNORED_CLASSES,
    DEFAULT_RETURNS,
    RETURNS_CHOICES,
    checked_classes,
    classify_candidates,
    ground_candidates,
    left_alone,
)
from .survey import (
    DEFAULT_TASK_MEMORY,
    DEFAULT_TILE_SIZE_M,
    SurveyPlan,
    TileResult,
    check_survey_output,
    classify_survey,
)
from .terrain import classify_terrain, write_dtm

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143
GROUND_USAGE = "korval ground INPUT -o OUTPUT"
SURVEY_USAGE = "korval survey INPUTS... -o OUTDIR"


class UsageError(KorvalError):
    """A command line that asks for what its command does not do."""


class _Parser(argparse.ArgumentParser):
    """argparse's parser, its errors one line with exit 2 (argparse prints the usage first)."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"korval: error: {message} (see '{self.prog} --help')\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="korval",
        description="Ground classification of airborne LiDAR point clouds (LAS/LAZ/COPC).",
        epilog="Run 'korval ground --help' or 'korval survey --help' for a command's options.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version('korval')}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)
    ground = commands.add_parser(
        "ground",
        help="classify the ground points of one LAS/LAZ file",
        usage=f"{GROUND_USAGE} [options]",
        description="Classify the ground points of a LAS/LAZ/COPC file and write it back with ground as "
        "class 2 and the other points as class 1 (or their own class with --keep-classes). Every other byte "
        "of the file is kept. Coordinates are read in the unit the file declares and classified in metres. "
        f"Several files, a directory or tiles: {SURVEY_USAGE}.",
    )
    ground.add_argument("input", type=Path, metavar="INPUT", help="the LAS, LAZ or COPC file to classify")
    ground.add_argument(
        "-o", "--output", type=str, metavar="OUTPUT",
        help="the classified file (.las or .laz; another suffix: the input's format; .copc.laz for a COPC "
        "input, its octree kept), never the input itself",
    )  # fmt: skip
    ground.add_argument(
        "--figure", type=str, metavar="PNG",
        help="draw a top view, a hillshade of the DTM and a cross-section (matplotlib)",
    )  # fmt: skip
    ground.add_argument(
        "--dtm", type=str, metavar="TIF",
        help="write the DTM (a TIN of the ground read at cell centres) as a Cloud-Optimized GeoTIFF with the "
        "input's CRS and nodata NaN",
    )  # fmt: skip
    survey = commands.add_parser(
        "survey",
        help="classify a survey of LAS/LAZ files in tiles on Dask distributed",
        usage=f"{SURVEY_USAGE} [options]",
        description="Classify the ground points of a survey: its files are tiled on a global grid and each "
        "tile is classified with a buffer around it on Dask distributed, into a directory of tiles (LAZ, or "
        "LAS when every input is LAS) with a sidecar each; a rerun redoes only the tiles that are missing or "
        "stale.",
    )
    survey.add_argument(
        "inputs", type=Path, nargs="+", metavar="INPUT", help="LAS, LAZ or COPC files, directories or glob patterns"
    )
    survey.add_argument(
        "-o", "--output", type=Path, metavar="OUTDIR", required=True,
        help="the directory of tiles (made when missing; its parent must exist)",
    )  # fmt: skip
    survey.add_argument(
        "--dtm", type=Path, metavar="VRT",
        help="write a GDAL VRT mosaic of the tiles' DTMs, one Cloud-Optimized GeoTIFF per tile beside it",
    )  # fmt: skip
    tiles = survey.add_argument_group("tiles and cluster")
    tiles.add_argument(
        "--tile-size", type=float, default=DEFAULT_TILE_SIZE_M, metavar="M",
        help=f"edge of a tile, in metres, on a grid from the coordinate origin (default {DEFAULT_TILE_SIZE_M:g})",
    )  # fmt: skip
    tiles.add_argument(
        "--buffer", type=float, metavar="M",
        help="points read around a tile, in metres; at least the classifier's reach (the default)",
    )  # fmt: skip
    tiles.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="a Dask scheduler's address (tcp://host:8786); default: a local cluster of one worker per core",
    )  # fmt: skip
    tiles.add_argument(
        "--workers", type=_positive_count, metavar="N",
        help="the most workers the local cluster starts, never more than there are tiles (default: the cores)",
    )  # fmt: skip
    tiles.add_argument(
        "--overwrite", action="store_true",
        help="remove the tiles of another survey (another tiling or other inputs) from the output directory "
        "instead of refusing it",
    )  # fmt: skip
    tiles.add_argument(
        "--memory-limit", type=_memory_limit, default="auto", metavar="BYTES",
        help="memory of each local worker, such as 4GiB (default: the machine's, shared among the workers started)",
    )  # fmt: skip
    tiles.add_argument(
        "--task-memory", type=_bytes, default=DEFAULT_TASK_MEMORY, metavar="BYTES",
        help="memory a tile's task may plan to use; larger tiles are split (default "
        f"{DEFAULT_TASK_MEMORY / 2**30:g}GiB)",
    )  # fmt: skip
    for command in (ground, survey):
        add_shared_options(command)
        add_parameter_options(command)
    return parser


def add_shared_options(parser: argparse.ArgumentParser) -> None:
    """The options of both commands: what is read, selected, written and said."""
    parser.add_argument(
        "--keep-classes", action="store_true",
        help="keep the class of non-ground points (class 2 and 0 become 1) instead of setting them all to 1",
    )  # fmt: skip
    parser.add_argument(
        "--report", type=str, metavar="JSON",
        help="write a JSON report: counts, timings, parameters and, for a file that labels ground "
        "(class 2), the accuracy against those labels",
    )  # fmt: skip
    parser.add_argument(
        "--unit-m", type=float, metavar="METRES",
        help="metres per coordinate unit of the input, overriding what its CRS declares (0.3048 for feet)",
    )  # fmt: skip
    selection = parser.add_argument_group("point selection")
    selection.add_argument(
        "--ignore-classes", type=_classes, default=DEFAULT_IGNORED_CLASSES, metavar="C,C,...",
        help="classes that are never ground, keep their class and stay out of the terrain model "
        f"(default {','.join(map(str, DEFAULT_IGNORED_CLASSES))}: noise; 'none' for no class); withheld "
        "points are always left alone",
    )  # fmt: skip
    selection.add_argument(
        "--returns", choices=RETURNS_CHOICES, default=DEFAULT_RETURNS,
        help="'last': only the last (or only) return of a pulse may be ground; 'all': every return "
        f"(default {DEFAULT_RETURNS})",
    )  # fmt: skip
    parser.add_argument(
        "--dtm-cell", type=float, metavar="M", help="cell of the DTM, in metres (default: the grid cell, --cell-m)"
    )
    parser.add_argument(
        "--hag", action="store_true",
        help="add every point's height above ground to the output, as the float32 extra dimension "
        "HeightAboveGround in the file's z unit",
    )  # fmt: skip
    parser.add_argument("--no-progress", action="store_true", help="no progress bar (shown only on a terminal)")
    parser.add_argument("-v", "--verbose", action="store_true", help="a line per stage of the classifier")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors and warnings")


def _classes(text: str) -> tuple[int, ...]:
    """A comma-separated list of classes, or 'none' (argparse names this function in its errors)."""
    if text.strip().lower() == "none":
        return ()
    try:
        return checked_classes(int(v) for v in text.split(","))
    except ParameterError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_parameter_options(parser: argparse.ArgumentParser) -> None:
    """`--params FILE` and one option per field of `Parameters` (--cell-m
    for cell_m), in an argument group per stage; `parameters_from` reads
    them back."""
    parser.add_argument(
        "--params", type=Path, metavar="FILE",
        help="a parameter set in TOML (.toml) or JSON, flat field names (Parameters.to_file writes one); "
        "the options below override it",
    )  # fmt: skip
    groups = {
        name: parser.add_argument_group(
            f"parameters of the {name} stage",
            "Defaults suit airborne clouds of about 0.2 to 4 points per m²." if name == STAGE_NAMES[0] else None,
        )
        for name in STAGE_NAMES
    }
    for field in parameter_fields():
        default = getattr(DEFAULT_PARAMETERS, field.name)
        groups[field.metadata["stage"]].add_argument(
            "--" + field.name.replace("_", "-"),
            dest=field.name,
            type=type(default),
            metavar=_metavar(default, field.metadata["unit"]),
            help=f"{field.metadata['doc']} In {field.metadata['unit']}; default {default:g}.",
        )


def _metavar(default: Any, unit: str) -> str:
    return "M" if unit == "m" else "N" if isinstance(default, int) else "X"


def _positive_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"a whole number of at least 1 is needed (got {text!r})")
    return count


def _bytes(text: str) -> int:
    """A size such as 3GiB or 500MB (argparse names this function in its errors)."""
    from dask.utils import parse_bytes

    return int(parse_bytes(text))


def _memory_limit(text: str) -> str | int:
    """'auto' or a size (argparse names this function in its errors)."""
    return text if text == "auto" else _bytes(text)


def parameters_from(args: argparse.Namespace) -> Parameters:
    """The set of `--params FILE` (DEFAULT_PARAMETERS without one) with the
    values given as options in place."""
    base = DEFAULT_PARAMETERS if args.params is None else Parameters.from_file(args.params)
    given = {f.name: getattr(args, f.name) for f in parameter_fields() if getattr(args, f.name) is not None}
    return dataclasses.replace(base, **given)


# What a command does not do, and the one-line hint that names the command that does.
SURVEY_ONLY = ("--tile-size", "--buffer", "--scheduler", "--workers", "--overwrite", "--memory-limit", "--task-memory")
GROUND_ONLY = ("--figure",)


def parse(argv: Sequence[str] | None) -> argparse.Namespace:
    """The command line parsed, or `UsageError` with a hint when it is the
    other command's: several inputs, a directory, a pattern or a survey
    option for `ground`, `--figure` for `survey`."""
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    misplaced = SURVEY_ONLY if args.command == "ground" else GROUND_ONLY
    for word in extra:
        option = word.split("=", 1)[0]
        if option in misplaced:
            if args.command == "ground":
                raise UsageError(f"{option} applies to surveys only: {SURVEY_USAGE} {option} ...")
            raise UsageError(f"{option} draws one file's classification: {GROUND_USAGE} {option} PNG")
    if args.command == "ground":
        source = args.input
        several = bool(extra) and not extra[0].startswith("-")
        if several or source.is_dir() or (not source.exists() and glob.has_magic(str(source))):
            raise UsageError(f"korval ground classifies one file; several, a directory or a pattern: {SURVEY_USAGE}")
    if extra:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    with _shell_conditions():
        return _main(argv)


def _main(argv: Sequence[str] | None) -> int:
    try:
        args = parse(argv)
        params = parameters_from(args)
        if args.unit_m is not None:
            checked_unit(args.unit_m)
    except SystemExit as stop:  # --help, --version, or argparse's one-line error
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    except (UsageError, ParameterError) as error:
        return _fail(error, EXIT_USAGE)
    with _step_lines(args.verbose and not args.quiet):
        return run(args, params)


@contextlib.contextmanager
def _step_lines(verbose: bool) -> Iterator[None]:
    """With -v, the korval logger's lines on stderr for this run only (an
    in-process caller's logger is left as it was)."""
    if not verbose:
        yield
        return
    logger, handler = logging.getLogger("korval"), logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def run(args: argparse.Namespace, params: Parameters) -> int:
    """The parsed command run, its foreseen failures turned into one line and an exit code."""
    written: list[Path] = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if args.command == "survey":
                code = run_survey(args, params)
            else:
                with one_outcome(written):  # the cloud, the figure and the report: all or none
                    run_ground(args, params)
                outputs = (
                    ("written", args.output),
                    ("dtm", args.dtm),
                    ("figure", args.figure),
                    ("report", args.report),
                )
                for label, path in outputs:
                    if path is not None and not args.quiet:
                        print(f"{label}: {path}")
                code = 0
        for warning in caught:
            print(f"korval: warning: {warning.message}", file=sys.stderr)
    except (UsageError, ParameterError) as error:  # a buffer below the reach, a tile size out of range
        return _fail(error, EXIT_USAGE)
    except KorvalError as error:
        return _fail(error, EXIT_FAILURE)
    except KeyboardInterrupt as interruption:
        return _interrupted(args, written, interruption)
    except RuntimeError as error:
        # Ctrl-C inside threading.Condition.wait (a survey waiting for its
        # tasks) can leave the condition's lock released, and its exit then
        # raises "release unlocked lock" in place of the interruption.
        if not isinstance(error.__context__, KeyboardInterrupt):
            raise
        return _interrupted(args, written, error.__context__)
    return code


def _interrupted(args: argparse.Namespace, written: list[Path], interruption: KeyboardInterrupt) -> int:
    what = "terminated" if isinstance(interruption, Terminated) else "interrupted"
    if args.command == "survey":
        print(f"korval: {what}; the tiles written are whole, and a rerun does the others", file=sys.stderr)
    elif written:
        print(f"korval: {what} after the outputs were written in full: {', '.join(map(str, written))}",
              file=sys.stderr)  # fmt: skip
    else:
        print(f"korval: {what}; no output was written", file=sys.stderr)
    return EXIT_TERMINATED if isinstance(interruption, Terminated) else EXIT_INTERRUPTED


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the program is, as Ctrl-C is: the temporary
    files are removed on the way out."""


def _terminate(signum: int, frame: Any) -> None:
    raise Terminated


class _StdoutWhileOpen(io.TextIOBase):
    """Standard output until its reader closes it (`korval ... | head -1`),
    then nothing: the messages stop, the work and its outputs do not."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return int(self._stream.write(text))
        except BrokenPipeError:
            self._closed_by_reader()
            return len(text)

    def flush(self) -> None:
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._closed_by_reader()

    def isatty(self) -> bool:
        return bool(self._stream.isatty())

    def _closed_by_reader(self) -> None:
        # Later writes, and the interpreter's flush at exit, go to /dev/null.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self._stream.fileno())
        os.close(devnull)


@contextlib.contextmanager
def _shell_conditions() -> Iterator[None]:
    """What a shell does to a command: SIGTERM (made an exception, as Ctrl-C
    is) and a standard output closed by its reader."""
    stdout = sys.stdout
    sys.stdout = _StdoutWhileOpen(stdout)
    earlier = (
        signal.signal(signal.SIGTERM, _terminate) if threading.current_thread() is threading.main_thread() else None
    )
    try:
        yield
        sys.stdout.flush()
    finally:
        sys.stdout = stdout
        if earlier is not None:
            signal.signal(signal.SIGTERM, earlier)


def _fail(error: Exception, code: int) -> int:
    print(f"korval: error: {' '.join(str(error).split())}", file=sys.stderr)
    return code


def _say(args: argparse.Namespace) -> Any:
    return (lambda _line: None) if args.quiet else print


def _progress(args: argparse.Namespace) -> bool:
    return not args.no_progress and not args.quiet and sys.stderr.isatty()


def run_ground(args: argparse.Namespace, params: Parameters) -> dict[str, Any]:
    """The `ground` command: read, classify, write, then the figure and the
    report; returns the report. Every output path is checked before the work
    starts."""
    source = args.input
    if args.output is not None:
        args.output = check_cloud_output(args.output, [source])
    for name in ("report", "figure", "dtm"):
        if getattr(args, name) is not None:
            setattr(args, name, check_output_path(getattr(args, name), [source]))
    outputs = [p for p in (args.output, args.report, args.figure, args.dtm) if p is not None]
    if len({p.resolve() for p in outputs}) < len(outputs):
        raise OutputError("-o, --report, --figure and --dtm must name different files")
    if args.hag and args.output is None:
        raise UsageError("--hag adds a dimension to the classified file: give it with -o OUTPUT")
    _check_dtm_cell(args, args.dtm is not None or args.figure is not None, "--dtm FILE.tif (or --figure)")
    if args.figure is not None:
        _require_matplotlib()
    say = _say(args)

    timings: dict[str, float] = {}
    start = time.perf_counter()
    cloud = read_cloud(source, unit_m=args.unit_m)
    timings["read"] = time.perf_counter() - start
    units = cloud.units
    if units.source == "none declared":
        unit_note = ", no unit declared: metres assumed"
    elif units.horizontal_m == units.vertical_m == 1.0:
        unit_note = f", in metres ({units.source})"
    else:
        unit_note = f", converted to metres ({units.source}: {units.horizontal_m:g} m per unit, z {units.vertical_m:g})"
    say(f"{source}: {cloud.size:,} points over {np.ptp(cloud.x):.0f} m x {np.ptp(cloud.y):.0f} m{unit_note}")

    candidates = ground_candidates(cloud, ignore_classes=args.ignore_classes, returns=args.returns)
    untouched = left_alone(cloud, args.ignore_classes)
    if not candidates.all():
        say(f"{int(candidates.sum()):,} of {cloud.size:,} points may be ground ({int(untouched.sum()):,} noise or "
            f"withheld, left alone; {int((~candidates & ~untouched).sum()):,} earlier returns of a pulse)")  # fmt: skip
    heights = terrain = None
    if args.dtm is not None or args.hag or args.figure is not None:
        result = classify_terrain(
            cloud.x, cloud.y, cloud.z, params=params, candidates=candidates, crs=declared_crs(cloud.header),
            dtm_cell_m=args.dtm_cell, progress=_progress(args), timings=timings,
        )  # fmt: skip
        ground, heights, terrain = result.ground, result.height_above_ground, result.terrain
    else:
        ground = classify_candidates(cloud, candidates, params=params, progress=_progress(args), timings=timings)
    say(f"{int(ground.sum()):,} of {cloud.size:,} points classified as ground ({100 * ground.mean():.1f} %)")

    if args.output is not None:
        start = time.perf_counter()
        hag = heights if args.hag else None
        write_classified(
            cloud, ground, args.output, keep_classes=args.keep_classes, untouched=untouched, height_above_ground=hag
        )
        timings["write"] = time.perf_counter() - start
    if args.dtm is not None and terrain is not None:
        start = time.perf_counter()
        write_dtm(args.dtm, terrain.in_units(units.horizontal_m, units.vertical_m))
        timings["dtm"] = time.perf_counter() - start
    true_ground = cloud.ground_labels
    if args.figure is not None:
        start = time.perf_counter()
        draw_figure(args.figure, source.name, cloud.x, cloud.y, cloud.z, ground, true_ground, dtm=terrain)
        timings["figure"] = time.perf_counter() - start

    report = {
        "korval_version": version("korval"),
        "input": str(source),
        "output": None if args.output is None else str(args.output),
        "dtm": None if args.dtm is None else str(args.dtm),
        "points": cloud.size,
        "candidate_points": int(candidates.sum()),
        "ground_points": int(ground.sum()),
        "units": dataclasses.asdict(units),
        "selection": {"ignore_classes": list(args.ignore_classes), "returns": args.returns},
        "parameters": dataclasses.asdict(params),
        "classes_written": None,
        "timings_s": timings,
        "accuracy": None,
    }
    if args.output is not None:
        classes = output_classes(ground, cloud.classification, keep_classes=args.keep_classes, untouched=untouched)
        written = np.bincount(classes)
        report["classes_written"] = {str(c): int(written[c]) for c in np.flatnonzero(written)}
    if true_ground is None:
        say("the input labels no point as ground (class 2): no accuracy to report")
    else:
        report["accuracy"] = accuracy_section(cloud.x, cloud.y, cloud.z, ground, true_ground, cloud.classification)
        say("\naccuracy against the input's class 2 labels")
        say(Accuracy.of(ground, true_ground).table())
    say("\n" + stage_table(timings))
    if args.report is not None:
        write_json(args.report, report)
    return report


def run_survey(args: argparse.Namespace, params: Parameters) -> int:
    """The `survey` command: tiles on Dask distributed into the directory -o
    names; returns the exit code (1 when a tile failed). The directory, the
    report's path and the options are checked before the survey starts."""
    check_survey_output(args.output)
    if args.report is not None:
        args.report = check_output_path(args.report, args.inputs)
        if args.report.resolve().parent == args.output.resolve():
            raise UsageError("--report must lie outside the directory of tiles")
    if args.dtm is not None and Path(args.dtm).resolve().parent != Path(args.output).resolve():
        check_output_path(args.dtm, args.inputs)  # among the tiles, once their directory is made
    _check_dtm_cell(args, args.dtm is not None, "--dtm MOSAIC.vrt")
    say = _say(args)
    summary = classify_survey(
        args.inputs,
        args.output,
        params=params,
        tile_size_m=args.tile_size,
        buffer_m=args.buffer,
        scheduler=args.scheduler,
        workers=args.workers,
        memory_limit=args.memory_limit,
        task_memory=args.task_memory,
        keep_classes=args.keep_classes,
        unit_m=args.unit_m,
        ignore_classes=args.ignore_classes,
        returns=args.returns,
        overwrite=args.overwrite,
        dtm=args.dtm,
        dtm_cell_m=args.dtm_cell,
        height_above_ground=args.hag,
        progress=_progress(args),
        on_plan=lambda plan, pending: say(_plan_line(plan, pending)),
        on_tile=_report_failure,
    )
    plan = summary.plan
    counts = {status: sum(t.status == status for t in summary.tiles) for status in ("classified", "skipped", "failed")}
    say(
        f"{counts['classified']} classified, {counts['skipped']} valid from an earlier run, {counts['failed']} failed; "
        f"{summary.ground_points:,} of {summary.points:,} points classified as ground in {summary.seconds:.1f} s "
        f"on {summary.workers} worker(s)"
    )
    if summary.worker_deaths:
        say(f"{summary.worker_deaths} worker(s) died during the run and their tasks ran again (or failed, as said)")
    say(f"written: {summary.output_dir}")
    if summary.dtm is not None:
        say(f"dtm: {summary.dtm} (a mosaic of {sum(t.dtm is not None for t in summary.tiles)} tile rasters)")
    if args.report is not None:
        write_json(args.report, summary.as_dict())
        say(f"report: {args.report}")
    if summary.failures:
        print(f"korval: error: {len(summary.failures)} of {len(plan.tiles)} tiles failed", file=sys.stderr)
        return EXIT_FAILURE
    if summary.points != summary.input_points:
        print(f"korval: error: {summary.input_points - summary.points:,} points lie outside the bounds in their "
              "files' headers and were not classified", file=sys.stderr)  # fmt: skip
        return EXIT_FAILURE
    return 0


def _check_dtm_cell(args: argparse.Namespace, wanted: bool, what: str) -> None:
    """Refuses a DTM cell that is not a positive size, or given without a DTM."""
    if args.dtm_cell is not None and not (math.isfinite(args.dtm_cell) and args.dtm_cell > 0):
        raise ParameterError(f"the DTM cell must be finite and > 0 metres (got {args.dtm_cell})")
    if args.dtm_cell is not None and not wanted:
        raise UsageError(f"--dtm-cell sets the cell of the DTM: give {what} with it")


def _plan_line(plan: SurveyPlan, pending: int) -> str:
    tasks = [plan.expected_points(t) for t in plan.tiles]
    owned = sum(s.point_count for s in plan.sources)
    ratio = f", about {sum(tasks) / owned:.2f} points read per point written" if owned else ""
    workers = "" if plan.workers is None else f"; {plan.workers.reason}"
    return (
        f"{len(plan.sources)} input file(s), {owned:,} points; {len(plan.tiles)} tiles of {plan.tile_size_m:g} m "
        f"(buffer {plan.buffer_m:g} m, the classifier's reach {plan.reach_m:g} m), {pending} to classify{ratio}"
        f"{workers}"
    )


def _report_failure(tile: TileResult) -> None:
    if tile.status == "failed":
        print(f"korval: tile {tile.name} failed: {tile.error}", file=sys.stderr)


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise MissingDependencyError(
            "--figure needs matplotlib: pip install 'korval[figure]' (or matplotlib)"
        ) from None


def entry_point() -> None:
    """The `korval` console script."""
    sys.exit(main())
