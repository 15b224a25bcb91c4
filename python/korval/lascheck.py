"""Checks of a LAS/LAZ file's header against the file itself, made before
laspy or lazrs sees the file: a decoder trusts what a header says (lazrs
allocates a chunk table of the size the file announces, and aborts the
process when that fails), so every claim that decides an allocation or a
read is held against the file's size first. After decoding, the points are
held against the bounds the header gives.

A count that is plainly wrong while the data is fine (an uncompressed file
holding whole records past its announced count) gets a `HeaderWarning`, and
every point is read; any other disagreement is an `InputError`.
"""

import contextlib
import io
import math
import struct
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import laspy
import lazrs
import numpy as np

from .errors import HeaderWarning, InputError, one_line

SUPPORTED_MINOR_VERSIONS = range(0, 5)  # LAS 1.0 to 1.4
# The public header block's least size per minor version (1.3 adds the
# waveform start, 1.4 the EVLRs and the 64-bit counts).
LEAST_HEADER_SIZE = {0: 227, 1: 227, 2: 227, 3: 235, 4: 375}
# The least record length of each point format, in bytes.
LEAST_RECORD_LENGTH = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}
# Bits 6 and 7 of the point format byte mark compressed points.
COMPRESSED_BITS, FORMAT_ID_BITS = 0xC0, 0x3F
VLR_HEADER_SIZE, EVLR_HEADER_SIZE = 54, 60
LASZIP_VLR = (b"laszip encoded", 22204)
# The LASzip VLR's chunk size field, and its value for chunks of variable size.
CHUNK_SIZE_AT, VARIABLE_CHUNKS = 12, 0xFFFFFFFF
# Coordinates are decoded as offset + scale * X with X a 32-bit integer; a
# double holds them to their scale only while |offset| + scale * 2**31 stays
# below scale * 2**52 (beyond, one step of the scale is less than a double's
# spacing there).
INTEGER_REACH, DOUBLE_DIGITS = 2.0**31, 2.0**52
AXES = "xyz"


@dataclass(frozen=True)
class Header:
    """What the checks read of a public header block; bounds, scales and
    offsets per axis x, y, z, in the file's units."""

    minor_version: int
    header_size: int
    point_data_offset: int
    vlr_count: int
    format_id: int
    compressed: bool
    record_length: int
    point_count: int
    scales: tuple[float, float, float]
    offsets: tuple[float, float, float]
    mins: tuple[float, float, float]
    maxs: tuple[float, float, float]
    waveform_start: int
    evlr_start: int
    evlr_count: int


def check_header(path: Path) -> Header:
    """The public header block of the LAS/LAZ file `path`, checked in
    itself: version, sizes, point format, scales, offsets and bounds.
    Raises `InputError` for anything that cannot be so."""
    try:
        with open(path, "rb") as file:
            return _parse(path, file.read(LEAST_HEADER_SIZE[4]))
    except OSError as error:
        raise InputError(f"{path}: cannot read it ({error.strerror})") from None


def check_file(path: Path, size: int) -> int:
    """Checks the header of the LAS/LAZ file `path` (`size` bytes), its VLRs
    and, for LAZ, its chunk table against the file; returns the number of
    points to read: the announced count, or more when the file plainly holds
    more whole records (with a `HeaderWarning`). Raises `InputError` for
    anything else that disagrees."""
    header = check_header(path)
    try:
        with open(path, "rb") as file:
            laszip = _laszip_record(path, header, file.read(min(header.point_data_offset, size)))
            if header.compressed:
                return _check_chunk_table(path, header, laszip, file, size)
    except OSError as error:
        raise InputError(f"{path}: cannot read it ({error.strerror})") from None
    return _check_records(path, header, size)


def _parse(path: Path, head: bytes) -> Header:
    if len(head) < LEAST_HEADER_SIZE[0]:
        raise _corrupt(path, f"{len(head):,} bytes, less than a LAS header block")
    major, minor = head[24], head[25]
    if major != 1 or minor not in SUPPORTED_MINOR_VERSIONS:
        raise InputError(f"{path}: LAS version {major}.{minor} is not one korval reads (1.0 to 1.4)")
    header_size, point_data_offset, vlr_count, format_byte, record_length, legacy_count = struct.unpack_from(
        "<HIIBHI", head, 94
    )
    if header_size < LEAST_HEADER_SIZE[minor] or len(head) < LEAST_HEADER_SIZE[minor]:
        least = LEAST_HEADER_SIZE[minor]
        raise _corrupt(path, f"a header block of {header_size} bytes, where LAS 1.{minor} needs {least}")
    values = struct.unpack_from("<12d", head, 131)
    waveform_start = struct.unpack_from("<Q", head, 227)[0] if minor >= 3 else 0
    evlr_start, evlr_count, count = struct.unpack_from("<QIQ", head, 235) if minor >= 4 else (0, 0, legacy_count)
    header = Header(
        minor_version=minor,
        header_size=header_size,
        point_data_offset=point_data_offset,
        vlr_count=vlr_count,
        format_id=format_byte & FORMAT_ID_BITS,
        compressed=bool(format_byte & COMPRESSED_BITS),
        record_length=record_length,
        point_count=count,
        scales=values[0:3],
        offsets=values[3:6],
        maxs=values[6:12:2],
        mins=values[7:12:2],
        waveform_start=waveform_start,
        evlr_start=evlr_start,
        evlr_count=evlr_count,
    )
    _check_format(path, header)
    _check_coordinates(path, header)
    return header


def _check_format(path: Path, header: Header) -> None:
    least = LEAST_RECORD_LENGTH.get(header.format_id)
    if least is None:
        raise InputError(f"{path}: point format {header.format_id} is not a LAS point format (0 to 10)")
    if header.record_length < least:
        raise InputError(
            f"{path}: records of {header.record_length} bytes, where point format {header.format_id} needs {least}"
        )
    if header.point_data_offset < header.header_size + header.vlr_count * VLR_HEADER_SIZE:
        raise InputError(
            f"{path}: its header announces {header.vlr_count:,} VLRs, more than fit before its point data "
            f"(at byte {header.point_data_offset:,})"
        )


def _check_coordinates(path: Path, header: Header) -> None:
    """Scales must be finite and > 0 and offsets such that every integer
    coordinate decodes to a double at its scale; the bounds, finite."""
    for axis, scale, offset in zip(AXES, header.scales, header.offsets, strict=True):
        if not (math.isfinite(scale) and scale > 0):
            raise InputError(f"{path}: its header gives a {axis} scale of {scale:g}: a scale must be finite and > 0")
        if not (math.isfinite(offset) and abs(offset) + scale * INTEGER_REACH <= scale * DOUBLE_DIGITS):
            raise InputError(
                f"{path}: its header gives a {axis} offset of {offset:g} with a scale of {scale:g}: "
                "its coordinates overflow a double at that scale"
            )
    if header.point_count and not all(
        math.isfinite(lo) and math.isfinite(hi) and lo <= hi for lo, hi in zip(header.mins, header.maxs, strict=True)
    ):
        raise InputError(f"{path}: its header gives bounds that are not finite or not ordered")


def _laszip_record(path: Path, header: Header, blocks: bytes) -> bytes | None:
    """The LASzip VLR's data among the VLRs in `blocks` (the file up to its
    point data), each checked to lie before the point data; None when absent."""
    position, found = header.header_size, None
    for _ in range(header.vlr_count):
        if position + VLR_HEADER_SIZE > len(blocks):
            raise _corrupt(path, "its VLRs run past the start of its point data")
        user_id, record_id, length = struct.unpack_from("<2x16sHH", blocks, position)
        data = position + VLR_HEADER_SIZE
        if data + length > len(blocks):
            raise _corrupt(path, "its VLRs run past the start of its point data")
        if (user_id.rstrip(b"\0"), record_id) == LASZIP_VLR:
            found = blocks[data : data + length]
        position = data + length
    return found


def _check_records(path: Path, header: Header, size: int) -> int:
    """An uncompressed file: the announced records must be in the file;
    whole records past them are read too, with a warning."""
    end = size
    for start in (header.waveform_start, header.evlr_start if header.evlr_count else 0):
        if header.point_data_offset < start < end:
            end = start
    expected = header.point_data_offset + header.point_count * header.record_length
    if end < expected:
        raise InputError(
            f"{path}: truncated: {size:,} bytes where its header announces {header.point_count:,} points "
            f"({expected:,} bytes)"
        )
    held, rest = divmod(end - header.point_data_offset, header.record_length)
    if held > header.point_count and rest == 0:
        warnings.warn(_more_than_announced(path, header.point_count, held), HeaderWarning, stacklevel=3)
        return held
    return header.point_count


def _check_chunk_table(path: Path, header: Header, laszip: bytes | None, file: BinaryIO, size: int) -> int:
    """A LAZ file: the chunk table's offset and count against the file's
    size, then its entries (read by lazrs, safe once the count is bounded)
    against the compressed bytes, and the point count against the chunks."""
    if laszip is None or len(laszip) < CHUNK_SIZE_AT + 4:
        raise _corrupt(path, "compressed points without a LASzip VLR")
    data_start = header.point_data_offset + 8  # after the chunk table's offset
    file.seek(header.point_data_offset)
    raw = file.read(8)
    if len(raw) < 8:
        raise _corrupt(path, "no compressed point data after its header")
    (table_offset,) = struct.unpack("<q", raw)
    if table_offset == -1:  # written by a streaming writer: the offset is the file's last 8 bytes
        file.seek(size - 8)
        (table_offset,) = struct.unpack("<q", file.read(8))
    if not data_start <= table_offset <= size - 8:
        raise _corrupt(path, f"its LAZ chunk table is said to start at byte {table_offset:,} of {size:,}")
    file.seek(table_offset)
    version, chunk_count = struct.unpack("<II", file.read(8))
    compressed_bytes = table_offset - data_start
    if version != 0 or chunk_count > compressed_bytes or (chunk_count == 0) != (header.point_count == 0):
        raise _corrupt(path, f"its LAZ chunk table announces {chunk_count:,} chunks in {compressed_bytes:,} bytes")
    if chunk_count == 0:
        return 0
    file.seek(table_offset)
    try:
        entries = lazrs.read_chunk_table_only(io.BytesIO(file.read(size - table_offset)), lazrs.LazVlr(laszip))
    except lazrs.LazrsError as error:
        raise _corrupt(path, f"its LAZ chunk table cannot be read: {one_line(error)}") from None
    if len(entries) == chunk_count > 1 and tuple(entries[-1]) == (0, 0):
        # The empty chunk a writer leaves when it closes a chunk just before the file (lazrs does).
        entries, chunk_count = entries[:-1], chunk_count - 1
    counts = np.array([count for count, _ in entries], dtype=np.uint64)
    lengths = np.array([length for _, length in entries], dtype=np.uint64)
    if len(entries) != chunk_count or lengths.min() == 0 or int(lengths.sum(dtype=object)) != compressed_bytes:
        raise _corrupt(path, f"its LAZ chunk table's {chunk_count:,} chunks do not span its {compressed_bytes:,} bytes")
    (chunk_size,) = struct.unpack_from("<I", laszip, CHUNK_SIZE_AT)
    if chunk_size == VARIABLE_CHUNKS:
        held = int(counts.sum(dtype=object))
        if counts.min() == 0 or held < header.point_count:
            raise InputError(f"{path}: its header announces {header.point_count:,} points, its chunks hold {held:,}")
        if held > header.point_count:
            warnings.warn(_more_than_announced(path, header.point_count, held), HeaderWarning, stacklevel=3)
        return held
    if chunk_size == 0:
        raise _corrupt(path, "its LASzip VLR gives chunks of 0 points")
    least, most = (chunk_count - 1) * chunk_size + 1, chunk_count * chunk_size
    if not least <= header.point_count <= most:
        # A short count within the last chunk cannot be told from the file's
        # end without decoding past it; a count outside the chunks is refused.
        raise InputError(
            f"{path}: its header announces {header.point_count:,} points, its chunk table holds {least:,} to {most:,} "
            f"({chunk_count:,} chunk(s) of {chunk_size:,} points)"
        )
    return header.point_count


def _corrupt(path: Path, detail: str) -> InputError:
    return InputError(f"{path}: truncated or corrupt LAS/LAZ file ({detail})")


def _more_than_announced(path: Path, announced: int, held: int) -> str:
    return f"{path}: its header announces {announced:,} points, the file holds {held:,}: all {held:,} are read"


def check_decoded_bounds(path: Path | str, header: Any, points: Any) -> None:
    """Raises `InputError` when decoded points (a laspy record with X, Y, Z)
    lie beyond the bounds in `header` (laspy's) by more than a step of the
    scale; one message for a single file and a survey's tile alike. A header
    whose bounds are all zero records none: nothing to check."""
    if len(points) == 0 or not (np.any(header.mins) or np.any(header.maxs)):
        return
    for axis, name in enumerate("XYZ"):
        raw = np.asarray(points[name])
        scale, offset = float(header.scales[axis]), float(header.offsets[axis])
        lo, hi = float(raw.min()) * scale + offset, float(raw.max()) * scale + offset
        if lo < header.mins[axis] - scale or hi > header.maxs[axis] + scale:
            raise InputError(
                f"{path}: points lie outside the bounds in its header ({AXES[axis]} from {header.mins[axis]:.10g} "
                f"to {header.maxs[axis]:.10g}): a corrupt header or corrupt points"
            )


@contextlib.contextmanager
def decoder_errors(path: Path | str, what: str = "truncated or corrupt LAS/LAZ file") -> Iterator[None]:
    """Turns what laspy and lazrs raise on a damaged file into an
    `InputError` naming `path`; a Rust panic in lazrs too (pyo3 raises it as
    a `PanicException`, a `BaseException`)."""
    try:
        yield
    except InputError:
        raise
    except (laspy.errors.LaspyException, lazrs.LazrsError, ValueError, EOFError, OSError) as error:
        raise InputError(f"{path}: {what} ({one_line(error)})") from None
    except BaseException as error:
        if type(error).__name__ != "PanicException":
            raise
        raise InputError(f"{path}: {what} (the LAZ decoder failed: {one_line(error)})") from None
