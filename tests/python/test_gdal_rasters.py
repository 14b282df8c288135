"""Rasters through GDAL: the command-line program keeps a GeoTIFF's
georeferencing, as GDAL itself reads it, and gives the Python module's bits
for the same array with nodata as NaN; a complex interferogram gives the
bits of unwrapping the correctly rounded argument of its values; and the README's GDAL lines
(a band with nodata, a complex interferogram) run as they are written and give the program's bits."""

import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

import keltrix

gdal.UseExceptions()

CLI = os.environ.get("KELTRIX_CLI")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
NODATA = -9999.0

needs_cli = pytest.mark.skipif(not CLI, reason="no command-line program built")


def wrapped_map(rows, cols, seed):
    rng = np.random.default_rng(seed)
    surface = np.add.outer(np.arange(rows) * 0.7, np.arange(cols) * -0.45) + rng.normal(0, 0.3, (rows, cols))
    return (np.remainder(surface, 2 * np.pi) - np.pi).astype(np.float32)


def make_geotiff(path, placed_by):
    """A float32 GeoTIFF with a coordinate system, a geotransform (or ground
    control points), nodata, and metadata on the dataset and the band."""
    phase = wrapped_map(30, 40, 1)
    phase[4:7, 10:13] = NODATA
    phase[20, 0] = NODATA
    ds = gdal.GetDriverByName("GTiff").Create(path, 40, 30, 1, gdal.GDT_Float32)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    if placed_by == "geotransform":
        ds.SetSpatialRef(srs)
        ds.SetGeoTransform([500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0])
    else:
        gcps = [gdal.GCP(500000.0 + 30 * x, 4100000.0 - 30 * y, 0.0, x, y) for x, y in [(0, 0), (40, 0), (0, 30), (40, 30)]]
        ds.SetGCPs(gcps, srs)
    ds.SetMetadata({"MISSION": "test pass 12", "ACQUISITION": "2026-11-30T05:12:00"})
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(NODATA)
    band.SetDescription("wrapped phase")
    band.SetMetadata({"WAVELENGTH": "0.0555"})
    band.WriteArray(phase)
    ds = None
    return phase


def georeferencing(path):
    """What places the raster, as gdalinfo -json reports it."""
    info = json.loads(subprocess.run(["gdalinfo", "-json", path], check=True, capture_output=True, text=True).stdout)
    meta = dict(info.get("metadata", {}).get("", {}))
    return {
        "wkt": info.get("coordinateSystem", {}).get("wkt"),
        "geoTransform": info.get("geoTransform"),
        "gcps": info.get("gcps"),
        "metadata": meta,
        "bandDescription": info["bands"][0].get("description"),
        "bandMetadata": info["bands"][0].get("metadata", {}).get(""),
    }


def unwrap_fresh(phase):
    """The module's result with the draws of a fresh process."""
    return keltrix.unwrap(phase, seed=1)


def read_band(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    return band.ReadAsArray(), band.GetNoDataValue(), gdal.GetDataTypeName(band.DataType)


@needs_cli
@pytest.mark.parametrize("placed_by", ["geotransform", "gcps"])
def test_a_geotiff_keeps_its_georeferencing_and_gives_the_modules_bits(tmp_path, placed_by):
    src, out = str(tmp_path / "phase.tif"), str(tmp_path / "unwrapped.tif")
    phase = make_geotiff(src, placed_by)
    result = subprocess.run([CLI, src, out], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "invalid (10 nodata)" in result.stdout

    got, nodata, dtype = read_band(out)
    assert dtype == "Float32" and np.isnan(nodata)
    want = unwrap_fresh(np.where(phase == NODATA, np.float32(np.nan), phase))
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))

    before, after = georeferencing(src), georeferencing(out)
    assert after == before
    if placed_by == "gcps":
        assert len(after["gcps"]["gcpList"]) == 4
    else:
        assert after["geoTransform"] == [500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0]
    placed = gdal.Open(out)
    srs = placed.GetSpatialRef() if placed_by == "geotransform" else placed.GetGCPSpatialRef()
    assert srs.GetAuthorityCode(None) == "32633"


def readme_gdal_block(marker):
    """The README's one block of GDAL lines that holds `marker`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    blocks = [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "from osgeo import gdal" in b and marker in b]
    assert len(blocks) == 1, "the README has one block of GDAL lines with " + marker
    return blocks[0]


def run_block(code, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, check=True)


def test_the_readmes_gdal_lines_keep_the_georeferencing(tmp_path):
    code = readme_gdal_block("masked_equal")
    assert len([line for line in code.splitlines() if line.strip()]) == 5  # an import, the three lines, the nodata
    phase = make_geotiff(str(tmp_path / "phase.tif"), "geotransform")
    run_block(code, tmp_path)

    got, nodata, dtype = read_band(str(tmp_path / "unwrapped.tif"))
    assert dtype == "Float32" and np.isnan(nodata)
    # A fresh process: the draws of seed 1.
    want = unwrap_fresh(np.where(phase == NODATA, np.float32(np.nan), phase))
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    before, after = georeferencing(str(tmp_path / "phase.tif")), georeferencing(str(tmp_path / "unwrapped.tif"))
    for key in ("wkt", "geoTransform", "metadata"):
        assert after[key] == before[key], key

    if CLI:  # and the program gives the same bits
        subprocess.run([CLI, "phase.tif", "cli.tif", "--quiet"], cwd=tmp_path, check=True)
        cli, _, _ = read_band(str(tmp_path / "cli.tif"))
        assert np.array_equal(cli.view(np.uint32), got.view(np.uint32))


@needs_cli
def test_the_readmes_interferogram_lines_give_the_programs_bits(tmp_path):
    code = readme_gdal_block("numpy.angle")
    rng = np.random.default_rng(8)
    z = ((1 + rng.random((24, 31)) * 50) * np.exp(1j * wrapped_map(24, 31, 9))).astype("<c8")
    z[3:5, 4:9] = 0
    z.tofile(tmp_path / "filt_topophase.int")
    (tmp_path / "filt_topophase.int.rsc").write_text("WIDTH 31\nFILE_LENGTH 24\n")
    run_block(code, tmp_path)
    subprocess.run([CLI, "filt_topophase.int", "cli.tif", "--quiet"], cwd=tmp_path, check=True)

    got, nodata, _ = read_band(str(tmp_path / "unwrapped.tif"))
    cli, _, _ = read_band(str(tmp_path / "cli.tif"))
    assert np.isnan(nodata) and np.isnan(got[3:5, 4:9]).all()
    assert np.array_equal(got.view(np.uint32), cli.view(np.uint32))
    structure = gdal.Open(str(tmp_path / "unwrapped.tif")).GetMetadata("IMAGE_STRUCTURE")
    assert structure.get("COMPRESSION") == "DEFLATE"


@needs_cli
@pytest.mark.parametrize("header", ["envi", "binary"])
def test_a_complex_interferogram_gives_the_bits_of_unwrapping_its_argument(tmp_path, header):
    rows, cols = 24, 31
    rng = np.random.default_rng(7)
    phase = wrapped_map(rows, cols, 2)
    z = ((1 + rng.random((rows, cols)) * 50) * np.exp(1j * phase)).astype(np.complex64)
    z[3, 4] = 0
    z[10, 0:5] = 0
    z[7, 7] = complex(-0.0, 0.0)
    z[15, 20] = complex(5.0, 2.0)  # nodata: GDAL compares the real part
    z[16, 20] = complex(5.0, 0.0)
    if header == "envi":
        data = tmp_path / "ifg.envi"
        (tmp_path / "ifg.hdr").write_text(
            "ENVI\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
            "data type = 6\ninterleave = bsq\nbyte order = 0\ndata ignore value = 5\n" % (cols, rows))
        nodata = z.real == 5
    else:  # the .int of a processing chain, with its .rsc header
        data = tmp_path / "ifg.int"
        (tmp_path / "ifg.int.rsc").write_text("WIDTH %d\nFILE_LENGTH %d\n" % (cols, rows))
        nodata = np.zeros(z.shape, bool)
    z.astype("<c8").tofile(data)
    out = str(tmp_path / "unwrapped.tif")
    result = subprocess.run([CLI, str(data), out], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "the phase of its complex values (CFloat32)" in result.stdout

    # atan2 in double, rounded once: the same on every machine. NumPy's
    # float32 angle() is not (on AVX-512 it differs from libm in the last bit).
    angle = np.array([math.atan2(v.imag, v.real) for v in z.ravel().tolist()],
                     dtype=np.float64).reshape(z.shape).astype(np.float32)
    assert np.array_equal(angle, np.angle(z.astype(np.complex128)).astype(np.float32))
    invalid = (z == 0) | nodata
    want = unwrap_fresh(np.where(invalid, np.float32(np.nan), angle))
    got, nodata_value, dtype = read_band(out)
    assert dtype == "Float32" and np.isnan(nodata_value)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert np.isnan(got[invalid]).all() and not np.isnan(got[~invalid]).any()
