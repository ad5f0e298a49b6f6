"""A numcodecs codec that stores uint8 image chunks as Korvanta memory streams.

    import zarr, korvanta.numcodecs
    z = zarr.open_array("scene.zarr", mode="w", shape=(4096, 4096), chunks=(512, 512), dtype="u1",
                        compressor=korvanta.numcodecs.Korvanta(ratio=10))

Chunks must be (H, W) or (H, W, 3) uint8 arrays. The codec is registered under the id "korvanta".
"""

from __future__ import annotations

from typing import Optional

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy
from numcodecs.registry import register_codec

import korvanta
from korvanta import _korvanta


class Korvanta(Codec):
    """Korvanta compression of 2-D grey or (H, W, 3) colour uint8 chunks.

    Args:
        ratio: compression ratio, at least 1 (1 is lossless).
        quality: quality level 1..10 instead of a ratio (10 is lossless).
        lossless: the lossless setting; give no ratio or quality with it. This is the default.
            A chunk too noisy to be coded exactly within the tile byte budget then fails to
            encode (KorvantaError) instead of being stored with other values.
    """

    codec_id = "korvanta"

    def __init__(self, ratio: Optional[float] = None, quality: Optional[float] = None, lossless: bool = False):
        if lossless and (ratio not in (None, 1) or quality not in (None, 10)):
            raise ValueError("lossless takes no lossy ratio or quality")
        self._value, self._quality_mode = korvanta._setting(ratio, quality)
        self.ratio = None if ratio is None else float(ratio)
        self.quality = None if quality is None else float(quality)
        self.lossless = bool(lossless) or (self.ratio in (None, 1.0) and self.quality in (None, 10.0))

    def encode(self, buf) -> bytes:
        a = np.asarray(buf)
        if a.dtype != np.uint8:
            raise TypeError(f"the korvanta codec stores uint8 chunks, not {a.dtype}")
        if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] == 3)):
            raise ValueError(f"the korvanta codec stores (H, W) or (H, W, 3) chunks, not {a.shape}")
        if a.flags.f_contiguous and not a.flags.c_contiguous:
            # Zarr reads a chunk back in its memory order: code the bytes as they lie in memory.
            a = a.T.reshape(-1, a.shape[0])
        data, blocks, inexact = _korvanta.encode(np.ascontiguousarray(a), self._value, self._quality_mode, 1)
        if inexact and self.lossless:
            # A lossless store must never hand back other values than it was given.
            raise korvanta.KorvantaError(f"chunk cannot be stored losslessly: {inexact} of {blocks} tile blocks "
                                         "exceed the tile byte budget; use a lossy ratio")
        return data

    def decode(self, buf, out=None):
        image = korvanta.decode(ensure_contiguous_ndarray(buf), threads=1)
        return ndarray_copy(image, out)

    def get_config(self) -> dict:
        return {"id": self.codec_id, "ratio": self.ratio, "quality": self.quality, "lossless": self.lossless}

    def __repr__(self) -> str:
        return f"Korvanta(ratio={self.ratio!r}, quality={self.quality!r}, lossless={self.lossless!r})"


register_codec(Korvanta)
