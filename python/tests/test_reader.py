"""korvanta.open: windows, levels, sources and georeferencing against full decodes and GDAL."""

import io
import pickle
import threading

import numpy as np
import pytest

import korvanta
from conftest import picture, write_image


EPSG = 32633


def gdal_read(path):
    from osgeo import gdal

    ds = gdal.Open(str(path))
    a = ds.ReadAsArray()
    return a if a.ndim == 2 else np.moveaxis(a, 0, -1)


@pytest.fixture(scope="module")
def geo(tmp_path_factory):
    """A lossless colour GeoTIFF (700 x 600) compressed, with its full decode through the file API."""
    d = tmp_path_factory.mktemp("geo")
    src, cmp, back = d / "scene.tif", d / "scene.cmp", d / "back.tif"
    write_image(src, picture((700, 600, 3), 11), "GTiff", epsg=EPSG)
    korvanta.compress_file(src, cmp)
    korvanta.decompress_file(cmp, back)
    return {"src": src, "cmp": cmp, "full": gdal_read(back)}


KEYS = {
    "window": np.s_[10:300, 20:500],
    "across tiles": np.s_[255:257, 250:513],
    "last tiles": np.s_[600:700, 500:600],
    "negative": np.s_[-5:, -7:],
    "steps": np.s_[::3, ::-2],
    "reversed": np.s_[400:100:-7, 599::-50],
    "row": np.s_[5, 10:20],
    "column": np.s_[:, 7],
    "pixel": np.s_[3, 4],
    "channel": np.s_[..., 1],
    "pixel channel": np.s_[690, 590, 2],
    "empty": np.s_[100:100, :],
    "past the end": np.s_[650:900, 580:9000],
    "all": np.s_[...],
}


@pytest.mark.parametrize("key", list(KEYS.values()), ids=list(KEYS))
def test_slicing_equals_crop_of_full_decode(geo, key):
    with korvanta.open(geo["cmp"]) as r:
        got = r[key]
    want = geo["full"][key]
    assert got.shape == want.shape and np.array_equal(got, want)


@pytest.mark.parametrize("key, error", [(np.s_[700, 0], IndexError), (np.s_[0, -601], IndexError),
                                        (np.s_[0, 0, 0, 0], IndexError), (np.s_["a"], IndexError),
                                        (np.s_[..., ...], IndexError)])
def test_bad_indices(geo, key, error):
    with korvanta.open(geo["cmp"]) as r, pytest.raises(error):
        r[key]


def test_every_source_reads_the_same(geo):
    data = geo["cmp"].read_bytes()
    with open(geo["cmp"], "rb") as f:
        sources = [geo["cmp"], str(geo["cmp"]), data, bytearray(data), memoryview(data), io.BytesIO(data), f]
        for s in sources:
            with korvanta.open(s) as r:
                assert r.shape == (700, 600, 3) and r.dtype == np.uint8 and len(r) == 700
                assert np.array_equal(r[300:420, 100:380], geo["full"][300:420, 100:380])


def test_memory_stream_source():
    image = picture((300, 520))
    with korvanta.open(korvanta.encode(image)) as r:
        assert r.shape == image.shape and r.info["source"] == "memory"
        assert np.array_equal(r[17:290, 255:300], image[17:290, 255:300])
        assert np.array_equal(np.asarray(r), image)


def test_info_and_georeference(geo):
    from osgeo import gdal, osr

    with korvanta.open(geo["cmp"]) as r:
        info = r.info
        assert (info["width"], info["height"], info["bands"], info["source"]) == (600, 700, 3, "geotiff")
        assert info["lossless"] and (info["tiles_down"], info["last_tile_height"]) == (2, 444)
        assert r.geotransform == pytest.approx(gdal.Open(str(geo["src"])).GetGeoTransform())
        assert r.epsg == EPSG
        expected = osr.SpatialReference()
        expected.ImportFromEPSG(EPSG)
        got = osr.SpatialReference()
        got.ImportFromWkt(r.crs_wkt)
        assert got.IsSame(expected)


def test_no_georeference_without_geotiff_tags(tmp_path):
    write_image(tmp_path / "a.bmp", picture((40, 50, 3)), "BMP")
    korvanta.compress_file(tmp_path / "a.bmp", tmp_path / "a.cmp")
    with korvanta.open(tmp_path / "a.cmp") as r:
        assert r.info["source"] == "bmp"
        assert r.geotransform is None and r.crs_wkt is None and r.epsg is None


def test_levels_and_thumbnail(tmp_path, geo):
    with korvanta.open(geo["cmp"]) as r:
        previous = r.shape
        for level in range(1, 6):
            shape = r.level_shape(level)
            assert shape[2] == 3 and shape[0] <= (previous[0] + 1) // 2 + 1 and shape[0] < previous[0]
            assert r.read(level=level).shape == shape
            previous = shape
        with pytest.raises(korvanta.KorvantaError):
            r.read(level=6)
        thumb = r.thumbnail()  # 700 x 600 x 3 samples: stored with a thumbnail
        assert thumb.shape == (r.info["thumb_height"], r.info["thumb_width"], 3) == r.level_shape(5)
        # The thumbnail is the lowest band of each tile, as level 5 is.
        assert np.abs(thumb.astype(int) - r.read(level=5)).mean() < 3
    write_image(tmp_path / "small.bmp", picture((300, 300)), "BMP")
    korvanta.compress_file(tmp_path / "small.bmp", tmp_path / "small.cmp")
    with korvanta.open(tmp_path / "small.cmp") as r:
        assert not r.info["thumbnail"]
        with pytest.raises(korvanta.KorvantaError, match="no thumbnail"):
            r.thumbnail()


def _damaged(cmp_bytes):
    cut = cmp_bytes[: len(cmp_bytes) // 2]
    bad_magic = b"XX" + cmp_bytes[2:]
    huge_tiles = bytearray(cmp_bytes)
    huge_tiles[88:92] = (0xFFFFFFFF).to_bytes(4, "little")
    return {"empty": b"", "header only": cmp_bytes[:112], "bad magic": bad_magic, "half": cut,
            "huge tile count": bytes(huge_tiles), "text": b"hello" * 50}


def test_damaged_sources_raise_never_crash(geo):
    for name, data in _damaged(geo["cmp"].read_bytes()).items():
        with pytest.raises(korvanta.KorvantaError):
            with korvanta.open(data) as r:
                r.read()
    blocks = bytearray(geo["cmp"].read_bytes())
    blocks[112 + 52 * 12 + 40: 112 + 52 * 12 + 400] = bytes(360)  # inside the first coded block
    with korvanta.open(bytes(blocks)) as r:
        with pytest.raises(korvanta.KorvantaError, match="tile 0"):
            r[0:10, 0:10]


def test_file_object_errors_become_korvanta_errors(geo):
    class Failing(io.BytesIO):
        def readinto(self, b):
            if self.tell() > 200:
                raise OSError("disk went away")
            return super().readinto(b)

    with pytest.raises(korvanta.KorvantaError, match="disk went away"):
        with korvanta.open(Failing(geo["cmp"].read_bytes()), cache_tiles=0) as r:
            r.read()
    for bad in (12, None, object()):
        with pytest.raises(TypeError):
            korvanta.open(bad)


def test_closed_reader(geo):
    r = korvanta.open(geo["cmp"])
    with r:
        pass
    assert r.closed
    with pytest.raises(korvanta.KorvantaError, match="closed"):
        r[0:4, 0:4]
    r.close()  # twice is fine


def test_threads_share_one_reader(geo):
    rng = np.random.default_rng(5)
    windows = [tuple(sorted(rng.integers(0, 700, 2))) + tuple(sorted(rng.integers(0, 600, 2))) for _ in range(64)]
    wrong = []
    with korvanta.open(geo["cmp"], cache_tiles=4) as r:
        def work(part):
            for y0, y1, x0, x1 in part:
                if not np.array_equal(r[y0:y1 + 1, x0:x1 + 1], geo["full"][y0:y1 + 1, x0:x1 + 1]):
                    wrong.append((y0, y1, x0, x1))

        pool = [threading.Thread(target=work, args=(windows[n::4],)) for n in range(4)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    assert wrong == []
    with open(geo["cmp"], "rb") as f, korvanta.open(f) as r:
        pool = [threading.Thread(target=work, args=(windows[n::3],)) for n in range(3)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    assert wrong == []


def test_pickles_by_path(geo):
    with korvanta.open(geo["cmp"]) as r:
        again = pickle.loads(pickle.dumps(r))
        assert np.array_equal(again[5:9, 5:9], r[5:9, 5:9])
        again.close()
    with korvanta.open(geo["cmp"].read_bytes()) as r, pytest.raises(TypeError):
        pickle.dumps(r)
