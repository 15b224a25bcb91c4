"""Small LAS/LAZ files for the package's tests, written with laspy: every
byte of every point record random (flags, times, colours, extra bytes)
except the coordinates, the returns and the withheld flag, which hold a
small synthetic scene, so that a
writer that touches anything but the class is caught."""

import struct
from pathlib import Path

import laspy
import numpy as np
from laspy.vlrs.vlrlist import VLRList

from ground_demo.scene import make_scene

REAL_DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
REAL_FILES = ["autzen_trim.las", "Topography.las", "las_with_several_extra_byte_bloc.laz"]

FOOT_M = 0.3048
US_SURVEY_FOOT_M = 1200.0 / 3937.0
FOOT_WKT = (
    'PROJCS["local, feet",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],'
    'UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]]'
)


def real_file(name: str) -> Path:
    """A file of ../shared/data, read in place; the test is skipped when absent."""
    import pytest

    path = REAL_DATA / name
    if not path.is_file():
        pytest.skip(f"{path} is absent (the real LiDAR data lives outside the project)")
    return path


def las_data(
    point_format: int,
    version: str,
    n_points: int = 5000,
    *,
    extra_bytes: bool = False,
    evlr: bool = False,
    unit_m: float = 1.0,
    seed: int = 7,
) -> laspy.LasData:
    """A cloud of the synthetic scene (in `unit_m` units) with random bytes
    in every other field; ground labelled with class 2 from the scene's truth."""
    header = laspy.LasHeader(point_format=point_format, version=version)
    if extra_bytes:
        header.add_extra_dims(
            [laspy.ExtraBytesParams("deviation", np.uint16), laspy.ExtraBytesParams("confidence", np.uint8)]
        )
    header.scales = [0.001, 0.001, 0.001]
    header.offsets = [0.0, 0.0, 0.0]
    header.vlrs.append(laspy.VLR("korval-test", 7, "kept as it is", bytes(range(40))))
    if evlr:
        header.evlrs = VLRList([laspy.VLR("korval-test", 8, "an extended record", bytes(range(100, 180)))])
    las = laspy.LasData(header, points=laspy.ScaleAwarePointRecord.zeros(n_points, header=header))
    rng = np.random.default_rng(seed)
    las.points.array.view(np.uint8)[:] = rng.integers(0, 256, n_points * header.point_format.size, dtype=np.uint8)
    scene = make_scene(max(n_points, 5000), seed)  # smaller scenes leave no room for a building
    las.x, las.y, las.z = (scene.x[:n_points] / unit_m, scene.y[:n_points] / unit_m, scene.z[:n_points] / unit_m)
    las.classification = scene.classification[:n_points]
    # One return per pulse, none withheld, as the scene is made: these
    # decide which points may be ground.
    single = np.ones(n_points, dtype=np.uint8)
    las.return_number, las.number_of_returns, las.withheld = single, single, single * 0
    return las


def geokeys(*keys: tuple[int, int, int, int]) -> laspy.vlrs.known.GeoKeyDirectoryVlr:
    """A GeoKeyDirectory VLR holding (id, location, count, value) keys."""
    values = [1, 1, 0, len(keys)] + [v for key in keys for v in key]
    vlr = laspy.vlrs.known.GeoKeyDirectoryVlr()
    vlr.parse_record_data(struct.pack(f"<{len(values)}H", *values))
    return vlr


def wkt(text: str) -> laspy.vlrs.known.WktCoordinateSystemVlr:
    return laspy.vlrs.known.WktCoordinateSystemVlr(text)


def write(las: laspy.LasData, path: Path) -> Path:
    las.write(path)
    return path


def write_copc(las: laspy.LasData, path: Path, *, depth: int = 0) -> Path:
    """`las` (point format 6 to 8, at most 50,000 points a node) as a
    cloud-optimised LAZ file: an octree of one node (`depth` 0, the whole
    cloud) or of the root and its eight children (`depth` 1: the root holds
    every eighth point, each child the rest of its octant), a LAZ chunk per
    node, in the nodes' order. laspy reads COPC but does not write it; the
    layout is a LAZ file with the COPC info record as its first VLR and the
    hierarchy page as an EVLR."""
    import io

    import lazrs

    xyz = np.column_stack([las.x, las.y, las.z])
    mins, maxs = xyz.min(axis=0), xyz.max(axis=0)
    centre, half = (mins + maxs) / 2, float(np.max(maxs - mins)) / 2 + 1
    keys = np.zeros((len(las.points), 4), dtype=np.int32)
    if depth:
        octant = xyz >= centre
        keys[:, 0], keys[:, 1:] = 1, octant
        keys[np.arange(len(las.points)) % 8 == 0] = 0
    nodes, node_of = np.unique(keys, axis=0, return_inverse=True)
    order = np.argsort(node_of, kind="stable")
    las = laspy.LasData(las.header.copy(), las.points[order])

    header_fields = "<3ddd QQ dd 11Q"
    las.header.vlrs.insert(0, laspy.VLR("copc", 1, "copc info", bytes(struct.calcsize(header_fields))))
    buffer = io.BytesIO()
    las.write(buffer, do_compress=True)
    written = buffer.getvalue()
    header_size, point_data = struct.unpack_from("<HI", written, 94)
    head = bytearray(written[:point_data])
    vlr = lazrs.LazVlr.new_for_compression(las.header.point_format.id, las.header.point_format.num_extra_bytes, True)
    laszip = head.index(b"laszip encoded") + 54 - 2  # the VLR's header ends 54 bytes after its start
    head[laszip : laszip + len(vlr.record_data())] = bytes(vlr.record_data())
    out = io.BytesIO()
    out.write(head)
    compressor = lazrs.LasZipCompressor(out, vlr)
    compressor.reserve_offset_to_chunk_table()
    entries = b""
    records, counts = las.points.array, np.bincount(node_of, minlength=len(nodes))
    first = 0
    for key, count in zip(nodes, counts, strict=True):
        start = out.tell()
        compressor.compress_many(records[first : first + count].tobytes())
        compressor.finish_current_chunk()
        entries += struct.pack("<4iQii", *key, start, out.tell() - start, count)
        first += count
    compressor.done()
    data = bytearray(out.getvalue())
    evlr_start = len(data)
    info = struct.pack(header_fields, *centre, half, 1.0, evlr_start + 60, len(entries), 0.0, 0.0, *[0] * 11)
    data[header_size + 54 : header_size + 54 + len(info)] = info
    data += struct.pack("<H16sHQ32s", 0, b"copc", 1000, len(entries), b"copc hierarchy") + entries
    struct.pack_into("<QI", data, 235, evlr_start, 1)
    path.write_bytes(bytes(data))
    return path


# Where the public header block keeps its bounds: max x, min x, max y, min y, max z, min z.
HEADER_BOUNDS_AT = 179


def with_a_point_beyond_its_bounds(path: Path, axis: str, value: float, *, n_points: int = 2000) -> Path:
    """A small cloud (LAS or LAZ 1.2, or COPC by `path`'s name) whose first
    point's `axis` coordinate is `value`, while the header keeps the bounds
    of the others: a corrupt header, or a corrupt point."""
    copc = path.name.endswith(".copc.laz")
    las = las_data(6 if copc else 1, "1.4" if copc else "1.2", n_points)
    coordinates = np.asarray(getattr(las, axis)).copy()
    others = coordinates[1:].copy()
    coordinates[0] = value
    setattr(las, axis, coordinates)
    (write_copc if copc else write)(las, path)
    data = bytearray(path.read_bytes())
    struct.pack_into("<2d", data, HEADER_BOUNDS_AT + 16 * "xyz".index(axis), others.max(), others.min())
    path.write_bytes(bytes(data))
    return path
