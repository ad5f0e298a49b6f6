"""korvanta.dask.open_array."""

import numpy as np
import pytest

import korvanta
from conftest import picture, write_image



@pytest.mark.parametrize("shape, chunks", [
    ((700, 600, 3), ((256, 444), (256, 344), (3,))),
    ((1030, 522), ((256, 256, 256, 262), (256, 266))),  # grey rows padded to 524 bytes in the file
    ((255, 900), ((255,), (256, 256, 388))),
])
def test_tile_aligned_chunks_and_sum(tmp_path, shape, chunks):
    import korvanta.dask

    src = tmp_path / "a.bmp"
    image = picture(shape, 3)
    write_image(src, image, "BMP")
    korvanta.compress_file(src, tmp_path / "a.cmp")
    a = korvanta.dask.open_array(tmp_path / "a.cmp")
    assert a.chunks == chunks and a.dtype == np.uint8
    full = korvanta.open(tmp_path / "a.cmp").read()
    assert np.array_equal(full, image)
    assert int(a.sum(dtype=np.uint64).compute()) == int(full.sum(dtype=np.uint64))
    assert np.array_equal(a[100:200, 250:260].compute(), full[100:200, 250:260])


def test_on_a_distributed_cluster(tmp_path):
    from distributed import Client, LocalCluster

    import korvanta.dask

    src = tmp_path / "a.bmp"
    image = picture((600, 530, 3), 8)
    write_image(src, image, "BMP")
    korvanta.compress_file(src, tmp_path / "a.cmp")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster):
        a = korvanta.dask.open_array(tmp_path / "a.cmp")
        assert float(a.mean().compute()) == pytest.approx(image.mean())
