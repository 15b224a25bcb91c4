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


def _doc(unit: str, text: str) -> dict[str, str]:
    return {"unit": unit, "doc": text}


@dataclass(frozen=True)
class Parameters:
    """Thresholds of `classify_ground`. The defaults suit airborne clouds of
    about 1 to 10 points per m²; change a field with `dataclasses.replace`
    or `Parameters(rounds=8)`. Values are checked when the object is made."""

    # Seeds
    seed_cell_m: float = field(
        default=12.0,
        metadata=_doc("m", "seed grid cell: its lowest point is a seed; wider than half the widest building"),
    )
    seed_neighbours: int = field(
        default=9, metadata=_doc("points", "seeds in each seed's plane check, the seed itself included")
    )
    # Support
    support_cell_m: float = field(
        default=1.0, metadata=_doc("m", "ground thinned to its lowest point per cell before the neighbour search")
    )
    neighbours: int = field(default=24, metadata=_doc("points", "nearest thinned ground points offered to a candidate"))
    radii_m: tuple[float, ...] = field(
        default=(3.0, 6.0, 12.0, 24.0), metadata=_doc("m", "support radii, tried from the smallest up")
    )
    exclusion_radius_m: float = field(
        default=0.0, metadata=_doc("m", "support points closer than this to the candidate are left out")
    )
    scaffold_cell_m: float = field(
        default=1.0, metadata=_doc("m", "each support is thinned to its lowest point per cell of this size")
    )
    min_support_points: int = field(
        default=4, metadata=_doc("points", "least support points, before and after thinning")
    )
    min_support_sectors: int = field(
        default=3, metadata=_doc("sectors", "least covered 45-degree sectors (of 8) around the candidate")
    )
    # Decision against the plane through the support
    above_m: float = field(default=0.25, metadata=_doc("m", "a candidate up to this far above its plane is ground"))
    above_rms_factor: float = field(
        default=2.0, metadata=_doc("", "... or up to this many times the plane's rms, whichever is more")
    )
    above_max_m: float = field(default=0.5, metadata=_doc("m", "... but never more than this far above"))
    below_m: float = field(default=1.0, metadata=_doc("m", "a candidate down to this far below its plane is ground"))
    drop_above_m: float = field(
        default=6.0, metadata=_doc("m", "a candidate farther above its plane is non-ground for good")
    )
    rounds: int = field(default=6, metadata=_doc("", "densification rounds"))
    chunk: int = field(
        default=50_000, metadata=_doc("points", "candidates per native batch call (memory, not results)")
    )

    def __post_init__(self) -> None:
        object.__setattr__(self, "radii_m", tuple(float(r) for r in self.radii_m))
        for problem in _problems(self):
            raise ParameterError(problem)


def _problems(p: Parameters) -> list[str]:
    """What is out of range, as messages; empty when the set is sound."""
    problems = []
    for name in ("seed_cell_m", "support_cell_m", "scaffold_cell_m"):
        if not (math.isfinite(getattr(p, name)) and getattr(p, name) > 0):
            problems.append(f"{name} must be finite and > 0 (got {getattr(p, name)})")
    for name in ("exclusion_radius_m", "above_m", "above_rms_factor", "above_max_m", "below_m", "drop_above_m"):
        if not (math.isfinite(getattr(p, name)) and getattr(p, name) >= 0):
            problems.append(f"{name} must be finite and >= 0 (got {getattr(p, name)})")
    radii = p.radii_m
    if not radii or not all(math.isfinite(r) and r > 0 for r in radii) or list(radii) != sorted(set(radii)):
        problems.append(f"radii_m must be finite, > 0 and increasing (got {','.join(map(str, radii)) or 'none'})")
    if p.above_max_m < p.above_m:
        problems.append(f"above_max_m must be >= above_m (got {p.above_max_m} < {p.above_m})")
    minimum = {"seed_neighbours": 3, "neighbours": 3, "min_support_points": 3, "rounds": 0, "chunk": 1}
    for name, least in minimum.items():
        if getattr(p, name) < least:
            problems.append(f"{name} must be >= {least} (got {getattr(p, name)})")
    if not 0 <= p.min_support_sectors <= 8:
        problems.append(f"min_support_sectors must be 0 to 8 (got {p.min_support_sectors})")
    return problems


DEFAULT_PARAMETERS = Parameters()


def parameter_fields() -> tuple[dataclasses.Field[Any], ...]:
    """The fields of `Parameters`, in order, with `metadata["unit"]` and
    `metadata["doc"]`: what the command line and the docs are generated from."""
    return dataclasses.fields(Parameters)
