"""The classifier's stages, in the order they run. Each module holds one
stage: what it does (its docstring), its parameters (the fields of
`Parameters` whose `metadata["stage"]` is its name), what it reads and
writes of the shared `State`, and its reach in metres.

| stage          | module           | writes                                     |
| -------------- | ---------------- | ------------------------------------------ |
| lowest surface | lowest.py        | lowest, occupied, surface                  |
| objects        | objects.py       | objects, steep                             |
| regions        | regions.py       | objects, structured                        |
| pieces         | pieces.py        | objects, raised_large                      |
| terrain        | terrain.py       | terrain, outlier_below, pits, slope, ...   |
| labels         | labels.py        | model, supported, ground, on_supported     |
| densification  | densification.py | ground                                     |
| summits        | summits.py       | ground                                     |
| dense ground   | dense.py         | ground                                     |
"""

from . import dense, densification, labels, lowest, objects, pieces, regions, summits, terrain
from .grid import Grid
from .pipeline import Stage, Stages, State, initial_state, reach_m, run_stages

STAGES: tuple[Stage, ...] = (
    lowest.STAGE,
    objects.STAGE,
    regions.STAGE,
    pieces.STAGE,
    terrain.STAGE,
    labels.STAGE,
    densification.STAGE,
    summits.STAGE,
    dense.STAGE,
)

__all__ = ["STAGES", "Grid", "Stage", "Stages", "State", "initial_state", "reach_m", "run_stages"]
