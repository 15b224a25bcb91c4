"""The terrain a classifier's ground gives, next to the terrain of the
reference: each ground set becomes a TIN (Delaunay, linear on its
triangles) read at the centres of 1 m cells, and the two rasters are
compared where the reference is close (a reference ground point within
COMPARED_WITHIN_M of the cell centre, or, for the synthetic scenes whose
surface is known exactly, a point of the cloud there). Per scene and
classifier: the DTM's bias, MAE, RMSE, 95th percentile of |error| and the
share of cells beyond 0.3 / 0.5 / 1 m, with the labels' type I, type II,
total error and kappa.

    python -m bench.dtm_accuracy                       # every scene
    python -m bench.dtm_accuracy --scenes Topography,forest-12 --markdown build/dtm.md

Scenes: Topography.las (ground labelled class 2 by its producer, a thinned
lower envelope), the eight ISPRS samples, and the seeded synthetic scenes
of bench/dense_scene.py (compared against their true surface). The
classifiers: korval at its defaults (its dense ground stage,
korval.stages.dense, off), korval with the stage on (DENSE_PARAMETERS; its
DTM takes the ground's local planes where the stage lays patches, as
korval.classify_terrain's does), and the cloth simulation filter with the
settings of bench/ground_peers.py.
"""

from __future__ import annotations

import argparse
import dataclasses
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
from scipy.interpolate import LinearNDInterpolator
from scipy.spatial import cKDTree

import korval
from bench import dense_scene
from bench.ground_accuracy import DATA, SAMPLES, isprs_sample, real_tile
from bench.ground_peers import csf_ground, csf_unavailable
from korval.terrain import ground_plane_heights

# A cell is compared when the reference has ground this close to its centre:
# farther away both TINs only bridge a hole, and their difference says more
# about the hole than about the classifier.
COMPARED_WITHIN_M = 3.0
CELL_M = 1.0
BEYOND_M = (0.3, 0.5, 1.0)


@dataclasses.dataclass(eq=False)
class Scene:
    name: str
    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    ground: np.ndarray  # the reference labels
    # The true surface z(x, y) of a synthetic scene; None: the reference
    # terrain is the TIN of the reference ground.
    surface: Callable[[np.ndarray, np.ndarray], np.ndarray] | None = None


def cell_centres(x: np.ndarray, y: np.ndarray, cell: float = CELL_M) -> tuple[np.ndarray, np.ndarray]:
    """Centres of the cells of `cell` metres covering the points, anchored
    at multiples of the cell size, flattened row by row."""
    columns = np.arange(np.floor(x.min() / cell), np.ceil(x.max() / cell)) * cell + cell / 2
    rows = np.arange(np.floor(y.min() / cell), np.ceil(y.max() / cell)) * cell + cell / 2
    cx, cy = np.meshgrid(columns, rows)
    return cx.ravel(), cy.ravel()


def tin(x: np.ndarray, y: np.ndarray, z: np.ndarray, at_x: np.ndarray, at_y: np.ndarray) -> np.ndarray:
    """The TIN of the points read at (at_x, at_y): NaN outside their hull,
    or everywhere with fewer than three points not on one line."""
    if x.size < 3:
        return np.full(at_x.size, np.nan)
    x0, y0 = x.min(), y.min()  # Delaunay in local coordinates: no lost digits
    try:
        interpolate = LinearNDInterpolator(np.column_stack([x - x0, y - y0]), z)
    except Exception:  # scipy's QhullError: all points on a line
        return np.full(at_x.size, np.nan)
    return interpolate(at_x - x0, at_y - y0)


@dataclasses.dataclass(frozen=True)
class DtmErrors:
    cells: int  # cells compared
    missing: float  # share of those where the classifier's TIN has no value
    bias: float
    mae: float
    rmse: float
    p95: float
    beyond: tuple[float, ...]  # shares of cells beyond BEYOND_M

    @classmethod
    def of(cls, predicted: np.ndarray, reference: np.ndarray) -> DtmErrors:
        """Errors over the cells where `reference` is a number; a cell the
        prediction leaves empty counts in `missing` and nowhere else."""
        compared = np.isfinite(reference)
        error = (predicted - reference)[compared]
        have = np.isfinite(error)
        missing = 1.0 - have.mean() if error.size else 1.0
        error = error[have]
        if error.size == 0:
            return cls(int(compared.sum()), missing, *([np.nan] * 4), tuple(np.nan for _ in BEYOND_M))
        magnitude = np.abs(error)
        return cls(
            int(compared.sum()),
            float(missing),
            float(error.mean()),
            float(magnitude.mean()),
            float(np.sqrt(np.mean(error**2))),
            float(np.percentile(magnitude, 95)),
            tuple(float((magnitude > b).mean()) for b in BEYOND_M),
        )


def reference_terrain(scene: Scene) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cell centres and the reference terrain there, NaN where it is not
    compared."""
    cx, cy = cell_centres(scene.x, scene.y)
    if scene.surface is None:
        g = scene.ground
        reference = tin(scene.x[g], scene.y[g], scene.z[g], cx, cy)
        near = cKDTree(np.column_stack([scene.x[g], scene.y[g]]))
    else:
        reference = scene.surface(cx, cy)
        near = cKDTree(np.column_stack([scene.x, scene.y]))
    distance, _ = near.query(np.column_stack([cx, cy]), distance_upper_bound=COMPARED_WITHIN_M)
    reference[~np.isfinite(distance)] = np.nan
    return cx, cy, reference


def dtm_errors(scene: Scene, predicted: np.ndarray, terrain=None, params: korval.Parameters | None = None) -> DtmErrors:
    """The DTM errors of a ground mask on the scene; `terrain` passes
    reference_terrain(scene) when it is already at hand. With `params`, the
    DTM is korval's: the ground's local planes where the dense ground stage
    lays patches (korval.terrain.ground_plane_heights), the TIN elsewhere."""
    cx, cy, reference = reference_terrain(scene) if terrain is None else terrain
    p = predicted
    heights = tin(scene.x[p], scene.y[p], scene.z[p], cx, cy)
    if params is not None:
        planes = ground_plane_heights(scene.x, scene.y, scene.z, p, cx, cy, params)
        heights = np.where(np.isnan(planes), heights, planes)
    return DtmErrors.of(heights, reference)


def korval_today(scene: Scene) -> np.ndarray:
    """korval at its defaults: the dense ground stage off."""
    return korval.classify_ground(scene.x, scene.y, scene.z)


def korval_refined(scene: Scene) -> np.ndarray:
    """korval with the dense ground stage on (DENSE_PARAMETERS)."""
    return korval.classify_ground(scene.x, scene.y, scene.z, params=korval.DENSE_PARAMETERS)


def cloth(scene: Scene) -> np.ndarray:
    return csf_ground(scene.x, scene.y, scene.z)


def reference_labels(scene: Scene) -> np.ndarray:
    return scene.ground


# The parameters whose DTM takes the ground's local planes, per classifier.
PLANES = {"korval": korval.DENSE_PARAMETERS}

CLASSIFIERS: dict[str, Callable[[Scene], np.ndarray]] = {
    "korval without the dense stage": korval_today,
    "korval": korval_refined,
    "CSF": cloth,
}


def topography() -> Scene:
    tile = real_tile("Topography.las")
    return Scene("Topography", tile.x, tile.y, tile.z, tile.ground)


def isprs(name: str) -> Callable[[], Scene]:
    def load() -> Scene:
        s = isprs_sample(name)
        return Scene(name, s.x, s.y, s.z, s.ground)

    return load


def synthetic(kind: str, density: float) -> Callable[[], Scene]:
    def make() -> Scene:
        s = dense_scene.make(kind, density)
        return Scene(f"{kind}-{density:g}", s.x, s.y, s.z, s.ground, s.surface)

    return make


SCENES: dict[str, Callable[[], Scene]] = {
    "Topography": topography,
    **{name: isprs(name) for name in SAMPLES},
    "forest-12": synthetic("forest", 12),
    "forest-50": synthetic("forest", 50),
    "forest-500": synthetic("forest", 500),
    "uls-300": synthetic("uls", 300),
}


HEADER = (
    "| scene | classifier | type I | type II | total | kappa | bias m | MAE m | RMSE m | p95 m "
    "| >0.3 m | >0.5 m | >1 m | cells | s |"
)


def table_row(scene: str, classifier: str, accuracy: korval.Accuracy, dtm: DtmErrors, seconds: float) -> str:
    labels = [100 * accuracy.type_i, 100 * accuracy.type_ii, 100 * accuracy.total_error, 100 * accuracy.kappa]
    cells = [f"{v:.2f}" for v in labels]
    cells += [f"{dtm.bias:+.3f}", f"{dtm.mae:.3f}", f"{dtm.rmse:.3f}", f"{dtm.p95:.3f}"]
    cells += [f"{100 * b:.1f} %" for b in dtm.beyond]
    cells += [f"{dtm.cells:,}", f"{seconds:.1f}"]
    return f"| {scene} | {classifier} | " + " | ".join(cells) + " |"


def run(scene_names: list[str], classifier_names: list[str]) -> list[str]:
    lines = [HEADER, "|---|---|" + "---:|" * 13]
    print(lines[0], flush=True)
    for scene_name in scene_names:
        scene = SCENES[scene_name]()
        terrain = reference_terrain(scene)
        classifiers = dict(CLASSIFIERS)
        if scene.surface is not None:
            classifiers["reference labels"] = reference_labels
        for name, classify in classifiers.items():
            if name not in classifier_names and name != "reference labels":
                continue
            start = time.perf_counter()
            predicted = classify(scene)
            seconds = time.perf_counter() - start
            row = table_row(
                f"{scene.name} ({scene.x.size:,} pts)",
                name,
                korval.Accuracy.of(predicted, scene.ground),
                dtm_errors(scene, predicted, terrain, PLANES.get(name)),
                seconds,
            )
            lines.append(row)
            print(row, flush=True)
    return lines


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.dtm_accuracy", description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenes", default=",".join(SCENES), help="comma-separated, of: " + ", ".join(SCENES))
    parser.add_argument("--classifiers", default=",".join(CLASSIFIERS), help="comma-separated")
    parser.add_argument("--markdown", type=Path, help="write the table to this file as well")
    args = parser.parse_args(argv)
    scenes = args.scenes.split(",")
    unknown = [s for s in scenes if s not in SCENES]
    if unknown:
        parser.error(f"unknown scene(s): {', '.join(unknown)}")
    classifiers = args.classifiers.split(",")
    unavailable = csf_unavailable()
    if unavailable and "CSF" in classifiers:
        print(f"skipped CSF: {unavailable}")
        classifiers.remove("CSF")
    if not DATA.is_dir():
        print(f"skipped the real scenes: {DATA} is absent")
        scenes = [s for s in scenes if SCENES[s].__name__ == "make"]
    lines = run(scenes, classifiers)
    if args.markdown:
        args.markdown.parent.mkdir(parents=True, exist_ok=True)
        args.markdown.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
