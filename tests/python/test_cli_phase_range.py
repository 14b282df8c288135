"""Integer MRI phase in NIfTI files written by NiBabel, as dcm2niix writes
Siemens phase (12 bits stored with scl_slope 2 and scl_inter -4096): the
program's bits under --phase-range are its bits for the same volume
converted by hand from NiBabel's get_fdata values; the range is of those
scaled values."""

import os
import subprocess

import numpy as np
import pytest

CLI = os.environ.get("KELTRIX_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="no command-line program built")
nib = pytest.importorskip("nibabel")

AFFINE = np.diag([2.0, 2.0, 3.0, 1.0])


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def twelve_bits(shape, seed=0):
    """A smooth wrapped phase as 12-bit values, 0 .. 4095 with 2048 as 0."""
    rng = np.random.default_rng(seed)
    phase = np.angle(np.exp(1j * (np.indices(shape).sum(axis=0) * 0.5 + rng.normal(0, 0.1, shape))))
    return np.minimum(np.floor((phase + np.pi) / (2 * np.pi) * 4096), 4095).astype(np.int16)


def save_scaled(path, raw, slope, inter):
    image = nib.Nifti1Image(raw, AFFINE)
    image.header.set_data_dtype(raw.dtype)
    image.header.set_slope_inter(slope, inter)
    nib.save(image, path)
    assert np.array_equal(np.asanyarray(nib.load(path).dataobj.get_unscaled()), raw)


def by_hand(values, lo, hi):
    """LO is -pi and HI + 1 is pi, in double, rounded once to float32."""
    w = hi + 1 - lo
    return (np.pi * (2 * (np.asarray(values, dtype=np.float64) - lo) - w) / w).astype(np.float32)


def unwrapped_by_hand(tmp_path, values, lo, hi, *options):
    np.save(tmp_path / "hand.npy", by_hand(values, lo, hi))
    done = run(tmp_path / "hand.npy", tmp_path / "hand_out.npy", "--quiet", *options)
    assert done.returncode == 0, done.stderr
    return np.load(tmp_path / "hand_out.npy")


@pytest.mark.parametrize("shape, slope, inter, given, lo, hi, options", [
    ((16, 14, 6), 2, -4096, "siemens", -4096, 4095, []),
    ((16, 14, 6), 2, -4096, "-4096,4095", -4096, 4095, []),
    ((20, 18), 1, 0, "12bit", 0, 4095, []),
    ((8, 9, 4, 3), 2, -4096, "siemens", -4096, 4095, ["--stack-axis", "3"]),
    ((10, 12, 5), 0.25, 10, "10,1034", 10, 1034, []),
])
def test_integer_phase_is_nibabels_values_converted_by_hand(tmp_path, shape, slope, inter, given, lo, hi, options):
    raw = twelve_bits(shape)
    save_scaled(tmp_path / "phase.nii.gz", raw, slope, inter)
    values = nib.load(tmp_path / "phase.nii.gz").get_fdata()
    done = run(tmp_path / "phase.nii.gz", tmp_path / "out.nii.gz", "--phase-range", given, *options)
    assert done.returncode == 0, done.stderr
    assert f"onto [-pi, pi) by --phase-range {given})" in done.stdout and "folded" not in done.stdout, done.stdout
    out = nib.load(tmp_path / "out.nii.gz")
    assert out.get_data_dtype() == np.float32 and np.allclose(out.affine, AFFINE)
    assert same_bits(out.get_fdata(dtype=np.float32), unwrapped_by_hand(tmp_path, values, lo, hi, *options))


def test_siemens_scaled_is_its_twelve_bits_unscaled(tmp_path):
    raw = twelve_bits((16, 14, 6), seed=1)
    save_scaled(tmp_path / "scaled.nii", raw, 2, -4096)
    save_scaled(tmp_path / "raw.nii", raw, 1, 0)
    for name, given in (("scaled", "siemens"), ("raw", "12bit")):
        done = run(tmp_path / f"{name}.nii", tmp_path / f"{name}.npy", "--phase-range", given, "--quiet")
        assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "scaled.npy"), np.load(tmp_path / "raw.npy"))


def test_integer_phase_without_a_range_or_outside_it_is_refused(tmp_path):
    raw = twelve_bits((12, 10, 4), seed=2)
    save_scaled(tmp_path / "phase.nii", raw, 2, -4096)
    done = run(tmp_path / "phase.nii", tmp_path / "out.nii")
    assert done.returncode == 1 and "--phase-range -4096,4095 for Siemens" in done.stderr, done.stderr
    done = run(tmp_path / "phase.nii", tmp_path / "out.nii", "--phase-range", "0,4095")
    assert done.returncode == 1, done.stderr
    assert "outside --phase-range 0,4095" in done.stderr and "scl_slope 2 and scl_inter -4096" in done.stderr
    assert not (tmp_path / "out.nii").exists()
