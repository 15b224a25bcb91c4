"""What a classification run reports: the stage times as a table, the JSON
report (counts, timings, accuracy against the input's labels) and the
figure (a top view coloured by class or error, and a cross-section)."""

import json
import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray
from scipy.spatial import cKDTree

from .accuracy import Accuracy
from .errors import MissingDependencyError
from .outputs import atomic_output

if TYPE_CHECKING:
    from .terrain import Terrain

# A type II point this close to the height of its labelled neighbours is
# likely ground that the labels left out (or an object at ground level).
NEAR_LABELLED_GROUND_M = 0.2
LABELLED_GROUND_REACH_M = 5.0


def stage_table(seconds: Mapping[str, float]) -> str:
    """The seconds of each stage and their total, one stage a line."""
    width = max([len(name) for name in seconds] + [len("total")])
    lines = [f"{'stage':<{width}}  seconds"]
    lines += [f"{name:<{width}}  {sec:7.2f}" for name, sec in seconds.items()]
    lines.append(f"{'total':<{width}}  {sum(seconds.values()):7.2f}")
    return "\n".join(lines)


def height_above_labelled_ground(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    points: NDArray[np.bool_],
    true_ground: NDArray[np.bool_],
    reach_m: float = LABELLED_GROUND_REACH_M,
) -> NDArray[np.float64]:
    """Height of each of `points` (a mask) above the mean elevation of its
    four nearest labelled ground points, NaN where these are not all within
    `reach_m`. Tells objects from ground that the labels left out."""
    tree = cKDTree(np.column_stack([x[true_ground], y[true_ground]]))
    distance, near = tree.query(np.column_stack([x[points], y[points]]), k=4, distance_upper_bound=reach_m)
    found = np.isfinite(distance).all(axis=1)
    height = np.full(found.size, np.nan)
    height[found] = z[points][found] - z[true_ground][near[found]].mean(axis=1)
    return height


def accuracy_section(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    ground: NDArray[np.bool_],
    true_ground: NDArray[np.bool_],
    classification: NDArray[np.uint8],
) -> dict[str, Any]:
    """The accuracy against the labels, the true classes of the type II
    points, and how many of these lie at the height of labelled ground."""
    accuracy = Accuracy.of(ground, true_ground)
    wrong = ground & ~true_ground
    by_class = np.bincount(classification[wrong], minlength=256)
    section: dict[str, Any] = accuracy.as_dict()
    section["type_ii_by_true_class"] = {str(c): int(by_class[c]) for c in np.flatnonzero(by_class)}
    if wrong.any() and true_ground.sum() >= 4:
        height = height_above_labelled_ground(x, y, z, wrong, true_ground)
        near = height[np.isfinite(height)]
        section["type_ii_with_labelled_ground_within_5_m"] = int(near.size)
        section["of_these_within_0_2_m_of_its_height"] = int(np.sum(np.abs(near) <= NEAR_LABELLED_GROUND_M))
    return section


def write_json(path: str | os.PathLike[str], report: Mapping[str, Any]) -> None:
    """Writes the report as indented JSON, atomically."""
    text = json.dumps(report, indent=2) + "\n"
    with atomic_output(path) as temporary:
        temporary.write_text(text)


# Colours of the figure: class, or error kind when the truth is known.
COLOURS = {
    "ground": "#c8a165",
    "other": "#2f6b3b",
    "type I": "#d62728",
    "type II": "#1f4fd6",
}


def categories(predicted_ground: NDArray[np.bool_], true_ground: NDArray[np.bool_] | None = None) -> NDArray[np.uint8]:
    """0 ground, 1 other, 2 type I error, 3 type II error, per point."""
    cat = np.where(predicted_ground, 0, 1).astype(np.uint8)
    if true_ground is not None:
        cat[~predicted_ground & true_ground] = 2
        cat[predicted_ground & ~true_ground] = 3
    return cat


def draw_figure(
    path: str | os.PathLike[str],
    title: str,
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    z: NDArray[np.float64],
    predicted_ground: NDArray[np.bool_],
    true_ground: NDArray[np.bool_] | None = None,
    terrain: Callable[[NDArray[np.float64], NDArray[np.float64]], NDArray[np.float64]] | None = None,
    unit: str = "m",
    dtm: "Terrain | None" = None,
) -> None:
    """A PNG: the top view (beside a hillshade of `dtm`, when given, in the
    cloud's coordinates) above a west-east cross-section through the middle
    of the cloud. A pixel of the top view shows what is seen from above, an
    object (other) over ground, unless it holds an error: type I shows over
    type II over everything else. Needs matplotlib."""
    try:
        import matplotlib
    except ImportError:
        raise MissingDependencyError(
            "the figure needs matplotlib: pip install 'korval[figure]' (or matplotlib)"
        ) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    names = ["ground", "other", "type I", "type II"]
    cat = categories(predicted_ground, true_ground)
    x0, y0 = x.min(), y.min()
    width, height = x.max() - x0, y.max() - y0
    density = x.size / max(width * height, 1e-9)
    pixel = max(max(width, height) / 900.0, 2.0 / np.sqrt(density))
    cols, rows = int(width / pixel) + 1, int(height / pixel) + 1
    cell = (((y - y0) / pixel).astype(np.int64)) * cols + ((x - x0) / pixel).astype(np.int64)
    rank = np.array([0, 1, 3, 2])  # type I over type II over other over ground (and back)
    top_rank = np.full(rows * cols, -1, dtype=np.int64)
    np.maximum.at(top_rank, cell, rank[cat])
    image = np.where(top_rank < 0, np.nan, rank[np.maximum(top_rank, 0)]).reshape(rows, cols)

    # Cross-section: a west-east strip through the middle, wide enough to hold points.
    strip = max(1.0, 1500.0 / (density * max(width, 1e-9)))
    in_strip = np.abs(y - (y0 + height / 2)) <= strip / 2
    order = np.lexsort((cat[in_strip] == 0, cat[in_strip] >= 2))  # other first, then ground, errors on top

    ratios = {"height_ratios": [max(height / max(width, 1e-9), 0.35) * 10, 3.2]}
    if dtm is None:
        fig, (top, side) = plt.subplots(2, 1, figsize=(10, 12.5), gridspec_kw=ratios)
    else:
        fig = plt.figure(figsize=(20, 12.5))
        grid = fig.add_gridspec(2, 2, **ratios)
        top, shade, side = fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[0, 1]), fig.add_subplot(grid[1, :])
        _draw_hillshade(shade, dtm, x0, y0, width, height, unit)
    cmap = ListedColormap([COLOURS[k] for k in names])
    top.imshow(image, origin="lower", cmap=cmap, vmin=-0.5, vmax=3.5, interpolation="nearest",
               extent=(0, cols * pixel, 0, rows * pixel))  # fmt: skip
    top.axhspan(height / 2 - strip / 2, height / 2 + strip / 2, color="black", alpha=0.25, lw=0)
    top.axhline(height / 2, color="black", lw=0.6, ls="--")
    top.set_title(f"{title}: top view")
    top.set_xlabel(f"easting from the west edge ({unit})")
    top.set_ylabel(f"northing from the south edge ({unit})")
    counts = np.bincount(cat, minlength=4)
    shown = [k for k in range(4) if counts[k] or k < 2]
    top.legend(
        handles=[Patch(color=COLOURS[names[k]], label=f"{names[k]} ({counts[k]:,} points)") for k in shown],
        loc="upper right", fontsize=8, framealpha=0.9,
    )  # fmt: skip

    sx, sz, sc = x[in_strip][order] - x0, z[in_strip][order], cat[in_strip][order]
    side.scatter(sx, sz, c=[COLOURS[names[k]] for k in sc], s=3, linewidths=0)
    line_x = np.linspace(x0, x0 + width, 2000)
    if terrain is not None:
        side.plot(line_x - x0, terrain(line_x, np.full_like(line_x, y0 + height / 2)), color="black", lw=0.8,
                  ls=":", label="true terrain", zorder=3)  # fmt: skip
    if dtm is not None:
        rows, cols = dtm.values.shape
        col = np.floor((line_x - dtm.transform.c) / dtm.cell_size).astype(np.int64)
        row = int(np.floor((dtm.transform.f - (y0 + height / 2)) / dtm.cell_size))
        along = (col >= 0) & (col < cols) & (0 <= row < rows)
        profile = dtm.values[min(max(row, 0), rows - 1), col[along]]
        side.plot(line_x[along] - x0, profile, color="#7a4b1f", lw=0.9, label="DTM", zorder=3)
    if terrain is not None or dtm is not None:
        side.legend(loc="upper right", fontsize=8)
    side.set_title(f"cross-section: the {strip:.1f} {unit} wide strip along the dashed line")
    side.set_xlabel(f"easting from the west edge ({unit})")
    side.set_ylabel(f"elevation ({unit})")
    side.set_xlim(0, width)
    fig.tight_layout()
    try:
        with atomic_output(path) as temporary:
            fig.savefig(temporary, dpi=110, format="png")
    finally:
        plt.close(fig)


def hillshade(
    values: NDArray[np.float64], cell: float, azimuth_deg: float = 315.0, altitude_deg: float = 45.0
) -> NDArray[np.float64]:
    """The brightness (0 to 1) of a DTM (row 0 northernmost) lit from
    `azimuth_deg` (clockwise from north) at `altitude_deg` above the
    horizon; NaN where the DTM is."""
    rise_south, rise_east = np.gradient(values, cell)  # rows run south
    slope = np.arctan(np.hypot(rise_east, rise_south))
    # The downhill direction's azimuth: the surface faces away from its rise.
    aspect = np.arctan2(-rise_east, rise_south)
    azimuth, altitude = np.radians(azimuth_deg), np.radians(altitude_deg)
    lit = np.sin(altitude) * np.cos(slope) + np.cos(altitude) * np.sin(slope) * np.cos(azimuth - aspect)
    return np.clip(lit, 0.0, 1.0)


def _draw_hillshade(axes: Any, dtm: "Terrain", x0: float, y0: float, width: float, height: float, unit: str) -> None:
    rows, cols = dtm.values.shape
    west, north, cell = dtm.transform.c - x0, dtm.transform.f - y0, dtm.cell_size
    axes.set_facecolor("#d0d7e0")  # nodata
    axes.imshow(hillshade(dtm.values, cell), cmap="gray", vmin=0, vmax=1, interpolation="nearest",
                extent=(west, west + cols * cell, north - rows * cell, north))  # fmt: skip
    finite = dtm.values[np.isfinite(dtm.values)]
    span = f", {finite.min():.1f} to {finite.max():.1f} {unit}" if finite.size else ", no ground"
    axes.set_title(f"DTM: hillshade of the TIN of the ground, {cell:g} {unit} cells{span}")
    axes.set_xlim(0, width)
    axes.set_ylim(0, height)
    axes.set_xlabel(f"easting from the west edge ({unit})")
    axes.set_ylabel(f"northing from the south edge ({unit})")
