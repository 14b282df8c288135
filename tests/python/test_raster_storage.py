"""A GeoTIFF written by the program keeps the input's blocks and lossless
compression where GDAL takes them, and takes GDAL creation options (--co)
over them; an option GDAL does not take is a usage error, not ignored. The
values are the module's bits whatever the storage."""

import os
import subprocess

import numpy as np
import pytest
from osgeo import gdal

import keltrix
from test_gdal_rasters import wrapped_map

gdal.UseExceptions()

CLI = os.environ.get("KELTRIX_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="no command-line program built")

TILED_DEFLATE = ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32", "COMPRESS=DEFLATE", "PREDICTOR=3"]
STRIPS_LZW = ["BLOCKYSIZE=7", "COMPRESS=LZW", "PREDICTOR=2"]


def make_tiff(path, options, phase):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), phase.shape[1], phase.shape[0], 1, gdal.GDT_Float32, options)
    ds.GetRasterBand(1).WriteArray(phase)
    ds = None


def storage(path):
    """Blocks, compression and predictor as GDAL reads them back."""
    ds = gdal.Open(str(path))
    structure = ds.GetMetadata("IMAGE_STRUCTURE")
    return (tuple(ds.GetRasterBand(1).GetBlockSize()), structure.get("COMPRESSION"), structure.get("PREDICTOR"))


def read_values(path):
    ds = gdal.Open(str(path))  # held: a band does not keep its dataset alive
    return ds.GetRasterBand(1).ReadAsArray()


def run(*args, cwd):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120)


# input's creation options, --co given, (block, compression, predictor) of the output
KEPT_AND_GIVEN = [
    ("tiled deflate kept", TILED_DEFLATE, [], ((64, 32), "DEFLATE", "3")),
    ("strips lzw kept", STRIPS_LZW, [], ((40, 7), "LZW", "2")),
    ("plain strips stay plain", ["BLOCKYSIZE=5"], [], ((40, 5), None, None)),
    ("a compression given replaces the kept one and its predictor", TILED_DEFLATE, ["COMPRESS=ZSTD"],
     ((64, 32), "ZSTD", None)),
    ("a compression and a predictor given", STRIPS_LZW, ["COMPRESS=DEFLATE", "PREDICTOR=3"], ((40, 7), "DEFLATE", "3")),
    ("blocks given replace the kept tiles", TILED_DEFLATE, ["TILED=NO", "BLOCKYSIZE=17"], ((40, 17), "DEFLATE", "3")),
    ("tiles given to a plain input", [], ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "ZLEVEL=9"],
     ((16, 16), None, None)),
]


@pytest.mark.parametrize("name, made_with, given, want", KEPT_AND_GIVEN, ids=[c[0] for c in KEPT_AND_GIVEN])
def test_a_geotiff_keeps_the_inputs_storage_under_the_options_given(tmp_path, name, made_with, given, want):
    phase = wrapped_map(30, 40, 3)
    make_tiff(tmp_path / "in.tif", made_with, phase)
    co = [arg for option in given for arg in ("--co", option)]
    done = run("in.tif", "out.tif", "--quiet", *co, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert storage(tmp_path / "out.tif") == want
    got = read_values(tmp_path / "out.tif")
    assert np.array_equal(got.view(np.uint32), keltrix.unwrap(phase, seed=1).view(np.uint32))


def test_an_envi_input_gives_gdals_default_geotiff(tmp_path):
    phase = wrapped_map(30, 40, 4)
    ds = gdal.GetDriverByName("ENVI").Create(str(tmp_path / "in.envi"), 40, 30, 1, gdal.GDT_Float32)
    ds.GetRasterBand(1).WriteArray(phase)
    ds = None
    assert run("in.envi", "out.tif", "--quiet", cwd=tmp_path).returncode == 0
    block, compression, _ = storage(tmp_path / "out.tif")
    assert block[0] == 40 and compression is None


# arguments after in.tif, and what the one line on standard error says
REFUSED = [
    ("an option GTiff does not know", ["out.tif", "--co", "FOO=1"], "does not support creation option FOO"),
    ("a value GTiff does not take", ["out.tif", "--co", "COMPRESS=BAR"], "'BAR' is an unexpected value"),
    ("a number that is none", ["out.tif", "--co", "ZLEVEL=high"], "'high' is an unexpected value for ZLEVEL"),
    ("an option of another driver", ["out.envi", "--co", "COMPRESS=DEFLATE"], "ENVI driver does not take it"),
    ("one bad among good ones", ["out.tif", "--co", "TILED=YES", "--co", "SUFFIX=ADD"],
     "--co SUFFIX=ADD: GDAL's GTiff driver does not take it"),
    ("a driver without options", ["out.unw", "--co", "X=1"], "ROI_PAC driver takes no creation options"),
    ("fewer bits", ["out.tif", "--co", "NBITS=16"], "other values than the unwrapped ones"),
    ("a lossy compression", ["out.tif", "--co", "COMPRESS=JPEG"], "other values than the unwrapped ones"),
    ("lossy LERC", ["out.tif", "--co", "COMPRESS=LERC", "--co", "MAX_Z_ERROR=0.01"], "other values"),
    ("no value", ["out.tif", "--co", "COMPRESS"], "NAME=VALUE"),
    ("no name", ["out.tif", "--co", "=DEFLATE"], "NAME=VALUE"),
    ("not a raster output", ["out.npy", "--co", "COMPRESS=DEFLATE"], "--co is only for raster outputs"),
]


@pytest.mark.parametrize("name, args, says", REFUSED, ids=[c[0] for c in REFUSED])
def test_creation_options_gdal_does_not_take_are_usage_errors(tmp_path, name, args, says):
    make_tiff(tmp_path / "in.tif", [], wrapped_map(12, 10, 5))
    done = run("in.tif", *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert says in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert done.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["in.tif"]


def test_a_folders_rasters_take_the_options_and_its_other_files_are_written_as_ever(tmp_path):
    (tmp_path / "in").mkdir()
    phase = wrapped_map(20, 24, 6)
    make_tiff(tmp_path / "in" / "a.tif", TILED_DEFLATE, phase)
    np.save(tmp_path / "in" / "b.npy", phase)
    done = run("in", "out", "--co", "COMPRESS=ZSTD", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert storage(tmp_path / "out" / "a.tif")[1:] == ("ZSTD", None)
    want = keltrix.unwrap(phase, seed=1).view(np.uint32)
    assert np.array_equal(np.load(tmp_path / "out" / "b.npy").view(np.uint32), want)
