"""QGIS (offscreen) opens .cmp files through the KORVANTA driver and renders them as GDAL reads them.

qgis_render.py KORVANTA MKIMAGE WORKDIR: makes its pictures in WORKDIR, renders each with QGIS to a
PNG there, and compares the PNG with GDAL's own reading of the same file. Exit status 0 when all match.
"""
import subprocess
import sys
from pathlib import Path

import numpy as np
from osgeo import gdal
from qgis.core import (QgsApplication, QgsContrastEnhancement, QgsMapRendererSequentialJob, QgsMapSettings,
                       QgsRasterLayer, QgsSingleBandGrayRenderer)
from qgis.PyQt.QtCore import QSize
from qgis.PyQt.QtGui import QColor

gdal.UseExceptions()


def render(layer, width, height, png):
    settings = QgsMapSettings()
    settings.setLayers([layer])
    settings.setDestinationCrs(layer.crs())
    settings.setExtent(layer.extent())
    settings.setOutputSize(QSize(width, height))
    settings.setBackgroundColor(QColor(0, 0, 0, 0))
    job = QgsMapRendererSequentialJob(settings)
    job.start()
    job.waitForFinished()
    if not job.renderedImage().save(str(png), "png"):
        raise RuntimeError(f"cannot write {png}")
    return gdal.Open(str(png)).ReadAsArray()


def gdal_view(path, width, height):
    """GDAL's own picture of the file at that size (overviews chosen by GDAL, nearest resampling)."""
    ds = gdal.Open(str(path))
    return ds.ReadAsArray(buf_xsize=width, buf_ysize=height).reshape(ds.RasterCount, height, width)


def check(name, cmp, png, width, height, grey):
    layer = QgsRasterLayer(str(cmp), name, "gdal")
    if not layer.isValid() or layer.providerType() != "gdal":
        return f"{name}: QGIS did not open {cmp}"
    if grey:  # shown as stored, no contrast stretch
        renderer = QgsSingleBandGrayRenderer(layer.dataProvider(), 1)
        renderer.setContrastEnhancement(QgsContrastEnhancement(layer.dataProvider().dataType(1)))
        layer.setRenderer(renderer)
    picture = render(layer, width, height, png)
    want = gdal_view(cmp, width, height)
    rgb, alpha = picture[:3], picture[3]
    if grey:
        want = np.repeat(want, 3, axis=0)
    if alpha.min() != 255:
        return f"{name}: the picture has transparent pixels"
    differing = float((rgb != want).any(axis=0).mean())
    print(f"{name}: {width} x {height}, {differing:.4%} of pixels differ, largest difference "
          f"{int(np.abs(rgb.astype(int) - want).max())} ({png})")
    return None if differing == 0 else f"{name}: QGIS's picture differs from GDAL's"


def main():
    korvanta, mkimage, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    sources = {}
    for kind in ("colour", "grey"):
        bmp = work / f"{kind}.bmp"
        subprocess.run([mkimage, "1000", "700", kind, str(bmp)], check=True)
        tif = work / f"{kind}.tif"
        gdal.Translate(str(tif), str(bmp), outputSRS="EPSG:32633", outputBounds=[500000, 4107000, 510000, 4100000])
        cmp = work / f"{kind}.cmp"
        subprocess.run([korvanta, "compress", str(tif), str(cmp), "--ratio", "8", "--quiet"], check=True)
        sources[kind] = cmp

    app = QgsApplication([], False)
    app.initQgis()
    failures = [
        check("colour full size", sources["colour"], work / "colour.png", 1000, 700, grey=False),
        check("colour quarter size", sources["colour"], work / "colour_quarter.png", 250, 175, grey=False),
        check("grey full size", sources["grey"], work / "grey.png", 1000, 700, grey=True),
    ]
    app.exitQgis()
    failures = [f for f in failures if f]
    for f in failures:
        print("FAILED", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
