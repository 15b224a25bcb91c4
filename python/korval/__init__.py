"""korval: ground classification of airborne LiDAR point clouds on the
_korval_native core.

    import korval
    cloud = korval.read_cloud("tile.laz")            # coordinates in metres
    ground = korval.classify_ground(cloud.x, cloud.y, cloud.z)
    korval.write_classified(cloud, ground, "tile-classified.laz")

The command line does the same: `korval ground tile.laz -o tile-classified.laz`.
"""

from .accuracy import Accuracy
from .classify import classify_ground
from .errors import InputError, KorvalError, MissingDependencyError, NoGroundWarning, OutputError, ParameterError
from .lasio import PointCloud, Units, read_cloud, write_classified
from .parameters import DEFAULT_PARAMETERS, Parameters

__all__ = [
    "DEFAULT_PARAMETERS",
    "Accuracy",
    "InputError",
    "KorvalError",
    "MissingDependencyError",
    "NoGroundWarning",
    "OutputError",
    "ParameterError",
    "Parameters",
    "PointCloud",
    "Units",
    "classify_ground",
    "read_cloud",
    "write_classified",
]
