"""The KORVANTA raster driver, exercised through the real GDAL tools and GDAL's Python bindings.

Run through tests/gdal/run.sh, which points GDAL_DRIVER_PATH at the build tree's plugin.
"""
import json
import os
import re
import socket
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()

BUILD = Path(os.environ["KORVANTA_BUILD"])
KORVANTA = BUILD / "cli" / "korvanta"
MKIMAGE = BUILD / "tools" / "mkimage"

WIDTH, HEIGHT = 1000, 700  # tiles 256, 256, 488 across and 256, 444 down


def run(*args, check=True, **kwargs):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def checksums(path, *extra):
    out = run("gdalinfo", "-checksum", *extra, path).stdout
    return [int(c) for c in re.findall(r"Checksum=(\d+)", out)]


def info(path):
    return json.loads(run("gdalinfo", "-json", path).stdout)


def pixels(path):
    ds = gdal.Open(str(path))
    return ds.ReadAsArray()


def same_crs(wkt_a, wkt_b):
    a, b = osr.SpatialReference(), osr.SpatialReference()
    a.ImportFromWkt(wkt_a)
    b.ImportFromWkt(wkt_b)
    return a.IsSame(b) == 1


def georeferenced_copy(src, dst, srs, transform, point=False):
    ds = gdal.Translate(str(dst), str(src), format="GTiff")
    ds.SetGeoTransform(transform)
    s = osr.SpatialReference()
    s.SetFromUserInput(srs)
    ds.SetSpatialRef(s)
    if point:
        ds.SetMetadataItem("AREA_OR_POINT", "Point")
    ds = None


# Sources: (name, maker) where maker(dir) writes the source file and returns its path.
UTM = ("EPSG:32633", (500000.0, 10.0, 0.0, 4100000.0, 0.0, -10.0))
LCC = ("+proj=lcc +lat_1=44 +lat_2=49 +lat_0=46.5 +lon_0=3 +x_0=700000 +y_0=6600000 +ellps=GRS80 +units=m +no_defs",
       (650000.5, 2.5, 0.0, 6900000.25, 0.0, -2.5))
ROTATED = ("EPSG:4326", (12.0, 0.001, 0.0002, 48.0, 0.0003, -0.001))


@pytest.fixture(scope="session")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("sources")
    run(MKIMAGE, WIDTH, HEIGHT, "grey", d / "grey.bmp")
    run(MKIMAGE, 1001, 301, "grey", d / "grey_odd.bmp", "--seed", "5")  # rows padded in the file
    run(MKIMAGE, WIDTH, HEIGHT, "colour", d / "colour.bmp", "--seed", "7")
    georeferenced_copy(d / "colour.bmp", d / "utm.tif", *UTM)
    georeferenced_copy(d / "grey.bmp", d / "lcc.tif", *LCC, point=True)
    georeferenced_copy(d / "grey.bmp", d / "rotated.tif", *ROTATED)
    return {p.stem: p for p in d.iterdir()}


@pytest.fixture(scope="session")
def compressed(sources, tmp_path_factory):
    """Each source compressed by the korvanta command, and its full decompression."""
    d = tmp_path_factory.mktemp("compressed")
    out = {}
    for name, src in sources.items():
        cmp = d / f"{name}.cmp"
        run(KORVANTA, "compress", src, cmp, "--quiet")
        dec = d / f"{name}.dec{src.suffix}"
        run(KORVANTA, "decompress", cmp, dec, "--quiet")
        out[name] = (cmp, dec)
    return out


GEOREFERENCED = ["utm", "lcc", "rotated"]


@pytest.mark.parametrize("name", ["grey", "grey_odd", "colour"] + GEOREFERENCED)
def test_checksums_equal_full_decompression(compressed, name):
    cmp, dec = compressed[name]
    assert checksums(cmp) == checksums(dec)


@pytest.mark.parametrize("name", GEOREFERENCED)
def test_size_geotransform_and_crs_as_the_source(sources, compressed, name):
    src, got = info(sources[name]), info(compressed[name][0])
    assert got["size"] == src["size"]
    assert got["geoTransform"] == src["geoTransform"]
    assert same_crs(got["coordinateSystem"]["wkt"], src["coordinateSystem"]["wkt"])
    assert got["metadata"][""].get("AREA_OR_POINT") == src["metadata"][""].get("AREA_OR_POINT")
    assert got["metadata"][""]["SOURCE_KIND"] in ("GEOTIFF", "TIFF")


def test_layout_of_grey_and_colour_datasets(compressed):
    # Each tile (256, 256, 488 across; 256, 444 down) halved with rounding up, side by side.
    def level(tiles, n):
        return sum(-(-t // 2 ** n) for t in tiles)
    expected_overviews = [[level([256, 256, 488], n), level([256, 444], n)] for n in range(1, 6)]
    for name, interp in (("grey", ["Gray"]), ("colour", ["Red", "Green", "Blue"])):
        got = info(compressed[name][0])
        assert "geoTransform" not in got and "coordinateSystem" not in got
        assert [b["type"] for b in got["bands"]] == ["Byte"] * len(interp)
        assert [b["colorInterpretation"] for b in got["bands"]] == interp
        for band in got["bands"]:
            assert band["block"] == [256, 256]
            assert [o["size"] for o in band["overviews"]] == expected_overviews
        md = got["metadata"][""]
        assert (md["LOSSLESS"], md["RATIO"], md["SOURCE_KIND"]) == ("YES", "1", "BMP")


# Windows (x, y, width, height): inside one tile, across a tile corner, inside the merged last
# tile, across the boundary into it, and the bottom-right corner of the image.
WINDOWS = [(10, 20, 100, 90), (200, 200, 120, 120), (600, 400, 300, 250), (240, 240, 300, 300),
           (700, 500, 300, 200), (0, 0, WIDTH, HEIGHT)]


@pytest.mark.parametrize("name", ["grey", "colour"])
@pytest.mark.parametrize("window", WINDOWS, ids=lambda w: "%d_%d_%d_%d" % w)
def test_srcwin_equals_crop_of_full_decompression(compressed, tmp_path, name, window):
    cmp, dec = compressed[name]
    x, y, w, h = window
    out = tmp_path / "window.tif"
    run("gdal_translate", "-q", "-srcwin", x, y, w, h, cmp, out)
    full = pixels(dec)
    crop = full[..., y:y + h, x:x + w]
    np.testing.assert_array_equal(pixels(out), crop)


@pytest.mark.parametrize("name", ["grey", "colour"])
def test_quarter_size_is_served_from_an_overview(compressed, tmp_path, name):
    cmp, dec = compressed[name]
    quarter, level2 = tmp_path / "q.tif", tmp_path / "l2.tif"
    run("gdal_translate", "-q", "-outsize", "25%", "25%", cmp, quarter)
    run("gdal_translate", "-q", "-ovr", "1", cmp, level2)
    q = pixels(quarter)
    np.testing.assert_array_equal(q, pixels(level2))
    full = pixels(dec).astype(float)
    full = full.reshape((-1,) + full.shape[-2:])
    q = q.reshape(full.shape[0], 175, 250).astype(float)
    # Not the full resolution picked every fourth pixel (what a read without overviews gives) ...
    assert not np.array_equal(q, full[:, 2::4, 2::4])
    # ... but the image itself: over 32 x 32 areas its means are close to those of the full picture
    # (finer comparisons would measure the wavelet's filter on the picture's texture and edges).
    bands = full.shape[0]
    coarse = q[:, :168, :248].reshape(bands, 21, 8, 31, 8).mean(axis=(2, 4))
    box = full[:, :672, :992].reshape(bands, 21, 32, 31, 32).mean(axis=(2, 4))
    assert np.abs(coarse - box).mean() < 3


@pytest.mark.parametrize("name", ["grey", "colour"])
def test_vsizip_reads_through_gdal_virtual_files(compressed, tmp_path, name):
    cmp, dec = compressed[name]
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(cmp, "inner/image.cmp")
    assert checksums(f"/vsizip/{archive}/inner/image.cmp") == checksums(dec)


def test_concurrent_readers_agree(compressed):
    cmp, dec = compressed["colour"]
    full = pixels(dec)
    errors = []

    def work(seed):
        rng = np.random.default_rng(seed)
        ds = gdal.Open(str(cmp))  # one dataset per thread, as GDAL expects
        for _ in range(20):
            w, h = rng.integers(1, 400, 2)
            x, y = rng.integers(0, WIDTH - w), rng.integers(0, HEIGHT - h)
            got = ds.ReadAsArray(int(x), int(y), int(w), int(h))
            if not np.array_equal(got, full[:, y:y + h, x:x + w]):
                errors.append((x, y, w, h))

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# CreateCopy through gdal_translate.

@pytest.mark.parametrize("name", GEOREFERENCED + ["colour"])
def test_geotiff_to_korvanta_and_back_is_exact(sources, tmp_path, name):
    src = sources[name]
    cmp, back, dec = tmp_path / "x.cmp", tmp_path / "back.tif", tmp_path / "dec.tif"
    run("gdal_translate", "-q", "-of", "KORVANTA", src, cmp)
    run("gdal_translate", "-q", "-of", "GTiff", cmp, back)
    np.testing.assert_array_equal(pixels(back), pixels(src))
    # The decompression is a TIFF carrying the source's georeferencing, or a plain one.
    run(KORVANTA, "decompress", cmp, dec, "--quiet")
    for result in (info(back), info(dec)):
        want = info(src)
        assert result.get("geoTransform") == want.get("geoTransform")
        if "coordinateSystem" in want:
            assert same_crs(result["coordinateSystem"]["wkt"], want["coordinateSystem"]["wkt"])
        else:
            assert "coordinateSystem" not in result
    np.testing.assert_array_equal(pixels(dec), pixels(src))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["back.tif", "dec.tif", "x.cmp"]


@pytest.mark.parametrize("options, metadata", [
    ([], {"LOSSLESS": "YES", "RATIO": "1"}),
    (["-co", "LOSSLESS=YES"], {"LOSSLESS": "YES", "RATIO": "1"}),
    (["-co", "RATIO=10"], {"LOSSLESS": "NO", "RATIO": "10"}),
    (["-co", "QUALITY=6"], {"LOSSLESS": "NO", "QUALITY": "6"}),
    (["-co", "QUALITY=10", "-co", "NUM_THREADS=1"], {"LOSSLESS": "YES", "QUALITY": "10"}),
])
def test_creation_options_set_the_coding(sources, tmp_path, options, metadata):
    cmp = tmp_path / "x.cmp"
    run("gdal_translate", "-q", "-of", "KORVANTA", *options, sources["utm"], cmp)
    md = info(cmp)["metadata"][""]
    assert {k: md.get(k) for k in metadata} == metadata
    got, want = pixels(cmp).astype(int), pixels(sources["utm"]).astype(int)
    if metadata["LOSSLESS"] == "YES":
        np.testing.assert_array_equal(got, want)
    else:
        rmse = np.sqrt(((got - want) ** 2).mean())
        assert 0 < rmse < 20
        if "RATIO" in metadata:
            assert cmp.stat().st_size < sources["utm"].stat().st_size / 8


def test_copy_to_a_virtual_file(sources):
    gdal.Translate("/vsimem/k.cmp", str(sources["grey"]), format="KORVANTA", creationOptions=["RATIO=4"])
    try:
        ds = gdal.Open("/vsimem/k.cmp")
        assert ds.GetDriver().ShortName == "KORVANTA"
        assert ds.GetMetadataItem("RATIO") == "4"
        assert ds.RasterXSize == WIDTH
        ds = None
    finally:
        gdal.Unlink("/vsimem/k.cmp")


@pytest.mark.parametrize("case, message", [
    (["-co", "RATIO=abc"], "RATIO=abc"),
    (["-co", "RATIO=0.5"], "RATIO=0.5"),
    (["-co", "QUALITY=11"], "QUALITY=11"),
    (["-co", "RATIO=4", "-co", "QUALITY=5"], "RATIO and QUALITY"),
    (["-co", "LOSSLESS=NO"], "LOSSLESS=NO"),
    (["-b", "1", "-b", "2"], "1 or 3 bands"),
    (["-ot", "UInt16"], "Byte bands only"),
])
def test_refused_copies_leave_nothing_behind(sources, tmp_path, case, message):
    result = run("gdal_translate", "-q", "-of", "KORVANTA", *case, sources["utm"], tmp_path / "x.cmp", check=False)
    assert result.returncode != 0
    assert message in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_georeferencing_too_large_for_the_format_is_reported(sources, tmp_path):
    # A datum shift takes the GeoTIFF double values past what the file can carry.
    src = tmp_path / "shift.tif"
    run("gdal_translate", "-q", "-a_srs", LCC[0].replace("+ellps=GRS80", "+ellps=intl +towgs84=-87,-98,-121"),
        "-a_ullr", 0, 700, 1000, 0, sources["grey"], src)
    target = tmp_path / "x.cmp"
    loose = run("gdal_translate", "-q", "-of", "KORVANTA", src, target)
    assert "could not be kept in full" in loose.stderr and target.exists()
    np.testing.assert_array_equal(pixels(target), pixels(src))
    target.unlink()
    strict = run("gdal_translate", "-q", "-strict", "-of", "KORVANTA", src, target, check=False)
    assert strict.returncode != 0 and "could not be kept in full" in strict.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["shift.tif"]


def test_unwritable_target_fails_cleanly(sources, tmp_path):
    target = tmp_path / "missing" / "x.cmp"
    result = run("gdal_translate", "-q", "-of", "KORVANTA", sources["grey"], target, check=False)
    assert result.returncode != 0
    assert list(tmp_path.iterdir()) == []


# Damaged and foreign files.

def test_damaged_files_give_errors_not_crashes(compressed, tmp_path):
    data = compressed["grey"][0].read_bytes()
    cases = {
        "header_only.cmp": data[:112],
        "bad_source_kind.cmp": data[:2] + b"\x43\x4d" + data[4:],
        "half.cmp": data[:len(data) // 2],
        "noisy_tiles.cmp": data[:2000] + bytes((b ^ 0x5A) for b in data[2000:60000]) + data[60000:],
    }
    for name, content in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        result = run("gdalinfo", "-checksum", path, check=False)
        assert result.returncode != 0 or "ERROR" in result.stderr, name
        assert result.returncode in (0, 1), (name, result.returncode, result.stderr)
    result = run("gdalinfo", tmp_path / "bad_source_kind.cmp", check=False)
    assert "not recognized as a supported file format" in result.stderr


def test_memory_stream_opens_when_recognised(tmp_path):
    rng = np.random.default_rng(3)
    raw = (np.add.outer(np.arange(300), np.arange(500)) % 256).astype(np.uint8)
    raw = np.clip(raw.astype(int) + rng.integers(-3, 4, raw.shape), 0, 255).astype(np.uint8)
    (tmp_path / "in.raw").write_bytes(raw.tobytes())
    run(KORVANTA, "mem-compress", "--width", 500, "--height", 300, "--bands", 1, tmp_path / "in.raw",
        tmp_path / "s.kvs", "--quiet")
    ds = gdal.Open(str(tmp_path / "s.kvs"))
    assert ds.GetDriver().ShortName == "KORVANTA"
    assert ds.GetMetadataItem("SOURCE_KIND") == "MEMORY"
    assert ds.GetMetadataItem("LOSSLESS") == "YES" and ds.GetMetadataItem("RATIO") is None
    np.testing.assert_array_equal(ds.ReadAsArray(), raw)


# Range reads over HTTP.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def web_server(tmp_path_factory):
    """nginx on 127.0.0.1 serving a folder, its access log recording bytes sent."""
    d = tmp_path_factory.mktemp("nginx")
    www = d / "www"
    www.mkdir()
    port = free_port()
    conf = d / "nginx.conf"
    conf.write_text(f"""
user root root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format bytes '$request_method $uri $status $body_bytes_sent';
  access_log {d}/access.log bytes;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {www};
  }}
}}
""")
    server = subprocess.Popen(["nginx", "-p", str(d), "-c", str(conf), "-g", "daemon off;"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if server.poll() is not None:
                    raise AssertionError("nginx did not start: " + server.stderr.read().decode())
                time.sleep(0.05)
        else:
            raise AssertionError("nginx did not start listening")
        yield {"www": www, "url": f"http://127.0.0.1:{port}", "log": d / "access.log"}
    finally:
        server.terminate()
        server.wait(timeout=10)


def http_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["GDAL_DISABLE_READDIR_ON_OPEN"] = "EMPTY_DIR"
    return env


def bytes_sent(log):
    return sum(int(line.split()[-1]) for line in log.read_text().splitlines() if line.strip())


def test_one_window_over_http_fetches_a_small_part(web_server, tmp_path_factory):
    d = tmp_path_factory.mktemp("large")
    run(MKIMAGE, 8192, 8192, "grey", d / "large.bmp")
    cmp = web_server["www"] / "large.cmp"
    run(KORVANTA, "compress", d / "large.bmp", cmp, "--quiet")
    (d / "large.bmp").unlink()
    size = cmp.stat().st_size

    web_server["log"].write_text("")
    remote, local = d / "remote.tif", d / "local.tif"
    url = f"/vsicurl/{web_server['url']}/large.cmp"
    run("gdal_translate", "-q", "-srcwin", 4000, 5000, 256, 256, url, remote, env=http_env())
    time.sleep(0.2)  # the log line is written as the response ends
    fetched = bytes_sent(web_server["log"])
    print(f"one 256 x 256 window over HTTP: {fetched} of {size} bytes ({100 * fetched / size:.2f} %)")
    assert 0 < fetched < 0.03 * size, f"{fetched} of {size} bytes"

    run("gdal_translate", "-q", "-srcwin", 4000, 5000, 256, 256, cmp, local)
    np.testing.assert_array_equal(pixels(remote), pixels(local))
