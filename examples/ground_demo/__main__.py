"""Ground classification demo: python -m ground_demo --help"""

import argparse
import logging
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korval import Accuracy, classify_ground
from korval.cli import add_parameter_options, parameters_from
from korval.report import draw_figure, stage_table
from korval.stages import Stages

from .scene import GROUND, make_scene


@dataclass
class Outcome:
    ground: np.ndarray
    accuracy: Accuracy
    timings: dict[str, float]
    figure: Path


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m ground_demo",
        description="Classify ground in a synthetic airborne scene with korval, print the accuracy against "
        "the scene's truth and the time of each stage, and draw a figure. For LAS/LAZ files, use "
        "'korval ground'.",
    )
    parser.add_argument("--points", type=int, default=1_000_000, help="size of the synthetic scene (default 1e6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic scene (default 7)")
    parser.add_argument("--figure", type=Path, default=Path("build/demo/ground_demo.png"), help="PNG to write")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    add_parameter_options(parser)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    params = parameters_from(args)
    log = logging.getLogger("korval")
    handler = logging.StreamHandler(sys.stdout)
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    try:
        return run(args, params)
    finally:  # a caller's logger is left as it was (the tests call main)
        log.removeHandler(handler)


def run(args, params):
    timings = {}
    stages = Stages(timings)
    with stages("scene generation"):
        scene = make_scene(args.points, args.seed)
    true_ground = scene.classification == GROUND
    print(f"{scene.name}: {scene.x.size:,} points over {np.ptp(scene.x):.0f} m x {np.ptp(scene.y):.0f} m", flush=True)
    progress = not args.no_progress and sys.stderr.isatty()
    ground = classify_ground(scene.x, scene.y, scene.z, params=params, progress=progress, timings=timings)
    with stages("figure"):
        args.figure.parent.mkdir(parents=True, exist_ok=True)
        draw_figure(args.figure, scene.name, scene.x, scene.y, scene.z, ground, true_ground, scene.terrain)

    print(f"\n{int(ground.sum()):,} of {scene.x.size:,} points classified as ground\n")
    print(stage_table(timings))
    accuracy = Accuracy.of(ground, true_ground)
    print("\naccuracy against the scene's truth")
    print(accuracy.table())
    wrong = ground & ~true_ground
    if wrong.any():
        by_class = np.bincount(scene.classification[wrong], minlength=256)
        print("other classified as ground, by true class: "
              + ", ".join(f"{c}: {by_class[c]:,}" for c in np.flatnonzero(by_class)))  # fmt: skip
    print(f"\nfigure: {args.figure}")
    return Outcome(ground, accuracy, timings, args.figure)


if __name__ == "__main__":
    main()
