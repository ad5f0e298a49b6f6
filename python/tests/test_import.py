"""Files the built-in readers refuse go through the library's image import."""
import numpy as np
import pytest

import korvanta


def write_pnm(path, image):
    magic = b"P6" if image.ndim == 3 else b"P5"
    h, w = image.shape[:2]
    path.write_bytes(magic + b"\n%d %d\n255\n" % (w, h) + image.tobytes())


@pytest.mark.parametrize("shape", [(37, 53), (70, 40, 3)])
def test_pnm_compresses_losslessly(tmp_path, shape):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    image = ((x * 3 + y * 5) % 256).astype(np.uint8)
    if len(shape) == 3:
        image = np.stack([image, 255 - image, (image // 2)], axis=-1)
    write_pnm(tmp_path / "in.pnm", image)
    stats = korvanta.compress_file(tmp_path / "in.pnm", tmp_path / "out.cmp")
    assert stats["inexact_blocks"] == 0
    with korvanta.open(tmp_path / "out.cmp") as r:
        assert np.array_equal(r[:, :], image)


def test_unsupported_file_raises_with_the_reason(tmp_path):
    (tmp_path / "in.pnm").write_bytes(b"P6\n2 2\n65535\n" + bytes(24))  # 16-bit colour
    with pytest.raises(korvanta.KorvantaError, match="16"):
        korvanta.compress_file(tmp_path / "in.pnm", tmp_path / "out.cmp")
    assert not (tmp_path / "out.cmp").exists()
