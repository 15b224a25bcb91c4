"""The one reader and writer of LAS, LAZ and COPC files, for a single file
and a survey's tiles alike.

Reading gives the points in metres, whole or within bounds (a COPC file is
queried by them), honouring the unit of the CRS the file declares (read by
pyproj from its WKT or GeoTIFF keys): a cloud in feet is converted to
metres. Writing changes only the classification: a whole file written in its
own format keeps the public header block, every VLR and EVLR and every byte
of every point record but the class (LAZ is recompressed with the input's
own LASzip settings); anything else goes through laspy's writer. COPC
records are never copied into an output: korval writes plain LAS/LAZ. A
height above ground is written as the extra-bytes dimension
`HeightAboveGround` (float32, in the file's z unit): added to every record
after its own bytes, which are kept, as are the descriptions of the extra
bytes the file had (in one Extra Bytes VLR, where some files spread them
over several).
"""

import dataclasses
import functools
import math
import os
import shutil
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import laspy
import lazrs
import numpy as np
import pyproj
from laspy.vlrs.vlrlist import VLRList
from numpy.typing import ArrayLike, NDArray

from .errors import InputError, OutputError, ParameterError, one_line
from .lascheck import INTEGER_REACH, check_decoded_bounds, check_file, decoder_errors
from .outputs import atomic_output, check_output_path
from .selection import left_alone

GROUND_CLASS = 2
UNCLASSIFIED_CLASS = 1
NEVER_CLASSIFIED_CLASS = 0

# GeoTIFF keys read when they name no EPSG CRS: the model type (2 =
# geographic), the projected and the vertical linear unit.
MODEL_TYPE_KEY, PROJ_LINEAR_UNITS_KEY, VERTICAL_UNITS_KEY = 1024, 3076, 4099
GEOGRAPHIC_MODEL = 2
VERTICAL_CS_KEY = 4096
# GeoTIFF key values in this range are EPSG codes.
EPSG_KEY_CODES = range(1024, 32767)
VERTICAL_DIRECTIONS = ("up", "down")
# Bit 4 of the global encoding: the CRS is given as WKT (LAS 1.4).
WKT_ENCODING_BIT = 0x10
# Where the public header block keeps its size, the number of VLRs and the
# start of the first EVLR (LAS 1.4); a VLR header is 54 bytes.
HEADER_SIZE_OFFSET, VLR_COUNT_OFFSET, EVLR_START_OFFSET, VLR_HEADER_SIZE = 94, 100, 235, 54
# Where it keeps the point count: 32 bits (legacy in LAS 1.4), 64 bits (LAS 1.4).
LEGACY_COUNT_OFFSET, POINT_COUNT_OFFSET = 107, 247
LASZIP_VLR = (b"laszip encoded", 22204)
COPC_USER_ID = "copc"  # of the COPC info VLR and the hierarchy EVLR
COPC_SUFFIX = ".copc.laz"
HEIGHT_ABOVE_GROUND = "HeightAboveGround"
# Points read from a file at a time when reading by bounds: a few tens of MB.
READ_CHUNK_POINTS = 1_000_000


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
    """LAS/LAZ points with their coordinates in metres: a whole file, or the
    points of one or more files within bounds. `records` are the point
    records as read (in `header`'s point format, scales and offsets);
    `write_classified` writes them back."""

    path: Path
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    z: NDArray[np.float64]
    classification: NDArray[np.uint8]
    return_number: NDArray[np.uint8]
    number_of_returns: NDArray[np.uint8]
    withheld: NDArray[np.bool_]
    units: Units
    header: Any  # laspy.LasHeader
    records: np.ndarray
    # Every record of the file at `path`, in file order: it can be written
    # back byte for byte but for the classes.
    whole: bool = True

    @property
    def size(self) -> int:
        return int(self.x.size)

    @property
    def las(self) -> Any:
        """The points as a `laspy.LasData`, for every dimension of the format."""
        return laspy.LasData(header=self.header, points=laspy.PackedPointRecord(self.records, self.header.point_format))

    @property
    def ground_labels(self) -> NDArray[np.bool_] | None:
        """The file's ground labels (class 2), or None when no point has them."""
        ground = self.classification == GROUND_CLASS
        return ground if ground.any() else None

    def subset(self, keep: NDArray[np.bool_]) -> "PointCloud":
        """The points where `keep` is True, in their order."""
        arrays: dict[str, Any] = {name: getattr(self, name)[keep] for name in POINT_ARRAYS}
        return dataclasses.replace(self, **arrays, whole=self.whole and bool(np.all(keep)))


POINT_ARRAYS = ("x", "y", "z", "classification", "return_number", "number_of_returns", "withheld", "records")


def read_cloud(
    path: str | os.PathLike[str],
    *,
    unit_m: float | None = None,
    bounds: tuple[float, float, float, float] | None = None,
) -> PointCloud:
    """Reads a LAS, LAZ or COPC file; coordinates come out in metres,
    converted with `unit_m` (metres per unit, both axes) when given, else
    with the units the file declares (metres when it declares none).
    `bounds` (x0, y0, x1, y1 in metres) reads only the points with
    x0 <= x < x1 and y0 <= y < y1: a COPC file is queried by them, another
    read chunk by chunk. Raises `InputError` for a missing, unreadable,
    non-LAS, truncated or (without `bounds`) empty file and for geographic
    coordinates (degrees)."""
    path = Path(path)
    point_count = check_file(path, las_file_status(path).st_size)
    with decoder_errors(path):
        with laspy.open(path) as reader:
            header = reader.header
            units = Units(checked_unit(unit_m), unit_m, "given") if unit_m is not None else declared_units(header, path)
            if bounds is None:
                if point_count == 0:
                    raise InputError(f"{path}: the file holds no points")
                header.point_count = point_count  # more than announced when the file plainly holds more
                records = reader.read_points(point_count)
                check_decoded_bounds(path, header, records)
                return _cloud(path, header, units, records, records.x, records.y, records.z, whole=True)
        return _read_within(path, header, units, bounds, point_count)


def checked_unit(unit_m: float) -> float:
    """`unit_m` when it is a positive, finite number of metres; else `ParameterError`."""
    if not (math.isfinite(unit_m) and unit_m > 0):
        raise ParameterError(f"the unit must be a positive number of metres (got {unit_m})")
    return unit_m


def is_copc(header: Any) -> bool:
    """Whether the header holds the COPC info record (a cloud-optimised file)."""
    return any(v.user_id == COPC_USER_ID for v in header.vlrs)


def _read_within(
    path: Path, header: Any, units: Units, bounds: tuple[float, float, float, float], point_count: int
) -> PointCloud:
    h, v = units.horizontal_m, units.vertical_m
    x0, y0, x1, y1 = bounds
    if is_copc(header):
        reader: Any = laspy.CopcReader.open(path)
        chunks: Any = [reader.query(bounds=_copc_query(reader.header, (x0 / h, y0 / h, x1 / h, y1 / h)))]
    else:
        # A survey's worker runs one task on one thread: its decoder takes
        # more threads only where its Rayon pool is sized to its share of
        # the cores (a local cluster's workers, RAYON_NUM_THREADS).
        shared = os.environ.get("RAYON_NUM_THREADS", "1") != "1"
        reader = laspy.open(path, laz_backend=laspy.LazBackend.LazrsParallel if shared else laspy.LazBackend.Lazrs)
        reader.header.point_count = point_count  # more than announced when the file plainly holds more
        chunks = reader.chunk_iterator(READ_CHUNK_POINTS)
    parts = []
    with reader:
        for chunk in chunks:
            check_decoded_bounds(path, header, chunk)
            cx, cy = np.asarray(chunk.x) * h, np.asarray(chunk.y) * h
            keep = np.flatnonzero((cx >= x0) & (cx < x1) & (cy >= y0) & (cy < y1))
            parts.append((chunk.array[keep], cx[keep], cy[keep], np.asarray(chunk.z)[keep] * v))
    records = np.concatenate([p[0] for p in parts]) if parts else np.empty(0, header.point_format.dtype())
    xyz = (np.concatenate([p[i] for p in parts]) if parts else np.empty(0) for i in (1, 2, 3))
    return _cloud(path, header, units, records, *xyz, whole=False, in_metres=True)


def _copc_query(header: Any, window: tuple[float, float, float, float]) -> Any:
    """The bounds to query a COPC file by for `window` (x0, y0, x1, y1 in
    the file's units): a step of the scale wider (the query compares integer
    coordinates with rounded bounds), and extended to the reach of the
    integer coordinates in z and on every side where the window reaches the
    header's bounds. laspy's query keeps only the points within the bounds
    it is given, z included, so a point beyond the header's bounds would
    otherwise be left out unseen; read, it is refused as a single file's is."""
    scales, offsets = np.asarray(header.scales), np.asarray(header.offsets)
    # A step inside the 32-bit range: laspy rounds the bounds back to integers
    # as int32, and with the largest offsets the header check lets through the
    # rounding may be off by less than a step; past the range it would wrap.
    lowest, highest = offsets - scales * (INTEGER_REACH - 1), offsets + scales * (INTEGER_REACH - 2)
    mins = np.array([window[0] - scales[0], window[1] - scales[1], lowest[2]])
    maxs = np.array([window[2] + scales[0], window[3] + scales[1], highest[2]])
    for axis in (0, 1):
        if mins[axis] <= header.mins[axis]:
            mins[axis] = lowest[axis]
        if maxs[axis] >= header.maxs[axis]:
            maxs[axis] = highest[axis]
    return laspy.Bounds(mins=mins, maxs=maxs)


def _cloud(
    path: Path, header: Any, units: Units, records: Any, x: Any, y: Any, z: Any, *, whole: bool, in_metres: bool = False
) -> PointCloud:
    array = records if isinstance(records, np.ndarray) else records.array
    packed = laspy.PackedPointRecord(array, header.point_format)
    h, v = (1.0, 1.0) if in_metres else (units.horizontal_m, units.vertical_m)
    return PointCloud(
        path=path,
        x=np.asarray(x, dtype=np.float64) * h,
        y=np.asarray(y, dtype=np.float64) * h,
        z=np.asarray(z, dtype=np.float64) * v,
        classification=np.asarray(packed.classification, dtype=np.uint8),
        return_number=np.asarray(packed.return_number, dtype=np.uint8),
        number_of_returns=np.asarray(packed.number_of_returns, dtype=np.uint8),
        withheld=np.asarray(packed.withheld, dtype=bool),
        units=units,
        header=header,
        records=array,
        whole=whole,
    )


def concatenated(clouds: Sequence[PointCloud]) -> PointCloud:
    """The points of several clouds of one point format, in order, their
    records re-expressed in the scales and offsets of the first."""
    first = clouds[0]
    if len(clouds) == 1:
        return first
    records = np.concatenate([_requantized(c.records, c.header, first.header) for c in clouds])
    joined = [name for name in POINT_ARRAYS if name != "records"]
    arrays: dict[str, Any] = {name: np.concatenate([getattr(c, name) for c in clouds]) for name in joined}
    return dataclasses.replace(first, **arrays, records=records, whole=False)


def _requantized(records: np.ndarray, header: Any, template: Any) -> np.ndarray:
    """Records re-expressed in the integer coordinates of `template`'s scales and offsets."""
    if np.array_equal(header.scales, template.scales) and np.array_equal(header.offsets, template.offsets):
        return records
    records = records.copy()
    for axis, name in enumerate("XYZ"):
        value = records[name] * header.scales[axis] + header.offsets[axis]
        records[name] = np.round((value - template.offsets[axis]) / template.scales[axis])
    return records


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


def declared_crs(header: Any) -> pyproj.CRS | None:
    """The CRS a header declares (None when it declares none or one pyproj
    cannot parse): from the WKT, preferred when the global encoding says the
    CRS is WKT, or the GeoTIFF keys; compound when the keys name an EPSG
    vertical CRS beside the horizontal one."""
    try:
        crs = header.parse_crs(prefer_wkt=bool(int(header.global_encoding.value) & WKT_ENCODING_BIT))
    except pyproj.exceptions.CRSError:
        return None
    if crs is None or crs.is_compound or crs.is_vertical:
        return crs
    keys = next((v for v in header.vlrs if isinstance(v, laspy.vlrs.known.GeoKeyDirectoryVlr)), None)
    vertical = next((k.value_offset for k in keys.geo_keys if k.id == VERTICAL_CS_KEY), None) if keys else None
    if vertical is None or vertical not in EPSG_KEY_CODES:
        return crs
    try:
        height = pyproj.CRS.from_epsg(vertical)
    except pyproj.exceptions.CRSError:
        return crs
    return pyproj.CRS(pyproj.crs.CompoundCRS(f"{crs.name} + {height.name}", [crs, height]).to_json_dict())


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


def output_classes(
    ground: ArrayLike,
    classification: ArrayLike,
    *,
    keep_classes: bool = False,
    untouched: ArrayLike | None = None,
) -> NDArray[np.uint8]:
    """The classes to write: 2 for ground; for the rest 1, or with
    `keep_classes` their own class, except that class 2 (no longer ground)
    and 0 (never classified) become 1. The points `untouched` flags keep
    their class whatever `ground` says."""
    ground = np.asarray(ground, dtype=bool)
    classification = np.asarray(classification, dtype=np.uint8)
    other = np.full_like(classification, UNCLASSIFIED_CLASS)
    if keep_classes:
        kept = (classification != GROUND_CLASS) & (classification != NEVER_CLASSIFIED_CLASS)
        other[kept] = classification[kept]
    classes = np.where(ground, np.uint8(GROUND_CLASS), other).astype(np.uint8)
    if untouched is not None:
        untouched = np.asarray(untouched, dtype=bool)
        classes[untouched] = classification[untouched]
    return classes


def check_cloud_output(output: str | os.PathLike[str], inputs: Sequence[str | os.PathLike[str]] = ()) -> Path:
    """`check_output_path` for a classified cloud; a .copc.laz output is
    refused unless its one input is a COPC file, whose octree it keeps."""
    output = check_output_path(output, inputs)
    if _names_copc(output) and (len(inputs) != 1 or _plain_las(Path(inputs[0]))):
        raise OutputError(_NOT_COPC.format(output=output))
    return output


_NOT_COPC = "{output}: a COPC output keeps the octree of a whole COPC input, and korval builds none; name it .laz"


def _names_copc(path: Path) -> bool:
    return path.name.lower().endswith(COPC_SUFFIX)


def _plain_las(path: Path) -> bool:
    """Whether `path` is a readable LAS/LAZ file without the COPC records (a
    file that cannot be read is left for the reader to report)."""
    try:
        with laspy.open(path) as reader:
            return not is_copc(reader.header)
    except (laspy.errors.LaspyException, lazrs.LazrsError, ValueError, EOFError, OSError):
        return False


def write_classified(
    cloud: PointCloud,
    ground: ArrayLike,
    path: str | os.PathLike[str],
    *,
    keep_classes: bool = False,
    untouched: ArrayLike | None = None,
    height_above_ground: ArrayLike | None = None,
) -> None:
    """Writes `cloud` with its classification replaced (see `output_classes`;
    `untouched` defaults to the noise and withheld points of `left_alone`),
    atomically. The output is LAZ when `path` ends in .laz, LAS when it ends
    in .las, else as the input. A whole COPC file written to a .copc.laz
    name stays a COPC file: each octree node's points are recompressed as
    its own chunk and the hierarchy points at them; another .copc.laz output
    is refused (`OutputError`), and a COPC input written to another name
    loses its COPC records (they would index chunks the output does not
    have). A whole file written in its own format
    keeps every byte but the classes (for LAZ: the header block, VLRs and
    EVLRs; the point records are recompressed with the input's LASzip
    settings); anything else goes through laspy's writer, which recomputes
    the header's counts and bounds.

    `height_above_ground` (metres, one per point) is written, converted to
    the file's z unit, as the float32 extra dimension `HeightAboveGround`:
    into the file's own dimension of that name when it has one, else added
    to every record (then laspy's writer writes the file, with the header's
    point size, offsets and bounds recomputed; a COPC output, whose chunks
    hold the input's records, is refused)."""
    path = check_output_path(path)
    header = cloud.header
    copc = _names_copc(path)
    if copc and not (cloud.whole and is_copc(header)):
        raise OutputError(_NOT_COPC.format(output=path))
    ground = np.asarray(ground, dtype=bool)
    if ground.shape != (cloud.size,):
        raise ValueError(f"ground must hold one flag per point ({cloud.size:,}), got shape {ground.shape}")
    records = laspy.PackedPointRecord(cloud.records.copy(), header.point_format)
    untouched = left_alone(cloud) if untouched is None else untouched
    records.classification = output_classes(
        ground, cloud.classification, keep_classes=keep_classes, untouched=untouched
    )
    if height_above_ground is not None:
        heights = np.asarray(height_above_ground, dtype=np.float64)
        if heights.shape != (cloud.size,):
            raise ValueError(f"heights must hold one per point ({cloud.size:,}), got shape {heights.shape}")
        header, records = with_height_above_ground(header, records, heights / cloud.units.vertical_m)
        if copc and header is not cloud.header:
            raise OutputError(f"{path}: a COPC output keeps the input's records: write the heights to a .laz file")
    suffix = path.suffix.lower()
    compress = {".laz": True, ".las": False}.get(suffix, header.are_points_compressed)
    same_layout = header is cloud.header
    try:
        with atomic_output(path) as temporary:
            if copc:
                _write_copc(cloud.path, header, records.array, temporary)
            elif cloud.whole and compress == header.are_points_compressed and not is_copc(header) and same_layout:
                _write_as_input(cloud.path, header, records.array, temporary)
            else:
                with open(temporary, "wb") as out:  # a path would choose by its suffix, .part
                    laspy.LasData(header=_without_copc(header), points=records).write(out, do_compress=compress)
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def with_height_above_ground(header: Any, records: Any, heights: NDArray[np.float64]) -> tuple[Any, Any]:
    """The header and the records (a laspy PackedPointRecord) with `heights`
    (in the file's z unit) in their `HeightAboveGround` dimension: the
    file's own, when it has one (the header returned as it is), else a
    float32 extra dimension added to a copy of the header and after every
    record's own bytes, which are kept."""
    if HEIGHT_ABOVE_GROUND in header.point_format.dimension_names:
        records[HEIGHT_ABOVE_GROUND] = heights
        return header, records
    extended = header.copy()
    extended.add_extra_dims([laspy.ExtraBytesParams(HEIGHT_ABOVE_GROUND, np.float32, "height above ground")])
    described = [v for v in header.vlrs if isinstance(v, laspy.vlrs.known.ExtraBytesVlr)]
    structs = [s for v in described for s in v.extra_bytes_structs]
    extra_size = header.point_format.size - header.point_format.num_standard_bytes
    if structs and sum(s.dtype().itemsize for s in structs) == extra_size:
        # laspy reads one Extra Bytes VLR and rewrites all from the dimensions it
        # knows: the file's own descriptions, all of them, go into one VLR.
        vlrs = extended.vlrs  # changed in place: its setter would rewrite the VLR again
        generated = next(v for v in vlrs if isinstance(v, laspy.vlrs.known.ExtraBytesVlr))
        merged = laspy.vlrs.known.ExtraBytesVlr()
        merged.extra_bytes_structs = structs + generated.extra_bytes_structs[-1:]
        vlrs.remove(generated)
        vlrs.insert(next(i for i, v in enumerate(header.vlrs) if v in described), merged)
    out = laspy.PackedPointRecord.zeros(len(records), extended.point_format)
    for name in records.array.dtype.names:
        out.array[name] = records.array[name]
    out[HEIGHT_ABOVE_GROUND] = heights.astype(np.float32)
    return extended, out


def _without_copc(header: Any) -> Any:
    """A copy of `header` without the COPC info and hierarchy records."""
    header = header.copy()
    # In place: the setter would rewrite the Extra Bytes VLR from the dimensions laspy knows.
    header.vlrs[:] = [v for v in header.vlrs if v.user_id != COPC_USER_ID]
    if header.evlrs is not None:
        header.evlrs = VLRList(v for v in header.evlrs if v.user_id != COPC_USER_ID)
    return header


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


# The COPC info VLR comes first; its data holds the root hierarchy page's
# offset and size at this position. A hierarchy entry is a node's key (four
# int32), then the offset (uint64), byte size and point count (int32) of its
# chunk, or of a child page when the count is -1.
COPC_ROOT_PAGE_AT, HIERARCHY_ENTRY_SIZE, HIERARCHY_ENTRY_DATA_AT, CHILD_PAGE = 40, 32, 16, -1


def _write_copc(source: Path, header: Any, records: np.ndarray, destination: Path) -> None:
    """A COPC input's bytes with new point records: the points of each
    octree node (their chunks lie in file order) recompressed as a chunk of
    their own, the hierarchy's offsets and sizes moved to the new chunks and
    pages, everything else copied as it is."""
    with open(source, "rb") as original:
        head = bytearray(original.read(header.offset_to_point_data))
        original.seek(header.start_of_first_evlr)
        evlrs = bytearray(original.read())
    if len(head) != header.offset_to_point_data or head[:4] != b"LASF":
        raise OutputError(f"{source}: the input changed since it was read")
    (header_size,) = struct.unpack_from("<H", head, HEADER_SIZE_OFFSET)
    root_at = header_size + VLR_HEADER_SIZE + COPC_ROOT_PAGE_AT
    root_page = struct.unpack_from("<QQ", head, root_at)
    nodes, pages = _hierarchy(evlrs, header.start_of_first_evlr, root_page, source)
    if sum(count for _, _, count in nodes) != records.shape[0]:
        raise OutputError(f"{source}: its COPC hierarchy does not count the points the file holds")
    vlr = lazrs.LazVlr(_laszip_record(bytes(head)))
    if not vlr.uses_variable_size_chunks():  # a node per chunk needs chunks of any size
        vlr = lazrs.LazVlr.new_for_compression(header.point_format.id, header.point_format.num_extra_bytes, True)
        start, length = _laszip_position(bytes(head))
        if len(vlr.record_data()) != length:
            raise OutputError(f"{source}: its LASzip record cannot be rewritten for chunks of any size")
        head[start : start + length] = bytes(vlr.record_data())
    with open(destination, "wb") as out:
        out.write(head)
        compressor = lazrs.LasZipCompressor(out, vlr)
        compressor.reserve_offset_to_chunk_table()
        first = 0
        for _, entry, count in sorted(nodes):
            start = out.tell()
            compressor.compress_many(records[first : first + count].tobytes())
            compressor.finish_current_chunk()
            struct.pack_into("<Qi", evlrs, entry + HIERARCHY_ENTRY_DATA_AT, start, out.tell() - start)
            first += count
        compressor.done()
        evlr_start = out.tell()
        shift = evlr_start - header.start_of_first_evlr
        for entry in pages:
            (offset,) = struct.unpack_from("<Q", evlrs, entry + HIERARCHY_ENTRY_DATA_AT)
            struct.pack_into("<Q", evlrs, entry + HIERARCHY_ENTRY_DATA_AT, offset + shift)
        out.write(evlrs)
        out.seek(EVLR_START_OFFSET)
        out.write(struct.pack("<Q", evlr_start))
        out.seek(root_at)
        out.write(struct.pack("<Q", root_page[0] + shift))


def _hierarchy(
    evlrs: bytes | bytearray, evlr_start: int, root_page: tuple[int, int], source: Path
) -> tuple[list[tuple[int, int, int]], list[int]]:
    """The hierarchy's nodes with points, as (chunk offset, entry position
    in `evlrs`, point count), and the positions of its entries that point
    at child pages."""
    nodes, pages, todo = [], [], [root_page]
    while todo:
        offset, size = todo.pop()
        start = offset - evlr_start
        if start < 0 or start + size > len(evlrs) or size % HIERARCHY_ENTRY_SIZE:
            raise OutputError(f"{source}: its COPC hierarchy page at {offset} lies outside its EVLRs")
        for entry in range(start, start + size, HIERARCHY_ENTRY_SIZE):
            chunk, byte_size, count = struct.unpack_from("<Qii", evlrs, entry + HIERARCHY_ENTRY_DATA_AT)
            if count == CHILD_PAGE:
                pages.append(entry)
                todo.append((chunk, byte_size))
            elif count > 0:
                nodes.append((chunk, entry, count))
    return nodes, pages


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
    start, length = _laszip_position(head)
    return head[start : start + length]


def _laszip_position(head: bytes) -> tuple[int, int]:
    """Where the LASzip VLR's data starts in `head`, and its length."""
    (position,) = struct.unpack_from("<H", head, HEADER_SIZE_OFFSET)
    (count,) = struct.unpack_from("<I", head, VLR_COUNT_OFFSET)
    for _ in range(count):
        user_id, record_id, length = struct.unpack_from("<2x16sHH", head, position)
        data = position + VLR_HEADER_SIZE
        if (user_id.rstrip(b"\0"), record_id) == LASZIP_VLR:
            return data, length
        position = data + length
    raise OutputError("the input is compressed but holds no LASzip VLR")
