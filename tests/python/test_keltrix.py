"""Tests of the Python module keltrix against the engine, the Octave module
and its own contract."""

import inspect
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

import keltrix

REFERENCE = os.environ.get("KELTRIX_REFERENCE")
OCTAVE = os.environ.get("KELTRIX_OCTAVE")
OCTAVE_MODULE_DIR = os.environ.get("KELTRIX_OCTAVE_MODULE_DIR")


def noisy(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(-np.pi, np.pi, size=(rows, cols)).astype(np.float32)


def engine(phase, state=1, skip=0, wrap=None):
    """The engine's own result, through the reference tool (column-major raw);
    a three-dimensional phase, or one with `wrap` (rows, columns, slices), as a
    volume."""
    assert REFERENCE, "KELTRIX_REFERENCE is not set"
    phase = np.asarray(phase, dtype=np.float32)
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.f32"), os.path.join(d, "out.f32")
        phase.ravel(order="F").astype("<f4").tofile(src)
        command = [REFERENCE, str(state), str(skip), str(phase.shape[0]), str(phase.shape[1]), src, dst]
        if phase.ndim == 3 or wrap is not None:
            slices = phase.shape[2] if phase.ndim == 3 else 1
            command += [str(slices), "".join("1" if w else "0" for w in (wrap or (False,) * 3))]
        subprocess.run(command, check=True)
        return np.fromfile(dst, dtype="<f4").reshape(phase.shape, order="F")


def noisy_volume(shape, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(-np.pi, np.pi, size=shape).astype(np.float32)


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def test_first_example_and_type():
    out = keltrix.unwrap(np.array([[3.0, -3.0]], dtype=np.float32), seed=1)
    assert out.dtype == np.float32 and out.shape == (1, 2)
    assert out.view(np.uint32).tolist() == [[0x40400000, 0x40521FB6]]
    assert keltrix.unwrap(np.zeros((3, 3))).tolist() == [[0.0] * 3] * 3


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (3, 3), (17, 23), (64, 50)])
def test_same_bits_as_the_engine(shape):
    phase = noisy(*shape, seed=shape[0] * 100 + shape[1])
    assert same_bits(keltrix.unwrap(phase, seed=1), engine(phase))
    assert same_bits(keltrix.unwrap(phase, seed=77, threads=3), engine(phase, state=77))


def test_seed_repeats_and_leaves_the_process_sequence_alone():
    phase = noisy(2, 40, seed=5)
    a = keltrix.unwrap(phase, seed=9)
    b = keltrix.unwrap(phase, seed=9)
    assert same_bits(a, b)
    assert not same_bits(a, keltrix.unwrap(phase, seed=10))


def test_process_sequence_continues_between_calls():
    # In a fresh interpreter the first calls continue one sequence from state 1.
    code = (
        "import numpy as np, keltrix\n"
        "rng = np.random.default_rng(5)\n"
        "p = rng.uniform(-3, 3, (2, 40)).astype(np.float32)\n"
        "a = keltrix.unwrap(p); keltrix.unwrap(p, seed=3); b = keltrix.unwrap(p)\n"
        "np.save('a.npy', a); np.save('b.npy', b); np.save('p.npy', p)\n"
    )
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([os.environ.get("KELTRIX_PYTHON", "python3"), "-c", code], cwd=d, check=True,
                       env=dict(os.environ))
        p = np.load(os.path.join(d, "p.npy"))
        assert same_bits(np.load(os.path.join(d, "a.npy")), engine(p, 1, 0))
        assert same_bits(np.load(os.path.join(d, "b.npy")), engine(p, 1, 80))


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.int32, np.uint8, np.bool_])
def test_other_real_dtypes_are_converted(dtype):
    phase = (noisy(6, 7, seed=2) * (1 if np.dtype(dtype).kind == "f" else 0.9)).astype(dtype)
    out = keltrix.unwrap(phase, seed=1)
    assert out.dtype == np.float32
    assert same_bits(out, keltrix.unwrap(phase.astype(np.float32), seed=1))


def test_views_give_the_result_of_the_map_they_show():
    base = noisy(30, 40, seed=3)
    for view in (base.T, base[::2, 1::3], base[5:17, ::-1], np.asfortranarray(base), base[:, :1]):
        assert same_bits(keltrix.unwrap(view, seed=4), keltrix.unwrap(np.ascontiguousarray(view), seed=4))
        assert same_bits(keltrix.unwrap(view, seed=4), engine(np.ascontiguousarray(view), state=4))


def test_masked_arrays_keep_their_mask():
    phase = noisy(10, 12, seed=4)
    mask = np.zeros(phase.shape, dtype=bool)
    mask[3, 4] = mask[7, 1] = True
    out = keltrix.unwrap(np.ma.MaskedArray(phase, mask=mask), seed=1)
    assert isinstance(out, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(out), mask)
    with_nan = phase.copy()
    with_nan[mask] = np.nan
    assert same_bits(np.ma.getdata(out), keltrix.unwrap(with_nan, seed=1))
    assert np.isnan(np.ma.getdata(out)[mask]).all()


def with_holes(rows=40, cols=50):
    """A wrapped ramp with an island of invalid pixels and a wall with a gap."""
    r, c = np.mgrid[0:rows, 0:cols]
    phase = np.float32(np.angle(np.exp(1j * (0.8 * r - 0.6 * c))))
    invalid = (np.hypot(r - 15, c - 12) < 5) | ((c == 30) & (r != 3))
    return phase, invalid


@pytest.mark.parametrize("kind", [np.bool_, np.uint8, np.int32])
def test_a_mask_gives_the_bits_of_nan_in_its_places(kind):
    phase, invalid = with_holes()
    with_nan = phase.copy()
    with_nan[invalid] = np.nan
    expected = keltrix.unwrap(with_nan, seed=1)
    assert same_bits(expected, engine(with_nan))
    out = keltrix.unwrap(phase, mask=invalid.astype(kind), seed=1)
    assert same_bits(out, expected)
    assert np.isnan(out[invalid]).all() and np.isfinite(out[~invalid]).all()
    # A masked array and a mask together: the invalid pixels of both.
    half = invalid.copy()
    half[:, 25:] = False
    both = keltrix.unwrap(np.ma.MaskedArray(phase, mask=half), mask=invalid & ~half, seed=1)
    assert np.array_equal(np.ma.getmaskarray(both), invalid)
    assert same_bits(np.ma.getdata(both), expected)
    # The input is left as it was.
    assert np.isfinite(phase).all()


@pytest.mark.parametrize("mask, error", [
    (np.zeros((40, 49), dtype=bool), ValueError),
    (np.zeros((50, 40), dtype=bool), ValueError),
    (np.zeros((40, 50), dtype=np.float32), TypeError),
    (np.full((40, 50), "x"), TypeError),
])
def test_bad_masks(mask, error):
    phase, _ = with_holes()
    with pytest.raises(error, match="mask"):
        keltrix.unwrap(phase, mask=mask)


def test_nan_and_infinities_pass_through():
    phase = noisy(8, 8, seed=6)
    phase[2, 2] = np.nan
    phase[5, 6] = np.inf
    out = keltrix.unwrap(phase, seed=1)
    assert np.isnan(out[2, 2]) and out[5, 6] == np.inf
    assert same_bits(out, engine(phase))


@pytest.mark.parametrize("bad, error", [
    (np.ones((3, 3), dtype=np.complex64), TypeError),
    (np.array([["a", "b"], ["c", "d"]]), TypeError),
    (np.array([[object(), 1]], dtype=object), TypeError),
    (np.ones(5, dtype=np.float32), ValueError),
    (np.ones((2, 2, 2, 2), dtype=np.float32), ValueError),
    (np.float32(1.0), ValueError),
])
def test_errors(bad, error):
    with pytest.raises(error):
        keltrix.unwrap(bad)


def test_too_large_is_a_value_error():
    # A broadcast view of one value: 32769 x 32769 costs no memory.
    huge = np.broadcast_to(np.float32(0), (32769, 32769))
    with pytest.raises(ValueError, match="too large"):
        keltrix.unwrap(huge)


def test_too_large_volume_is_a_value_error():
    huge = np.broadcast_to(np.float32(0), (895, 895, 895))
    with pytest.raises(ValueError, match="too large"):
        keltrix.unwrap(huge)


@pytest.mark.parametrize("shape, wrap", [
    ((1, 1, 1), False), ((3, 4, 5), False), ((3, 4, 5), True), ((20, 17, 9), (True, False, True)),
    ((9, 1, 30), (False, False, True)), ((40, 30, 2), (True, True, False)), ((12, 13), (False, True)),
    ((12, 13), True),
])
def test_volumes_and_wrapped_axes_give_the_engines_bits(shape, wrap):
    phase = noisy_volume(shape, seed=sum(shape))
    axes = (wrap,) * len(shape) if isinstance(wrap, bool) else wrap
    axes = tuple(axes) + (False,) * (3 - len(shape))
    out = keltrix.unwrap(phase, periodic=wrap, seed=5, threads=3)
    assert out.dtype == np.float32 and out.shape == shape
    assert same_bits(out, engine(phase, state=5, wrap=axes))


def test_a_volume_of_one_slice_is_the_map():
    phase = noisy(23, 31, seed=9)
    for wrap in (False, (True, False), (True, True)):
        as_map = keltrix.unwrap(phase, periodic=wrap, seed=2)
        as_volume = keltrix.unwrap(phase[:, :, np.newaxis],
                                   periodic=wrap if isinstance(wrap, bool) else wrap + (False,), seed=2)
        assert same_bits(as_volume[:, :, 0], as_map)
    assert same_bits(keltrix.unwrap(phase, seed=2), engine(phase, state=2))


def test_volume_views_masks_and_masked_arrays():
    base = noisy_volume((14, 15, 16), seed=3)
    for view in (base.transpose(2, 0, 1), base[::2, 1::3, ::-1], np.asfortranarray(base)):
        assert same_bits(keltrix.unwrap(view, seed=4), engine(np.ascontiguousarray(view), state=4))
    invalid = np.zeros(base.shape, dtype=bool)
    invalid[5:9, 4:7, 2:12] = True
    with_nan = base.copy()
    with_nan[invalid] = np.nan
    expected = keltrix.unwrap(with_nan, seed=1)
    assert same_bits(expected, engine(with_nan))
    assert same_bits(keltrix.unwrap(base, mask=invalid, seed=1), expected)
    out = keltrix.unwrap(np.ma.MaskedArray(base, mask=invalid), seed=1)
    assert np.array_equal(np.ma.getmaskarray(out), invalid)
    assert same_bits(np.ma.getdata(out), expected)


def test_slices_share_one_multiple_of_two_pi():
    # A smooth field rising through many turns from slice to slice: unwrapped
    # as a volume it comes back whole, up to one shift for all of it.
    r, c, s = np.mgrid[0:30, 0:32, 0:24]
    field = 0.3 * r - 0.2 * c + 1.1 * s + 2.0 * np.sin(r / 7.0)
    wrapped = np.float32(np.angle(np.exp(1j * field)))
    out = keltrix.unwrap(wrapped, seed=1)
    turns = np.round((out - field) / (2 * np.pi))
    assert (turns == turns.flat[0]).all()


def test_a_ring_is_joined_through_its_seam():
    # Around the columns the field is smooth, but a wall of NaN cuts it: the
    # two sides meet only through the seam of the columns.
    r, c = np.mgrid[0:20, 0:40]
    below = np.pi - 0.9 - 1.8 * c / 20
    above = np.pi + 0.3 + 1.8 * (39 - c) / 19
    field = np.where(c < 20, below, above) + 0.02 * r
    wrapped = np.float32(np.angle(np.exp(1j * field)))
    wrapped[:, 20] = np.nan
    valid = ~np.isnan(wrapped)
    for wrap, expect_one in ((False, False), ((False, True), True)):
        out = keltrix.unwrap(wrapped, periodic=wrap, seed=1)
        turns = np.round((out - field) / (2 * np.pi))[valid]
        assert (turns == turns[0]).all() == expect_one


@pytest.mark.parametrize("phase, wrap, error, words", [
    (np.zeros((2, 5)), True, ValueError, "at least 3"),
    (np.zeros((5, 5, 2)), (False, False, True), ValueError, "at least 3"),
    (np.zeros((5, 5)), (True, False, False), ValueError, "3 entries, but"),
    (np.zeros((5, 5, 5)), (True,), ValueError, "1 entry, but"),
    (np.zeros((5, 5)), "rows", TypeError, "text"),
    (np.zeros((5, 5)), 1, TypeError, "bool"),
    (np.zeros((5, 5)), (1, 0), TypeError, "bools"),
])
def test_bad_periodic(phase, wrap, error, words):
    with pytest.raises(error, match=words):
        keltrix.unwrap(phase, periodic=wrap)
    # In the older spelling, in its words.
    with pytest.warns(DeprecationWarning, match="periodic"), pytest.raises(error, match=words):
        keltrix.unwrap(phase, wrap_around=wrap)


def test_bad_seed_and_threads():
    with pytest.raises(ValueError):
        keltrix.unwrap(np.zeros((2, 2)), seed=-1)
    with pytest.raises(ValueError):
        keltrix.unwrap(np.zeros((2, 2)), threads=0)


def test_empty_maps_give_empty_results():
    for shape in [(0, 0), (0, 5), (5, 0), (0, 4, 4), (4, 4, 0)]:
        out = keltrix.unwrap(np.zeros(shape, dtype=np.float32), periodic=True)
        assert out.shape == shape and out.dtype == np.float32


def test_two_python_threads_at_once():
    maps = [noisy(300, 300, seed=s) for s in range(4)]
    expected = [keltrix.unwrap(m, seed=s + 1) for s, m in enumerate(maps)]
    results = [None] * len(maps)

    def work(i):
        results[i] = keltrix.unwrap(maps[i], seed=i + 1, threads=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(maps))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same_bits(r, e) for r, e in zip(results, expected))


@pytest.mark.skipif(not (OCTAVE and OCTAVE_MODULE_DIR), reason="no Octave module built")
@pytest.mark.parametrize("invalid", [False, True])
def test_same_bits_as_the_octave_module_and_the_program(invalid):
    phase = noisy(9, 13, seed=8)
    if invalid:
        phase, holes = with_holes()
        phase[holes] = np.nan
        phase[0, 0] = -np.inf
    with tempfile.TemporaryDirectory() as d:
        phase.ravel(order="F").astype("<f4").tofile(os.path.join(d, "in.f32"))
        script = (f"addpath('{OCTAVE_MODULE_DIR}'); fid = fopen('in.f32'); "
                  f"A = reshape(fread(fid, Inf, 'float32=>single'), {phase.shape[0]}, {phase.shape[1]}); fclose(fid); "
                  "B = keltrix(A); fid = fopen('out.f32', 'w'); fwrite(fid, B, 'float32'); fclose(fid);")
        subprocess.run([OCTAVE, "--no-gui", "--norc", "--quiet", "--eval", script], cwd=d, check=True,
                       stderr=subprocess.DEVNULL)
        octave = np.fromfile(os.path.join(d, "out.f32"), dtype="<f4").reshape(phase.shape, order="F")
        program = None
        if os.environ.get("KELTRIX_CLI"):
            np.save(os.path.join(d, "in.npy"), phase)
            subprocess.run([os.environ["KELTRIX_CLI"], "in.npy", "out.npy", "--quiet"], cwd=d, check=True)
            program = np.load(os.path.join(d, "out.npy"))
    # The module's first call in a fresh Octave starts from state 1.
    assert same_bits(keltrix.unwrap(phase, seed=1), octave)
    if program is not None:
        assert same_bits(program, octave)


def test_docstring_and_stub():
    doc = keltrix.unwrap.__doc__
    for phrase in ("mask", "seed", "threads", "MaskedArray", "TypeError", "ValueError", "MemoryError", "NaN",
                   "periodic", "wrap_around", "DeprecationWarning", "progress", "three-dimensional", "volume",
                   "slices"):
        assert phrase in doc
    with open(os.path.join(os.path.dirname(keltrix.__file__), "__init__.pyi")) as stub:
        stubs = [line for line in stub if line.startswith("def unwrap(")]
    assert len(stubs) == 2 and all("periodic" in line and "progress" in line for line in stubs)


def test_no_private_parameters():
    for function in (keltrix.unwrap, keltrix.unwrap_stack):
        assert not [name for name in inspect.signature(function).parameters if name.startswith("_")]


def test_the_older_spelling_of_periodic_still_works_with_a_warning():
    phase = noisy(12, 13, seed=3)
    for wrap in (True, (False, True), False):
        with pytest.warns(DeprecationWarning, match="wrap_around is now called periodic") as warned:
            out = keltrix.unwrap(phase, wrap_around=wrap, seed=1)
        assert warned[0].filename == __file__
        assert same_bits(out, keltrix.unwrap(phase, periodic=wrap, seed=1))
    for periodic in (True, False):
        with pytest.raises(TypeError, match="older spelling of periodic"):
            keltrix.unwrap(phase, periodic=periodic, wrap_around=True)


def test_progress_bar_of_the_engines_report(capsys, monkeypatch):
    pytest.importorskip("tqdm")
    # Large enough to run on a thread of its own, watched.
    phase = noisy(700, 650, seed=7)
    expected = keltrix.unwrap(phase, seed=1)
    assert same_bits(keltrix.unwrap(phase, seed=1, progress=True), expected)
    shown = capsys.readouterr().err
    assert "keltrix" in shown and "pair" in shown
    # The pairs of a 700 x 650 map, all joined by the end.
    pairs = 700 * 649 + 650 * 699
    assert f"{pairs}/{pairs}" in shown.replace(",", "")
    # A small map, on the calling thread: a bar all the same.
    assert same_bits(keltrix.unwrap(phase[:20, :20], seed=1, progress=True), keltrix.unwrap(phase[:20, :20], seed=1))
    assert "keltrix" in capsys.readouterr().err
    for progress in (False, None):  # None: no bar where standard error is no terminal
        assert same_bits(keltrix.unwrap(phase, seed=1, progress=progress), expected)
        assert capsys.readouterr().err == ""
    monkeypatch.setitem(sys.modules, "tqdm", None)
    assert same_bits(keltrix.unwrap(phase, seed=1, progress=True), expected)
    assert capsys.readouterr().err == ""
    with pytest.raises(TypeError, match="progress"):
        keltrix.unwrap(phase, progress="yes")


@pytest.mark.skipif(not os.environ.get("KELTRIX_CLI"), reason="no command-line program built")
@pytest.mark.parametrize("dtype, order", [(np.float32, "C"), (np.float32, "F"), (np.float64, "C"), (">f4", "C")])
def test_same_bits_as_the_program_on_numpy_files(dtype, order):
    # Files written by NumPy itself, read by the program's own .npy reader.
    phase = noisy(11, 17, seed=12)
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.npy"), os.path.join(d, "out.npy")
        np.save(src, np.array(phase, dtype=dtype, order=order))
        subprocess.run([os.environ["KELTRIX_CLI"], src, dst, "--quiet"], check=True)
        out = np.load(dst)
    assert out.dtype == np.float32
    assert same_bits(out, keltrix.unwrap(phase, seed=1))


def test_conversion_never_asks_numpy_not_to_copy(monkeypatch):
    # NumPy 2 reads copy=False as "never copy" and raises where a copy is
    # needed; NumPy 1 read it as "copy if needed". Refuse it as NumPy 2 does.
    real_array = np.array

    def strict_array(*args, **kwargs):
        called_from_keltrix = sys._getframe(1).f_globals.get("__name__", "").startswith("keltrix")
        if called_from_keltrix and kwargs.get("copy", True) is False:
            raise ValueError("copy=False means never copy under NumPy 2")
        return real_array(*args, **kwargs)

    monkeypatch.setattr(keltrix._np, "array", strict_array)
    phase = noisy(5, 6, seed=1).astype(np.float64)  # C order, float64: a copy is needed
    for view in (phase, np.asfortranarray(phase).astype(np.float32), phase.T, phase[::2]):
        assert same_bits(keltrix.unwrap(view, seed=1), engine(np.ascontiguousarray(view, dtype=np.float32)))
    masked = np.ma.MaskedArray(phase, mask=np.zeros(phase.shape, dtype=bool))
    assert same_bits(np.ma.getdata(keltrix.unwrap(masked, seed=1)), keltrix.unwrap(phase, seed=1))


@pytest.mark.parametrize("arguments, error, says", [
    (dict(seed=1.5), TypeError, "seed must be an integer"),
    (dict(seed="5"), TypeError, "seed must be an integer"),
    (dict(seed=True), TypeError, "seed must be an integer"),
    (dict(seed=np.bool_(True)), TypeError, "seed must be an integer"),
    (dict(seed=2**32), ValueError, "seed must be from 0 to 4294967295"),
    (dict(threads=1.5), TypeError, "threads must be an integer"),
    (dict(threads="2"), TypeError, "threads must be an integer"),
    (dict(threads=False), TypeError, "threads must be an integer"),
    (dict(threads=2**31), ValueError, "threads must be from 1 to 4096"),
    (dict(threads=-1), ValueError, "threads must be from 1"),
])
def test_seed_and_threads_must_be_integers_in_range(arguments, error, says):
    with pytest.raises(error, match=says):
        keltrix.unwrap(np.zeros((2, 2)), **arguments)


def test_numpy_integers_are_integers():
    phase = noisy(2, 40, seed=5)
    assert same_bits(keltrix.unwrap(phase, seed=np.uint32(7), threads=np.int64(2)), keltrix.unwrap(phase, seed=7))


def run_python(code, limit_kib=None, timeout=120):
    """Runs code in a fresh interpreter (under ulimit -v when given)."""
    command = [os.environ.get("KELTRIX_PYTHON", "python3"), "-c", code]
    if limit_kib is not None:
        command = ["bash", "-c", f"ulimit -v {limit_kib}; exec \"$0\" \"$@\""] + command
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=dict(os.environ))


SANITIZED = "LD_PRELOAD" in os.environ


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs an unlimited address space")
def test_a_map_beyond_the_memory_limit_is_refused_before_anything_is_allocated():
    # 8000 x 8000 needs about 2.3 GB; under a 1.5 GB limit it is refused by
    # the check, not by a failed allocation (nor by the kernel).
    code = (
        "import numpy as np, keltrix\n"
        "try:\n"
        "    keltrix.unwrap(np.broadcast_to(np.float32(.5), (8000, 8000)))\n"
        "except MemoryError as e:\n"
        "    print('refused:', e)\n"
    )
    done = run_python(code, limit_kib=1500000)
    assert done.returncode == 0, done.stderr
    assert "refused: out of memory" in done.stdout and "more than the system has available" in done.stdout, \
        done.stdout + done.stderr


def test_ctrl_c_interrupts_a_long_call_promptly_and_takes_no_draws():
    # SIGINT half a second into a call of several seconds: KeyboardInterrupt
    # within a second or so, and the next call continues the sequence as if
    # the interrupted one had never been made.
    code = (
        "import os, signal, threading, time, numpy as np, keltrix\n"
        "rng = np.random.default_rng(3)\n"
        "big = rng.uniform(-np.pi, np.pi, (4096, 4096)).astype(np.float32)\n"
        "small = rng.uniform(-3, 3, (2, 40)).astype(np.float32)\n"
        "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    keltrix.unwrap(big, threads=1)\n"
        "    print('finished')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted after', time.monotonic() - start)\n"
        "np.save('after.npy', keltrix.unwrap(small)); np.save('small.npy', small)\n"
    )
    with tempfile.TemporaryDirectory() as d:
        done = subprocess.run([os.environ.get("KELTRIX_PYTHON", "python3"), "-c", code], cwd=d, capture_output=True,
                              text=True, timeout=300, env=dict(os.environ))
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("interrupted after"), done.stdout
        assert float(done.stdout.split()[-1]) < 2.0, done.stdout
        small = np.load(os.path.join(d, "small.npy"))
        assert same_bits(np.load(os.path.join(d, "after.npy")), engine(small, 1, 0))


@pytest.mark.skipif(not os.environ.get("KELTRIX_CLI"), reason="no command-line program built")
@pytest.mark.parametrize("version, suffix", [(1, ".nii"), (1, ".nii.gz"), (2, ".nii"), (2, ".nii.gz")])
def test_nifti_round_trip_keeps_the_header_and_gives_the_modules_bits(version, suffix):
    # A volume written by NiBabel, as MRI tools write them: voxel sizes, an
    # oblique orientation, float64 values. The program's output keeps all of
    # the header but the values' type, and its values are the module's.
    import nibabel as nib
    rng = np.random.default_rng(14)
    r, c, s = np.mgrid[0:18, 21:0:-1, 0:12]
    field = 0.4 * r - 0.3 * c + 1.2 * s + rng.normal(0, 0.2, r.shape)
    wrapped = np.angle(np.exp(1j * field))
    affine = np.array([[0.9, 0.1, 0.0, -40.0], [-0.1, 1.1, 0.2, 12.5], [0.0, -0.2, 2.5, 30.0],
                       [0.0, 0.0, 0.0, 1.0]])
    image = (nib.Nifti1Image if version == 1 else nib.Nifti2Image)(wrapped.astype(np.float64), affine)
    image.header.set_xyzt_units("mm", "sec")
    image.header["descrip"] = b"keltrix round trip"
    image.header.set_qform(affine, code=1)
    image.header.set_sform(affine, code=2)
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "phase" + suffix), os.path.join(d, "unwrapped" + suffix)
        nib.save(image, src)
        subprocess.run([os.environ["KELTRIX_CLI"], src, dst, "--quiet"], check=True)
        read_in, read_out = nib.load(src), nib.load(dst)
        assert type(read_out.header) is type(read_in.header)
        assert read_out.header.get_data_dtype() == np.float32
        values = np.asanyarray(read_out.dataobj)
        assert values.dtype == np.float32 and values.shape == wrapped.shape
        expected = keltrix.unwrap(np.asanyarray(read_in.dataobj).astype(np.float32), seed=1)
        assert same_bits(values, expected)
        for field_name in ("dim", "pixdim", "qform_code", "sform_code", "quatern_b", "quatern_c",
                           "quatern_d", "qoffset_x", "srow_x", "srow_y", "srow_z", "xyzt_units", "descrip"):
            assert np.array_equal(read_out.header[field_name], read_in.header[field_name]), field_name
        assert np.allclose(read_out.affine, read_in.affine)
        # And back through the module: the same volume unwrapped as a whole.
        turns = np.round((values - field) / (2 * np.pi))
        assert (turns == turns.flat[0]).all()
