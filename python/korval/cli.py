"""The command line: `korval ground INPUT -o OUTPUT` for a file classified
whole, `korval ground INPUTS... -o OUTDIR` for a survey in tiles; a thin
layer over the library. Every option maps to an argument of `read_cloud`,
`Parameters`, `classify_ground`, `write_classified` or `classify_survey`; a
foreseen failure is one line on stderr and a non-zero exit: 1 for bad input
or output (or a tile that failed), 2 for bad usage."""

import argparse
import dataclasses
import glob
import logging
import sys
import time
import warnings
from collections.abc import Sequence
from importlib.metadata import version
from pathlib import Path
from typing import Any

import numpy as np

from .accuracy import Accuracy
from .classify import classify_ground
from .errors import KorvalError, MissingDependencyError, ParameterError
from .lasio import output_classes, read_cloud, write_classified
from .outputs import check_output_path
from .parameters import DEFAULT_PARAMETERS, STAGE_NAMES, Parameters, parameter_fields
from .report import accuracy_section, draw_figure, stage_table, write_json
from .survey import DEFAULT_TASK_MEMORY, DEFAULT_TILE_SIZE_M, SurveyPlan, TileResult, classify_survey

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korval",
        description="Ground classification of airborne LiDAR point clouds (LAS/LAZ).",
        epilog="Run 'korval ground --help' for the options of the classification.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version('korval')}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    ground = commands.add_parser(
        "ground",
        help="classify the ground points of LAS/LAZ files",
        description="Classify the ground points of a LAS/LAZ file and write it back with ground as class 2 "
        "and the other points as class 1 (or their own class with --keep-classes). Every other byte of "
        "the file is kept. Coordinates are read in the unit the file declares and classified in metres. "
        "Several inputs (or --tile-size) make a survey: it is classified in tiles of a global grid on Dask "
        "distributed, each tile with a buffer around it, and written as a directory of tiles.",
    )
    ground.add_argument(
        "inputs", type=Path, nargs="+", metavar="INPUT",
        help="the LAS or LAZ file to classify; for a survey, files, directories or glob patterns",
    )  # fmt: skip
    ground.add_argument(
        "-o", "--output", type=Path, metavar="OUTPUT",
        help="the classified file (.las or .laz; another suffix: the input's format), never the input itself; "
        "for a survey, the directory of tiles (made when missing)",
    )  # fmt: skip
    ground.add_argument(
        "--keep-classes", action="store_true",
        help="keep the class of non-ground points (class 2 and 0 become 1) instead of setting them all to 1",
    )  # fmt: skip
    ground.add_argument(
        "--report", type=Path, metavar="JSON",
        help="write a JSON report: counts, stage timings, parameters and, when the input labels ground "
        "(class 2), the accuracy against those labels",
    )  # fmt: skip
    ground.add_argument("--figure", type=Path, metavar="PNG", help="draw a top view and a cross-section (matplotlib)")
    ground.add_argument(
        "--unit-m", type=float, metavar="METRES",
        help="metres per coordinate unit of INPUT, overriding what its CRS declares (0.3048 for feet)",
    )  # fmt: skip
    ground.add_argument("--no-progress", action="store_true", help="no progress bar (shown only on a terminal)")
    survey = ground.add_argument_group("surveys (several inputs, or --tile-size)")
    survey.add_argument(
        "--tile-size", type=float, metavar="M",
        help=f"edge of a tile, in metres, on a grid from the coordinate origin (default {DEFAULT_TILE_SIZE_M:g})",
    )  # fmt: skip
    survey.add_argument(
        "--buffer", type=float, metavar="M",
        help="points read around a tile, in metres; at least the classifier's reach (the default)",
    )  # fmt: skip
    survey.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="a Dask scheduler's address (tcp://host:8786); default: a local cluster of one worker per core",
    )  # fmt: skip
    survey.add_argument(
        "--workers", type=_positive_count, metavar="N",
        help="the most workers the local cluster starts, never more than there are tiles (default: the cores)",
    )  # fmt: skip
    survey.add_argument(
        "--overwrite", action="store_true",
        help="remove the tiles of another survey (another tiling or other inputs) from the output directory "
        "instead of refusing it",
    )  # fmt: skip
    survey.add_argument(
        "--memory-limit", default="auto", metavar="BYTES",
        help="memory of each local worker, such as 4GiB (default: the machine's, shared among the workers started)",
    )  # fmt: skip
    survey.add_argument(
        "--task-memory", type=_bytes, default=DEFAULT_TASK_MEMORY, metavar="BYTES",
        help="memory a tile's task may plan to use; larger tiles are split (default "
        f"{DEFAULT_TASK_MEMORY / 2**30:g}GiB)",
    )  # fmt: skip
    ground.add_argument("-v", "--verbose", action="store_true", help="a line per stage of the classifier")
    ground.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors and warnings")
    add_parameter_options(ground)
    return parser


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


def parameters_from(args: argparse.Namespace) -> Parameters:
    """The set of `--params FILE` (DEFAULT_PARAMETERS without one) with the
    values given as options in place."""
    base = DEFAULT_PARAMETERS if args.params is None else Parameters.from_file(args.params)
    given = {f.name: getattr(args, f.name) for f in parameter_fields() if getattr(args, f.name) is not None}
    return dataclasses.replace(base, **given)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        params = parameters_from(args)
    except ParameterError as error:
        return _fail(error, EXIT_USAGE)
    if args.verbose and not args.quiet:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logging.getLogger("korval").addHandler(handler)
        logging.getLogger("korval").setLevel(logging.INFO)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if is_survey(args):
                code = run_survey(args, params)
            else:
                run_ground(args, params)
                code = 0
        for warning in caught:
            print(f"korval: warning: {warning.message}", file=sys.stderr)
    except ParameterError as error:  # a buffer below the reach
        return _fail(error, EXIT_USAGE)
    except KorvalError as error:
        return _fail(error, EXIT_FAILURE)
    except KeyboardInterrupt:
        if is_survey(args):
            print("korval: interrupted; the tiles written are whole, and a rerun does the others", file=sys.stderr)
        else:
            print("korval: interrupted; no output was written", file=sys.stderr)
        return EXIT_INTERRUPTED
    return code


def _fail(error: Exception, code: int) -> int:
    print(f"korval: error: {' '.join(str(error).split())}", file=sys.stderr)
    return code


def run_ground(args: argparse.Namespace, params: Parameters) -> dict[str, Any]:
    """The `ground` command: read, classify, write, then the figure and the
    report; returns the report. Every output path is checked before the work
    starts."""
    source = args.inputs[0]
    outputs = [p for p in (args.output, args.report, args.figure) if p is not None]
    for path in outputs:
        check_output_path(path, [source])
    if len({p.resolve() for p in outputs}) < len(outputs):
        raise KorvalError("-o, --report and --figure must name different files")
    if args.figure is not None:
        _require_matplotlib()
    say = (lambda _line: None) if args.quiet else print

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

    progress = not args.no_progress and not args.quiet and sys.stderr.isatty()
    ground = classify_ground(cloud.x, cloud.y, cloud.z, params=params, progress=progress, timings=timings)
    say(f"{int(ground.sum()):,} of {cloud.size:,} points classified as ground ({100 * ground.mean():.1f} %)")

    if args.output is not None:
        start = time.perf_counter()
        write_classified(cloud, ground, args.output, keep_classes=args.keep_classes)
        timings["write"] = time.perf_counter() - start
        say(f"written: {args.output}")
    true_ground = cloud.ground_labels
    if args.figure is not None:
        start = time.perf_counter()
        draw_figure(args.figure, source.name, cloud.x, cloud.y, cloud.z, ground, true_ground)
        timings["figure"] = time.perf_counter() - start
        say(f"figure: {args.figure}")

    report = {
        "korval_version": version("korval"),
        "input": str(source),
        "output": None if args.output is None else str(args.output),
        "points": cloud.size,
        "ground_points": int(ground.sum()),
        "units": dataclasses.asdict(units),
        "parameters": dataclasses.asdict(params),
        "classes_written": None,
        "timings_s": timings,
        "accuracy": None,
    }
    if args.output is not None:
        written = np.bincount(output_classes(ground, cloud.classification, keep_classes=args.keep_classes))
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
        say(f"report: {args.report}")
    return report


def is_survey(args: argparse.Namespace) -> bool:
    """A survey: several inputs, a directory or a pattern, or a tile size given."""
    return (
        args.tile_size is not None
        or len(args.inputs) > 1
        or not args.inputs[0].is_file()
        and (args.inputs[0].is_dir() or glob.has_magic(str(args.inputs[0])))
    )


def run_survey(args: argparse.Namespace, params: Parameters) -> int:
    """The `ground` command on a survey: tiles on Dask distributed into the
    directory -o names; returns the exit code (1 when a tile failed)."""
    if args.output is None:
        raise KorvalError("a survey needs -o OUTDIR, the directory of the classified tiles")
    if args.figure is not None:
        raise KorvalError("--figure draws a single file's classification; a survey has none")
    say = (lambda _line: None) if args.quiet else print
    summary = classify_survey(
        args.inputs,
        args.output,
        params=params,
        tile_size_m=DEFAULT_TILE_SIZE_M if args.tile_size is None else args.tile_size,
        buffer_m=args.buffer,
        scheduler=args.scheduler,
        workers=args.workers,
        memory_limit=args.memory_limit,
        task_memory=args.task_memory,
        keep_classes=args.keep_classes,
        unit_m=args.unit_m,
        overwrite=args.overwrite,
        progress=not args.no_progress and not args.quiet and sys.stderr.isatty(),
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
    say(f"written: {summary.output_dir}")
    if args.report is not None:
        check_output_path(args.report, [Path(s.path) for s in plan.sources])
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


def _plan_line(plan: SurveyPlan, pending: int) -> str:
    tasks = [plan.expected_points(t) for t in plan.tiles]
    owned = sum(s.point_count for s in plan.sources)
    ratio = f", about {sum(tasks) / owned:.2f} points read per point written" if owned else ""
    return (
        f"{len(plan.sources)} input file(s), {owned:,} points; {len(plan.tiles)} tiles of {plan.tile_size_m:g} m "
        f"(buffer {plan.buffer_m:g} m, the classifier's reach {plan.reach_m:g} m), {pending} to classify{ratio}"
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
