"""korval: ground classification of airborne LiDAR point clouds on the
_korval_native core.

    import korval
    cloud = korval.read_cloud("tile.laz")            # coordinates in metres
    candidates = korval.ground_candidates(cloud)     # no noise, withheld or earlier return
    ground = korval.classify_candidates(cloud, candidates)
    korval.write_classified(cloud, ground, "tile-classified.laz")

    result = korval.classify_terrain(cloud.x, cloud.y, cloud.z, candidates=candidates)  # and the terrain:
    result.height_above_ground, result.terrain.values, result.terrain.transform

`korval.classify_ground(x, y, z)` classifies bare coordinates. The command
line does the same: `korval ground tile.laz -o tile-classified.laz`. A survey
of many files is classified in tiles on Dask distributed:
`korval.classify_survey(["survey/"], "classified/")`, or
`korval survey survey/ -o classified/`.
"""

from .accuracy import Accuracy
from .classify import classify_ground
from .errors import (
    HeaderWarning,
    InputError,
    KorvalError,
    MissingDependencyError,
    NoGroundWarning,
    OutputError,
    ParameterError,
    PrecisionWarning,
)
from .lasio import PointCloud, Units, read_cloud, write_classified
from .parameters import DEFAULT_PARAMETERS, DENSE_PARAMETERS, Parameters
from .selection import DEFAULT_IGNORED_CLASSES, classify_candidates, ground_candidates, left_alone
from .survey import SurveyPlan, SurveySummary, TileResult, classify_survey, plan_survey
from .terrain import GroundResult, Terrain, classify_terrain

__all__ = [
    "DEFAULT_IGNORED_CLASSES",
    "DEFAULT_PARAMETERS",
    "DENSE_PARAMETERS",
    "Accuracy",
    "GroundResult",
    "HeaderWarning",
    "InputError",
    "KorvalError",
    "MissingDependencyError",
    "NoGroundWarning",
    "PrecisionWarning",
    "OutputError",
    "ParameterError",
    "Parameters",
    "PointCloud",
    "SurveyPlan",
    "SurveySummary",
    "Terrain",
    "TileResult",
    "Units",
    "classify_candidates",
    "classify_ground",
    "classify_survey",
    "classify_terrain",
    "ground_candidates",
    "left_alone",
    "plan_survey",
    "read_cloud",
    "write_classified",
]
