"""target_psnr against the korvanta command's rate control."""

import json

import numpy as np
import pytest

import korvanta
from conftest import picture, run_batch, run_cli, write_image



def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


@pytest.mark.parametrize("shape, target", [((300, 520, 3), 36.0), ((600, 257), 42.5)])
def test_stream_reaches_target_as_the_command_does(tmp_path, cli, shape, target):
    image = picture(shape, 6, noise=40)
    data = korvanta.encode(image, target_psnr=target)
    reached = psnr(korvanta.decode(data), image)
    assert target <= reached <= target + 0.1 + 1e-9
    raw, out = tmp_path / "in.raw", tmp_path / "out.str"
    raw.write_bytes(image.tobytes())
    r = run_cli("mem-compress", "--width", shape[1], "--height", shape[0], "--bands", 3 if len(shape) == 3 else 1,
                "--target-psnr", target, raw, out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == data


def test_file_reaches_target_as_the_command_does(tmp_path, cli):
    src = tmp_path / "a.tif"
    write_image(src, picture((400, 300, 3), 2, noise=40), "GTiff")
    stats = korvanta.compress_file(src, tmp_path / "ours.cmp", target_psnr=38)
    assert 38 <= stats["psnr"] <= 38.1 + 1e-9
    assert run_cli("compress", src, tmp_path / "cli.cmp", "--target-psnr", "38").returncode == 0
    assert (tmp_path / "ours.cmp").read_bytes() == (tmp_path / "cli.cmp").read_bytes()


def test_a_target_only_exact_coding_reaches_gives_the_exact_image():
    noise = np.random.default_rng(1).integers(0, 256, (300, 300), dtype=np.uint8)
    assert np.array_equal(korvanta.decode(korvanta.encode(noise, target_psnr=500)), noise)


@pytest.mark.parametrize("kwargs, error", [
    ({"target_psnr": float("inf")}, ValueError),
    ({"target_psnr": -3.0}, ValueError),
    ({"target_psnr": float("nan")}, ValueError),
    ({"target_psnr": 30.0, "ratio": 4}, ValueError),
])
def test_bad_targets(kwargs, error):
    noise = np.random.default_rng(1).integers(0, 256, (64, 64), dtype=np.uint8)
    with pytest.raises(error):
        korvanta.encode(noise, **kwargs)


def test_batch_target_psnr(tmp_path, cli):
    src = tmp_path / "src"
    src.mkdir()
    write_image(src / "a.bmp", picture((300, 280, 3), 4, noise=40), "BMP")
    r = run_batch(src, tmp_path / "dst", "--target-psnr", "37", "--workers", "1", "--report", tmp_path / "r.json")
    assert r.returncode == 0, r.stderr
    assert json.loads((tmp_path / "r.json").read_text())["setting"] == {"target_psnr": 37.0}
    assert run_cli("compress", src / "a.bmp", tmp_path / "cli.cmp", "--target-psnr", "37").returncode == 0
    assert (tmp_path / "dst" / "a.cmp").read_bytes() == (tmp_path / "cli.cmp").read_bytes()
