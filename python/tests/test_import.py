"""Image files the built-in readers refuse, through the library's image import: sources made at test
time with GDAL, libtiff's tools and ImageMagick, compared by their pixels."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import korvanta
from conftest import batch_killing_a_busy_worker, picture, run_batch, write_image

pytestmark = pytest.mark.skipif(not korvanta.HAS_IMPORT, reason="built without the image import")

CONVERT = "/usr/bin/convert"  # ImageMagick itself
EPSG = 32633


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


def write_pnm(path, image, plain=False):
    h, w = image.shape[:2]
    if plain:
        magic = b"P3" if image.ndim == 3 else b"P2"
        body = " ".join(map(str, image.reshape(-1).tolist())).encode()
    else:
        magic = b"P6" if image.ndim == 3 else b"P5"
        body = image.tobytes()
    path.write_bytes(magic + b"\n%d %d\n255\n" % (w, h) + body)


def read_pnm(data: bytes) -> np.ndarray:
    """Pixels of a binary P5/P6 file whose header has no comments."""
    fields = data.split(maxsplit=3)  # the last field is "255", one blank, then the samples
    w, h = int(fields[1]), int(fields[2])
    assert fields[3].startswith(b"255")
    pixels = np.frombuffer(fields[3][4:], np.uint8)
    return pixels.reshape(h, w, 3) if fields[0] == b"P6" else pixels.reshape(h, w)


def magick_pixels(path, colour=True) -> np.ndarray:
    """The pixels ImageMagick decodes from a file."""
    out = subprocess.run([CONVERT, f"{path}[0]", "-depth", "8", "ppm:-" if colour else "pgm:-"], check=True,
                         capture_output=True).stdout
    return read_pnm(out)


def gdal_pixels(path) -> np.ndarray:
    from osgeo import gdal

    gdal.UseExceptions()
    a = gdal.Open(str(path)).ReadAsArray()
    return a if a.ndim == 2 else np.moveaxis(a, 0, -1)


def decoded(cmp) -> np.ndarray:
    with korvanta.open(cmp) as r:
        return r[:, :]


COLOUR = picture((203, 301, 3), 3)
GREY = picture((190, 277), 5)


def geotiff(d, image, name="geo.tif"):
    path = d / name
    if not path.exists():
        write_image(path, image, "GTiff", epsg=EPSG)
    return path


# name -> (how to make it in folder d, expected pixels; None: as ImageMagick decodes the source)
SOURCES = {
    "lzw.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "COMPRESS=LZW", geotiff(d, COLOUR), o), COLOUR),
    "lzw-predictor.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "COMPRESS=LZW", "-co", "PREDICTOR=2",
                                           geotiff(d, COLOUR), o), COLOUR),
    "deflate-grey.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "COMPRESS=DEFLATE",
                                          geotiff(d, GREY, "grey.tif"), o), GREY),
    "tiled256.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co",
                                      "BLOCKYSIZE=256", "-co", "COMPRESS=DEFLATE", geotiff(d, COLOUR), o), COLOUR),
    "bigtiff.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "BIGTIFF=YES", geotiff(d, COLOUR), o), COLOUR),
    "planar.tif": (lambda d, o: run("gdal_translate", "-q", "-co", "INTERLEAVE=BAND", geotiff(d, COLOUR), o), COLOUR),
    "tiffcp-zip.tif": (lambda d, o: run("tiffcp", "-c", "zip", geotiff(d, COLOUR), o), COLOUR),
    "colour.png": (lambda d, o: run(CONVERT, ppm(d, COLOUR), o), COLOUR),
    "grey.png": (lambda d, o: run(CONVERT, ppm(d, GREY, "grey.pgm"), o), GREY),
    "palette.png": (lambda d, o: run(CONVERT, ppm(d, COLOUR), "-colors", "40", "PNG8:" + str(o)), None),
    "photo.jpg": (lambda d, o: run(CONVERT, ppm(d, COLOUR), "-quality", "90", o), None),
    "binary.ppm": (lambda d, o: write_pnm(o, COLOUR), COLOUR),
    "binary.pgm": (lambda d, o: write_pnm(o, GREY), GREY),
    "plain.ppm": (lambda d, o: write_pnm(o, COLOUR, plain=True), COLOUR),
}


def ppm(d, image, name="colour.ppm"):
    path = d / name
    if not path.exists():
        write_pnm(path, image)
    return path


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Every source of SOURCES, made once, with the pixels it holds."""
    d = tmp_path_factory.mktemp("sources")
    made = {}
    for name, (make, pixels) in SOURCES.items():
        make(d, d / name)
        made[name] = (d / name, magick_pixels(d / name) if pixels is None else pixels)
    return made


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_sources_compress_losslessly(tmp_path, sources, name):
    src, pixels = sources[name]
    if name.endswith(".tif"):
        assert not korvanta._korvanta.builtin_accepts(str(src), korvanta.KIND_TIFF), "the built-in reader took it"
    stats = korvanta.compress_file(src, tmp_path / "out.cmp", threads=1)
    assert stats["inexact_blocks"] == 0 and stats["compressed_bytes"] == (tmp_path / "out.cmp").stat().st_size
    assert np.array_equal(decoded(tmp_path / "out.cmp"), pixels)
    # TIFF sources are stored as TIFF, the others as BMP; the default output is that kind.
    back = tmp_path / "back.img"
    korvanta.decompress_file(tmp_path / "out.cmp", back)
    assert back.read_bytes()[:2] in ((b"II", b"MM") if name.endswith(".tif") else (b"BM",))
    assert np.array_equal(gdal_pixels(back), pixels)
    assert sorted(os.listdir(tmp_path)) == ["back.img", "out.cmp"]  # nothing else left beside the outputs


def test_georeferencing_is_carried(tmp_path, sources):
    from osgeo import gdal

    src = sources["tiled256.tif"][0]
    korvanta.compress_file(src, tmp_path / "geo.cmp")
    korvanta.decompress_file(tmp_path / "geo.cmp", tmp_path / "back.tif")
    a, b = gdal.Open(str(src)), gdal.Open(str(tmp_path / "back.tif"))
    assert b.GetGeoTransform() == a.GetGeoTransform()
    assert b.GetSpatialRef().IsSame(a.GetSpatialRef())


@pytest.mark.parametrize("source, how", [("binary.pgm", {}), ("lzw.tif", {}), ("binary.ppm", {"format": "PNG"})])
def test_decompress_to_png(tmp_path, sources, source, how, monkeypatch):
    src, pixels = sources[source]
    korvanta.compress_file(src, tmp_path / "in.cmp")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    out = tmp_path / ("out.data" if how else "out.png")
    korvanta.decompress_file(tmp_path / "in.cmp", out, **how)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert np.array_equal(gdal_pixels(out), pixels)
    assert sorted(os.listdir(tmp_path)) == ["in.cmp", out.name, "temporary"]
    assert not os.listdir(temporary)


def test_decompress_format_errors(tmp_path, sources):
    korvanta.compress_file(sources["binary.ppm"][0], tmp_path / "in.cmp")
    with pytest.raises(ValueError, match="format"):
        korvanta.decompress_file(tmp_path / "in.cmp", tmp_path / "out.png", format="gif")
    (tmp_path / "cut.cmp").write_bytes((tmp_path / "in.cmp").read_bytes()[:400])
    with pytest.raises(korvanta.KorvantaError, match="decompression failed"):
        korvanta.decompress_file(tmp_path / "cut.cmp", tmp_path / "out.png")
    assert not (tmp_path / "out.png").exists()


# name -> (how to make it in folder d, what the message says)
UNSUPPORTED = {
    "rgb16.png": (lambda d, o: run(CONVERT, ppm(d, COLOUR), "-depth", "16", "PNG48:" + str(o)),
                  "16-bit PNG samples are not supported"),
    "rgba.png": (lambda d, o: run(CONVERT, ppm(d, COLOUR), "-alpha", "set", "-channel", "A", "-evaluate", "set",
                                  "50%", "PNG32:" + str(o)), "alpha channel"),
    "rgb16.tif": (lambda d, o: run("gdal_translate", "-q", "-ot", "UInt16", "-co", "COMPRESS=LZW",
                                   geotiff(d, COLOUR), o), "16-bit colour"),
    "float.tif": (lambda d, o: run("gdal_translate", "-q", "-ot", "Float32", geotiff(d, GREY, "grey.tif"), o),
                  "floating-point samples"),
    "four.tif": (lambda d, o: run("gdal_translate", "-q", "-b", "1", "-b", "2", "-b", "3", "-b", "1",
                                  geotiff(d, COLOUR), o), "4 samples per pixel"),
}


def make_unsupported(d, name):
    UNSUPPORTED[name][0](d, d / name)
    return d / name


@pytest.mark.parametrize("name", sorted(UNSUPPORTED))
def test_unsupported_files_say_why(tmp_path, name):
    src = make_unsupported(tmp_path, name)
    reason = UNSUPPORTED[name][1]
    keep = tmp_path / "keep.cmp"
    keep.write_bytes(b"old")
    with pytest.raises(korvanta.KorvantaError, match=reason) as e:
        korvanta.compress_file(src, keep)
    assert str(e.value).startswith(str(src) + ": ")
    assert keep.read_bytes() == b"old"
    assert set(os.listdir(tmp_path)) <= {src.name, keep.name, "colour.ppm", "geo.tif", "grey.tif"}


def test_alpha_dropped_on_request(tmp_path):
    src = make_unsupported(tmp_path, "rgba.png")
    stats = korvanta.compress_file(src, tmp_path / "out.cmp", drop_alpha=True)
    assert stats["inexact_blocks"] == 0
    assert np.array_equal(decoded(tmp_path / "out.cmp"), COLOUR)


@pytest.mark.parametrize("name, message", [
    ("colour.png", "damaged PNG file"),
    ("photo.jpg", "damaged JPEG file"),
    ("binary.ppm", "damaged PNM file"),
    # TIFF sources keep the codec's own message for damage.
    ("lzw.tif", "compression failed"),
    ("tiled256.tif", "compression failed"),
])
def test_damaged_files_raise_and_write_nothing(tmp_path, sources, name, message):
    data = sources[name][0].read_bytes()
    src = tmp_path / ("cut" + pathlib.Path(name).suffix)
    src.write_bytes(data[: len(data) * 2 // 3])
    with pytest.raises(korvanta.KorvantaError, match=message):
        korvanta.compress_file(src, tmp_path / "out.cmp")
    assert sorted(os.listdir(tmp_path)) == [src.name]


def test_missing_and_unknown_files_keep_their_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        korvanta.compress_file(tmp_path / "missing.png", tmp_path / "x.cmp")
    (tmp_path / "fake.tif").write_bytes(b"II not a tiff at all")
    with pytest.raises(korvanta.KorvantaError, match="compression failed"):
        korvanta.compress_file(tmp_path / "fake.tif", tmp_path / "x.cmp")
    (tmp_path / "notes.png").write_text("not a picture")
    with pytest.raises(korvanta.KorvantaError, match="not a BMP or TIFF file"):
        korvanta.compress_file(tmp_path / "notes.png", tmp_path / "x.cmp")
    assert not (tmp_path / "x.cmp").exists()


def test_same_file_as_the_command(tmp_path, sources):
    from conftest import run_cli

    for name in ("lzw.tif", "colour.png", "photo.jpg"):
        assert run_cli("compress", sources[name][0], tmp_path / "cli.cmp").returncode == 0
        korvanta.compress_file(sources[name][0], tmp_path / "py.cmp", threads=1)
        assert (tmp_path / "py.cmp").read_bytes() == (tmp_path / "cli.cmp").read_bytes(), name


def files_under(root):
    return sorted(p.relative_to(root).as_posix() for p in pathlib.Path(root).rglob("*") if p.is_file())


def test_batch_imports_and_decompresses_to_png(tmp_path, sources):
    import json

    src, cmp, back, report = tmp_path / "src", tmp_path / "cmp", tmp_path / "back", tmp_path / "r.json"
    chosen = ["lzw.tif", "bigtiff.tif", "planar.tif", "colour.png", "photo.jpg", "binary.pgm", "plain.ppm"]
    for n, name in enumerate(chosen):
        (src / f"set{n % 2}").mkdir(parents=True, exist_ok=True)
        (src / f"set{n % 2}" / name).write_bytes(sources[name][0].read_bytes())
    for name in ("lzw.tif", "colour.png"):  # damaged copies
        data = sources[name][0].read_bytes()
        (src / ("cut-" + name)).write_bytes(data[: len(data) // 2])

    r = run_batch(src, cmp, "--workers", "2", "--report", report)
    assert r.returncode == 1, r.stderr
    s = json.loads(report.read_text())["summary"]
    assert (s["done"], s["failed"]) == (len(chosen), 2), s
    reasons = {f["file"]: f["reason"] for f in s["failures"]}
    assert "compression failed" in reasons["cut-lzw.tif"] and "damaged PNG file" in reasons["cut-colour.png"]
    expected = [f"set{n % 2}/{pathlib.Path(name).stem}.cmp" for n, name in enumerate(chosen)]
    assert files_under(cmp) == sorted(expected)
    for rel, name in zip(expected, chosen):
        assert np.array_equal(decoded(cmp / rel), sources[name][1]), name

    r = run_batch(cmp, back, "--decompress", "--format", "png", "--workers", "2")
    assert r.returncode == 0, r.stderr
    assert files_under(back) == sorted(e[:-4] + ".png" for e in expected)
    for rel, name in zip(expected, chosen):
        assert np.array_equal(gdal_pixels(back / (rel[:-4] + ".png")), sources[name][1]), name


def test_batch_usage_of_the_import_options(tmp_path):
    for args, message in [(["--format", "png"], "--format goes with --decompress"),
                          (["--decompress", "--drop-alpha"], "--decompress takes no")]:
        r = run_batch(tmp_path, tmp_path / "out", *args)
        assert r.returncode == 2 and message in r.stderr


def open_files_in(pid, folder):
    """Files in folder a process holds open."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder) + "/"):
            found.append(target)
    return found


def test_a_worker_killed_during_an_import_leaves_no_scratch_file(tmp_path):
    import json

    src, dst, report = tmp_path / "src", tmp_path / "dst", tmp_path / "r.json"
    src.mkdir()
    big = picture((2600, 2900, 3), 9, noise=30)
    write_image(tmp_path / "plain.tif", big, "GTiff")
    run("gdal_translate", "-q", "-co", "COMPRESS=LZW", tmp_path / "plain.tif", src / "big.tif")
    # Killed while it holds the decoded source and the output being written open.
    outcome = batch_killing_a_busy_worker(src, dst, report, workers=1,
                                          ready=lambda pid: len(open_files_in(pid, dst)) >= 2)
    assert outcome.killed_pid, "the run ended before the worker could be killed during the import"
    assert outcome.returncode == 0, outcome.stderr
    assert json.loads(report.read_text())["summary"]["done"] == 1
    assert files_under(dst) == ["big.cmp"]
    assert np.array_equal(decoded(dst / "big.cmp"), big)
