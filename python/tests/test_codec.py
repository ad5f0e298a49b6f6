"""encode/decode and the file functions against the korvanta command."""

import threading
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvanta
from conftest import picture, run_cli, write_image


def cli_mem_compress(tmp_path, image, *setting):
    raw, out = tmp_path / "in.raw", tmp_path / "out.str"
    raw.write_bytes(image.tobytes())
    bands = 3 if image.ndim == 3 else 1
    r = run_cli("mem-compress", "--width", image.shape[1], "--height", image.shape[0], "--bands", bands,
                *setting, raw, out)
    assert r.returncode == 0, r.stderr
    return out.read_bytes()


shapes = st.tuples(st.integers(1, 700), st.integers(1, 600), st.booleans())


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(shape=shapes, seed=st.integers(0, 2**16))
def test_lossless_round_trip_matches_command(tmp_path, cli, shape, seed):
    h, w, colour = shape
    image = picture((h, w, 3) if colour else (h, w), seed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", korvanta.InexactWarning)
        data = korvanta.encode(image)
    assert data == cli_mem_compress(tmp_path, image)
    back = korvanta.decode(data)
    assert back.dtype == np.uint8 and back.shape == image.shape
    # Tiny tiles can exceed the tile byte budget even at the lossless setting; the warning says so.
    exact = not caught
    if min(h, w) >= 24:
        assert exact
    if exact:
        assert np.array_equal(back, image)


@pytest.mark.parametrize("kwargs, flag", [({"ratio": 8}, ["--ratio", "8"]), ({"quality": 4}, ["--quality", "4"])])
def test_lossy_settings_match_command(tmp_path, cli, kwargs, flag):
    image = picture((300, 520, 3), 5, noise=40)
    data = korvanta.encode(image, **kwargs)
    assert data == cli_mem_compress(tmp_path, image, *flag)
    assert len(data) < image.nbytes / 3
    assert korvanta.decode(data).shape == image.shape


def test_threads_do_not_change_the_stream():
    image = picture((700, 600, 3), 9)
    one = korvanta.encode(image, threads=1)
    assert korvanta.encode(image, threads=0) == one == korvanta.encode(image, threads=4)
    assert np.array_equal(korvanta.decode(one, threads=1), korvanta.decode(one, threads=3))


def test_noisy_lossless_image_warns_it_is_not_exact():
    noise = np.random.default_rng(3).integers(0, 256, (300, 300), dtype=np.uint8)
    with pytest.warns(korvanta.InexactWarning, match="not exact"):
        data = korvanta.encode(noise)
    assert korvanta.decode(data).shape == noise.shape
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korvanta.encode(noise, ratio=4)  # lossy by request: no warning


GREY = picture((40, 50))


COLOUR = np.stack([GREY, GREY // 2, 255 - GREY], -1)


@pytest.mark.parametrize("given, expected", [
    (GREY.astype(np.int64), GREY),
    (GREY.astype(np.float32), GREY),
    (GREY.astype(">u2"), GREY),
    (GREY > 100, (GREY > 100).astype(np.uint8)),
    (GREY[:, :, None], GREY),
    (np.asfortranarray(GREY), GREY),
    (COLOUR[::-1, ::2], COLOUR[::-1, ::2]),
    (GREY.tolist(), GREY),
], ids=["int64", "float32", "big-endian-u2", "bool", "trailing-1", "fortran", "strided-colour", "list"])
def test_lossless_conversions(given, expected):
    back = korvanta.decode(korvanta.encode(given))
    assert back.shape == expected.shape and np.array_equal(back, expected)


@pytest.mark.parametrize("given, error, why", [
    (np.array([[-1, 0], [5, 198]], np.int16), ValueError, "values -1..198"),
    (GREY.astype(np.float64) + 0.5, ValueError, "fractional"),
    (np.full((4, 4), np.nan), ValueError, "NaN"),
    (GREY.astype(np.complex64), TypeError, "complex64"),
    (np.array([["a"]]), TypeError, "<U1"),
    (np.zeros((4, 4, 4), np.uint8), ValueError, "4 channels"),
    (np.zeros((3, 8, 8), np.uint8), ValueError, "channels first"),
    (np.zeros((0, 8), np.uint8), ValueError, "no pixels"),
    (np.zeros(8, np.uint8), ValueError, r"shape \(8,\)"),
    (np.zeros((2, 2, 3, 1), np.uint8), ValueError, "shape"),
])
def test_refused_inputs_say_why(given, error, why):
    with pytest.raises(error, match=why):
        korvanta.encode(given)


@pytest.mark.parametrize("kwargs, why", [
    ({"ratio": 0.5}, "ratio"), ({"ratio": float("nan")}, "ratio"), ({"quality": 11}, "quality"),
    ({"ratio": 4, "quality": 5}, "not both"), ({"threads": -1}, "threads"),
])
def test_bad_settings(kwargs, why):
    with pytest.raises(ValueError, match=why):
        korvanta.encode(GREY, **kwargs)


def _damaged_streams():
    good = korvanta.encode(picture((300, 300, 3), 1))
    header = bytearray(good)
    cases = {
        "empty": b"",
        "short header": good[:20],
        "bad marker": bytes([0] * 12) + good[12:],
        "header only": good[:36],
        "truncated directory": good[:36 + 52 * 3 + 7],
        "truncated blocks": good[: len(good) // 2],
        "last byte missing": good[:-1],
        "text": b"this is not a compressed stream at all, just words" * 4,
    }
    for name, offset, value in [("tile count 0", 32, 0), ("tile count huge", 32, 0xFFFFFFFF),
                                ("height 0", 0, 0), ("width huge", 4, 0x7FFFFFFF), ("bands 2", 8, 2),
                                ("tiles down", 16, 9), ("first record size", 36 + 16, 0xFFFF),
                                ("first block length", 36 + 48, 0x7FFFFFF0), ("first marker", 36 + 52 * 3, 0x12345678)]:
        b = bytearray(header)
        b[offset:offset + 4] = value.to_bytes(4, "little")
        cases[name] = bytes(b)
    return cases


@pytest.mark.parametrize("data", list(_damaged_streams().values()), ids=list(_damaged_streams()))
def test_damaged_streams_raise(data):
    with pytest.raises(korvanta.KorvantaError):
        korvanta.decode(data)


@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_random_damage_never_crashes(data):
    good = korvanta.encode(picture((40, 300), 2))
    b = bytearray(good)
    for _ in range(data.draw(st.integers(1, 8))):
        b[data.draw(st.integers(0, len(b) - 1))] = data.draw(st.integers(0, 255))
    cut = data.draw(st.integers(0, len(b)))
    try:
        out = korvanta.decode(bytes(b[:cut]))
        assert out.dtype == np.uint8
    except korvanta.KorvantaError:
        pass


def test_decode_accepts_bytes_likes_and_refuses_others():
    image = picture((20, 30))
    data = korvanta.encode(image)
    strided = np.zeros(2 * len(data), np.uint8)
    strided[::2] = np.frombuffer(data, np.uint8)
    for form in (bytearray(data), memoryview(data), np.frombuffer(data, np.uint8), strided[::2]):
        assert np.array_equal(korvanta.decode(form), image)
    for bad in ("text", 12, None):
        with pytest.raises(TypeError):
            korvanta.decode(bad)


@pytest.mark.parametrize("name, driver, shape, setting", [
    ("grey.bmp", "BMP", (300, 280), []),
    ("colour.bmp", "BMP", (260, 300, 3), ["--ratio", "6"]),
    ("grey.tif", "GTiff", (257, 513), []),
    ("colour.tif", "GTiff", (300, 300, 3), ["--quality", "7"]),
])
def test_files_match_command(tmp_path, cli, name, driver, shape, setting):
    src = tmp_path / name
    write_image(src, picture(shape, 3), driver)
    ours, theirs = tmp_path / "ours.cmp", tmp_path / "theirs.cmp"
    kwargs = {setting[0][2:]: float(setting[1])} if setting else {}
    stats = korvanta.compress_file(src, ours, threads=1, **kwargs)
    assert run_cli("compress", src, theirs, *setting).returncode == 0
    assert ours.read_bytes() == theirs.read_bytes()
    assert stats["compressed_bytes"] == ours.stat().st_size
    out_ours, out_theirs = tmp_path / ("back" + src.suffix), tmp_path / ("cli" + src.suffix)
    korvanta.decompress_file(ours, out_ours)
    assert run_cli("decompress", theirs, out_theirs).returncode == 0
    assert out_ours.read_bytes() == out_theirs.read_bytes()


def test_file_errors(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("hello")
    with pytest.raises(FileNotFoundError):
        korvanta.compress_file(tmp_path / "missing.bmp", tmp_path / "x.cmp")
    with pytest.raises(korvanta.KorvantaError, match="not a BMP or TIFF"):
        korvanta.compress_file(text, tmp_path / "x.cmp")
    truncated = tmp_path / "cut.bmp"
    write_image(truncated, picture((300, 300)), "BMP")
    truncated.write_bytes(truncated.read_bytes()[:5000])
    keep = tmp_path / "keep.cmp"
    keep.write_bytes(b"old")
    with pytest.raises(korvanta.KorvantaError, match="compression failed"):
        korvanta.compress_file(truncated, keep)
    assert keep.read_bytes() == b"old"
    with pytest.raises(korvanta.KorvantaError, match="decompression failed"):
        korvanta.decompress_file(text, tmp_path / "out.bmp")
    assert not (tmp_path / "out.bmp").exists()


def test_threads_share_the_codec_without_mixing_results():
    images = [picture((300 + 7 * n, 280, 3 if n % 2 else 1)[: 2 + n % 2], n) for n in range(6)]
    streams = [korvanta.encode(im, threads=1) for im in images]
    errors = []

    def work(n):
        for _ in range(3):
            if korvanta.encode(images[n], threads=1) != streams[n] or not np.array_equal(
                    korvanta.decode(streams[n], threads=1), images[n]):
                errors.append(n)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_help_reads_well():
    doc = korvanta.encode.__doc__
    assert "ratio" in doc and "(H, W, 3)" in doc and "KorvantaError" in doc
    assert korvanta.KorvantaError.__module__ == "korvanta"


def test_other_python_threads_run_while_coding():
    import time

    image = picture((1024, 1024, 3), 1, noise=30)
    stream = korvanta.encode(image, ratio=4, threads=1)
    stop = threading.Event()
    ticks = []

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        calls = []
        for work in (lambda: korvanta.decode(stream, threads=1), lambda: korvanta.encode(image, threads=1)):
            start = time.perf_counter()
            work()
            calls.append((start, time.perf_counter()))
    finally:
        stop.set()
        spinner.join()
    # Holding the GIL would stall the spinner for a whole call; released, it keeps ticking.
    for start, end in calls:
        inside = [t for t in ticks if start <= t <= end]
        marks = [start] + inside + [end]
        longest_gap = max(b - a for a, b in zip(marks, marks[1:]))
        assert longest_gap < 0.5 * (end - start), (longest_gap, end - start)
