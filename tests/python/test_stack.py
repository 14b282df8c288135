"""Tests of keltrix.unwrap_stack: a loop of keltrix.unwrap calls, bit for bit,
however the maps or volumes are shared out."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import keltrix
from test_keltrix import engine, noisy_volume, same_bits, with_holes

PYTHON = os.environ.get("KELTRIX_PYTHON", sys.executable)


def noisy_stack(count, rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(-np.pi, np.pi, size=(count, rows, cols)).astype(np.float32)


def noisy_volumes(count, rows, cols, slices, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(-np.pi, np.pi, size=(count, rows, cols, slices)).astype(np.float32)


def loop(stack, axis=0, seed=1, mask=None, wrap_around=False):
    """What unwrap_stack promises: unwrap on each map or volume with its own
    generator."""
    stack = np.asanyarray(stack)
    results = []
    for i in range(stack.shape[axis]):
        one_mask = mask
        if mask is not None and np.ndim(mask) == stack.ndim:
            one_mask = np.take(mask, i, axis=axis)
        results.append(keltrix.unwrap(np.take(stack, i, axis=axis), mask=one_mask, seed=seed,
                                      wrap_around=wrap_around))
    if isinstance(stack, np.ma.MaskedArray):
        return np.ma.stack(results, axis=axis)
    return np.stack(results, axis=axis)


@pytest.mark.parametrize("workers", list(range(1, 10)) + [15, None])
def test_every_worker_count_gives_the_loop(workers):
    stack = noisy_stack(8, 33, 21, seed=workers or 0)
    expected = loop(stack, seed=5)
    for threads in (1, 4, 15, None):
        out = keltrix.unwrap_stack(stack, seed=5, workers=workers, threads=threads)
        assert out.dtype == np.float32 and out.shape == stack.shape
        assert same_bits(out, expected), (workers, threads)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -3])
def test_maps_along_any_axis(axis):
    stack = np.moveaxis(noisy_stack(5, 17, 23, seed=3), 0, axis)
    out = keltrix.unwrap_stack(stack, axis=axis, workers=3)
    assert same_bits(out, loop(stack, axis=axis))
    for one, phase in zip(np.moveaxis(out, axis, 0), np.moveaxis(stack, axis, 0)):
        # Each map laid out as unwrap's own result, and the engine's bits.
        assert one.flags.f_contiguous
        assert same_bits(one, engine(phase))


def test_default_seed_is_a_fresh_process_and_the_process_sequence_is_left_alone():
    code = textwrap.dedent("""
        import numpy as np, keltrix
        rng = np.random.default_rng(5)
        s = rng.uniform(-3, 3, (4, 6, 9)).astype(np.float32)
        out = keltrix.unwrap_stack(s, workers=2)
        first = keltrix.unwrap(s[0])
        print(int(all(np.array_equal(out[i].view(np.uint32), keltrix.unwrap(s[i], seed=1).view(np.uint32))
                      for i in range(4))),
              int(np.array_equal(first.view(np.uint32), keltrix.unwrap(s[0], seed=1).view(np.uint32))))
    """)
    done = subprocess.run([PYTHON, "-c", code], check=True, capture_output=True, text=True, env=dict(os.environ))
    assert done.stdout.split() == ["1", "1"]


def test_views_and_dtypes_give_the_loop():
    base = noisy_stack(6, 20, 30, seed=4).astype(np.float64)
    for view in (base[::2], base[:, ::-1, 1::2], base.transpose(0, 2, 1), np.asfortranarray(base),
                 base.astype(np.int16), [m.tolist() for m in base[:2]]):
        assert same_bits(keltrix.unwrap_stack(view, workers=2), loop(np.asarray(view)))


def masked_stack(count=5):
    phase, holes = with_holes()
    rng = np.random.default_rng(7)
    stack = np.stack([phase + rng.uniform(-0.3, 0.3, phase.shape).astype(np.float32) for _ in range(count)])
    per_map = np.stack([holes] + [rng.random(phase.shape) < 0.05 for _ in range(count - 1)])
    return stack, holes, per_map


@pytest.mark.parametrize("workers", [1, 2, 3, 5])
def test_masks_per_map_and_shared(workers):
    stack, holes, per_map = masked_stack()
    for mask in (per_map, per_map.astype(np.uint8), holes):
        out = keltrix.unwrap_stack(stack, mask=mask, workers=workers)
        assert same_bits(out, loop(stack, mask=mask))
        full = np.broadcast_to(mask != 0, stack.shape)
        assert np.isnan(out[full]).all() and np.isfinite(out[~full]).all()
    # NaN in the data is an invalid pixel too.
    with_nan = stack.copy()
    with_nan[per_map] = np.nan
    assert same_bits(keltrix.unwrap_stack(with_nan, workers=workers), loop(stack, mask=per_map))
    assert np.isfinite(stack).all()


@pytest.mark.parametrize("workers", [1, 4])
def test_masked_arrays_keep_their_mask(workers):
    stack, holes, per_map = masked_stack()
    masked = np.ma.MaskedArray(stack, mask=per_map)
    out = keltrix.unwrap_stack(masked, workers=workers)
    assert isinstance(out, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(out), per_map)
    assert same_bits(np.ma.getdata(out), np.ma.getdata(loop(masked)))
    # With a mask as well: the invalid pixels of both.
    both = keltrix.unwrap_stack(masked, mask=holes, workers=workers, axis=0)
    assert np.array_equal(np.ma.getmaskarray(both), per_map | holes)
    assert same_bits(np.ma.getdata(both), np.ma.getdata(loop(masked, mask=holes)))


@pytest.mark.parametrize("workers", [1, 2, 3, 7])
def test_stacks_of_volumes_along_any_axis_give_the_loop(workers):
    base = noisy_volumes(5, 9, 7, 4, seed=workers)
    for axis in (0, 1, 2, 3, -1, -4):
        stack = np.moveaxis(base, 0, axis)
        out = keltrix.unwrap_stack(stack, axis=axis, seed=4, workers=workers, threads=max(workers, 2))
        assert out.dtype == np.float32 and out.shape == stack.shape
        assert same_bits(out, loop(stack, axis=axis, seed=4)), axis
    # Each volume laid out as unwrap's own result, and the engine's bits: its
    # slices joined, not unwrapped one by one.
    out = keltrix.unwrap_stack(np.moveaxis(base, 0, 2), axis=2, workers=workers)
    for one, volume in zip(np.moveaxis(out, 2, 0), base):
        assert one.flags.f_contiguous
        assert same_bits(one, engine(volume))
    assert not same_bits(out, keltrix.unwrap_stack(np.moveaxis(base, 0, 2).reshape(9, 7, 20), axis=2)
                         .reshape(9, 7, 5, 4))


# Maps and volumes, with every kind of wrap_around unwrap takes.
WRAPPED = [
    ((4, 9, 11), 0, True),
    ((9, 4, 11), 1, (False, True)),
    ((9, 11, 5), 2, [True, False]),
    ((4, 9, 7, 5), 0, True),
    ((9, 4, 7, 5), 1, (True, False, True)),
    ((9, 7, 3, 5), -2, np.array([False, True, True])),
    ((9, 7, 5, 3), 3, (np.True_, False, False)),
]


@pytest.mark.parametrize("workers", [1, 2, 5])
@pytest.mark.parametrize("shape, axis, wrap_around", WRAPPED)
def test_wrap_around_gives_the_loop(shape, axis, wrap_around, workers):
    stack = noisy_volume(shape, seed=len(shape) * 10 + axis)
    expected = loop(stack, axis=axis, seed=6, wrap_around=wrap_around)
    assert not same_bits(expected, loop(stack, axis=axis, seed=6))
    assert same_bits(keltrix.unwrap_stack(stack, axis=axis, seed=6, wrap_around=wrap_around, workers=workers),
                     expected)
    # The engine's bits for the item, its axes wrapping around as asked.
    first = np.take(stack, 0, axis=axis)
    flags = np.broadcast_to(np.asarray(wrap_around, dtype=bool), (first.ndim,)).tolist()
    assert same_bits(np.take(expected, 0, axis=axis), engine(first, state=6, wrap=flags + [False] * (3 - first.ndim)))


def test_wrap_around_may_be_given_as_an_iterator():
    stack = noisy_volumes(3, 5, 6, 4, seed=8)
    out = keltrix.unwrap_stack(stack, wrap_around=iter([True, False, True]), workers=2)
    assert same_bits(out, loop(stack, wrap_around=(True, False, True)))


def masked_volumes(count=4):
    rng = np.random.default_rng(11)
    stack = noisy_volumes(count, 8, 9, 5, seed=11)
    per_volume = rng.random(stack.shape) < 0.08
    shared = rng.random(stack.shape[1:]) < 0.1
    return stack, shared, per_volume


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_volumes_with_masks_and_wrap_around(workers):
    stack, shared, per_volume = masked_volumes()
    for wrap_around in (False, (False, True, True)):
        for mask in (per_volume, per_volume.astype(np.int8), shared):
            out = keltrix.unwrap_stack(stack, mask=mask, wrap_around=wrap_around, workers=workers)
            assert same_bits(out, loop(stack, mask=mask, wrap_around=wrap_around))
            full = np.broadcast_to(mask != 0, stack.shape)
            assert np.isnan(out[full]).all() and np.isfinite(out[~full]).all()
        # Along another axis, the mask of the stack's shape moves with it.
        moved = np.moveaxis(stack, 0, 3)
        out = keltrix.unwrap_stack(moved, axis=3, mask=np.moveaxis(per_volume, 0, 3), wrap_around=wrap_around,
                                   workers=workers)
        assert same_bits(np.moveaxis(out, 3, 0), loop(stack, mask=per_volume, wrap_around=wrap_around))
    masked = np.ma.MaskedArray(stack, mask=per_volume)
    out = keltrix.unwrap_stack(masked, mask=shared, wrap_around=True, workers=workers)
    assert isinstance(out, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(out), per_volume | shared)
    assert same_bits(np.ma.getdata(out), np.ma.getdata(loop(masked, mask=shared, wrap_around=True)))


def test_empty_stacks():
    for shape, axis in [((0, 4, 5), 0), ((4, 0, 5), 0), ((3, 4, 0), 1), ((4, 5, 0), 2), ((0, 4, 5, 6), 0),
                        ((3, 4, 0, 2), 3), ((3, 4, 5, 0), 3)]:
        out = keltrix.unwrap_stack(np.zeros(shape, dtype=np.float32), axis=axis)
        assert out.shape == shape and out.dtype == np.float32


STACK = np.zeros((3, 4, 5), dtype=np.float32)
VOLUMES = np.zeros((3, 4, 5, 2), dtype=np.float32)


@pytest.mark.parametrize("stack, options, error, words", [
    (STACK, dict(seed=None), TypeError, "seed"),
    (STACK, dict(seed=-1), ValueError, "seed"),
    (STACK, dict(seed=2 ** 32), ValueError, "seed"),
    (STACK, dict(threads=0), ValueError, "threads"),
    (STACK, dict(workers=0), ValueError, "workers"),
    (STACK, dict(workers=4097), ValueError, "workers"),
    (STACK, dict(workers=1.5), TypeError, "workers"),
    (STACK, dict(workers=True), TypeError, "workers"),
    (STACK, dict(axis=3), ValueError, "axis"),  # numpy.exceptions.AxisError
    (STACK, dict(axis=-4), ValueError, "axis"),
    (STACK, dict(axis="0"), TypeError, "axis"),
    (STACK, dict(axis=1.0), TypeError, "axis"),
    (STACK, dict(progress="yes"), TypeError, "progress"),
    (STACK, dict(mask=np.zeros((4, 4), dtype=bool)), ValueError, "mask"),
    (STACK, dict(mask=np.zeros((3, 4, 6), dtype=bool)), ValueError, "mask"),
    (STACK, dict(mask=np.zeros((3, 4, 5), dtype=np.float32)), TypeError, "mask"),
    (STACK, dict(mask=np.zeros((4, 5), dtype=np.float64)), TypeError, "mask"),
    (STACK.astype(np.complex64), {}, TypeError, "real"),
    (np.full((2, 2, 2), "x"), {}, TypeError, "numeric"),
    (np.zeros((4, 5), dtype=np.float32), {}, ValueError, "three-dimensional"),
    (np.zeros((2, 3, 4, 5, 6), dtype=np.float32), {}, ValueError, "four-dimensional"),
    (VOLUMES, dict(axis=4), ValueError, "axis"),
    (VOLUMES, dict(axis=-5), ValueError, "axis"),
    (VOLUMES, dict(mask=np.zeros((4, 5), dtype=bool)), ValueError, "its volumes"),
    (VOLUMES, dict(mask=np.zeros((3, 4, 5), dtype=bool)), ValueError, "mask"),
    (VOLUMES, dict(mask=np.zeros((4, 5, 2), dtype=np.float32)), TypeError, "mask"),
    # wrap_around in unwrap's words, for each item: its type, its length, an
    # axis too short to wrap around.
    (STACK, dict(wrap_around="rows"), TypeError, "wrap_around"),
    (STACK, dict(wrap_around=1), TypeError, "wrap_around"),
    (STACK, dict(wrap_around=(True, 1)), TypeError, "wrap_around"),
    (STACK, dict(wrap_around=(True, True, True)), ValueError, "3 entries, but phase has 2 axes"),
    (VOLUMES, dict(wrap_around=(True, True)), ValueError, "2 entries, but phase has 3 axes"),
    (np.zeros((3, 2, 5)), dict(wrap_around=(True, False)), ValueError, "2x5: an axis that wraps around must be"),
    (np.zeros((2, 5, 4)), dict(wrap_around=True, axis=1), ValueError, "2x4: an axis that wraps around"),
    (VOLUMES, dict(wrap_around=True), ValueError, "4x5x2: an axis that wraps around"),
    (VOLUMES, dict(wrap_around=(False, False, True), axis=1), ValueError, "3x5x2: an axis that wraps around"),
    (np.zeros((0, 4, 5, 2), dtype=np.float32), dict(wrap_around=True), ValueError, "at least 3"),
    # An empty stack is checked all the same.
    (np.zeros((0, 4, 5), dtype=np.complex64), {}, TypeError, "real"),
    (np.zeros((0, 4, 5), dtype=np.float32), dict(seed=-1), ValueError, "seed"),
    (np.zeros((0, 4, 5), dtype=np.float32), dict(mask=np.zeros((0, 4, 5), dtype=np.float32)), TypeError, "mask"),
])
def test_errors(stack, options, error, words):
    with pytest.raises(error, match=words):
        keltrix.unwrap_stack(stack, **options)


def test_too_large_maps_are_unwraps_error():
    # Broadcast views of one value cost no memory.
    huge = np.broadcast_to(np.float32(0), (2, 32769, 32769))
    with pytest.raises(ValueError, match="too large"):
        keltrix.unwrap_stack(huge)


def test_a_result_beyond_the_memory_is_refused_before_any_map():
    # 2**20 maps of 512 x 512: a terabyte of result.
    many = np.broadcast_to(np.float32(0), (1 << 20, 512, 512))
    with pytest.raises(MemoryError) as raised:
        keltrix.unwrap_stack(many, progress=False)
    if hasattr(raised.value, "__notes__"):
        assert "stack's result" in " ".join(raised.value.__notes__)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("item, noun", [((2, 3), "map"), ((2, 3, 2), "volume")])
def test_a_failing_map_stops_the_stack_and_is_named(monkeypatch, workers, item, noun):
    real = keltrix.unwrap
    started = []

    def failing(phase, **options):
        if phase.size:  # not the empty corner the options are checked on
            started.append(int(phase.flat[0]))
            if phase.flat[0] == 4:
                raise ValueError("bad item")
        return real(phase, **options)

    monkeypatch.setattr(keltrix, "unwrap", failing)
    stack = np.repeat(np.arange(40, dtype=np.float32), int(np.prod(item))).reshape((40,) + item)
    with pytest.raises(ValueError, match="bad item") as raised:
        keltrix.unwrap_stack(stack, workers=workers)
    if hasattr(raised.value, "__notes__"):
        assert f"{noun} 4 of the stack" in " ".join(raised.value.__notes__)
    # No map started after the failure but those already running.
    assert len(started) <= 5 + workers


def room_for(maps, monkeypatch):
    """keltrix.unwrap refusing a map, as for memory, while `maps` others run."""
    real = keltrix.unwrap
    lock = threading.Lock()
    seen = {"running": 0, "peak": 0, "refused": 0}

    def tight(phase, **options):
        with lock:
            if phase.size and seen["running"] >= maps:
                seen["refused"] += 1
                raise MemoryError("no room")
            seen["running"] += 1
            seen["peak"] = max(seen["peak"], seen["running"])
        try:
            time.sleep(0.002)  # so that maps overlap
            return real(phase, **options)
        finally:
            with lock:
                seen["running"] -= 1

    monkeypatch.setattr(keltrix, "unwrap", tight)
    return seen


@pytest.mark.parametrize("room", [1, 3])
def test_maps_refused_for_memory_are_tried_again_with_fewer_at_once(monkeypatch, room):
    stack = noisy_stack(40, 16, 12, seed=room)
    expected = loop(stack, seed=3)
    seen = room_for(room, monkeypatch)
    assert same_bits(keltrix.unwrap_stack(stack, seed=3, workers=8, threads=8), expected)
    assert seen["refused"] > 0 and seen["peak"] <= room


def test_a_map_refused_for_memory_on_its_own_fails_the_stack(monkeypatch):
    room_for(0, monkeypatch)
    with pytest.raises(MemoryError, match="no room") as raised:
        keltrix.unwrap_stack(noisy_stack(6, 5, 5), workers=4)
    if hasattr(raised.value, "__notes__"):
        assert "map" in " ".join(raised.value.__notes__)


def test_progress_bar(capsys, monkeypatch):
    stack = noisy_stack(4, 8, 8)
    pytest.importorskip("tqdm")
    keltrix.unwrap_stack(stack, progress=True)
    assert "4/4" in capsys.readouterr().err
    for progress in (False, None):  # None: no bar where standard error is no terminal
        keltrix.unwrap_stack(stack, progress=progress)
        assert capsys.readouterr().err == ""
    # Without tqdm, silently none.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    assert same_bits(keltrix.unwrap_stack(stack, progress=True), loop(stack))
    assert capsys.readouterr().err == ""


def test_ctrl_c_stops_the_stack_and_its_running_maps():
    # Maps of some seconds each: Ctrl-C comes while two are being unwrapped,
    # and they are stopped rather than finished.
    code = textwrap.dedent("""
        import os, numpy as np, keltrix
        real, done, stopped = keltrix.unwrap, [], []
        def counting(phase, **options):
            if phase.size:
                os.write(1, b"started\\n")  # one write: two maps start at once
            try:
                out = real(phase, **options)
            except KeyboardInterrupt:
                stopped.append(1)
                raise
            done.append(1)
            return out
        keltrix.unwrap = counting
        one = np.random.default_rng(1).uniform(-3, 3, (2048, 2048)).astype(np.float32)
        try:
            keltrix.unwrap_stack(np.broadcast_to(one, (8, 2048, 2048)), workers=2, threads=1)
        except KeyboardInterrupt:
            print("interrupted", len(done), len(stopped), flush=True)
    """)
    child = subprocess.Popen([PYTHON, "-c", code], stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    words = out.split()
    assert child.returncode == 0 and "interrupted" in words, out
    done, stopped = (int(w) for w in words[words.index("interrupted") + 1:])
    assert done < 8 and stopped >= 1


def test_docstring_and_stub():
    doc = keltrix.unwrap_stack.__doc__
    for phrase in ("axis", "seed", "wrap_around", "mask", "threads", "workers", "progress", "volumes",
                   "KeyboardInterrupt", "MaskedArray"):
        assert phrase in doc
    with open(os.path.join(os.path.dirname(keltrix.__file__), "__init__.pyi")) as stub:
        stubs = [line for line in stub if line.startswith("def unwrap_stack")]
    assert len(stubs) == 2 and all("wrap_around" in line for line in stubs)
