"""Georeferencing from the GeoTIFF tags a compressed file carries."""

from __future__ import annotations

from typing import Optional

MODEL_PIXEL_SCALE = 33550
MODEL_TIEPOINT = 33922
MODEL_TRANSFORMATION = 34264
GEO_KEY_DIRECTORY = 34735

RASTER_TYPE_KEY = 1025
RASTER_PIXEL_IS_POINT = 2
GEOGRAPHIC_TYPE_KEY = 2048
PROJECTED_CS_TYPE_KEY = 3072
USER_DEFINED = 32767


def geo_keys(tags: dict) -> dict:
    """{key id: value} of the short-valued keys in the GeoKey directory."""
    d = tags.get(GEO_KEY_DIRECTORY)
    if not isinstance(d, tuple) or len(d) < 4:
        return {}
    count = min(d[3], (len(d) - 4) // 4)
    keys = {}
    for n in range(count):
        key, location, values, value = d[4 + 4 * n: 8 + 4 * n]
        if location == 0 and values == 1:
            keys[key] = value
    return keys


def geotransform(tags: dict) -> Optional[tuple]:
    """(x0, dx, rx, y0, ry, dy) of the pixel corners, or None without a usable model."""
    m = tags.get(MODEL_TRANSFORMATION)
    scale = tags.get(MODEL_PIXEL_SCALE)
    tie = tags.get(MODEL_TIEPOINT)
    if isinstance(m, tuple) and len(m) >= 16:
        gt = [m[3], m[0], m[1], m[7], m[4], m[5]]
    elif isinstance(scale, tuple) and len(scale) >= 2 and isinstance(tie, tuple) and len(tie) >= 6:
        i, j, _k, x, y, _z = tie[:6]
        gt = [x - i * scale[0], scale[0], 0.0, y + j * scale[1], 0.0, -scale[1]]
    else:
        return None
    if geo_keys(tags).get(RASTER_TYPE_KEY) == RASTER_PIXEL_IS_POINT:
        # The model places pixel centres; the transform describes corners.
        gt[0] -= 0.5 * (gt[1] + gt[2])
        gt[3] -= 0.5 * (gt[4] + gt[5])
    return tuple(float(v) for v in gt)


def epsg_code(tags: dict) -> Optional[int]:
    keys = geo_keys(tags)
    for key in (PROJECTED_CS_TYPE_KEY, GEOGRAPHIC_TYPE_KEY):
        code = keys.get(key)
        if code and code != USER_DEFINED:
            return int(code)
    return None


def wkt_of(epsg: Optional[int]) -> Optional[str]:
    """WKT of an EPSG code through GDAL's osr, or None when either is missing."""
    if epsg is None:
        return None
    try:
        from osgeo import osr
    except ImportError:
        return None
    srs = osr.SpatialReference()
    try:
        if srs.ImportFromEPSG(epsg) != 0:
            return None
    except RuntimeError:
        return None
    return srs.ExportToWkt()
