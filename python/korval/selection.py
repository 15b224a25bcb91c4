"""Which points may enter the ground search: a cloud's own attributes say
that some points are never ground.

- Noise (ASPRS classes 7, low noise, and 18, high noise, by default) is
  never ground, keeps its class and stays out of the terrain model: a
  multipath return metres below the terrain would otherwise pull it down.
- Withheld points (the withheld flag) are left alone: never ground, their
  class written back as it was.
- Of a pulse with several returns, only the last can reach the ground; with
  `returns="last"` (the default, chosen by measurement: docs/package.md)
  the earlier ones are not searched and are written as non-ground. Points
  whose return numbers are zero or inconsistent count as last returns.
"""

from collections.abc import Iterable
from typing import Any, Literal, Protocol

import numpy as np
from numpy.typing import NDArray

from .classify import classify_ground
from .errors import InputError, ParameterError
from .parameters import Parameters

DEFAULT_IGNORED_CLASSES = (7, 18)
ReturnsChoice = Literal["last", "all"]
RETURNS_CHOICES: tuple[ReturnsChoice, ...] = ("last", "all")
DEFAULT_RETURNS: ReturnsChoice = "last"
MAX_CLASS = 255


class PointAttributes(Protocol):
    """What the selection reads of a cloud (`PointCloud` has it)."""

    @property
    def path(self) -> Any: ...
    @property
    def x(self) -> NDArray[np.float64]: ...
    @property
    def y(self) -> NDArray[np.float64]: ...
    @property
    def z(self) -> NDArray[np.float64]: ...

    @property
    def classification(self) -> NDArray[np.uint8]: ...
    @property
    def return_number(self) -> NDArray[np.uint8]: ...
    @property
    def number_of_returns(self) -> NDArray[np.uint8]: ...
    @property
    def withheld(self) -> NDArray[np.bool_]: ...


def checked_classes(classes: Iterable[int]) -> tuple[int, ...]:
    """The ignored classes, sorted, each once; `ParameterError` for a class
    outside 0 to 255."""
    classes = tuple(sorted({int(c) for c in classes}))
    bad = [c for c in classes if not 0 <= c <= MAX_CLASS]
    if bad:
        raise ParameterError(f"an ignored class must be 0 to {MAX_CLASS} (got {bad[0]})")
    return classes


def checked_returns(returns: str) -> ReturnsChoice:
    """`returns` when it is one of `RETURNS_CHOICES`; else `ParameterError`."""
    for choice in RETURNS_CHOICES:
        if returns == choice:
            return choice
    raise ParameterError(f"returns must be one of {', '.join(RETURNS_CHOICES)} (got {returns!r})")


def left_alone(cloud: PointAttributes, ignore_classes: Iterable[int] = DEFAULT_IGNORED_CLASSES) -> NDArray[np.bool_]:
    """The points written back with their class as it was: the ignored
    classes and the withheld points."""
    return np.isin(cloud.classification, checked_classes(ignore_classes)) | np.asarray(cloud.withheld, bool)


def ground_candidates(
    cloud: PointAttributes,
    *,
    ignore_classes: Iterable[int] = DEFAULT_IGNORED_CLASSES,
    returns: ReturnsChoice = DEFAULT_RETURNS,
) -> NDArray[np.bool_]:
    """The points that may be ground, one flag per point: not left alone
    (`left_alone`) and, with `returns="last"`, the last or only return of
    their pulse. Classify only these:
    `ground[candidates] = classify_ground(x[candidates], ...)`."""
    candidates = ~left_alone(cloud, ignore_classes)
    if checked_returns(returns) == "last":
        number, count = np.asarray(cloud.return_number), np.asarray(cloud.number_of_returns)
        candidates &= ~((number > 0) & (number < count))
    return candidates


def classify_candidates(
    cloud: PointAttributes,
    candidates: NDArray[np.bool_],
    *,
    params: Parameters | None = None,
    progress: bool = False,
    timings: dict[str, float] | None = None,
) -> NDArray[np.bool_]:
    """`classify_ground` on the candidates alone, one flag per point of the
    cloud: the other points are never ground and never shape the terrain.
    `InputError` when no point is a candidate."""
    if not candidates.any():
        raise InputError(f"{cloud.path}: none of its {candidates.size:,} points may be ground (noise, withheld "
                         "or earlier returns)")  # fmt: skip
    ground = np.zeros(candidates.size, dtype=bool)
    ground[candidates] = classify_ground(
        cloud.x[candidates], cloud.y[candidates], cloud.z[candidates],
        params=params, progress=progress, timings=timings,
    )  # fmt: skip
    return ground
