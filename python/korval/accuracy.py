"""Accuracy of a ground classification against reference labels: the
confusion counts, type I, type II and total error, and Cohen's kappa, as
the ground-filter literature reports them (Sithole and Vosselman 2004)."""

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike


@dataclass(frozen=True)
class Accuracy:
    """Confusion counts of a ground / non-ground classification; the rates
    are fractions (0.05 is 5 %)."""

    ground_as_ground: int
    ground_as_other: int  # type I errors: ground rejected
    other_as_ground: int  # type II errors: objects accepted as ground
    other_as_other: int

    @classmethod
    def of(cls, predicted_ground: ArrayLike, true_ground: ArrayLike) -> "Accuracy":
        p, t = np.asarray(predicted_ground, bool), np.asarray(true_ground, bool)
        if p.shape != t.shape:
            raise ValueError(f"predicted and true labels differ in shape: {p.shape} and {t.shape}")
        return cls(int(np.sum(p & t)), int(np.sum(~p & t)), int(np.sum(p & ~t)), int(np.sum(~p & ~t)))

    @property
    def n(self) -> int:
        return self.ground_as_ground + self.ground_as_other + self.other_as_ground + self.other_as_other

    @property
    def type_i(self) -> float:
        """Share of the true ground classified as non-ground."""
        return self.ground_as_other / max(1, self.ground_as_ground + self.ground_as_other)

    @property
    def type_ii(self) -> float:
        """Share of the true non-ground classified as ground."""
        return self.other_as_ground / max(1, self.other_as_ground + self.other_as_other)

    @property
    def total_error(self) -> float:
        return (self.ground_as_other + self.other_as_ground) / max(1, self.n)

    @property
    def kappa(self) -> float:
        """Cohen's kappa: agreement beyond what the two class shares give by chance."""
        n = self.n
        if n == 0:
            return 1.0
        observed = (self.ground_as_ground + self.other_as_other) / n
        true_ground = self.ground_as_ground + self.ground_as_other
        predicted_ground = self.ground_as_ground + self.other_as_ground
        chance = (true_ground * predicted_ground + (n - true_ground) * (n - predicted_ground)) / (n * n)
        return (observed - chance) / (1.0 - chance) if chance < 1.0 else 1.0

    def as_dict(self) -> dict[str, float | int]:
        """Counts and rates (in %), as the JSON report holds them."""
        return {
            "ground_as_ground": self.ground_as_ground,
            "ground_as_other": self.ground_as_other,
            "other_as_ground": self.other_as_ground,
            "other_as_other": self.other_as_other,
            "type_i_percent": 100 * self.type_i,
            "type_ii_percent": 100 * self.type_ii,
            "total_error_percent": 100 * self.total_error,
            "kappa_percent": 100 * self.kappa,
        }

    def table(self) -> str:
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
