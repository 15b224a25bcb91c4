"""Accuracy of korval's ground classification with one parameter set: the
ISPRS reference samples, the synthetic scene and the real tiles of
../shared/data (read in place).

    python -m bench.ground_accuracy                 # samples + synthetic scene
    python -m bench.ground_accuracy --tiles         # and the three real tiles
    python -m bench.ground_accuracy --max-slope 0.3 --figures build/accuracy
    python -m bench.ground_accuracy --leave-one-out max_slope=0.1,0.2,0.3
    python -m bench.ground_accuracy --tiles --compare-returns

Per cloud: type I, type II, total error and Cohen's kappa in %, the
means over the samples, and the mean kappa they would reach without type II
or without type I (where the method loses most). `--leave-one-out NAME=V1,V2,...` checks a tuned
parameter honestly: for each sample, the value with the best mean kappa over
the other samples is chosen and the held-out sample is scored with it.
Files are classified as the command line does: their noise and withheld
points left alone, and with `--returns last` (the default) only the last
return of a pulse searched; `--compare-returns` scores every file that
carries several returns per pulse both ways, with the share of labels the
two agree on.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
import time
from pathlib import Path

import numpy as np

import korval
from korval.cli import add_parameter_options, parameters_from
from korval.report import accuracy_section, draw_figure, stage_table

PROJECT_ROOT = Path(__file__).resolve().parent.parent
if str(PROJECT_ROOT / "examples") not in sys.path:
    sys.path.append(str(PROJECT_ROOT / "examples"))  # the demo's synthetic scene
DATA = PROJECT_ROOT.parent / "shared" / "data"
SAMPLES = ("samp11", "samp21", "samp23", "samp31", "samp41", "samp51", "samp53", "samp61")
TILES = ("autzen_trim.las", "Topography.las", "las_with_several_extra_byte_bloc.laz")


@dataclasses.dataclass(eq=False)
class Labelled:
    name: str
    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    ground: np.ndarray  # the reference labels
    classification: np.ndarray
    cloud: korval.PointCloud | None = None  # a file's points, for the selection


def missing_data() -> str | None:
    """Why the ISPRS samples cannot be read, or None when they can."""
    folder = DATA / "isprs"
    if not folder.is_dir():
        return f"{folder} is absent: the ISPRS reference samples are read from there in place"
    absent = [s for s in SAMPLES if not (folder / f"{s}-utm.laz").is_file()]
    return f"{folder} lacks {', '.join(absent)}" if absent else None


def isprs_sample(name: str) -> Labelled:
    """An ISPRS reference sample: ground labelled class 2, the rest 0. The
    files declare no unit; their coordinates are UTM metres."""
    return labelled(name, korval.read_cloud(DATA / "isprs" / f"{name}-utm.laz", unit_m=1.0))


def real_tile(file_name: str) -> Labelled:
    return labelled(file_name, korval.read_cloud(DATA / file_name))  # autzen is in feet: converted as declared


def labelled(name: str, cloud: korval.PointCloud) -> Labelled:
    return Labelled(name, cloud.x, cloud.y, cloud.z, cloud.classification == 2, cloud.classification, cloud)


def synthetic_scene(points: int) -> Labelled:
    from ground_demo.scene import GROUND, make_scene

    scene = make_scene(points)
    return Labelled(f"synthetic {points:,}", scene.x, scene.y, scene.z, scene.classification == GROUND,
                    scene.classification)  # fmt: skip


def run(
    cloud: Labelled, params: korval.Parameters, returns: str = "last"
) -> tuple[np.ndarray, korval.Accuracy, float, dict[str, float]]:
    timings: dict[str, float] = {}
    start = time.perf_counter()
    if cloud.cloud is None:
        predicted = korval.classify_ground(cloud.x, cloud.y, cloud.z, params=params, timings=timings)
    else:
        candidates = korval.ground_candidates(cloud.cloud, returns=returns)  # type: ignore[arg-type]
        predicted = korval.classify_candidates(cloud.cloud, candidates, params=params, timings=timings)
    seconds = time.perf_counter() - start
    return predicted, korval.Accuracy.of(predicted, cloud.ground), seconds, timings


HEADER = f"{'cloud':<38} {'type I':>7} {'type II':>7} {'total':>7} {'kappa':>7} {'s':>7}"


def row(name: str, acc: korval.Accuracy, seconds: float) -> str:
    figures = (acc.type_i, acc.type_ii, acc.total_error, acc.kappa)
    return f"{name:<38} " + " ".join(f"{100 * f:7.2f}" for f in figures) + f" {seconds:7.2f}"


def mean_row(accuracies: list[korval.Accuracy]) -> str:
    fields = ("type_i", "type_ii", "total_error", "kappa")
    means = [100 * np.mean([getattr(a, f) for a in accuracies]) for f in fields]
    return f"{'mean':<38} " + " ".join(f"{m:7.2f}" for m in means)


def ceiling_row(samples: list[Labelled], predictions: list[np.ndarray]) -> str:
    """The mean kappa the samples would reach with every type II point
    dropped, and with every type I point restored: which error the method
    should work on."""
    no_type_ii = [korval.Accuracy.of(p & s.ground, s.ground).kappa for s, p in zip(samples, predictions, strict=True)]
    no_type_i = [korval.Accuracy.of(p | s.ground, s.ground).kappa for s, p in zip(samples, predictions, strict=True)]
    return (f"ceiling: mean kappa {100 * np.mean(no_type_ii):.2f} without type II, "
            f"{100 * np.mean(no_type_i):.2f} without type I")  # fmt: skip


def type_ii_note(cloud: Labelled, predicted: np.ndarray) -> str:
    """Where the type II lies: its true classes, and how much of it is at
    the height of the labelled ground nearby (ground the labels left out, or
    objects at ground level)."""
    section = accuracy_section(cloud.x, cloud.y, cloud.z, predicted, cloud.ground, cloud.classification)
    classes = ", ".join(f"class {c}: {n:,}" for c, n in section["type_ii_by_true_class"].items())
    near = section.get("type_ii_with_labelled_ground_within_5_m", 0)
    level = section.get("of_these_within_0_2_m_of_its_height", 0)
    return (f"type II by true class: {classes or 'none'}; {near:,} with labelled ground within 5 m, "
            f"{level:,} of them within 0.2 m of its height")  # fmt: skip


def leave_one_out(clouds: list[Labelled], params: korval.Parameters, name: str, values: list[str]) -> None:
    """For each cloud: the value with the best mean kappa on the others, and
    the held-out cloud's accuracy with it."""
    field_type = type(getattr(params, name))
    results = {}
    for value in values:
        trial = dataclasses.replace(params, **{name: field_type(value)})
        results[value] = {c.name: run(c, trial)[1] for c in clouds}
        scores = results[value].values()
        print(f"  {name}={value}: mean kappa {100 * np.mean([a.kappa for a in scores]):.2f} "
              f"mean total {100 * np.mean([a.total_error for a in scores]):.2f}", flush=True)  # fmt: skip
    held_out = []
    for cloud in clouds:
        best = max(values, key=lambda v: np.mean([a.kappa for n, a in results[v].items() if n != cloud.name]))
        held_out.append(results[best][cloud.name])
        print(row(f"{cloud.name} ({name}={best})", held_out[-1], 0.0))
    print(mean_row(held_out))


def compare_returns(clouds: list[Labelled], params: korval.Parameters) -> None:
    """Every file with several returns per pulse classified with all its
    returns and with the last ones only: the accuracy of each, and the
    share of points both label alike."""
    print(HEADER)
    for cloud in clouds:
        if cloud.cloud is None or cloud.cloud.number_of_returns.max() <= 1:
            print(f"{cloud.name:<38} one return per pulse: the choice changes nothing")
            continue
        labels = {}
        for returns in ("all", "last"):
            labels[returns], acc, seconds, _ = run(cloud, params, returns)
            print(row(f"{cloud.name} ({returns})", acc, seconds), flush=True)
        print(f"    labels alike: {100 * np.mean(labels['all'] == labels['last']):.2f} %")


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m bench.ground_accuracy", description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", default=",".join(SAMPLES), help="comma-separated ISPRS samples")
    parser.add_argument("--synthetic", type=int, default=1_000_000, help="points of the synthetic scene (0: none)")
    parser.add_argument("--tiles", action="store_true", help="also the three real tiles")
    parser.add_argument("--figures", type=Path, metavar="DIR", help="write a PNG per cloud to this folder")
    parser.add_argument("--leave-one-out", metavar="NAME=V1,V2,...", help="leave-one-out check of a parameter")
    parser.add_argument("--json", type=Path, help="write the figures as JSON")
    parser.add_argument("--returns", choices=("last", "all"), default="last", help="the returns searched in a file")
    parser.add_argument("--compare-returns", action="store_true", help="score files both with all and last returns")
    add_parameter_options(parser)
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> None:
    args = parse_arguments(argv)
    params = parameters_from(args)
    problem = missing_data()
    if problem:
        raise SystemExit(f"python -m bench.ground_accuracy: {problem}")
    samples = [isprs_sample(s) for s in args.samples.split(",") if s]

    if args.compare_returns:
        compare_returns(samples + ([real_tile(t) for t in TILES] if args.tiles else []), params)
        return

    if args.leave_one_out:
        name, _, values = args.leave_one_out.partition("=")
        leave_one_out(samples, params, name, values.split(","))
        return

    print(HEADER)
    report = {"parameters": dataclasses.asdict(params), "clouds": {}}
    others = [synthetic_scene(args.synthetic)] if args.synthetic else []
    others += [real_tile(t) for t in TILES] if args.tiles else []
    predictions = []
    for cloud in samples + others:
        predicted, acc, seconds, timings = run(cloud, params, args.returns)
        print(row(cloud.name, acc, seconds), flush=True)
        predictions.append(predicted)
        if cloud is samples[-1]:
            print(mean_row([report["clouds"][s.name]["accuracy"] for s in samples[:-1]] + [acc]))
            print(ceiling_row(samples, predictions))
        if cloud in others:
            print("    " + type_ii_note(cloud, predicted))
            print("    " + stage_table(timings).replace("\n", "\n    "))
        report["clouds"][cloud.name] = {"accuracy": acc, "seconds": seconds, "stages": timings}
        if args.figures:
            args.figures.mkdir(parents=True, exist_ok=True)
            draw_figure(args.figures / f"{Path(cloud.name).stem}.png", cloud.name, cloud.x, cloud.y, cloud.z,
                        predicted, cloud.ground)  # fmt: skip
    if args.json:
        for entry in report["clouds"].values():
            entry["accuracy"] = entry["accuracy"].as_dict()
        args.json.write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
