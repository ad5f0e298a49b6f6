"""Korvanta wavelet image codec for numpy.

Compress 8-bit grey ``(H, W)`` and colour ``(H, W, 3)`` rasters into memory streams and back,
convert image files, and read windows of compressed files without decoding all of them::

    import korvanta
    data = korvanta.encode(image, ratio=10)      # bytes
    back = korvanta.decode(data)                 # numpy.ndarray
    with korvanta.open("scene.cmp") as r:
        window = r[1000:1512, 2000:2512]         # decodes only the touched tiles

Errors of the codec raise :class:`KorvantaError`.
"""

from __future__ import annotations

import builtins
import os
import warnings
from typing import Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _korvanta
from ._convert import as_raster
from ._reader import Reader, open

KorvantaError = _korvanta.KorvantaError
KorvantaError.__module__ = __name__
KorvantaError.__doc__ = "A Korvanta codec operation failed; the message says why."


class InexactWarning(UserWarning):
    """An image compressed at the lossless setting will not decode exactly."""

__version__: str = _korvanta.version()
__all__ = ["encode", "decode", "compress_file", "decompress_file", "open", "Reader", "KorvantaError", "InexactWarning"]

PathLike = Union[str, "os.PathLike[str]"]
BytesLike = Union[bytes, bytearray, memoryview, np.ndarray]

KIND_BMP = 0
KIND_TIFF = 1


def _setting(ratio: Optional[float], quality: Optional[float]) -> tuple[float, bool]:
    """(value, quality_mode) of the keyword arguments; ratio 1 (lossless) when none is given."""
    if ratio is not None and quality is not None:
        raise ValueError("give ratio or quality, not both")
    if quality is not None:
        q = float(quality)
        if not 1.0 <= q <= 10.0:
            raise ValueError(f"quality must be 1..10 (10 is lossless), not {quality!r}")
        return q, True
    r = 1.0 if ratio is None else float(ratio)
    if not r >= 1.0 or r == float("inf"):
        raise ValueError(f"ratio must be a finite number of at least 1 (1 is lossless), not {ratio!r}")
    return r, False


def _lossless(value: float, quality_mode: bool) -> bool:
    return value == (10.0 if quality_mode else 1.0)


def _threads(threads: int) -> int:
    t = int(threads)
    if t < 0 or t > 1024:
        raise ValueError(f"threads must be 0 (all cores) to 1024, not {threads!r}")
    return t


def _target_psnr(target_psnr: float, ratio: Optional[float], quality: Optional[float]) -> float:
    if ratio is not None or quality is not None:
        raise ValueError("give one of ratio, quality or target_psnr")
    d = float(target_psnr)
    if not 0.0 < d < float("inf"):
        raise ValueError(f"target_psnr must be a positive number of dB, not {target_psnr!r}")
    return d


def encode(array: ArrayLike, ratio: Optional[float] = None, quality: Optional[float] = None,
           target_psnr: Optional[float] = None, threads: int = 0) -> bytes:
    """Compress a raster into a Korvanta memory stream.

    Args:
        array: uint8 image of shape (H, W) (grey) or (H, W, 3) (colour). Other integer or float
            dtypes, (H, W, 1) shapes and non-contiguous arrays are converted when no value changes;
            otherwise TypeError or ValueError says why.
        ratio: compression ratio, at least 1; 1 (the default) is the lossless setting.
        quality: quality level 1..10 instead of a ratio; 10 is the lossless setting.
        target_psnr: instead of a ratio or quality, the smallest coding whose decoded image
            reaches this PSNR in dB (over all samples).
        threads: worker threads, 0 for all cores.

    Returns:
        The memory stream as bytes; :func:`decode` turns it back into an array. At the lossless
        setting a tile whose coding exceeds the tile byte budget (very noisy content) is not
        reproduced exactly; :class:`InexactWarning` is issued then.

    Raises:
        KorvantaError: the codec refused the image, or no coding reaches target_psnr.
    """
    if target_psnr is not None:
        psnr = _target_psnr(target_psnr, ratio, quality)
        return _korvanta.encode_psnr(as_raster(array), psnr, _threads(threads))[0]
    value, quality_mode = _setting(ratio, quality)
    data, blocks, inexact = _korvanta.encode(as_raster(array), value, quality_mode, _threads(threads))
    if inexact and _lossless(value, quality_mode):
        warnings.warn(f"lossless setting, but {inexact} of {blocks} tile blocks are not exact "
                      "(content too noisy for the tile byte budget)", InexactWarning, stacklevel=2)
    return data


def decode(data: BytesLike, threads: int = 0) -> np.ndarray:
    """Decompress a memory stream made by :func:`encode`.

    Args:
        data: the stream (bytes, bytearray, memoryview or a uint8 array).
        threads: worker threads, 0 for all cores.

    Returns:
        A uint8 array of shape (H, W) or (H, W, 3).

    Raises:
        KorvantaError: the data are not a memory stream or are damaged.
    """
    return _korvanta.decode(_contiguous_bytes(data), _threads(threads))


def _contiguous_bytes(data: BytesLike) -> Union[bytes, bytearray, memoryview]:
    if isinstance(data, (bytes, bytearray)):
        return data
    if isinstance(data, str):
        raise TypeError("expected bytes-like data, not str")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"expected bytes-like data, not {type(data).__name__}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view if view.ndim == 1 and view.format == "B" else view.cast("B")


# Files the library's image import reads beside BMP and TIFF, by name (for tools that walk folders).
HAS_IMPORT: bool = hasattr(_korvanta, "import_compress_file")
IMPORT_SUFFIXES = (".png", ".jpg", ".jpeg", ".pnm", ".pbm", ".pgm", ".ppm") if HAS_IMPORT else ()
_FORMATS = {"bmp": 0, "tif": 1, "tiff": 1, "png": 2}


def _head(path: PathLike) -> bytes:
    with builtins.open(path, "rb") as f:
        return f.read(8)


def _kind(head: bytes, path: PathLike) -> int:
    if head[:2] == b"BM":
        return KIND_BMP
    if head[:2] in (b"II", b"MM"):
        return KIND_TIFF
    raise KorvantaError(f"{os.fspath(path)}: not a BMP or TIFF file")


def _is_tiff(head: bytes) -> bool:
    return head[:4] in (b"II*\0", b"II+\0", b"MM\0*", b"MM\0+")


def _import_only(head: bytes) -> bool:
    """PNG, JPEG or PNM: formats only the import reads."""
    return (head.startswith(b"\x89PNG\r\n\x1a\n") or head.startswith(b"\xff\xd8\xff")
            or (head[:1] == b"P" and head[1:2] in b"123456" and len(head) > 1))


def detect_kind(path: PathLike) -> int:
    """KIND_BMP or KIND_TIFF from a file's first bytes; KorvantaError for anything else."""
    return _kind(_head(path), path)


def compress_file(src: PathLike, dst: PathLike, ratio: Optional[float] = None, quality: Optional[float] = None,
                  target_psnr: Optional[float] = None, threads: int = 0, drop_alpha: bool = False) -> dict:
    """Compress an image file into a compressed (.cmp) file.

    BMP, TIFF and GeoTIFF files the built-in readers take are stored as they are. Where the library
    has its image import (``HAS_IMPORT``), the rest go through it: PNG, JPEG and PNM files (stored
    as BMP images) and TIFF files in any form libtiff reads, such as compressed, tiled, BigTIFF or
    planar ones (stored as TIFF/GeoTIFF with their georeferencing).

    The output appears at ``dst`` only when the whole run succeeds; a file already there is
    kept on failure.

    Args:
        src: the image file; its kind comes from its first bytes.
        dst: the compressed file to write.
        ratio: compression ratio, at least 1; 1 (the default) is the lossless setting.
        quality: quality level 1..10 instead of a ratio; 10 is the lossless setting.
        target_psnr: instead of a ratio or quality, the smallest coding that reaches this PSNR (dB);
            BMP and TIFF files the built-in readers take only.
        threads: worker threads, 0 for all cores.
        drop_alpha: an imported image with an alpha channel loses it; by default it is refused.

    Returns:
        A dict with ``compressed_bytes``, ``blocks`` and ``inexact_blocks`` (tile blocks that do
        not reproduce their plane exactly).

    Raises:
        OSError: ``src`` cannot be opened.
        KorvantaError: the image is unsupported (the message says why where the import knows) or
            damaged, or ``dst`` cannot be written.
    """
    if target_psnr is not None:
        psnr = _target_psnr(target_psnr, ratio, quality)
        return _korvanta.compress_file_psnr(os.fspath(src), os.fspath(dst), detect_kind(src), psnr, _threads(threads))
    value, quality_mode = _setting(ratio, quality)
    threads = _threads(threads)
    head = _head(src)
    if HAS_IMPORT:
        tiff = _is_tiff(head)
        if _import_only(head) or (tiff and not _korvanta.builtin_accepts(os.fspath(src), KIND_TIFF)):
            return _korvanta.import_compress_file(os.fspath(src), os.fspath(dst), value, quality_mode,
                                                  bool(drop_alpha), tiff, threads)
    return _korvanta.compress_file(os.fspath(src), os.fspath(dst), value, quality_mode, _kind(head, src), threads)


def _output_format(dst: PathLike, format: Optional[str]) -> int:
    """The format asked for: by name, else by the suffix of dst; -1 for none."""
    if format is None:
        return _FORMATS.get(os.path.splitext(os.fspath(dst))[1][1:].lower(), -1)
    try:
        return _FORMATS[str(format).lower()]
    except KeyError:
        raise ValueError(f"format must be 'png', 'tiff' or 'bmp', not {format!r}") from None


def decompress_file(src: PathLike, dst: PathLike, threads: int = 0, format: Optional[str] = None) -> None:
    """Decompress a compressed (.cmp) file into an image file.

    The image is written in the format it was made from, unless ``format`` or the suffix of
    ``dst`` (.png, .tif/.tiff, .bmp) asks for another one, which needs the image import
    (``HAS_IMPORT``). The output appears at ``dst`` only when the whole run succeeds.

    Args:
        format: 'png', 'tiff' or 'bmp'; by default the suffix of ``dst`` decides.

    Raises:
        KorvantaError: ``src`` is not a compressed file or is damaged, or ``dst`` cannot be written.
        NotImplementedError: another format was asked for and the library has no image import.
    """
    wanted = _output_format(dst, format)
    threads = _threads(threads)
    if HAS_IMPORT and wanted >= 0:
        stored = _korvanta.stored_format(os.fspath(src))
        if stored >= 0 and stored != wanted:
            return _korvanta.export_decompress_file(os.fspath(src), os.fspath(dst), wanted, threads)
    elif format is not None:
        raise NotImplementedError("this build has no image import: no conversion to another format")
    _korvanta.decompress_file(os.fspath(src), os.fspath(dst), threads)
