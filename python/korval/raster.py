"""GeoTIFF output through rasterio (GDAL), in the Cloud-Optimized GeoTIFF
layout, and VRT mosaics of GeoTIFFs that share one grid; written atomically."""

import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any
from xml.sax.saxutils import escape

import numpy as np
from numpy.typing import NDArray

from .errors import MissingDependencyError, OutputError
from .outputs import atomic_output


def write_geotiff(
    path: str | os.PathLike[str],
    values: NDArray[np.floating[Any]],
    transform: Any,
    crs: Any = None,
    nodata: float = float("nan"),
) -> None:
    """Writes `values` (a 2-D float array, row 0 the northernmost) as a
    single-band Cloud-Optimized GeoTIFF georeferenced by `transform` (an
    `affine.Affine`) and `crs` (a `pyproj.CRS`, or None for none), with
    `nodata` declared. Raises `OutputError` when GDAL cannot write it."""
    try:
        import rasterio
        from rasterio.crs import CRS
    except ImportError:
        raise MissingDependencyError("GeoTIFF output needs rasterio: pip install rasterio") from None
    values = np.asarray(values)
    if values.ndim != 2 or values.dtype.kind != "f":
        raise ValueError(f"values must be a 2-D float array (got {values.dtype} of shape {values.shape})")
    profile = {
        "driver": "COG",
        "width": values.shape[1],
        "height": values.shape[0],
        "count": 1,
        "dtype": values.dtype.name,
        "transform": transform,
        "crs": None if crs is None else CRS.from_wkt(crs.to_wkt()),
        "nodata": nodata,
        "compress": "deflate",
    }
    with atomic_output(path) as temporary:
        try:
            with rasterio.open(temporary, "w", **profile) as raster:
                raster.write(values, 1)
        except rasterio.errors.RasterioError as error:
            raise OutputError(f"{path}: cannot write the GeoTIFF ({error})") from error


def write_vrt(path: str | os.PathLike[str], sources: Sequence[str | os.PathLike[str]]) -> None:
    """Writes a GDAL VRT mosaic of single-band float GeoTIFFs on one grid
    (one cell size, origins on its cell edges, one CRS, nodata and type), atomically;
    each source is named relative to the VRT. Raises `OutputError` when the
    sources do not share a grid or there are none."""
    path = Path(path)
    if not sources:
        raise OutputError(f"{path}: a mosaic needs at least one raster")
    import rasterio

    described = []
    for source in sources:
        with rasterio.open(source) as raster:
            described.append((Path(source), raster.transform, raster.width, raster.height, raster.crs, raster.nodata))
            data_type = {"float32": "Float32", "float64": "Float64"}[raster.dtypes[0]]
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
        f'  <VRTRasterBand dataType="{data_type}" band="1">',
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
