"""Reading a LAS/LAZ cloud in metres, and writing the classified cloud.
LAZ needs laspy's lazrs backend (`pip install "laspy[lazrs]"`)."""

from dataclasses import dataclass

import numpy as np

GROUND_CLASS = 2
FOOT_M = 0.3048
US_SURVEY_FOOT_M = 1200.0 / 3937.0
# GeoTIFF ProjLinearUnitsGeoKey values: metre, foot, US survey foot.
LINEAR_UNITS_M = {9001: 1.0, 9002: FOOT_M, 9003: US_SURVEY_FOOT_M}


@dataclass
class Cloud:
    name: str
    x: np.ndarray  # metres
    y: np.ndarray
    z: np.ndarray
    classification: np.ndarray  # the file's classes
    unit_m: float  # metres per coordinate unit of the file
    las: object  # the laspy.LasData, for writing the result back

    @property
    def true_ground(self):
        """The file's ground labels, or None when it has no class 2 point."""
        ground = self.classification == GROUND_CLASS
        return ground if ground.any() else None


def read_cloud(path, unit_m=None):
    """Reads x, y, z and classification; coordinates are converted to metres
    with `unit_m` or, when it is None, the unit the file's georeferencing
    declares (metres when it declares none)."""
    import laspy

    las = laspy.read(path)
    unit_m = unit_m if unit_m is not None else declared_unit_m(las)
    return Cloud(
        name=str(path),
        x=np.asarray(las.x, dtype=np.float64) * unit_m,
        y=np.asarray(las.y, dtype=np.float64) * unit_m,
        z=np.asarray(las.z, dtype=np.float64) * unit_m,
        classification=np.asarray(las.classification, dtype=np.uint8),
        unit_m=unit_m,
        las=las,
    )


def declared_unit_m(las):
    """Metres per horizontal unit from the GeoTIFF keys (ProjLinearUnits), or
    from a WKT that names the foot; 1.0 otherwise. The vertical unit is taken
    to be the same."""
    for vlr in las.header.vlrs:
        for key in getattr(vlr, "geo_keys", []):
            if key.id == 3076 and key.value_offset in LINEAR_UNITS_M:
                return LINEAR_UNITS_M[key.value_offset]
    for vlr in las.header.vlrs:
        wkt = getattr(vlr, "string", "")
        if isinstance(wkt, str) and "foot" in wkt.lower():
            return US_SURVEY_FOOT_M if "us survey foot" in wkt.lower() else FOOT_M
    return 1.0


def write_classified(path, ground, cloud=None, x=None, y=None, z=None):
    """Writes the cloud with class 2 for ground and 1 for everything else:
    the input file's points when `cloud` is given, else new points in metres."""
    import laspy

    if cloud is not None:
        las = cloud.las
    else:
        header = laspy.LasHeader(point_format=6, version="1.4")
        header.offsets = [float(np.floor(x.min())), float(np.floor(y.min())), float(np.floor(z.min()))]
        header.scales = [0.001, 0.001, 0.001]
        las = laspy.LasData(header)
        las.x, las.y, las.z = x, y, z
    las.classification = np.where(ground, GROUND_CLASS, 1).astype(np.uint8)
    las.write(path)
