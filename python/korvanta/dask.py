"""Compressed files as lazy dask arrays.

    import korvanta.dask
    a = korvanta.dask.open_array("scene.cmp")    # nothing decoded yet
    a[:, :, 0].mean().compute()
"""

from __future__ import annotations

import dask.array as da
import numpy as np

import korvanta


def tile_chunks(size: int, tile: int, count: int) -> tuple:
    """Chunk lengths along one axis: whole tiles, the last one holding the remainder."""
    if count <= 1:
        return (size,)
    return (tile,) * (count - 1) + (size - tile * (count - 1),)


def open_array(path, cache_tiles: int = 0) -> da.Array:
    """A lazy dask array over a compressed file, one chunk per tile.

    Chunks are 256 x 256 where the file's tiles are, and larger in the last row and column,
    which absorb the remainder; small images are one chunk. Every chunk is read through one
    shared :class:`korvanta.Reader` (reopened from its path where the graph is pickled).
    """
    reader = korvanta.open(path, cache_tiles=cache_tiles)
    info = reader.info
    rows = tile_chunks(info["height"], info["tile_height"], info["tiles_down"])
    cols = tile_chunks(info["width"], info["tile_width"], info["tiles_across"])
    chunks = (rows, cols) + (((3,),) if info["bands"] == 3 else ())
    meta = np.empty((0,) * reader.ndim, dtype=np.uint8)
    return da.from_array(reader, chunks=chunks, lock=False, asarray=False, meta=meta,
                         name=f"korvanta-{da.core.tokenize(str(path), info)}")
