"""Turning array-likes into the contiguous uint8 rasters the codec takes."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike

_SHAPE_HELP = "expected a grey (H, W) or colour (H, W, 3) image"


def _as_uint8(a: np.ndarray) -> np.ndarray:
    if a.dtype == np.uint8:
        return a
    if a.dtype == np.bool_:
        return a.astype(np.uint8)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"cannot compress {a.dtype} data: {_SHAPE_HELP} of 8-bit samples")
    if a.size == 0:
        return a.astype(np.uint8)
    if a.dtype.kind == "f" and not np.all(np.isfinite(a)):
        raise ValueError(f"{a.dtype} image holds NaN or infinite values; only 0..255 fit 8-bit samples")
    lo, hi = a.min(), a.max()
    if lo < 0 or hi > 255:
        raise ValueError(f"{a.dtype} image holds values {lo}..{hi}; only 0..255 fit 8-bit samples without loss")
    if a.dtype.kind == "f" and not np.array_equal(a, np.floor(a)):
        raise ValueError(f"{a.dtype} image holds fractional values; only whole 0..255 fit 8-bit samples without loss")
    return a.astype(np.uint8)


def _as_image_shape(a: np.ndarray) -> np.ndarray:
    if a.ndim == 3 and a.shape[2] == 1:
        a = a[:, :, 0]
    if a.ndim not in (2, 3):
        raise ValueError(f"{_SHAPE_HELP}, not an array of shape {a.shape}")
    if a.ndim == 3 and a.shape[2] != 3:
        hint = " (channels first? use numpy.moveaxis(a, 0, -1))" if a.shape[0] == 3 else ""
        raise ValueError(f"{_SHAPE_HELP}, not {a.shape[2]} channels{hint}")
    if a.shape[0] == 0 or a.shape[1] == 0:
        raise ValueError(f"{_SHAPE_HELP}; shape {a.shape} has no pixels")
    return a


def as_raster(array: ArrayLike) -> np.ndarray:
    """A C-contiguous uint8 (H, W) or (H, W, 3) array with the same values, or TypeError/ValueError."""
    try:
        a = np.asarray(array)
    except Exception as e:  # ragged lists and the like
        raise TypeError(f"cannot make an image of {type(array).__name__}: {e}") from None
    a = _as_uint8(_as_image_shape(a))
    return np.ascontiguousarray(a)
