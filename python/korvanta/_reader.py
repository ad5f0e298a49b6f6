"""Random access to compressed files and memory streams."""

from __future__ import annotations

import builtins
import io
import os
import threading
from typing import Any, BinaryIO, Optional, Union

import numpy as np

from . import _georef, _korvanta

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, BinaryIO]

DEFAULT_CACHE_TILES = 16


class Reader:
    """A compressed file or memory stream opened for random access.

    Index it like a numpy array: ``reader[y0:y1, x0:x1]`` decodes only the tiles the window
    touches. Safe to use from several threads; close it (or use ``with``) to free it.
    """

    def __init__(self, source: Source, cache_tiles: int = DEFAULT_CACHE_TILES):
        self._path: Optional[str] = None
        self._file = None
        cache = int(cache_tiles)
        if cache < 0:
            raise ValueError("cache_tiles must be 0 or more")
        if isinstance(source, (str, os.PathLike)):
            self._path = os.fspath(source)
            self._r = _korvanta.Reader.open_file(self._path, cache)
        elif isinstance(source, (bytes, bytearray, memoryview, np.ndarray)):
            self._r = _korvanta.Reader.open_memory(source, cache)
        elif hasattr(source, "readinto") and hasattr(source, "seek"):
            size = source.seek(0, io.SEEK_END)
            self._file = source
            self._r = _korvanta.Reader.open_stream(source, size, cache)
        else:
            raise TypeError(f"cannot open {type(source).__name__}: give a path, bytes or a binary file object")
        self._info = self._r.info()
        self._tags: Optional[dict] = None
        self._tags_lock = threading.Lock()

    # numpy-like surface
    @property
    def shape(self) -> tuple:
        """(height, width) for grey images, (height, width, 3) for colour."""
        i = self._info
        return (i["height"], i["width"], 3) if i["bands"] == 3 else (i["height"], i["width"])

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(np.uint8)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def info(self) -> dict:
        """Header facts: size, bands, source kind, setting, tiling, thumbnail, levels."""
        return dict(self._info)

    @property
    def closed(self) -> bool:
        return self._r.closed

    def level_shape(self, level: int) -> tuple:
        """Shape of the image at a reduced resolution (level 0 is full size, 1..5 halve it each)."""
        h, w = self._r.level_size(int(level))
        return (h, w, 3) if self._info["bands"] == 3 else (h, w)

    def read(self, level: int = 0) -> np.ndarray:
        """The whole image at a resolution level (0 full, 1..5 reduced)."""
        shape = self.level_shape(level)
        return self._r.read(0, 0, shape[1], shape[0], int(level))

    def read_window(self, x: int, y: int, width: int, height: int, level: int = 0) -> np.ndarray:
        """A window of ``height`` rows by ``width`` columns at (x, y) in the level's pixel grid."""
        return self._r.read(int(x), int(y), int(width), int(height), int(level))

    def thumbnail(self) -> np.ndarray:
        """The thumbnail stored in the file (KorvantaError when there is none)."""
        return self._r.thumbnail()

    def __getitem__(self, key: Any) -> np.ndarray:
        key = _full_key(key, self.ndim)
        rows, drop_rows = _axis(key[0], self.shape[0], "row")
        cols, drop_cols = _axis(key[1], self.shape[1], "column")
        # Only the rows and columns the slices touch are decoded.
        lo_y, hi_y = _span(rows)
        lo_x, hi_x = _span(cols)
        window = self._r.read(lo_x, lo_y, hi_x - lo_x, hi_y - lo_y, 0)
        out = window[(_shift(rows, lo_y), _shift(cols, lo_x)) + key[2:]]
        return out[(0 if drop_rows else slice(None), 0 if drop_cols else slice(None))]

    def __array__(self, dtype=None) -> np.ndarray:
        a = self.read()
        return a if dtype is None else a.astype(dtype)

    def __len__(self) -> int:
        return self.shape[0]

    # georeferencing
    @property
    def tags(self) -> dict:
        """TIFF tags carried by the file: {tag number: values} (bytes or a tuple of numbers)."""
        with self._tags_lock:
            if self._tags is None:
                self._tags = {t: v for t, _type, v in self._r.tags()}
            return dict(self._tags)

    @property
    def geotransform(self) -> Optional[tuple]:
        """(x0, dx, rx, y0, ry, dy) mapping pixel corners to coordinates, or None without GeoTIFF tags."""
        return _georef.geotransform(self.tags)

    @property
    def epsg(self) -> Optional[int]:
        """The EPSG code of the file's coordinate system, or None."""
        return _georef.epsg_code(self.tags)

    @property
    def crs_wkt(self) -> Optional[str]:
        """WKT of the coordinate system (needs GDAL's Python bindings), or None."""
        return _georef.wkt_of(self.epsg)

    # lifetime
    def close(self) -> None:
        self._r.close()

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __reduce__(self):
        if self._path is None:
            raise TypeError("only readers opened from a path can be pickled")
        return (Reader, (self._path,))

    def __repr__(self) -> str:
        where = self._path or ("file object" if self._file is not None else "memory")
        return f"<korvanta.Reader {where} shape={self.shape}{' closed' if self.closed else ''}>"


def open(source: Source, cache_tiles: int = DEFAULT_CACHE_TILES) -> Reader:
    """Open a compressed file (path), memory stream or file (bytes) or binary file object.

    Only the header and tile directory are read here; windows are decoded on demand.

    Raises:
        KorvantaError: not a compressed file or stream, or damaged.
    """
    return Reader(source, cache_tiles)


def _full_key(key: Any, ndim: int) -> tuple:
    """The key as one entry per axis, Ellipsis expanded."""
    if not isinstance(key, tuple):
        key = (key,)
    ellipses = [n for n, k in enumerate(key) if k is Ellipsis]
    if len(ellipses) > 1:
        raise IndexError("an index can only have a single ellipsis")
    if ellipses:
        i = ellipses[0]
        key = key[:i] + (slice(None),) * (ndim - len(key) + 1) + key[i + 1:]
    if len(key) > ndim:
        raise IndexError(f"too many indices for an image of {ndim} dimensions")
    return key + (slice(None),) * (ndim - len(key))


def _axis(k: Any, size: int, what: str) -> tuple:
    """(range of indices, whether the axis is dropped) for one row or column index."""
    if isinstance(k, slice):
        return range(*k.indices(size)), False
    if isinstance(k, (int, np.integer)) and not isinstance(k, (bool, np.bool_)):
        i = int(k)
        if not -size <= i < size:
            raise IndexError(f"{what} index {i} is out of bounds for size {size}")
        i %= size
        return range(i, i + 1), True
    raise IndexError(f"{what} index must be an integer or a slice, not {type(k).__name__}")


def _span(r: range) -> tuple:
    """First and one-past-last index a range touches (an empty range touches nothing)."""
    if len(r) == 0:
        return 0, 0
    return min(r[0], r[-1]), max(r[0], r[-1]) + 1


def _shift(r: range, lo: int) -> slice:
    """The range as a slice of a window that starts at lo."""
    if len(r) == 0:
        return slice(0, 0)
    stop = r.stop - lo
    return slice(r.start - lo, stop if stop >= 0 else None, r.step)
