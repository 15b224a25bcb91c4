"""Rasters written through rasterio (GDAL): a GeoTIFF in the Cloud-Optimized
GeoTIFF layout, and a VRT mosaic of GeoTIFFs that share one grid."""

import math
import os
from collections.abc import Sequence
from pathlib import Path
from xml.sax.saxutils import escape

import numpy as np
import pyproj
import rasterio
from affine import Affine
from numpy.typing import ArrayLike

from .errors import OutputError
from .outputs import atomic_output

# Deflate with the floating-point predictor: about a third of the raw size
# on terrain, and every GDAL reads it.
COG_OPTIONS = {"compress": "deflate", "predictor": 3}


def write_geotiff(
    path: str | os.PathLike[str],
    values: ArrayLike,
    transform: Affine,
    crs: pyproj.CRS | None = None,
    nodata: float = float("nan"),
) -> None:
    """Writes a 2-D float raster (row 0 northernmost) as a float32 GeoTIFF in
    the Cloud-Optimized layout, atomically: `transform` maps (col, row) to the
    corner of a cell, `crs` is written as its WKT (a compound CRS keeps its
    vertical part), `nodata` marks the cells without a value."""
    path = Path(path)
    values = np.asarray(values, dtype=np.float32)
    if values.ndim != 2 or 0 in values.shape:
        raise ValueError(f"a raster needs rows and columns, got shape {values.shape}")
    profile = {
        "driver": "COG",
        "width": values.shape[1],
        "height": values.shape[0],
        "count": 1,
        "dtype": "float32",
        "transform": transform,
        "crs": None if crs is None else rasterio.crs.CRS.from_wkt(crs.to_wkt()),
        "nodata": nodata,
        **COG_OPTIONS,
    }
    try:
        with atomic_output(path) as temporary, rasterio.open(temporary, "w", **profile) as raster:
            raster.write(values, 1)
    except rasterio.errors.RasterioError as error:
        raise OutputError(f"{path}: cannot write it ({error})") from error


def write_vrt(path: str | os.PathLike[str], sources: Sequence[str | os.PathLike[str]]) -> None:
    """Writes a GDAL VRT mosaic of single-band float32 GeoTIFFs on one grid
    (one cell size, origins on its cell edges, one CRS and nodata), atomically;
    each source is named relative to the VRT. Raises `OutputError` when the
    sources do not share a grid or there are none."""
    path = Path(path)
    if not sources:
        raise OutputError(f"{path}: a mosaic needs at least one raster")
    described = []
    for source in sources:
        with rasterio.open(source) as raster:
            described.append((Path(source), raster.transform, raster.width, raster.height, raster.crs, raster.nodata))
    _, first, _, _, crs, nodata = described[0]
    cell_x, cell_y = first.a, first.e
    left = min(t.c for _, t, _, _, _, _ in described)
    top = max(t.f for _, t, _, _, _, _ in described)
    placed = []
    for source, transform, width, height, source_crs, source_nodata in described:
        col, row = (transform.c - left) / cell_x, (transform.f - top) / cell_y
        same_grid = (transform.a, transform.e, transform.b, transform.d) == (cell_x, cell_y, 0.0, 0.0)
        on_edges = abs(col - round(col)) < 1e-6 and abs(row - round(row)) < 1e-6
        if not (same_grid and on_edges and source_crs == crs and _same_nodata(source_nodata, nodata)):
            raise OutputError(f"{path}: {source} is not on the grid of {described[0][0]}")
        placed.append((source, round(col), round(row), width, height))
    cols = max(col + width for _, col, _, width, _ in placed)
    rows = max(row + height for _, _, row, _, height in placed)
    nodata_text = "nan" if nodata is None or math.isnan(nodata) else repr(float(nodata))
    lines = [
        f'<VRTDataset rasterXSize="{cols}" rasterYSize="{rows}">',
        f"  <SRS>{escape(crs.to_wkt())}</SRS>" if crs is not None else "",
        f"  <GeoTransform>{left!r}, {cell_x!r}, 0.0, {top!r}, 0.0, {cell_y!r}</GeoTransform>",
        '  <VRTRasterBand dataType="Float32" band="1">',
        f"    <NoDataValue>{nodata_text}</NoDataValue>",
    ]
    for source, col, row, width, height in placed:
        name = os.path.relpath(source.resolve(), path.resolve().parent)
        lines += [
            "    <ComplexSource>",
            f'      <SourceFilename relativeToVRT="1">{escape(name)}</SourceFilename>',
            "      <SourceBand>1</SourceBand>",
            f'      <SrcRect xOff="0" yOff="0" xSize="{width}" ySize="{height}"/>',
            f'      <DstRect xOff="{col}" yOff="{row}" xSize="{width}" ySize="{height}"/>',
            f"      <NODATA>{nodata_text}</NODATA>",
            "    </ComplexSource>",
        ]
    lines += ["  </VRTRasterBand>", "</VRTDataset>"]
    text = "\n".join(line for line in lines if line) + "\n"
    try:
        with atomic_output(path) as temporary:
            temporary.write_text(text)
    except OSError as error:
        raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error


def _same_nodata(a: float | None, b: float | None) -> bool:
    if a is None or b is None:
        return a is b
    return a == b or (math.isnan(a) and math.isnan(b))

