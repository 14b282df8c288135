"""The program's stacks (--stack-axis) and folders, against keltrix.unwrap_stack
and keltrix.unwrap, on files NumPy wrote."""

import os
import subprocess

import numpy as np
import pytest

import keltrix
from test_keltrix import same_bits
from test_stack import noisy_stack, noisy_volumes

CLI = os.environ.get("KELTRIX_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="no command-line program built")


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("dtype, order", [(np.float32, "C"), (np.float64, "F"), (">f4", "C")])
def test_a_stack_file_gives_unwrap_stacks_bits(tmp_path, axis, dtype, order):
    stack = np.moveaxis(noisy_stack(5, 19, 23, seed=axis), 0, axis)
    np.save(tmp_path / "in.npy", np.array(stack, dtype=dtype, order=order))
    for options in ([], ["--workers", "1"], ["--workers", "3", "--threads", "2"], ["--seed", "77"]):
        done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, "--quiet", *options)
        assert done.returncode == 0, done.stderr
        seed = 77 if "--seed" in options else 1
        assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap_stack(stack, axis=axis, seed=seed))


@pytest.mark.parametrize("axis", [0, 1, 2, 3])
@pytest.mark.parametrize("dtype, order", [(np.float32, "C"), (">f8", "F")])
def test_a_stack_of_volumes_gives_unwrap_stacks_bits(tmp_path, axis, dtype, order):
    stack = np.moveaxis(noisy_volumes(4, 9, 7, 5, seed=axis), 0, axis)
    np.save(tmp_path / "in.npy", np.array(stack, dtype=dtype, order=order))
    for options, wrap_around in (([], False), (["--workers", "3", "--threads", "2"], False),
                                 (["--wrap-around", "slices,rows"], (True, False, True)),
                                 (["--wrap-around", "cols", "--workers", "1"], (False, True, False))):
        done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, *options)
        assert done.returncode == 0, done.stderr
        assert "4 volumes of 9x7x5" in done.stdout
        assert same_bits(np.load(tmp_path / "out.npy"),
                         keltrix.unwrap_stack(stack, axis=axis, periodic=wrap_around))


@pytest.mark.parametrize("axis, wrap", [(0, "cols"), (2, "rows,cols")])
def test_a_stack_of_maps_with_wrap_around(tmp_path, axis, wrap):
    stack = np.moveaxis(noisy_stack(5, 8, 6, seed=axis), 0, axis)
    np.save(tmp_path / "in.npy", stack)
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, "--wrap-around", wrap, "--quiet")
    assert done.returncode == 0, done.stderr
    flags = tuple(name in wrap.split(",") for name in ("rows", "cols"))
    expected = keltrix.unwrap_stack(stack, axis=axis, periodic=flags)
    assert not same_bits(expected, keltrix.unwrap_stack(stack, axis=axis))
    assert same_bits(np.load(tmp_path / "out.npy"), expected)


def test_a_stack_with_invalid_pixels_and_the_summary(tmp_path):
    stack = noisy_stack(4, 12, 10, seed=3)
    stack[1, 2:5, 3] = np.nan
    stack[2, 0, 0] = np.inf
    np.save(tmp_path / "in.npy", stack)
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", 0)
    assert done.returncode == 0, done.stderr
    assert "4 maps of 12x10" in done.stdout
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap_stack(stack))


@pytest.mark.parametrize("args, status, says", [
    (["in2d.npy", "out.npy", "--stack-axis", "0"], 1, "not three- or four-dimensional"),
    (["in4d.npy", "out.npy"], 1, "not two- or three-dimensional"),
    (["in.npy", "out.npy", "--stack-axis", "3"], 1, "no axis 3 to stack along: the array has 3 dimensions"),
    (["in4d.npy", "out.npy", "--stack-axis", "4"], 2, "--stack-axis must be 0, 1, 2 or 3"),
    (["in5d.npy", "out.npy", "--stack-axis", "0"], 1, "not three- or four-dimensional"),
    (["in4d.npy", "out.tif", "--stack-axis", "0"], 2, ".npy, .mat and NIfTI"),
    (["in4d.npy", "out.npy", "--stack-axis", "1", "--wrap-around", "rows"], 1,
     "--periodic on the stack's 1x3x4 volumes"),
    (["in.npy", "out.npy", "--stack-axis", "0", "--wrap-around", "rows,slices"], 1,
     "--periodic on the stack's 3x4 maps"),
    (["in.npy", "out.npy", "--stack-axis", "-1"], 2, "--stack-axis"),
    (["in.npy", "out.tif", "--stack-axis", "0"], 2, ".npy, .mat and NIfTI"),
    (["in.npy", "out.npy", "--stack-axis", "0", "--png", "p.png", "--png-item", "3"], 1,
     "--png-item 3: the stack holds 2 maps"),
    (["in.npy", "out.npy", "--stack-axis", "0", "--workers", "0"], 2, "--workers"),
    (["empty.npy", "out.npy", "--stack-axis", "0"], 1, "empty"),
])
def test_stack_refusals(tmp_path, args, status, says):
    np.save(tmp_path / "in.npy", noisy_stack(2, 3, 4))
    np.save(tmp_path / "in2d.npy", noisy_stack(1, 3, 4)[0])
    np.save(tmp_path / "in4d.npy", noisy_stack(2, 3, 4)[np.newaxis])
    np.save(tmp_path / "in5d.npy", noisy_stack(2, 3, 4)[np.newaxis, np.newaxis])
    np.save(tmp_path / "empty.npy", np.zeros((0, 3, 4), dtype=np.float32))
    done = subprocess.run([CLI, *args], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert done.returncode == status and says in done.stderr, done.stderr
    assert not (tmp_path / "out.npy").exists() and not (tmp_path / "out.tif").exists()


def test_without_a_stack_axis_three_dimensions_are_one_volume(tmp_path):
    volume = noisy_stack(5, 6, 7)
    np.save(tmp_path / "in.npy", volume)
    done = subprocess.run([CLI, "in.npy", "out.npy"], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "5x6x7" in done.stdout
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap(volume, seed=1))


def folder_of_maps(tmp_path, count=5):
    folder = tmp_path / "in"
    folder.mkdir()
    maps = {f"map{i}.npy": noisy_stack(1, 15 + i, 11, seed=i)[0] for i in range(count)}
    for name, phase in maps.items():
        np.save(folder / name, phase)
    return folder, maps


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_a_folder_with_a_corrupt_file_writes_every_good_output(tmp_path, workers):
    folder, maps = folder_of_maps(tmp_path)
    (folder / "broken.npy").write_bytes(b"\x93NUMPY\x01\x00garbage")
    (folder / "notes.txt").write_text("not a map")
    (folder / "sub").mkdir()
    out = tmp_path / "out"
    done = run(folder, out, *(["--workers", workers] if workers else []))
    assert done.returncode == 1
    assert sorted(os.listdir(out)) == sorted(maps)
    for name, phase in maps.items():
        assert same_bits(np.load(out / name), keltrix.unwrap(phase, seed=1)), name
    # The failure listed at the end, after the summary of the good ones.
    lines = done.stderr.splitlines()
    assert lines[0].startswith("keltrix: 1 of 6 files failed")
    assert len(lines) == 2 and "broken.npy" in lines[1]
    assert "5 of 6 files unwrapped" in done.stdout and "2 other entries" in done.stdout


def test_a_folder_of_good_files_and_its_options(tmp_path):
    folder, maps = folder_of_maps(tmp_path, 4)
    phase = noisy_stack(1, 6, 7, seed=9)[0]
    phase.astype("<f4").tofile(folder / "raw.f32")
    done = run(folder, tmp_path / "out", "--size", "6x7", "--seed", "5", "--quiet")
    assert done.returncode == 0 and done.stdout == "" and done.stderr == "", done.stderr
    for name, m in maps.items():
        assert same_bits(np.load(tmp_path / "out" / name), keltrix.unwrap(m, seed=5))
    raw = np.fromfile(tmp_path / "out" / "raw.f32", dtype="<f4").reshape(6, 7)
    assert same_bits(raw, keltrix.unwrap(phase, seed=5))


def test_a_folder_of_stacks(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    stacks = {f"s{i}.npy": noisy_stack(3 + i, 9, 8, seed=i) for i in range(3)}
    for name, s in stacks.items():
        np.save(folder / name, s)
    np.save(folder / "flat.npy", noisy_stack(1, 9, 8)[0])
    done = run(folder, tmp_path / "out", "--stack-axis", 0, "--quiet")
    assert done.returncode == 1 and "flat.npy" in done.stderr and "not three- or four-dimensional" in done.stderr
    for name, s in stacks.items():
        assert same_bits(np.load(tmp_path / "out" / name), keltrix.unwrap_stack(s))


def output_links_to(d, name, target):
    """An input map, and in the output folder a link of its name to `target`."""
    np.save(d / "in" / "a.npy", noisy_stack(1, 6, 7)[0])
    np.save(d / "in" / "b.npy", noisy_stack(1, 6, 7, seed=2)[0])
    (d / "out").mkdir()
    (d / "out" / name).symlink_to(target)


def envi_and_bil(d):
    """Two rasters of one stem, whose outputs would share one header."""
    np.save(d / "in" / "c.npy", noisy_stack(1, 6, 7)[0])
    noisy_stack(1, 6, 7)[0].astype("<f4").tofile(d / "in" / "a.envi")
    noisy_stack(1, 6, 7)[0].astype("<f4").tofile(d / "in" / "a.bil")
    (d / "in" / "a.hdr").write_text("ENVI\nsamples = 7\nlines = 6\nbands = 1\nheader offset = 0\n"
                                    "file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n")


@pytest.mark.parametrize("make, args, status, says", [
    (lambda d: None, ["in", "in"], 2, "input folder"),
    (lambda d: (d / "in" / "a.txt").write_text("x"), ["in", "out"], 1, "holds no map file"),
    (lambda d: (d / "file").write_text("x"), ["in", "file"], 2, "must be one"),
    (lambda d: None, ["in", "out.npy"], 2, "in is a folder, so OUTPUT must be one"),
    (lambda d: None, ["in", "out", "--png", "p.png"], 2, "--png"),
    (lambda d: output_links_to(d, "a.npy", "../in/a.npy"), ["in", "out"], 1,
     "out/a.npy: names the input file in/a.npy; the inputs are never overwritten"),
    (lambda d: output_links_to(d, "a.npy", "../in/b.npy"), ["in", "out"], 1,
     "out/a.npy: names the input file in/b.npy; the inputs are never overwritten"),
    (lambda d: output_links_to(d, "b.npy", "../mask.npy"), ["in", "out", "--mask", "mask.npy"], 1,
     "out/b.npy: names the mask mask.npy"),
    (envi_and_bil, ["in", "out"], 1, "out/a.bil: its header a.hdr would also be that of out/a.envi"),
])
def test_folder_refusals(tmp_path, make, args, status, says):
    (tmp_path / "in").mkdir()
    np.save(tmp_path / "mask.npy", np.zeros((6, 7), dtype=bool))
    make(tmp_path)
    inputs = {p: p.read_bytes() for p in [*(tmp_path / "in").iterdir(), tmp_path / "mask.npy"] if p.is_file()}
    done = subprocess.run([CLI, *args], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert done.returncode == status and says in done.stderr, done.stderr
    for path, before in inputs.items():
        assert path.read_bytes() == before, path


@pytest.mark.parametrize("axis", [0, 3])
def test_one_volumes_mask_for_every_volume_of_a_stack(tmp_path, axis):
    stack = np.moveaxis(noisy_volumes(3, 7, 6, 4, seed=axis), 0, axis)
    mask = np.random.default_rng(axis).random((7, 6, 4)) < 0.1
    np.save(tmp_path / "in.npy", stack)
    np.save(tmp_path / "mask.npy", mask)
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, "--invalid", tmp_path / "mask.npy",
               "--wrap-around", "cols", "--quiet")
    assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "out.npy"),
                     keltrix.unwrap_stack(stack, axis=axis, mask=mask, periodic=(False, True, False)))
    np.save(tmp_path / "wrong.npy", mask[:, :, :3])
    done = run(tmp_path / "in.npy", tmp_path / "out2.npy", "--stack-axis", axis, "--invalid", tmp_path / "wrong.npy")
    assert done.returncode == 1 and "the stack's volumes are 7x6x4" in done.stderr
    assert "wrong.npy" in done.stderr and not (tmp_path / "out2.npy").exists()


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_one_maps_mask_for_every_map_of_a_stack(tmp_path, axis):
    stack = np.moveaxis(noisy_stack(4, 13, 9, seed=axis), 0, axis)
    mask = np.random.default_rng(axis).random((13, 9)) < 0.1
    np.save(tmp_path / "in.npy", stack)
    np.save(tmp_path / "mask.npy", mask)
    done = run(tmp_path / "in.npy", tmp_path / "out.npy", "--stack-axis", axis, "--invalid", tmp_path / "mask.npy",
               "--quiet")
    assert done.returncode == 0, done.stderr
    assert same_bits(np.load(tmp_path / "out.npy"), keltrix.unwrap_stack(stack, axis=axis, mask=mask))
    np.save(tmp_path / "wrong.npy", mask.T)
    done = run(tmp_path / "in.npy", tmp_path / "out2.npy", "--stack-axis", axis, "--invalid", tmp_path / "wrong.npy")
    assert done.returncode == 1 and "mask" in done.stderr and not (tmp_path / "out2.npy").exists()
