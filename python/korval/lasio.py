"""Reading a LAS/LAZ cloud into metres, and writing it back classified.

Reading honours the unit of the CRS the file declares (read by pyproj from
its WKT or GeoTIFF keys): a cloud in feet is converted to metres. Writing
keeps the file as it was and changes only the classification: the public
header block, every VLR and EVLR and every byte of every point record but
the class are copied from the input (LAZ is recompressed with the input's
own LASzip settings).
"""

import functools
import math
import os
import shutil
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import laspy
import lazrs
import numpy as np
import pyproj
from numpy.typing import ArrayLike, NDArray

from .errors import InputError, OutputError, one_line
from .lascheck import check_decoded_bounds, check_file, decoder_errors
from .outputs import atomic_output

GROUND_CLASS = 2
UNCLASSIFIED_CLASS = 1
NEVER_CLASSIFIED_CLASS = 0

# GeoTIFF keys read when they name no EPSG CRS: the model type (2 =
# geographic), the projected and the vertical linear unit.
MODEL_TYPE_KEY, PROJ_LINEAR_UNITS_KEY, VERTICAL_UNITS_KEY = 1024, 3076, 4099
GEOGRAPHIC_MODEL = 2
VERTICAL_DIRECTIONS = ("up", "down")
# Bit 4 of the global encoding: the CRS is given as WKT (LAS 1.4).
WKT_ENCODING_BIT = 0x10
# Where the public header block keeps its size, the number of VLRs and the
# start of the first EVLR (LAS 1.4); a VLR header is 54 bytes.
HEADER_SIZE_OFFSET, VLR_COUNT_OFFSET, EVLR_START_OFFSET, VLR_HEADER_SIZE = 94, 100, 235, 54
# Where it keeps the point count: 32 bits (legacy in LAS 1.4), 64 bits (LAS 1.4).
LEGACY_COUNT_OFFSET, POINT_COUNT_OFFSET = 107, 247
LASZIP_VLR = (b"laszip encoded", 22204)


@dataclass(frozen=True, eq=False)
class Units:
    """Metres per coordinate unit of a file, and where that came from."""

    horizontal_m: float
    vertical_m: float
    # "CRS <its name>", "GeoTIFF keys" (a unit key without an EPSG CRS),
    # "given" or "none declared" (then metres).
    source: str


@dataclass(frozen=True, eq=False)
class PointCloud:
    """A LAS/LAZ cloud with its coordinates in metres. `las` is the file as
    laspy read it; `write_classified` writes it back."""

    path: Path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    z: NDArray[np.float64]
    classification: NDArray[np.uint8]
    units: Units
    las: Any  # laspy.LasData

    @property
    def size(self) -> int:
        return int(self.x.size)

    @property
    def ground_labels(self) -> NDArray[np.bool_] | None:
        """The file's ground labels (class 2), or None when no point has them."""
        ground = self.classification == GROUND_CLASS
        return ground if ground.any() else None


def read_cloud(path: str | os.PathLike[str], *, unit_m: float | None = None) -> PointCloud:
    """Reads a LAS or LAZ file; coordinates come out in metres, converted
    with `unit_m` (metres per unit, both axes) when given, else with the
    units the file declares (metres when it declares none). Raises
    `InputError` for a missing, unreadable, non-LAS, truncated or empty file
    and for geographic coordinates (degrees)."""
    path = Path(path)
    las = _read_las(path)
    if las.header.point_count == 0:
        raise InputError(f"{path}: the file holds no points")
    units = Units(unit_m, unit_m, "given") if unit_m is not None else declared_units(las.header, path)
    if not (math.isfinite(units.horizontal_m) and units.horizontal_m > 0):
        raise InputError(f"{path}: the unit must be a positive number of metres (got {units.horizontal_m})")
    return PointCloud(
        path=path,
        x=np.asarray(las.x, dtype=np.float64) * units.horizontal_m,
        y=np.asarray(las.y, dtype=np.float64) * units.horizontal_m,
        z=np.asarray(las.z, dtype=np.float64) * units.vertical_m,
        classification=np.asarray(las.classification, dtype=np.uint8),
        units=units,
        las=las,
    )


def las_file_status(path: Path) -> os.stat_result:
    """The file's status, once it is known to start as a LAS/LAZ file does;
    `InputError` for a missing, unreadable or other file."""
    try:
        with open(path, "rb") as file:
            signature = file.read(4)
            status = os.fstat(file.fileno())
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a directory, not a LAS/LAZ file") from None
    except OSError as error:
        raise InputError(f"{path}: cannot read it ({error.strerror})") from None
    if signature != b"LASF":
        raise InputError(f"{path}: not a LAS/LAZ file (it does not start with the LASF signature)")
    return status


def _read_las(path: Path) -> Any:
    point_count = check_file(path, las_file_status(path).st_size)
    with decoder_errors(path), laspy.open(path) as reader:
        header = reader.header
        header.point_count = point_count  # more than announced when the file plainly holds more
        points = reader.read_points(point_count)
    check_decoded_bounds(path, header, points)
    return laspy.LasData(header=header, points=points)


def declared_units(header: Any, path: Path | str = "") -> Units:
    """The units of the CRS the header declares, read by pyproj: from the WKT
    (preferred when the global encoding says the CRS is WKT) or the GeoTIFF
    keys. z takes the unit of the CRS's vertical axis, else of the
    `VerticalUnitsGeoKey`, else the horizontal unit. Keys that name no EPSG
    CRS (user-defined projections) still give their `ProjLinearUnitsGeoKey`.
    Raises `InputError` for a CRS pyproj cannot parse and for geographic or
    geocentric coordinates."""
    try:
        crs = header.parse_crs(prefer_wkt=bool(int(header.global_encoding.value) & WKT_ENCODING_BIT))
    except pyproj.exceptions.CRSError as error:
        detail = one_line(error)
        raise InputError(f"{path}: its CRS cannot be parsed ({detail}): give the unit in metres (--unit-m)") from None
    keys = next((v for v in header.vlrs if isinstance(v, laspy.vlrs.known.GeoKeyDirectoryVlr)), None)
    key_codes = {key.id: key.value_offset for key in keys.geo_keys} if keys is not None else {}
    if crs is not None and crs.is_geocentric:
        raise InputError(f"{path}: geocentric coordinates ({crs.name}): reproject the cloud to a projected CRS")
    geographic = crs.is_geographic if crs is not None else key_codes.get(MODEL_TYPE_KEY) == GEOGRAPHIC_MODEL
    if geographic:
        raise InputError(f"{path}: geographic coordinates (degrees): reproject the cloud to a projected CRS")
    axes = crs.axis_info if crs is not None else []
    horizontal = next((a.unit_conversion_factor for a in axes if a.direction not in VERTICAL_DIRECTIONS), None)
    vertical = next((a.unit_conversion_factor for a in axes if a.direction in VERTICAL_DIRECTIONS), None)
    if horizontal is not None:
        source = f"CRS {crs.name}"
    else:
        horizontal, source = _geokey_unit(key_codes, PROJ_LINEAR_UNITS_KEY, path), "GeoTIFF keys"
    if horizontal is None:
        return Units(1.0, 1.0, "none declared")
    if vertical is None:
        vertical = _geokey_unit(key_codes, VERTICAL_UNITS_KEY, path)
    return Units(horizontal, vertical if vertical is not None else horizontal, source)


def _geokey_unit(key_codes: dict[int, int], key_id: int, path: Path | str) -> float | None:
    """Metres per unit of the EPSG linear unit a GeoTIFF key names, or None
    when the key is absent."""
    if key_id not in key_codes:
        return None
    code = key_codes[key_id]
    if code not in _epsg_linear_units_m():
        raise InputError(f"{path}: unknown linear unit (GeoTIFF code {code}): give the unit in metres (--unit-m)")
    return _epsg_linear_units_m()[code]


@functools.cache
def _epsg_linear_units_m() -> dict[int, float]:
    """Metres per unit of every EPSG linear unit, by code, from PROJ's database."""
    units = pyproj.database.get_units_map(auth_name="EPSG", category="linear").values()
    return {int(unit.code): unit.conv_factor for unit in units}


def output_classes(ground: ArrayLike, classification: ArrayLike, *, keep_classes: bool = False) -> NDArray[np.uint8]:
    """The classes to write: 2 for ground; for the rest 1, or with
    `keep_classes` their own class, except that class 2 (no longer ground)
    and 0 (never classified) become 1."""
    ground = np.asarray(ground, dtype=bool)
    classification = np.asarray(classification, dtype=np.uint8)
    other = np.full_like(classification, UNCLASSIFIED_CLASS)
    if keep_classes:
        kept = (classification != GROUND_CLASS) & (classification != NEVER_CLASSIFIED_CLASS)
        other[kept] = classification[kept]
    return np.where(ground, np.uint8(GROUND_CLASS), other).astype(np.uint8)


def write_classified(
    cloud: PointCloud, ground: ArrayLike, path: str | os.PathLike[str], *, keep_classes: bool = False
) -> None:
    """Writes `cloud` with its classification replaced (see `output_classes`),
    atomically. The output is LAZ when `path` ends in .laz, LAS when it ends
    in .las, else as the input. When that is the input's own format, every
    byte but the classes is the input's (for LAZ: the header block, VLRs and
    EVLRs; the point records are recompressed with the input's LASzip
    settings); a conversion between LAS and LAZ goes through laspy's writer,
    which recomputes the header's bounds."""
    path = Path(path)
    ground = np.asarray(ground, dtype=bool)
    if ground.shape != (cloud.size,):
        raise ValueError(f"ground must hold one flag per point ({cloud.size:,}), got shape {ground.shape}")
    header = cloud.las.header
    records = laspy.PackedPointRecord(cloud.las.points.array.copy(), header.point_format)
    records.classification = output_classes(ground, cloud.classification, keep_classes=keep_classes)
    suffix = path.suffix.lower()
    compress = {".laz": True, ".las": False}.get(suffix, header.are_points_compressed)
    try:
        with atomic_output(path) as temporary:
            if compress == header.are_points_compressed:
                _write_as_input(cloud.path, header, records.array, temporary)
            else:
                with open(temporary, "wb") as out:  # a path would choose by its suffix, .part
                    laspy.LasData(header=header.copy(), points=records).write(out, do_compress=compress)
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def _write_as_input(source: Path, header: Any, records: np.ndarray, destination: Path) -> None:
    """The input's bytes with new point records: everything up to the point
    data and everything after it (EVLRs) copied as it is."""
    n, record_size = records.shape[0], records.dtype.itemsize
    with open(source, "rb") as original, open(destination, "wb") as out:
        head = original.read(header.offset_to_point_data)
        if len(head) != header.offset_to_point_data or head[:4] != b"LASF":
            raise OutputError(f"{source}: the input changed since it was read")
        out.write(_with_point_count(head, n))
        if header.are_points_compressed:
            compressor = lazrs.ParLasZipCompressor(out, lazrs.LazVlr(_laszip_record(head)))
            compressor.compress_many(records.tobytes())
            compressor.done()
            if header.number_of_evlrs:
                evlr_start = out.tell()
                original.seek(header.start_of_first_evlr)
                shutil.copyfileobj(original, out)
                out.seek(EVLR_START_OFFSET)
                out.write(struct.pack("<Q", evlr_start))
        else:
            out.write(records.tobytes())
            original.seek(header.offset_to_point_data + n * record_size)
            shutil.copyfileobj(original, out)


def _with_point_count(head: bytes, n: int) -> bytes:
    """The header block with its point count set to `n` (changed only for
    a file that held more points than it announced)."""
    minor, (legacy,) = head[25], struct.unpack_from("<I", head, LEGACY_COUNT_OFFSET)
    count = struct.unpack_from("<Q", head, POINT_COUNT_OFFSET)[0] if minor >= 4 else legacy
    if count == n:
        return head
    patched = bytearray(head)
    if minor >= 4:
        struct.pack_into("<Q", patched, POINT_COUNT_OFFSET, n)
    if minor < 4 or legacy:  # LAS 1.4 keeps the legacy count only where it fits
        struct.pack_into("<I", patched, LEGACY_COUNT_OFFSET, n if n < 2**32 else 0)
    return bytes(patched)


def _laszip_record(head: bytes) -> bytes:
    """The LASzip VLR's data among the VLRs in `head` (the file's bytes up
    to its point data): the compression settings to write the points with."""
    (position,) = struct.unpack_from("<H", head, HEADER_SIZE_OFFSET)
    (count,) = struct.unpack_from("<I", head, VLR_COUNT_OFFSET)
    for _ in range(count):
        user_id, record_id, length = struct.unpack_from("<2x16sHH", head, position)
        data = position + VLR_HEADER_SIZE
        if (user_id.rstrip(b"\0"), record_id) == LASZIP_VLR:
            return head[data : data + length]
        position = data + length
    raise OutputError("the input is compressed but holds no LASzip VLR")
