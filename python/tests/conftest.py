"""Shared helpers: the korvanta command, the batch tool, test pictures and image files written by GDAL."""

import dataclasses
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
from typing import Optional

import numpy as np
import pytest
from hypothesis import settings

# Examples are not kept between runs: no database beside the sources.
settings.register_profile("korvanta", database=None)
settings.load_profile("korvanta")

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KORVANTA_BUILD", REPO / "build"))


def cli_path() -> str:
    path = BUILD / "cli" / "korvanta"
    if not path.exists():
        pytest.skip(f"the korvanta command is not built at {path}")
    return str(path)


@pytest.fixture(scope="session")
def cli() -> str:
    return cli_path()


def run_cli(*args) -> subprocess.CompletedProcess:
    return subprocess.run([cli_path(), "--quiet", "--threads", "1", *map(str, args)], capture_output=True, text=True)


def batch_command(*args) -> list:
    return [sys.executable, "-m", "korvanta.batch", *map(str, args)]


def run_batch(*args, timeout=300) -> subprocess.CompletedProcess:
    return subprocess.run(batch_command(*args), capture_output=True, text=True, timeout=timeout)


@dataclasses.dataclass
class KilledWorkerRun:
    """A batch run during which a busy worker was SIGKILLed (killed_pid None: the run ended first)."""

    returncode: int
    stderr: str
    killed_pid: Optional[int] = None
    files_at_kill: int = 0  # files under the destination when the worker was killed


def batch_killing_a_busy_worker(src, dst, report, workers, ready, deadline=180) -> KilledWorkerRun:
    """Runs the batch tool from src to dst on a local dask.distributed cluster of single-threaded worker processes
    and SIGKILLs the first worker busy on a task once ready(its pid) is true."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        proc = subprocess.Popen(batch_command(src, dst, "--scheduler", cluster.scheduler_address, "--report", report),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        killed = {}

        def kill_when_ready():
            pids = {}  # worker address -> its process
            end = time.monotonic() + deadline
            while time.monotonic() < end and proc.poll() is None:
                busy = [a for a, keys in client.processing().items() if keys]
                if busy:
                    if busy[0] not in pids:
                        pids.update(client.run(os.getpid, workers=[busy[0]]))
                    pid = pids[busy[0]]
                    if ready(pid):
                        files = sum(p.is_file() for p in pathlib.Path(dst).rglob("*"))
                        os.kill(pid, signal.SIGKILL)
                        killed.update(killed_pid=pid, files_at_kill=files)
                        return
                time.sleep(0.01)

        killer = threading.Thread(target=kill_when_ready)
        killer.start()
        _, err = proc.communicate(timeout=600)
        killer.join()
    return KilledWorkerRun(proc.returncode, err, **killed)


def picture(shape, seed=0, noise=8) -> np.ndarray:
    """Shaded picture with a little noise; the codec reproduces it exactly at the lossless setting."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[: shape[0], : shape[1]]
    base = (x * 3 + y * 2 + seed) % 200
    if len(shape) == 3:
        base = np.stack([base, (base // 2 + 40) % 200, 200 - base], axis=-1)
    return (base + rng.integers(0, noise, shape)).astype(np.uint8)


def write_image(path, image: np.ndarray, driver: str, epsg=None, options=()) -> None:
    """Writes an image file with GDAL: driver "BMP" or "GTiff"; epsg adds a georeference."""
    from osgeo import gdal, osr

    gdal.UseExceptions()
    bands = 1 if image.ndim == 2 else image.shape[2]
    opts = list(options)
    if driver == "GTiff" and bands == 3:
        opts += ["PHOTOMETRIC=RGB", "INTERLEAVE=PIXEL"]
    ds = gdal.GetDriverByName(driver).Create(str(path), image.shape[1], image.shape[0], bands, gdal.GDT_Byte, opts)
    for b in range(bands):
        ds.GetRasterBand(b + 1).WriteArray(image if bands == 1 else image[:, :, b])
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
        ds.SetGeoTransform((500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0))
    ds = None
    for extra in pathlib.Path(path).parent.glob(pathlib.Path(path).name + ".aux.xml"):
        extra.unlink()


KINDS = [  # (suffix, driver, colour, georeferenced)
    (".bmp", "BMP", False, False),
    (".bmp", "BMP", True, False),
    (".tif", "GTiff", False, False),
    (".tif", "GTiff", True, False),
    (".tif", "GTiff", True, True),
    (".tiff", "GTiff", False, True),
]


def make_tree(root, count, damaged=(), size=(300, 260)):
    """count image files of mixed kinds in nested folders; the indices in damaged are cut short."""
    paths = []
    for n in range(count):
        suffix, driver, colour, geo = KINDS[n % len(KINDS)]
        folder = pathlib.Path(root) / f"set{n % 3}" / ("deep" if n % 4 == 0 else "")
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"img{n:02d}{suffix}"
        shape = (size[0] + n, size[1] + 3 * n) + ((3,) if colour else ())
        write_image(path, picture(shape, n, noise=20), driver, epsg=32633 if geo else None)
        if n in damaged:
            data = path.read_bytes()
            path.write_bytes(data[: len(data) // 3])
        paths.append(path)
    return paths
