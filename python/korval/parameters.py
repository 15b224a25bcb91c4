"""The classification parameters: one frozen dataclass, every field with its
unit, the stage that reads it and a sentence that says what it does; the
default set suits airborne data.

Lengths are in metres and areas in m²: the classifier works on coordinates
in metres (`korval.read_cloud` converts a file's declared unit). Nothing but
`cell_m` is counted in cells, so a finer or coarser grid keeps every other
threshold where it was. A set loads from and saves to TOML or JSON
(`Parameters.from_file`, `Parameters.to_file`) with the flat field names.
"""

import dataclasses
import json
import math
import os
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Self

from .errors import ParameterError

# A block of 2**16 cells is 65 km at 1 m: more than any tile.
MAX_FILL_LEVELS = 16
# Bounds that keep a run finite: each opening window, each ring of the
# summit test and each growth round costs a pass over the grid or the
# points, and a grid holds at most 8 km x 8 km of 1 m cells.
MAX_WINDOW_CELLS = 1_000
MAX_REACH_M = 1_000.0
MAX_RING_CELLS = 200
MAX_GROW_ROUNDS = 100

# The stages, in the order they run: the groups of the parameters.
STAGE_NAMES = (
    "lowest surface", "objects", "regions", "pieces", "terrain", "labels", "densification", "summits", "dense ground",
)  # fmt: skip


def _doc(stage: str, unit: str, text: str) -> dict[str, str]:
    assert stage in STAGE_NAMES, stage
    return {"stage": stage, "unit": unit, "doc": text}


@dataclass(frozen=True)
class Parameters:
    """Thresholds of `classify_ground`, grouped by the stage that reads them
    (`metadata["stage"]` of each field). The defaults were tuned on airborne
    clouds of about 0.2 to 4 points per m²; the dense ground stage measures
    the density itself and acts above about 4 ground points per m², with no
    density setting; change a field with `dataclasses.replace`
    or `Parameters(max_slope=0.3)`. Values are checked when the object is
    made: a `ParameterError` names the first one out of range."""

    # lowest surface
    cell_m: float = field(
        default=1.0,
        metadata=_doc("lowest surface", "m", "The edge of a grid cell, about the ground point spacing or finer."),
    )
    fill_levels: int = field(
        default=6,
        metadata=_doc(
            "lowest surface", "levels",
            "An empty cell is filled from known cells up to cell_m * 2**fill_levels away (64 m by default).",
        ),
    )  # fmt: skip
    least_occupied_cells: int = field(
        default=3,
        metadata=_doc(
            "lowest surface", "cells", "A cloud whose points fill fewer grid cells than this gives no terrain model."
        ),
    )
    far_below_m: float = field(
        default=10.0,
        metadata=_doc(
            "lowest surface", "m",
            "A point more than this below the lowest points of the cells within far_reach_m, but those of "
            "far_cluster_m2 lying lowest (multipath echoes), is set aside before anything else: never ground, "
            "and no other point's label depends on it.",
        ),
    )  # fmt: skip
    alone_below_m: float = field(
        default=2.5,
        metadata=_doc(
            "lowest surface", "m",
            "A point more than this below every other cell within alone_reach_m and below the level of the cells "
            "within alone_level_reach_m, but those of far_cluster_m2 lying lowest (alone in a pit: a roof point "
            "copied lower, a short multipath echo), is set aside too (0: no test).",
        ),
    )  # fmt: skip
    alone_reach_m: float = field(
        default=2.0,
        metadata=_doc(
            "lowest surface", "m",
            "A pit that holds a point alone has no other cell within this reach that low: a pit of two cells or "
            "more (a ditch, a stairwell, a cliff's foot) is left to the terrain stages.",
        ),
    )  # fmt: skip
    alone_level_reach_m: float = field(
        default=8.0,
        metadata=_doc(
            "lowest surface", "m",
            "The reach of the cells whose level a point alone in a pit is compared with: wider than a tree crown, "
            "so that a lone ground return under one meets the ground beyond it.",
        ),
    )  # fmt: skip
    far_above_m: float = field(
        default=150.0,
        metadata=_doc(
            "lowest surface", "m",
            "A point more than this above the highest points of the cells within far_reach_m, but those of "
            "far_cluster_m2 lying highest (birds, stray echoes), is set aside too.",
        ),
    )  # fmt: skip
    far_reach_m: float = field(
        default=5.0,
        metadata=_doc("lowest surface", "m", "The reach of the cells a point is compared with for far outliers."),
    )
    far_cluster_m2: float = field(
        default=4.0,
        metadata=_doc(
            "lowest surface", "m²",
            "The area of the cells lying farthest off that the far-outlier test leaves out of the level: the "
            "largest cluster of outliers it finds.",
        ),
    )  # fmt: skip
    # objects
    max_window_m: float = field(
        default=18.0,
        metadata=_doc(
            "objects", "m", "The half-width of the widest opening window, more than half the widest building."
        ),
    )
    max_slope: float = field(
        default=0.2,
        metadata=_doc(
            "objects", "m/m",
            "A cell that an opening lowers by more than this times the window's half-width is an object.",
        ),
    )  # fmt: skip
    nearest_fill_m: float = field(
        default=3.0,
        metadata=_doc(
            "objects", "m",
            "The openings also run over the lowest surface with every empty cell this close to a point taking "
            "the nearest cell's lowest point, so that a wall stays a step (0: they do not).",
        ),
    )  # fmt: skip
    terrain_max_slope: float = field(
        default=0.4,
        metadata=_doc(
            "objects", "m/m",
            "Cells that the openings lower by more than this times the half-width stay objects in regions "
            "returned to the terrain: the steepest terrain kept there.",
        ),
    )  # fmt: skip
    # regions
    terrace_step_m: float = field(
        default=1.0,
        metadata=_doc(
            "regions", "m",
            "An object region continues the terrain where its rim lies less than this below its top, and "
            "terrain cells join a piece across steps (or changes of slope) of at most this.",
        ),
    )  # fmt: skip
    rim_m: float = field(
        default=2.0,
        metadata=_doc("regions", "m", "Terrain cells within this distance of an object region are its rim."),
    )
    continued_share: float = field(
        default=0.3,
        metadata=_doc(
            "regions", "share",
            "An object region returns to the terrain when at least this share of its rim continues it and "
            "less than this share of its cells and rim holds vegetation (1: no region returns this way).",
        ),
    )  # fmt: skip
    steep_share: float = field(
        default=0.5,
        metadata=_doc(
            "regions", "share",
            "An embankment returns to the terrain when less than this share of its area is steeper than "
            "terrain_max_slope and less than this share of its edge steps are walls (0: none returns this way).",
        ),
    )  # fmt: skip
    wall_slope: float = field(
        default=2.0,
        metadata=_doc("regions", "m/m", "A step from the terrain into an object region steeper than this is a wall."),
    )
    embankment_min_m: float = field(
        default=2.0,
        metadata=_doc(
            "regions", "m",
            "An embankment rises more than this above at least continued_share of its rim.",
        ),
    )  # fmt: skip
    # pieces
    detached_area_m2: float = field(
        default=100.0,
        metadata=_doc(
            "pieces", "m²",
            "A piece of terrain cut off by objects or steps and smaller than this is an object when it lies "
            "wholly above the terrain around it, a larger one when it lies so above the other large pieces "
            "(0: no test).",
        ),
    )  # fmt: skip
    raised_spreads: float = field(
        default=2.5,
        metadata=_doc(
            "pieces", "spreads",
            "A piece lies wholly above the terrain around it when every cell of it lies more than above_m plus "
            "this many times that terrain's spread about its local plane above the plane.",
        ),
    )  # fmt: skip
    continued_terrain_m2: float = field(
        default=50.0,
        metadata=_doc(
            "pieces", "m²",
            "An object cell the terrain continues into smoothly over at least this much occupied terrain is "
            "terrain.",
        ),
    )  # fmt: skip
    # terrain
    outlier_below_m: float = field(
        default=5.0,
        metadata=_doc(
            "terrain", "m",
            "A pit in the terrain model deeper than this and narrower than twice outlier_reach_m holds low "
            "outliers, never ground (0: no test).",
        ),
    )  # fmt: skip
    outlier_reach_m: float = field(
        default=3.0,
        metadata=_doc("terrain", "m", "The half-width of the closing that finds the pits of low outliers."),
    )
    # labels
    above_m: float = field(
        default=0.25,
        metadata=_doc("labels", "m", "A point up to this far above the terrain model is ground, on level terrain."),
    )
    below_m: float = field(
        default=1.0,
        metadata=_doc("labels", "m", "A point down to this far below the terrain model is ground, on level terrain."),
    )
    above_per_slope_m: float = field(
        default=1.25,
        metadata=_doc(
            "labels", "m",
            "Both allowances widen by this much per unit of terrain slope (m/m) where dense points do not "
            "support the terrain model.",
        ),
    )  # fmt: skip
    supported_per_slope_m: float = field(
        default=0.3,
        metadata=_doc(
            "labels", "m",
            "Both allowances widen by this much per unit of terrain slope (m/m) where dense points support "
            "the terrain model.",
        ),
    )  # fmt: skip
    supported_cells: int = field(
        default=7,
        metadata=_doc(
            "labels", "cells",
            "Dense points support the terrain model at a cell when at least this many of the 3 x 3 cells "
            "around it hold terrain, on a plane within supported_spread_share of above_m.",
        ),
    )  # fmt: skip
    supported_spread_share: float = field(
        default=0.2,
        metadata=_doc(
            "labels", "share",
            "Dense points support the terrain model where the terrain cells around lie on a plane within this "
            "share of above_m (root mean square): about the ranging noise.",
        ),
    )  # fmt: skip
    bump_reach_m: float = field(
        default=5.0,
        metadata=_doc(
            "labels", "m",
            "A point where dense points do not support the terrain model is tested against the plane of the "
            "terrain cells within this reach, its own cell left out (0: no test).",
        ),
    )  # fmt: skip
    bump_min_m: float = field(
        default=0.75,
        metadata=_doc("labels", "m", "A point standing more than this above the plane of the bump test is a bump."),
    )
    bump_spreads: float = field(
        default=3.0,
        metadata=_doc(
            "labels", "spreads",
            "A bump also stands more than above_m plus this many times the terrain cells' spread about their "
            "plane above it.",
        ),
    )  # fmt: skip
    # densification
    grow_rounds: int = field(
        default=2,
        metadata=_doc("densification", "rounds", "The number of growth rounds, each from the ground grown so far."),
    )
    grow_max_m: float = field(
        default=1.5,
        metadata=_doc(
            "densification", "m", "A point joins the ground at most this far from the ground facet under it."
        ),
    )
    grow_max_angle_deg: float = field(
        default=15.0,
        metadata=_doc(
            "densification", "degrees",
            "A point joins the ground when seen at most this steeply off the facet's plane from each of its "
            "corners.",
        ),
    )  # fmt: skip
    grow_step_m: float = field(
        default=1.0,
        metadata=_doc(
            "densification", "m",
            "A facet whose corners differ by more than this spans a step; the ground behind its edge lies no "
            "lower than this below the corner.",
        ),
    )  # fmt: skip
    grow_noise_m: float = field(
        default=0.1,
        metadata=_doc(
            "densification", "m",
            "A lone return where dense points do not support the terrain may lie this much farther off its "
            "facet than the angle allows.",
        ),
    )  # fmt: skip
    vertex_block_m: float = field(
        default=2.0,
        metadata=_doc(
            "densification", "m", "The TIN of the growth takes the lowest ground point per square block this wide."
        ),
    )
    grow_reach_m: float = field(
        default=4.0,
        metadata=_doc(
            "densification", "m",
            "A point grows only from ground vertices within this distance of its block, and past the TIN's edge "
            "takes the nearest facet within it.",
        ),
    )  # fmt: skip
    grow_hole_m: float = field(
        default=32.0,
        metadata=_doc("densification", "m", "The TIN of the growth spans holes in the ground up to this wide."),
    )
    # summits
    summit_reach_m: float = field(
        default=7.0,
        metadata=_doc(
            "summits", "m",
            "A ground point where dense points do not support the terrain model is compared with the ground "
            "points within this reach, ground lying on every side (0: no test).",
        ),
    )  # fmt: skip
    summit_min_m: float = field(
        default=0.5,
        metadata=_doc(
            "summits", "m",
            "A compared ground point standing more than this above all but one of those ground points is not "
            "ground.",
        ),
    )  # fmt: skip

    # dense ground
    dense_patch_candidates: int = field(
        default=64,
        metadata=_doc(
            "dense ground", "points",
            "A patch of the dense-ground refinement is made as wide as holds about this many ground points at "
            "the density of ground the stage measures.",
        ),
    )  # fmt: skip
    dense_least_candidates: int = field(
        default=24,
        metadata=_doc(
            "dense ground", "points", "A patch holding fewer ground points than this keeps the labels it has."
        ),
    )
    dense_min_side_m: float = field(
        default=1.5,
        metadata=_doc(
            "dense ground", "m",
            "A patch is at least this wide, so that its plane does not follow the ground's noise.",
        ),
    )  # fmt: skip
    dense_max_side_m: float = field(
        default=0.0,
        metadata=_doc(
            "dense ground", "m",
            "Where a patch would have to be wider than this (fewer ground points per m² than "
            "dense_patch_candidates over its square) the stage changes nothing; 0, the default, turns the "
            "stage off, and 4 m lets it act above about 4 ground points per m² (see DENSE_PARAMETERS).",
        ),
    )  # fmt: skip
    dense_density_cell_m: float = field(
        default=4.0,
        metadata=_doc(
            "dense ground", "m",
            "The density of ground points is measured over the square cells this wide that hold one.",
        ),
    )  # fmt: skip
    dense_block_m: float = field(
        default=32.0,
        metadata=_doc(
            "dense ground", "m",
            "The density, and so the patch side, is measured per square block this wide at most (the fill "
            "block cell_m * 2**fill_levels halved until it is no wider), anchored on the grid; a point's label "
            "depends on the points of its block.",
        ),
    )  # fmt: skip
    dense_seed_points: int = field(
        default=8,
        metadata=_doc(
            "dense ground", "points",
            "A patch's first plane is fitted to the lowest point of square cells holding about this many points.",
        ),
    )  # fmt: skip
    dense_below_scales: float = field(
        default=4.0,
        metadata=_doc(
            "dense ground", "scales",
            "A patch's final band keeps points down to this many robust scales of the ground's noise below "
            "its centre, both read from the residuals under that centre.",
        ),
    )  # fmt: skip
    dense_above_scales: float = field(
        default=3.0,
        metadata=_doc(
            "dense ground", "scales",
            "A patch's final band keeps points up to this many robust scales of the ground's noise above "
            "its centre.",
        ),
    )  # fmt: skip
    dense_least_cut_share: float = field(
        default=0.06,
        metadata=_doc(
            "dense ground", "share",
            "A patch's final band decides its points only where it leaves out at least this share of the "
            "patch's ground points above it; fewer are the ground's own roughness, not cover, and the patch "
            "votes for the labels as they are.",
        ),
    )  # fmt: skip
    dense_scale_floor_m: float = field(
        default=0.025,
        metadata=_doc(
            "dense ground", "m", "The robust scale of a patch's final band is at least this, about the ranging noise."
        ),
    )
    dense_threads: int = field(
        default=0,
        metadata=_doc(
            "dense ground", "threads",
            "The patches are fitted on at most this many threads of the native pool (0: one per core the "
            "process may use).",
        ),
    )  # fmt: skip

    def __post_init__(self) -> None:
        for problem in _problems(self):
            raise ParameterError(problem)

    @classmethod
    def from_mapping(cls, values: dict[str, Any], source: str = "the parameters") -> Self:
        """The default set with `values` (flat field names) in place;
        a `ParameterError` names unknown keys and values of the wrong type."""
        names = {f.name: f for f in dataclasses.fields(cls)}
        unknown = sorted(set(values) - set(names))
        if unknown:
            raise ParameterError(f"{source}: unknown parameter(s) {', '.join(unknown)}")
        checked: dict[str, Any] = {}
        for name, value in values.items():
            kind = int if isinstance(names[name].default, int) else float
            if isinstance(value, bool) or not isinstance(value, int | float) or kind is int and value != int(value):
                raise ParameterError(f"{source}: {name} must be {'an integer' if kind is int else 'a number'} "
                                     f"(got {value!r})")  # fmt: skip
            checked[name] = kind(value)
        return cls(**checked)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> Self:
        """A parameter set from a TOML (.toml) or JSON file of flat field
        names; fields not given keep their defaults. Raises `ParameterError`
        for an unreadable file, unknown keys or bad values."""
        path = Path(path)
        try:
            text = path.read_text()
            values = tomllib.loads(text) if path.suffix.lower() == ".toml" else json.loads(text)
        except OSError as error:
            raise ParameterError(f"{path}: cannot read the parameters ({error.strerror})") from None
        except (tomllib.TOMLDecodeError, json.JSONDecodeError, UnicodeDecodeError) as error:
            raise ParameterError(f"{path}: not a parameter file ({error})") from None
        if not isinstance(values, dict):
            raise ParameterError(f"{path}: not a parameter file (a table of names and values expected)")
        return cls.from_mapping(values, str(path))

    def to_file(self, path: str | os.PathLike[str]) -> None:
        """Writes every field to a TOML (.toml) or JSON file (any other
        suffix), atomically; `from_file` reads it back equal."""
        from .outputs import atomic_output

        values = dataclasses.asdict(self)
        if Path(path).suffix.lower() == ".toml":
            import tomli_w

            text = tomli_w.dumps(values)
        else:
            text = json.dumps(values, indent=2) + "\n"
        with atomic_output(path) as temporary:
            temporary.write_text(text)


def _problems(p: Parameters) -> list[str]:
    """What is out of range, as messages; empty when the set is sound."""
    problems = []
    positive = ("cell_m", "max_slope", "terrain_max_slope", "wall_slope", "vertex_block_m", "grow_reach_m",
                "dense_min_side_m", "dense_density_cell_m", "dense_block_m")  # fmt: skip
    for name in positive:
        if not (math.isfinite(getattr(p, name)) and getattr(p, name) > 0):
            problems.append(f"{name} must be finite and > 0 (got {getattr(p, name)})")
    ranged = {"grow_max_angle_deg", "continued_share", "steep_share", "dense_least_cut_share"}  # checked below
    for f in dataclasses.fields(p):
        value = getattr(p, f.name)
        if isinstance(value, float) and f.name not in ranged and not (math.isfinite(value) and value >= 0):
            problems.append(f"{f.name} must be finite and >= 0 (got {value})")
    if not 0 <= p.grow_max_angle_deg <= 90:
        problems.append(f"grow_max_angle_deg must be 0 to 90 (got {p.grow_max_angle_deg})")
    for name in ("continued_share", "steep_share", "dense_least_cut_share"):
        if not 0 <= getattr(p, name) <= 1:
            problems.append(f"{name} must be 0 to 1 (got {getattr(p, name)})")
    if not 0 <= p.fill_levels <= MAX_FILL_LEVELS:
        problems.append(f"fill_levels must be 0 to {MAX_FILL_LEVELS} (got {p.fill_levels})")
    if not 1 <= p.least_occupied_cells:
        problems.append(f"least_occupied_cells must be >= 1 (got {p.least_occupied_cells})")
    if not 0 <= p.supported_cells <= 9:
        problems.append(f"supported_cells must be 0 to 9, of the 3 x 3 cells around (got {p.supported_cells})")
    if not 0 <= p.grow_rounds <= MAX_GROW_ROUNDS:
        problems.append(f"grow_rounds must be 0 to {MAX_GROW_ROUNDS} (got {p.grow_rounds})")
    for name in ("dense_patch_candidates", "dense_least_candidates", "dense_seed_points"):
        if not 1 <= getattr(p, name):
            problems.append(f"{name} must be >= 1 (got {getattr(p, name)})")
    if not 0 <= p.dense_threads:
        problems.append(f"dense_threads must be >= 0 (got {p.dense_threads})")
    if p.dense_max_side_m > MAX_REACH_M:
        problems.append(f"dense_max_side_m must be at most {MAX_REACH_M:g} m (got {p.dense_max_side_m:g} m)")
    if problems:  # the bounds below divide by cell_m
        return problems
    if p.max_window_m > MAX_WINDOW_CELLS * p.cell_m or p.max_window_m > MAX_REACH_M:
        problems.append(f"max_window_m must be at most {MAX_REACH_M:g} m and {MAX_WINDOW_CELLS:,} cells of "
                        f"cell_m, one opening per cell (got {p.max_window_m:g} m)")  # fmt: skip
    for name in (
        "nearest_fill_m",
        "far_reach_m",
        "alone_reach_m",
        "alone_level_reach_m",
        "outlier_reach_m",
        "bump_reach_m",
        "grow_reach_m",
        "grow_hole_m",
        "rim_m",
    ):
        if getattr(p, name) > MAX_REACH_M:
            problems.append(f"{name} must be at most {MAX_REACH_M:g} m (got {getattr(p, name):g} m)")
    if p.summit_reach_m > MAX_RING_CELLS * p.cell_m:
        problems.append(f"summit_reach_m must be at most {MAX_RING_CELLS} cells of cell_m, every cell within it "
                        f"visited per point ({MAX_RING_CELLS * p.cell_m:g} m; got {p.summit_reach_m:g} m)")  # fmt: skip
    return problems


DEFAULT_PARAMETERS = Parameters()
# The defaults with the dense ground stage on, for clouds of more than about
# 4 ground points per m²: off by default while it costs type I error on the
# dense real tile held here and on some dense synthetic scenes.
DENSE_PARAMETERS = Parameters(dense_max_side_m=4.0)


def parameter_fields() -> tuple[dataclasses.Field[Any], ...]:
    """The fields of `Parameters`, in order, with `metadata["stage"]`,
    `metadata["unit"]` and `metadata["doc"]`: what the command line and the
    docs are generated from."""
    return dataclasses.fields(Parameters)
