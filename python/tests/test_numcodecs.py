"""The Zarr codec."""

import numcodecs
import numpy as np
import pytest
import zarr

import korvanta
from korvanta.numcodecs import Korvanta
from conftest import picture


@pytest.mark.parametrize("shape, chunks, order", [
    ((700, 600), (256, 256), "C"), ((300, 520, 3), (128, 200, 3), "C"), ((40, 90), (32, 32), "C"),
    ((300, 200), (128, 128), "F"), ((300, 200, 3), (128, 128, 3), "F"),
])
def test_zarr_round_trip_is_exact(tmp_path, shape, chunks, order):
    image = picture(shape, 4, noise=4)
    z = zarr.open_array(str(tmp_path / "a.zarr"), mode="w", shape=shape, chunks=chunks, dtype="u1", order=order,
                        compressor=Korvanta(lossless=True))
    z[...] = image
    again = zarr.open_array(str(tmp_path / "a.zarr"), mode="r")
    assert isinstance(again.compressor, Korvanta)
    assert np.array_equal(again[...], image)
    assert np.array_equal(again[100:200, 3:250], image[100:200, 3:250])


def test_lossy_chunks_are_smaller_and_close(tmp_path):
    image = picture((512, 512, 3), 2, noise=30)
    z = zarr.open_array(str(tmp_path / "a.zarr"), mode="w", shape=image.shape, chunks=(256, 256, 3), dtype="u1",
                        compressor=Korvanta(ratio=10))
    z[...] = image
    assert z.nbytes_stored < image.nbytes / 5
    diff = np.abs(z[...].astype(int) - image)
    assert diff.mean() < 12


def test_registered_and_config_round_trips():
    for codec in (Korvanta(ratio=8), Korvanta(quality=6), Korvanta(lossless=True), Korvanta()):
        again = numcodecs.get_codec(codec.get_config())
        assert isinstance(again, Korvanta) and again.get_config() == codec.get_config()
    assert Korvanta().lossless and not Korvanta(ratio=2).lossless


def test_decode_into_out_buffer():
    image = picture((64, 96))
    codec = Korvanta()
    out = np.empty_like(image)
    codec.decode(codec.encode(image), out=out)
    assert np.array_equal(out, image)


@pytest.mark.parametrize("chunk, error", [
    (np.zeros((8, 8), np.uint16), TypeError),
    (np.zeros((8, 8, 4), np.uint8), ValueError),
    (np.zeros(64, np.uint8), ValueError),
])
def test_unsupported_chunks(chunk, error):
    with pytest.raises(error):
        Korvanta().encode(chunk)


def test_lossless_refuses_a_chunk_it_cannot_keep_exact():
    noise = np.random.default_rng(0).integers(0, 256, (256, 256), dtype=np.uint8)
    with pytest.raises(korvanta.KorvantaError, match="losslessly"):
        Korvanta(lossless=True).encode(noise)
    assert Korvanta(ratio=4).decode(Korvanta(ratio=4).encode(noise)).shape == noise.shape


@pytest.mark.parametrize("kwargs", [{"lossless": True, "ratio": 4}, {"ratio": 0}, {"quality": 0}])
def test_bad_settings(kwargs):
    with pytest.raises(ValueError):
        Korvanta(**kwargs)
