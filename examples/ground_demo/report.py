"""What the demo prints and draws: stage times, the accuracy table against
the truth, and the figure (top view coloured by class, cross-section)."""

import contextlib
import time
from dataclasses import dataclass

import numpy as np


class Stages:
    """Wall-clock time per named stage; a stage entered again accumulates."""

    def __init__(self):
        self.seconds = {}

    @contextlib.contextmanager
    def __call__(self, name):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start

    def table(self):
        width = max(len(name) for name in self.seconds)
        lines = [f"{'stage':<{width}}  seconds"]
        lines += [f"{name:<{width}}  {sec:7.2f}" for name, sec in self.seconds.items()]
        lines.append(f"{'total':<{width}}  {sum(self.seconds.values()):7.2f}")
        return "\n".join(lines)


@dataclass
class Accuracy:
    """Confusion counts of a ground / non-ground classification."""

    ground_as_ground: int
    ground_as_other: int  # type I errors: ground rejected
    other_as_ground: int  # type II errors: objects accepted as ground
    other_as_other: int

    @classmethod
    def of(cls, predicted_ground, true_ground):
        p, t = np.asarray(predicted_ground, bool), np.asarray(true_ground, bool)
        return cls(int(np.sum(p & t)), int(np.sum(~p & t)), int(np.sum(p & ~t)), int(np.sum(~p & ~t)))

    @property
    def n(self):
        return self.ground_as_ground + self.ground_as_other + self.other_as_ground + self.other_as_other

    @property
    def type_i(self):
        """Share of the true ground classified as non-ground."""
        return self.ground_as_other / max(1, self.ground_as_ground + self.ground_as_other)

    @property
    def type_ii(self):
        """Share of the true non-ground classified as ground."""
        return self.other_as_ground / max(1, self.other_as_ground + self.other_as_other)

    @property
    def total_error(self):
        return (self.ground_as_other + self.other_as_ground) / max(1, self.n)

    @property
    def kappa(self):
        """Cohen's kappa: agreement beyond what the two class shares give by chance."""
        n = self.n
        observed = (self.ground_as_ground + self.other_as_other) / n
        true_ground = self.ground_as_ground + self.ground_as_other
        predicted_ground = self.ground_as_ground + self.other_as_ground
        chance = (true_ground * predicted_ground + (n - true_ground) * (n - predicted_ground)) / (n * n)
        return (observed - chance) / (1.0 - chance) if chance < 1.0 else 1.0

    def table(self):
        rows = [
            ("", "classified ground", "classified other"),
            ("true ground", f"{self.ground_as_ground:,}", f"{self.ground_as_other:,}"),
            ("true other", f"{self.other_as_ground:,}", f"{self.other_as_other:,}"),
        ]
        lines = [f"{a:<12}{b:>20}{c:>20}" for a, b, c in rows]
        lines += [
            f"type I error   {100 * self.type_i:6.2f} %  (ground classified as other)",
            f"type II error  {100 * self.type_ii:6.2f} %  (other classified as ground)",
            f"total error    {100 * self.total_error:6.2f} %",
            f"Cohen's kappa  {100 * self.kappa:6.2f} %",
        ]
        return "\n".join(lines)


def height_above_labelled_ground(x, y, z, points, true_ground, reach_m=5.0):
    """Height of each of `points` (a mask) above the mean elevation of its
    four nearest labelled ground points, NaN where these are not all within
    `reach_m`. Tells objects from ground that the labels left out."""
    from scipy.spatial import cKDTree

    tree = cKDTree(np.column_stack([x[true_ground], y[true_ground]]))
    distance, near = tree.query(np.column_stack([x[points], y[points]]), k=4, distance_upper_bound=reach_m)
    found = np.isfinite(distance).all(axis=1)
    height = np.full(found.size, np.nan)
    height[found] = z[points][found] - z[true_ground][near[found]].mean(axis=1)
    return height


# Colours of the figure: class, or error kind when the truth is known.
COLOURS = {
    "ground": "#c8a165",
    "other": "#2f6b3b",
    "type I": "#d62728",
    "type II": "#1f4fd6",
}


def categories(predicted_ground, true_ground=None):
    """0 ground, 1 other, 2 type I error, 3 type II error, per point."""
    cat = np.where(predicted_ground, 0, 1).astype(np.uint8)
    if true_ground is not None:
        cat[~predicted_ground & true_ground] = 2
        cat[predicted_ground & ~true_ground] = 3
    return cat


def draw_figure(path, title, x, y, z, predicted_ground, true_ground=None, terrain=None, unit="m"):
    """Top view above a west-east cross-section through the middle of the
    cloud. A pixel of the top view shows what is seen from above, an object
    (other) over ground, unless it holds an error: type I shows over type II
    over everything else."""
    import matplotlib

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
    image = np.full(rows * cols, -1, dtype=np.int64)
    np.maximum.at(image, cell, rank[cat])
    image = np.where(image < 0, np.nan, rank[np.maximum(image, 0)]).reshape(rows, cols)

    # Cross-section: a west-east strip through the middle, wide enough to hold points.
    strip = max(1.0, 1500.0 / (density * max(width, 1e-9)))
    in_strip = np.abs(y - (y0 + height / 2)) <= strip / 2
    order = np.lexsort((cat[in_strip] == 0, cat[in_strip] >= 2))  # other first, then ground, errors on top

    fig, (top, side) = plt.subplots(
        2, 1, figsize=(10, 12.5), gridspec_kw={"height_ratios": [max(height / width, 0.35) * 10, 3.2]}
    )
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
    if terrain is not None:
        line_x = np.linspace(x0, x0 + width, 2000)
        side.plot(line_x - x0, terrain(line_x, np.full_like(line_x, y0 + height / 2)), color="black", lw=0.8,
                  ls=":", label="true terrain", zorder=3)  # fmt: skip
        side.legend(loc="upper right", fontsize=8)
    side.set_title(f"cross-section: the {strip:.1f} {unit} wide strip along the dashed line")
    side.set_xlabel(f"easting from the west edge ({unit})")
    side.set_ylabel(f"elevation ({unit})")
    side.set_xlim(0, width)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
