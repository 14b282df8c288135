"""The program's files against the field's own readers: NIfTI through NiBabel
(its headers load without a warning, a mask's scaled values, gzip files of
several members), .npy descriptors as NumPy reads them, masks in either
sense against keltrix.unwrap's mask=, and a raster's mask band as GDAL's
Python bindings read it."""

import gzip
import os
import subprocess
import warnings

import numpy as np
import pytest

import keltrix
from one_turn import fold
from test_keltrix import same_bits
from test_stack import noisy_stack

CLI = os.environ.get("KELTRIX_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="no command-line program built")
nib = pytest.importorskip("nibabel")


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120)


def smooth(shape, seed=0):
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).sum(axis=0) * 0.6 + rng.normal(0, 0.2, shape)
    return (np.remainder(grid, 2 * np.pi) - np.pi).astype(np.float32)


@pytest.mark.parametrize("shape, extra", [((9, 11), []), ((6, 7, 5), []), ((4, 5, 3, 2), ["--stack-axis", "3"]),
                                          ((2, 40000), [])])
def test_a_nifti_of_the_programs_own_header_loads_without_a_warning(tmp_path, shape, extra):
    np.save(tmp_path / "in.npy", smooth(shape))
    for name in ("out.nii", "out.nii.gz"):
        done = run(tmp_path / "in.npy", tmp_path / name, "--quiet", *extra)
        assert done.returncode == 0, done.stderr
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            image = nib.load(tmp_path / name)
            data = image.get_fdata(dtype=np.float32)
        header = image.header
        assert data.shape == shape
        assert list(header["dim"][len(shape) + 1:]) == [1] * (7 - len(shape))
        assert (header["pixdim"] == 1).all()
        want = keltrix.unwrap_stack(np.load(tmp_path / "in.npy"), axis=3) if extra else \
            keltrix.unwrap(np.load(tmp_path / "in.npy"), seed=1)
        assert same_bits(data, want)


def nifti_mask(path, raw, slope, inter):
    image = nib.Nifti1Image(raw, np.eye(4))
    image.header.set_slope_inter(slope, inter)
    image.header.set_data_dtype(raw.dtype)
    nib.save(image, path)
    # NiBabel keeps the integers as they are, and the header says the scaling.
    assert np.array_equal(np.asanyarray(nib.load(path).dataobj.get_unscaled()), raw)


@pytest.mark.parametrize("dtype, slope, inter", [(np.uint8, 1, -2), (np.int16, 0.5, -1.5), (np.int32, 3, 6),
                                                 (np.uint16, 0.125, 0), (np.float32, 2, -4), (np.int8, 1, 0)])
def test_a_nifti_masks_values_are_nibabels_scaled_ones(tmp_path, dtype, slope, inter):
    phase = smooth((6, 7, 4), seed=2)
    np.save(tmp_path / "in.npy", phase)
    raw = np.random.default_rng(3).integers(-3, 4, size=phase.shape).astype(dtype)
    nifti_mask(tmp_path / "mask.nii.gz", raw, slope, inter)
    values = nib.load(tmp_path / "mask.nii.gz").get_fdata()
    for option, invalid in (("--invalid", values != 0), ("--mask", values == 0)):
        done = run(tmp_path / "in.npy", tmp_path / "out.npy", option, tmp_path / "mask.nii.gz", "--quiet")
        assert done.returncode == 0, done.stderr
        assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap(phase, mask=invalid, seed=1)), option


@pytest.mark.parametrize("cuts", [[348], [100, 500], [0, 352, 352, 700], [1, 2, 3]])
def test_a_gzip_file_of_several_members_is_read_as_gzip_reads_it(tmp_path, cuts):
    phase = smooth((8, 9, 5), seed=4)
    nib.save(nib.Nifti1Image(phase, np.eye(4)), tmp_path / "plain.nii")
    whole = (tmp_path / "plain.nii").read_bytes()
    bounds = [0, *cuts, len(whole)]
    members = b"".join(gzip.compress(whole[a:b]) for a, b in zip(bounds, bounds[1:]))
    (tmp_path / "in.nii.gz").write_bytes(members + b"\0" * 16)  # padded, as tapes pad them
    assert gzip.decompress(members) == whole
    assert same_bits(nib.load(tmp_path / "in.nii.gz").get_fdata(dtype=np.float32), phase)
    done = run(tmp_path / "in.nii.gz", tmp_path / "out.npy", "--quiet")
    assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap(phase, seed=1))
    (tmp_path / "bad.nii.gz").write_bytes(members + b"garbage")
    done = run(tmp_path / "bad.nii.gz", tmp_path / "bad.npy")
    assert done.returncode == 1 and "more data follows" in done.stderr, done.stderr


def npy_with_descr(path, values, descr):
    """`values` (C order) under the header `descr` names, as NumPy writes one."""
    header = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (descr, values.shape)
    header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    path.write_bytes(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + values.tobytes())


@pytest.mark.parametrize("descr, dtype", [
    ("|f4", np.float32), ("|f8", np.float64), ("=f4", np.float32), ("f8", np.float64), ("f", np.float32),
    ("<d", np.float64), ("float32", np.float32), ("float64", np.float64), ("single", np.float32),
    ("double", np.float64), ("float", np.float64), ("|f2", np.float16), ("e", np.float16),
    ("float16", np.float16),
])
def test_npy_descriptors_numpy_reads_are_read(tmp_path, descr, dtype):
    phase = smooth((7, 8), seed=5).astype(dtype)
    npy_with_descr(tmp_path / "in.npy", phase, descr)
    assert np.load(tmp_path / "in.npy").dtype == dtype
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--quiet")
    assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap(phase, seed=1))


@pytest.mark.parametrize("descr, dtype", [
    ("|b1", np.bool_), ("?", np.bool_), ("|i2", np.int16), ("|u4", np.uint32), ("|i8", np.int64), ("b", np.int8),
    ("B", np.uint8), ("h", np.int16), ("i", np.int32), ("Q", np.uint64), ("int16", np.int16), ("uint8", np.uint8),
    ("bool", np.bool_),
])
def test_npy_mask_descriptors_numpy_reads_are_read(tmp_path, descr, dtype):
    phase = smooth((7, 8), seed=6)
    np.save(tmp_path / "in.npy", phase)
    marks = (np.random.default_rng(7).integers(0, 3, size=phase.shape) == 0).astype(dtype)
    npy_with_descr(tmp_path / "mask.npy", marks, descr)
    assert np.load(tmp_path / "mask.npy").dtype == dtype
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--invalid", tmp_path / "mask.npy", "--quiet")
    assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap(phase, mask=marks != 0, seed=1))


@pytest.mark.parametrize("descr", ["<float32", "<f16", "g", "<c8", "|O"])
def test_npy_descriptors_that_are_not_phase_are_refused(tmp_path, descr):
    npy_with_descr(tmp_path / "in.npy", np.zeros((3, 4), dtype=np.float32), descr)
    done = run(tmp_path / "in.npy", tmp_path / "out.npy")
    assert done.returncode == 1 and "dtype" in done.stderr and not (tmp_path / "out.npy").exists(), done.stderr


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int32, np.float32, np.float64])
def test_both_senses_of_a_mask_agree_with_unwraps_mask(tmp_path, dtype):
    phase = smooth((12, 10), seed=8)
    np.save(tmp_path / "in.npy", phase)
    invalid = np.random.default_rng(9).random(phase.shape) < 0.2
    np.save(tmp_path / "invalid.npy", invalid.astype(dtype))
    np.save(tmp_path / "valid.npy", (~invalid).astype(dtype))
    want = keltrix.unwrap(phase, mask=invalid, seed=1)
    for options in (["--invalid", "invalid.npy"], ["--mask", "valid.npy"],
                    ["--mask", "valid.npy", "--invalid", "invalid.npy"]):
        done = subprocess.run([CLI, "in.npy", "out.npy", "--quiet", *options], capture_output=True, text=True,
                              cwd=tmp_path, timeout=60)
        assert done.returncode == 0, done.stderr
        assert same_bits(np.load(tmp_path / "out.npy"), want), options


@pytest.mark.parametrize("axis", [0, 2])
def test_a_mask_of_the_whole_stack_as_unwrap_stack_takes_one(tmp_path, axis):
    stack = np.moveaxis(noisy_stack(4, 9, 8, seed=axis), 0, axis)
    np.save(tmp_path / "in.npy", stack)
    invalid = np.random.default_rng(axis).random(stack.shape) < 0.15
    np.save(tmp_path / "invalid.npy", invalid)
    np.save(tmp_path / "valid.npy", ~invalid)
    want = keltrix.unwrap_stack(stack, axis=axis, mask=invalid)
    for option, name in (("--invalid", "invalid.npy"), ("--mask", "valid.npy")):
        done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, option, tmp_path / name, "--quiet")
        assert done.returncode == 0, done.stderr
        assert same_bits(np.load(tmp_path / "out.npy"), want), option


def test_a_rasters_mask_band_as_gdals_python_bindings_read_it(tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    gdal.UseExceptions()
    phase = smooth((20, 30), seed=10)
    phase[3, 4:9] = -3.4028234663852886e38
    ds = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "in.tif"), 30, 20, 1, gdal.GDT_Float32)
    ds.GetRasterBand(1).WriteArray(phase)
    ds.GetRasterBand(1).SetNoDataValue(-3.40282e38)
    ds = None
    for name in ("nodata", "msk"):
        if name == "msk":
            ds = gdal.Open(str(tmp_path / "in.tif"), gdal.GA_Update)
            ds.GetRasterBand(1).DeleteNoDataValue()
            gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO")
            ds.CreateMaskBand(gdal.GMF_PER_DATASET)
            gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)
            marks = np.full(phase.shape, 255, np.uint8)
            marks[10:12, :] = 0
            ds.GetRasterBand(1).GetMaskBand().WriteArray(marks)
            ds = None
        source = gdal.Open(str(tmp_path / "in.tif"))
        band = source.GetRasterBand(1)
        invalid = band.GetMaskBand().ReadAsArray() == 0
        assert invalid.any()
        values = band.ReadAsArray()
        # Without its nodata, the float32 limit is valid and far beyond one turn.
        if name == "msk":
            values = fold(values)
        want = keltrix.unwrap(np.ma.MaskedArray(values, mask=invalid), seed=1)
        done = run(tmp_path / "in.tif", tmp_path / "out.npy")
        assert done.returncode == 0, done.stderr
        assert f"{invalid.sum()} invalid ({invalid.sum()} " in done.stdout, done.stdout
        assert ("folded into [-pi, pi] first" in done.stdout) == (name == "msk"), done.stdout
        assert same_bits(np.load(tmp_path / "out.npy"), np.ma.getdata(want)), name
