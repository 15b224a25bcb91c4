"""Ground classification demo: python -m ground_demo --help"""

import argparse
import dataclasses
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korval.classify import PARAMETERS, classify_ground
from .report import Accuracy, Stages, draw_figure, height_above_labelled_ground


@dataclass
class Outcome:
    ground: np.ndarray
    accuracy: Accuracy | None
    stages: Stages
    figure: Path


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m ground_demo",
        description="Classify ground in a synthetic airborne scene (default) or in a LAS/LAZ file, "
        "print the accuracy against the truth and the time of each stage, and draw a figure.",
    )
    parser.add_argument("--points", type=int, default=1_000_000, help="size of the synthetic scene (default 1e6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic scene (default 7)")
    parser.add_argument("--input", type=Path, help="classify this .las/.laz file instead of a synthetic scene")
    parser.add_argument(
        "--unit-m", type=float, help="metres per coordinate unit of --input (default: as the file declares)"
    )
    parser.add_argument("--figure", type=Path, help="PNG to write (default build/demo/<name>.png)")
    parser.add_argument("--output", type=Path, help="write the classified cloud to this .las/.laz file")
    parser.add_argument(
        "--set", action="append", default=[], metavar="NAME=VALUE",
        help="override a classification parameter (see classifier.Parameters), e.g. --set rounds=6",
    )  # fmt: skip
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser.parse_args(argv)


def parameters_with(overrides):
    """PARAMETERS with NAME=VALUE overrides, each value parsed as its field's type."""
    changes = {}
    for item in overrides:
        name, _, value = item.partition("=")
        if name not in PARAMETERS.__dataclass_fields__:
            raise SystemExit(f"unknown parameter {name!r}; known: {', '.join(PARAMETERS.__dataclass_fields__)}")
        current = getattr(PARAMETERS, name)
        if isinstance(current, tuple):
            changes[name] = tuple(float(v) for v in value.split(","))
        else:
            changes[name] = type(current)(value)
    return dataclasses.replace(PARAMETERS, **changes)


def main(argv=None):
    args = parse_arguments(argv)
    params = parameters_with(args.set)
    stages = Stages()
    cloud = scene = None
    if args.input is not None:
        from .lasfile import read_cloud

        with stages("read " + args.input.suffix.lstrip(".").upper()):
            cloud = read_cloud(args.input, args.unit_m)
        name, x, y, z, true_ground = args.input.name, cloud.x, cloud.y, cloud.z, cloud.true_ground
        figure = args.figure or Path("build/demo") / (args.input.stem + ".png")
        unit_note = "" if cloud.unit_m == 1.0 else f" (converted to metres, 1 unit = {cloud.unit_m:.7g} m)"
    else:
        from .scene import GROUND, make_scene

        with stages("scene generation"):
            scene = make_scene(args.points, args.seed)
        name, x, y, z, true_ground = scene.name, scene.x, scene.y, scene.z, scene.classification == GROUND
        figure = args.figure or Path("build/demo/ground_demo.png")
        unit_note = ""
    print(f"{name}: {x.size:,} points over {np.ptp(x):.0f} m x {np.ptp(y):.0f} m{unit_note}", flush=True)

    progress = not args.no_progress and sys.stderr.isatty()
    ground = classify_ground(x, y, z, params, stages, progress, log=lambda line: print(line, flush=True))

    with stages("figure"):
        figure.parent.mkdir(parents=True, exist_ok=True)
        terrain = scene.terrain if scene is not None else None
        draw_figure(figure, name, x, y, z, ground, true_ground, terrain)
    if args.output is not None:
        from .lasfile import write_classified

        with stages("write " + args.output.suffix.lstrip(".").upper()):
            write_classified(args.output, ground, cloud, x, y, z)

    print(f"\n{int(ground.sum()):,} of {x.size:,} points classified as ground\n")
    print(stages.table())
    accuracy = None
    if true_ground is None:
        print("\nthe input has no ground labels (class 2): no accuracy to report")
    else:
        accuracy = Accuracy.of(ground, true_ground)
        print("\naccuracy against the " + ("scene's truth" if scene is not None else "file's class 2 labels"))
        print(accuracy.table())
        classes = cloud.classification if cloud is not None else scene.classification
        wrong = ground & ~true_ground
        if wrong.any():
            by_class = np.bincount(classes[wrong], minlength=256)
            print("other classified as ground, by true class: "
                  + ", ".join(f"{c}: {by_class[c]:,}" for c in np.flatnonzero(by_class)))  # fmt: skip
            height = height_above_labelled_ground(x, y, z, wrong, true_ground)
            near = height[np.isfinite(height)]
            if cloud is not None and near.size:  # a file's labels may leave ground out
                print(
                    f"  of these, {near.size:,} have labelled ground within 5 m; "
                    f"{np.mean(np.abs(near) <= 0.2):.0%} lie within 0.2 m of its height "
                    f"(median {np.median(near):+.2f} m): ground left unlabelled, or objects at ground level"
                )
    print(f"\nfigure: {figure}" + (f"\nclassified cloud: {args.output}" if args.output else ""))
    return Outcome(ground, accuracy, stages, figure)


if __name__ == "__main__":
    main()
