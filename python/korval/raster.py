"""GeoTIFF output through rasterio (GDAL), in the Cloud-Optimized GeoTIFF
layout, written atomically."""

import os
from typing import Any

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
