"""The classification parameters: one frozen dataclass, every field with its
unit and meaning, and the default set for airborne data.

Lengths are in metres: the classifier works on coordinates in metres
(`korval.read_cloud` converts a file's declared unit).
"""

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any

from .errors import ParameterError

# A block of 2**16 cells is 65 km at 1 m: more than any tile.
MAX_FILL_LEVELS = 16


def _doc(unit: str, text: str) -> dict[str, str]:
    return {"unit": unit, "doc": text}


@dataclass(frozen=True)
class Parameters:
    """Thresholds of `classify_ground`. The defaults suit airborne clouds of
    about 0.2 to 4 points per m²; change a field with `dataclasses.replace`
    or `Parameters(max_slope=0.3)`. Values are checked when the object is made."""

    # Grid
    cell_m: float = field(
        default=1.0, metadata=_doc("m", "edge of a grid cell; about the ground point spacing or finer")
    )
    fill_levels: int = field(
        default=6,
        metadata=_doc("levels", "an empty cell is filled from up to cell_m * 2**fill_levels away (64 m)"),
    )
    # Objects
    max_window_m: float = field(
        default=18.0, metadata=_doc("m", "half-width of the widest opening; more than half the widest building")
    )
    max_slope: float = field(
        default=0.2, metadata=_doc("m/m", "steepest terrain the openings leave (rise per metre of half-width)")
    )
    nearest_fill_m: float = field(
        default=3.0,
        metadata=_doc(
            "m",
            "the openings also see the lowest surface with each empty cell this close to a point taking the "
            "nearest cell's lowest point, so that a wall stays a step (0: not)",
        ),
    )
    terrain_max_slope: float = field(
        default=0.4,
        metadata=_doc("m/m", "steepest terrain left inside object regions that continue the terrain ..."),
    )
    terrace_step_m: float = field(default=1.0, metadata=_doc("m", "... their rim lying less than this below them ..."))
    continued_share: float = field(
        default=0.3, metadata=_doc("share", "... on at least this share of it, with vegetation on less (1: no test)")
    )
    steep_share: float = field(
        default=0.5,
        metadata=_doc(
            "share", "... or steeper than terrain_max_slope on less than this share of their area (0: no test) ..."
        ),
    )
    wall_slope: float = field(
        default=2.0, metadata=_doc("m/m", "... and of their edge's steps, a step steeper than this being a wall ...")
    )
    embankment_min_m: float = field(
        default=2.0, metadata=_doc("m", "... and rising more than this above continued_share of their rim")
    )
    detached_area_m2: float = field(
        default=100.0,
        metadata=_doc(
            "m²",
            "terrain cut off by objects or steps in pieces smaller than this is an object when "
            "it lies wholly above the terrain around it, a larger piece when it lies so above the other "
            "pieces this large (0: no test)",
        ),
    )
    # Labels, against the terrain model
    above_m: float = field(default=0.25, metadata=_doc("m", "a point up to this far above the terrain is ground ..."))
    above_per_slope_m: float = field(
        default=1.25, metadata=_doc("m", "... plus this much per unit of terrain slope (m/m), and as much more below")
    )
    supported_per_slope_m: float = field(
        default=0.3,
        metadata=_doc(
            "m",
            "... in place of above_per_slope_m where dense points support the terrain model (most cells "
            "around hold terrain, on a plane within a fifth of above_m)",
        ),
    )
    below_m: float = field(default=1.0, metadata=_doc("m", "a point down to this far below the terrain is ground"))
    bump_reach_m: float = field(
        default=5.0,
        metadata=_doc(
            "m",
            "where dense points do not support the terrain model, a point is not ground when it stands out of "
            "the plane of the terrain cells within this reach (its own cell left out; 0: no test) ...",
        ),
    )
    bump_min_m: float = field(
        default=0.75, metadata=_doc("m", "... by more than this and by three times their spread about it")
    )
    # Low outliers: pits no terrain has
    outlier_below_m: float = field(
        default=5.0, metadata=_doc("m", "a pit in the terrain model deeper than this (0: no test) ...")
    )
    outlier_reach_m: float = field(
        default=3.0, metadata=_doc("m", "... and narrower than twice this holds low outliers, never ground")
    )
    # Densification: ground grows into what the openings flattened
    grow_max_m: float = field(
        default=1.5, metadata=_doc("m", "a point joins the ground at most this far from the ground facet under it ...")
    )
    grow_max_angle_deg: float = field(
        default=15.0, metadata=_doc("degrees", "... and at most this steeply off it from each of the facet's corners")
    )
    grow_step_m: float = field(
        default=1.0,
        metadata=_doc("m", "a step: facet corners differing by more than this; ground behind its edge is no lower"),
    )
    grow_noise_m: float = field(
        default=0.1,
        metadata=_doc("m", "... or this much farther for a lone return where dense points do not support the terrain"),
    )
    grow_rounds: int = field(default=2, metadata=_doc("rounds", "growth rounds, each from the ground grown so far"))
    # Summits: sparse returns from bushes that every test before took for ground
    summit_reach_m: float = field(
        default=7.0,
        metadata=_doc(
            "m",
            "where dense points do not support the terrain model, a ground point standing above all but one of "
            "the other ground points within this reach, with ground on every side (0: no test) ...",
        ),
    )
    summit_min_m: float = field(default=0.5, metadata=_doc("m", "... by more than this is not ground"))

    def __post_init__(self) -> None:
        for problem in _problems(self):
            raise ParameterError(problem)


def _problems(p: Parameters) -> list[str]:
    """What is out of range, as messages; empty when the set is sound."""
    problems = []
    for name in ("cell_m", "max_slope", "terrain_max_slope", "wall_slope"):
        if not (math.isfinite(getattr(p, name)) and getattr(p, name) > 0):
            problems.append(f"{name} must be finite and > 0 (got {getattr(p, name)})")
    for name in (
        "max_window_m",
        "above_m",
        "above_per_slope_m",
        "supported_per_slope_m",
        "below_m",
        "outlier_below_m",
        "outlier_reach_m",
        "grow_max_m",
        "grow_step_m",
        "grow_noise_m",
        "terrace_step_m",
        "detached_area_m2",
        "embankment_min_m",
        "nearest_fill_m",
        "bump_reach_m",
        "bump_min_m",
        "summit_reach_m",
        "summit_min_m",
    ):
        if not (math.isfinite(getattr(p, name)) and getattr(p, name) >= 0):
            problems.append(f"{name} must be finite and >= 0 (got {getattr(p, name)})")
    if not 0 <= p.grow_max_angle_deg <= 90:
        problems.append(f"grow_max_angle_deg must be 0 to 90 (got {p.grow_max_angle_deg})")
    for name in ("continued_share", "steep_share"):
        if not 0 <= getattr(p, name) <= 1:
            problems.append(f"{name} must be 0 to 1 (got {getattr(p, name)})")
    if not 0 <= p.fill_levels <= MAX_FILL_LEVELS:
        problems.append(f"fill_levels must be 0 to {MAX_FILL_LEVELS} (got {p.fill_levels})")
    if p.grow_rounds < 0:
        problems.append(f"grow_rounds must be >= 0 (got {p.grow_rounds})")
    return problems


DEFAULT_PARAMETERS = Parameters()


def parameter_fields() -> tuple[dataclasses.Field[Any], ...]:
    """The fields of `Parameters`, in order, with `metadata["unit"]` and
    `metadata["doc"]`: what the command line and the docs are generated from."""
    return dataclasses.fields(Parameters)
