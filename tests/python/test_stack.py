"""Tests of keltrix.unwrap_stack: a loop of keltrix.unwrap calls, bit for bit,
however the maps or volumes are shared out."""

import os
import subprocess
import sys
import textwrap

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


def loop(stack, axis=0, seed=1, mask=None, periodic=False):
    """What unwrap_stack promises: unwrap on each map or volume with its own
    generator."""
    stack = np.asanyarray(stack)
    results = []
    for i in range(stack.shape[axis]):
        one_mask = mask
        if mask is not None and np.ndim(mask) == stack.ndim:
            one_mask = np.take(mask, i, axis=axis)
        results.append(keltrix.unwrap(np.take(stack, i, axis=axis), mask=one_mask, seed=seed, periodic=periodic))
    if isinstance(stack, np.ma.MaskedArray):
        return np.ma.stack(results, axis=axis)
    return np.stack(results, axis=axis)


@pytest.mark.parametrize("at_once", list(range(1, 10)) + [15, None])
def test_every_count_at_once_gives_the_loop(at_once):
    stack = noisy_stack(8, 33, 21, seed=at_once or 0)
    expected = loop(stack, seed=5)
    for threads in (1, 4, 15, None):
        out = keltrix.unwrap_stack(stack, seed=5, items_at_once=at_once, threads=threads)
        assert out.dtype == np.float32 and out.shape == stack.shape
        assert same_bits(out, expected), (at_once, threads)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -3])
def test_maps_along_any_axis(axis):
    stack = np.moveaxis(noisy_stack(5, 17, 23, seed=3), 0, axis)
    out = keltrix.unwrap_stack(stack, axis=axis, items_at_once=3)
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
        out = keltrix.unwrap_stack(s, items_at_once=2)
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
        assert same_bits(keltrix.unwrap_stack(view, items_at_once=2), loop(np.asarray(view)))


def masked_stack(count=5):
    phase, holes = with_holes()
    rng = np.random.default_rng(7)
    stack = np.stack([phase + rng.uniform(-0.3, 0.3, phase.shape).astype(np.float32) for _ in range(count)])
    per_map = np.stack([holes] + [rng.random(phase.shape) < 0.05 for _ in range(count - 1)])
    return stack, holes, per_map


@pytest.mark.parametrize("at_once", [1, 2, 3, 5])
def test_masks_per_map_and_shared(at_once):
    stack, holes, per_map = masked_stack()
    for mask in (per_map, per_map.astype(np.uint8), holes):
        out = keltrix.unwrap_stack(stack, mask=mask, items_at_once=at_once)
        assert same_bits(out, loop(stack, mask=mask))
        full = np.broadcast_to(mask != 0, stack.shape)
        assert np.isnan(out[full]).all() and np.isfinite(out[~full]).all()
    # NaN in the data is an invalid pixel too.
    with_nan = stack.copy()
    with_nan[per_map] = np.nan
    assert same_bits(keltrix.unwrap_stack(with_nan, items_at_once=at_once), loop(stack, mask=per_map))
    assert np.isfinite(stack).all()


@pytest.mark.parametrize("at_once", [1, 4])
def test_masked_arrays_keep_their_mask(at_once):
    stack, holes, per_map = masked_stack()
    masked = np.ma.MaskedArray(stack, mask=per_map)
    out = keltrix.unwrap_stack(masked, items_at_once=at_once)
    assert isinstance(out, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(out), per_map)
    assert same_bits(np.ma.getdata(out), np.ma.getdata(loop(masked)))
    # With a mask as well: the invalid pixels of both.
    both = keltrix.unwrap_stack(masked, mask=holes, items_at_once=at_once, axis=0)
    assert np.array_equal(np.ma.getmaskarray(both), per_map | holes)
    assert same_bits(np.ma.getdata(both), np.ma.getdata(loop(masked, mask=holes)))


@pytest.mark.parametrize("at_once", [1, 2, 3, 7])
def test_stacks_of_volumes_along_any_axis_give_the_loop(at_once):
    base = noisy_volumes(5, 9, 7, 4, seed=at_once)
    for axis in (0, 1, 2, 3, -1, -4):
        stack = np.moveaxis(base, 0, axis)
        out = keltrix.unwrap_stack(stack, axis=axis, seed=4, items_at_once=at_once, threads=max(at_once, 2))
        assert out.dtype == np.float32 and out.shape == stack.shape
        assert same_bits(out, loop(stack, axis=axis, seed=4)), axis
    # Each volume laid out as unwrap's own result, and the engine's bits: its
    # slices joined, not unwrapped one by one.
    out = keltrix.unwrap_stack(np.moveaxis(base, 0, 2), axis=2, items_at_once=at_once)
    for one, volume in zip(np.moveaxis(out, 2, 0), base):
        assert one.flags.f_contiguous
        assert same_bits(one, engine(volume))
    assert not same_bits(out, keltrix.unwrap_stack(np.moveaxis(base, 0, 2).reshape(9, 7, 20), axis=2)
                         .reshape(9, 7, 5, 4))


# Maps and volumes, with every kind of periodic unwrap takes.
WRAPPED = [
    ((4, 9, 11), 0, True),
    ((9, 4, 11), 1, (False, True)),
    ((9, 11, 5), 2, [True, False]),
    ((4, 9, 7, 5), 0, True),
    ((9, 4, 7, 5), 1, (True, False, True)),
    ((9, 7, 3, 5), -2, np.array([False, True, True])),
    ((9, 7, 5, 3), 3, (np.True_, False, False)),
]


@pytest.mark.parametrize("at_once", [1, 2, 5])
@pytest.mark.parametrize("shape, axis, periodic", WRAPPED)
def test_periodic_gives_the_loop(shape, axis, periodic, at_once):
    stack = noisy_volume(shape, seed=len(shape) * 10 + axis)
    expected = loop(stack, axis=axis, seed=6, periodic=periodic)
    assert not same_bits(expected, loop(stack, axis=axis, seed=6))
    assert same_bits(keltrix.unwrap_stack(stack, axis=axis, seed=6, periodic=periodic, items_at_once=at_once),
                     expected)
    # The engine's bits for the item, its axes wrapping around as asked.
    first = np.take(stack, 0, axis=axis)
    flags = np.broadcast_to(np.asarray(periodic, dtype=bool), (first.ndim,)).tolist()
    assert same_bits(np.take(expected, 0, axis=axis), engine(first, state=6, wrap=flags + [False] * (3 - first.ndim)))


def test_periodic_may_be_given_as_an_iterator():
    stack = noisy_volumes(3, 5, 6, 4, seed=8)
    out = keltrix.unwrap_stack(stack, periodic=iter([True, False, True]), items_at_once=2)
    assert same_bits(out, loop(stack, periodic=(True, False, True)))


def masked_volumes(count=4):
    rng = np.random.default_rng(11)
    stack = noisy_volumes(count, 8, 9, 5, seed=11)
    per_volume = rng.random(stack.shape) < 0.08
    shared = rng.random(stack.shape[1:]) < 0.1
    return stack, shared, per_volume


@pytest.mark.parametrize("at_once", [1, 2, 4])
def test_volumes_with_masks_and_periodic_axes(at_once):
    stack, shared, per_volume = masked_volumes()
    for periodic in (False, (False, True, True)):
        for mask in (per_volume, per_volume.astype(np.int8), shared):
            out = keltrix.unwrap_stack(stack, mask=mask, periodic=periodic, items_at_once=at_once)
            assert same_bits(out, loop(stack, mask=mask, periodic=periodic))
            full = np.broadcast_to(mask != 0, stack.shape)
            assert np.isnan(out[full]).all() and np.isfinite(out[~full]).all()
        # Along another axis, the mask of the stack's shape moves with it.
        moved = np.moveaxis(stack, 0, 3)
        out = keltrix.unwrap_stack(moved, axis=3, mask=np.moveaxis(per_volume, 0, 3), periodic=periodic,
                                   items_at_once=at_once)
        assert same_bits(np.moveaxis(out, 3, 0), loop(stack, mask=per_volume, periodic=periodic))
    masked = np.ma.MaskedArray(stack, mask=per_volume)
    out = keltrix.unwrap_stack(masked, mask=shared, periodic=True, items_at_once=at_once)
    assert isinstance(out, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(out), per_volume | shared)
    assert same_bits(np.ma.getdata(out), np.ma.getdata(loop(masked, mask=shared, periodic=True)))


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
    (STACK, dict(items_at_once=0), ValueError, "items_at_once"),
    (STACK, dict(items_at_once=4097), ValueError, "items_at_once"),
    (STACK, dict(items_at_once=1.5), TypeError, "items_at_once"),
    (STACK, dict(items_at_once=True), TypeError, "items_at_once"),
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
    # periodic in unwrap's words, for each item: its type, its length, an
    # axis too short to wrap around.
    (STACK, dict(periodic="rows"), TypeError, "periodic"),
    (STACK, dict(periodic=1), TypeError, "periodic"),
    (STACK, dict(periodic=(True, 1)), TypeError, "periodic"),
    (STACK, dict(periodic=(True, True, True)), ValueError, "3 entries, but phase has 2 axes"),
    (VOLUMES, dict(periodic=(True, True)), ValueError, "2 entries, but phase has 3 axes"),
    (np.zeros((3, 2, 5)), dict(periodic=(True, False)), ValueError, "2x5: an axis that wraps around must be"),
    (np.zeros((2, 5, 4)), dict(periodic=True, axis=1), ValueError, "2x4: an axis that wraps around"),
    (VOLUMES, dict(periodic=True), ValueError, "4x5x2: an axis that wraps around"),
    (VOLUMES, dict(periodic=(False, False, True), axis=1), ValueError, "3x5x2: an axis that wraps around"),
    (np.zeros((0, 4, 5, 2), dtype=np.float32), dict(periodic=True), ValueError, "at least 3"),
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


# Older spellings: the same bits, a DeprecationWarning that names the new
# one (and points at the caller), messages in the spelling given.
OLD_SPELLINGS = [
    (dict(wrap_around=(False, True)), dict(periodic=(False, True)), "periodic"),
    (dict(wrap_around=True), dict(periodic=True), "periodic"),
    (dict(wrap_around=False), dict(), "periodic"),
    (dict(workers=2), dict(items_at_once=2), "items_at_once"),
    (dict(workers=1, threads=3), dict(items_at_once=1, threads=3), "items_at_once"),
]


@pytest.mark.parametrize("old, new, named", OLD_SPELLINGS)
def test_older_spellings_still_work_with_a_warning(old, new, named):
    stack = noisy_stack(4, 9, 11, seed=2)
    with pytest.warns(DeprecationWarning, match=named) as warned:
        out = keltrix.unwrap_stack(stack, **old)
    assert warned[0].filename == __file__
    assert same_bits(out, keltrix.unwrap_stack(stack, **new))


@pytest.mark.parametrize("options, error, words", [
    (dict(periodic=True, wrap_around=True), TypeError, "older spelling of periodic"),
    (dict(periodic=False, wrap_around=False), TypeError, "older spelling of periodic"),
    (dict(items_at_once=2, workers=2), TypeError, "older spelling of items_at_once"),
    (dict(items_at_once=None, workers=2), TypeError, "older spelling of items_at_once"),
])
def test_both_spellings_are_refused(options, error, words):
    with pytest.raises(error, match=words):
        keltrix.unwrap_stack(STACK, **options)


@pytest.mark.parametrize("options, error, words", [
    (dict(wrap_around="rows"), TypeError, "wrap_around must be"),
    (dict(wrap_around=(True, True, True)), ValueError, "wrap_around has 3 entries"),
    (dict(workers=0), ValueError, "workers must be from 1"),
    (dict(workers=1.5), TypeError, "workers must be an integer"),
])
def test_messages_name_the_spelling_given(options, error, words):
    with pytest.warns(DeprecationWarning), pytest.raises(error, match=words):
        keltrix.unwrap_stack(STACK, **options)


# Doubles NumPy's astype(float32) rounds in every way: ties to even, beyond
# the largest float, into and below the subnormals, NaN payloads (which pass
# through unwrapping bit for bit, as infinities do).
DOUBLE_BITS = [0x3FB999999999999A, 0x3FF0000010000000, 0x3FF0000030000000, 0x3FF0000010000001,
               0x8000000000000000, 0x47EFFFFFE0000000, 0x47EFFFFFF0000000, 0x4812E0BE826D694B,
               0xC812E0BE826D694B, 0x7FF0000000000000, 0xFFF0000000000000, 0x37A16C262777579C,
               0x3690000000000000, 0x369000001AD7F29B, 0x7FF8000000000000, 0x7FF8000020000000,
               0x7FF8000000000001, 0xFFF8000000000000, 0x7FF0000020000000, 0xFFF4000000000000]


@pytest.mark.parametrize("axis", [0, 2])
def test_doubles_are_read_as_numpy_converts_them(axis):
    rng = np.random.default_rng(3)
    stack = rng.uniform(-np.pi, np.pi, (4, 9, 10))  # float64 with bits beyond float32's
    table = np.array(DOUBLE_BITS, dtype=np.uint64).view(np.float64)
    flat = stack.reshape(-1)
    flat[rng.choice(flat.size, table.size * 3, replace=False)] = np.tile(table, 3)
    stack = np.moveaxis(stack, 0, axis)
    converted = stack.astype(np.float32)
    out = keltrix.unwrap_stack(stack, axis=axis, items_at_once=2)
    assert same_bits(out, keltrix.unwrap_stack(converted, axis=axis))
    assert same_bits(out, loop(converted, axis=axis))
    invalid = ~np.isfinite(converted)
    assert np.array_equal(out[invalid].view(np.uint32), converted[invalid].view(np.uint32))
    # With a mask too, of one map's shape.
    holes = rng.random(np.take(stack, 0, axis=axis).shape) < 0.1
    assert same_bits(keltrix.unwrap_stack(stack, axis=axis, mask=holes), loop(converted, axis=axis, mask=holes))


SANITIZED = "LD_PRELOAD" in os.environ


def run_python(code, timeout=300):
    """Runs code in a fresh interpreter with one malloc arena, so that the
    address space it holds is what it has allocated."""
    return subprocess.run([PYTHON, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, MALLOC_ARENA_MAX="1"))


# Items of 1800 x 1800 that lie whole (read and written in place), and the
# process's address space in use.
MEMORY_SETUP = """
    import resource, sys, numpy as np, keltrix
    side, count = 1800, 4
    stack = np.asfortranarray(np.random.default_rng(1).uniform(-3, 3, (side, side, count)).astype(np.float32))
    expected = [keltrix.unwrap(stack[:, :, i], seed=1) for i in range(count)]
    work = 28 * side * side  # the engine's working memory for one of them, about
    def in_use():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs an unlimited address space")
def test_items_refused_for_memory_are_tried_again_with_fewer_at_once():
    # Room for the result, three threads and one and a half items' work:
    # items started side by side are refused and run again one at a time.
    done = run_python(MEMORY_SETUP + """
    limit = in_use() + stack.nbytes + 3 * (16 << 20) + work * 3 // 2
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    out = keltrix.unwrap_stack(stack, axis=2, items_at_once=3, threads=3, progress=False)
    print(all(np.array_equal(out[:, :, i].view(np.uint32), expected[i].view(np.uint32)) for i in range(count)))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"], done.stdout + done.stderr


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs an unlimited address space")
def test_an_item_refused_for_memory_on_its_own_fails_the_stack_and_is_named():
    # Once the first map is done (the progress bar says so), the address
    # space is cut to what the call began with: the next map to start alone
    # is refused, and the stack fails naming it.
    done = run_python(MEMORY_SETUP + """
    class Bar:
        def __init__(self, total, **options):
            self.n, self.total, self.disable = 0, total, False
        def update(self, count):
            self.n += count
            resource.setrlimit(resource.RLIMIT_AS, (cut, resource.getrlimit(resource.RLIMIT_AS)[1]))
        def close(self):
            pass
    sys.modules["tqdm"] = type(sys)("tqdm")
    sys.modules["tqdm"].tqdm = Bar
    cut = in_use() + stack.nbytes + (24 << 20)
    try:
        keltrix.unwrap_stack(stack, axis=2, items_at_once=1, threads=1, progress=True)
        print("finished")
    except MemoryError as error:
        print("refused", "|".join(getattr(error, "__notes__", [])))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused"), done.stdout + done.stderr
    if sys.version_info >= (3, 11):
        assert "map 1 of the stack" in done.stdout or "map 2 of the stack" in done.stdout, done.stdout


def test_ctrl_c_stops_the_stack_and_its_running_maps():
    # Maps of a second or more each: Ctrl-C comes while two are being
    # unwrapped, and they are stopped rather than finished: the interrupt
    # comes well within the time one of them takes.
    done = run_python("""
        import os, signal, threading, time, numpy as np, keltrix
        one = np.random.default_rng(1).uniform(-3, 3, (2048, 2048)).astype(np.float32)
        start = time.monotonic()
        keltrix.unwrap(one, seed=1, threads=1)
        single = time.monotonic() - start
        sent = []
        def interrupt():
            time.sleep(single / 3)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            keltrix.unwrap_stack(np.broadcast_to(one, (8, 2048, 2048)), items_at_once=2, threads=2)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0], single)
    """)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[0] == "interrupted", done.stdout
    latency, single = float(words[1]), float(words[2])
    assert latency < single / 2, done.stdout


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="no /proc to count threads in")
@pytest.mark.parametrize("how", ["interrupt_main", "SIGINT"])
def test_ctrl_c_at_any_moment_leaves_no_thread_running(how):
    # Interrupts from 0.1 ms into the call (its checks, the start of its
    # threads) to well inside it; after each, no thread of the call is left,
    # neither Python's nor the engine's.
    done = run_python(f"""
        import _thread, os, signal, threading, time, numpy as np, keltrix
        def tasks():
            return len(os.listdir("/proc/self/task"))
        def settled(expected):
            # A joined thread may be listed by the kernel a moment longer.
            end = time.monotonic() + 0.02
            while tasks() != expected and time.monotonic() < end:
                time.sleep(0.0002)
            return tasks()
        def interrupt():
            if "{how}" == "SIGINT":
                os.kill(os.getpid(), signal.SIGINT)
            else:
                _thread.interrupt_main()
        stack = np.random.default_rng(2).uniform(-3, 3, (40, 256, 256)).astype(np.float32)
        keltrix.unwrap_stack(stack[:2], progress=False)
        threads, base = threading.enumerate(), tasks()
        for delay in [0.0001, 0.0002, 0.0003, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.01, 0.02] * 3:
            helper = threading.Thread(target=lambda: (time.sleep(delay), interrupt()))
            outcome = "finished"
            try:
                helper.start()
                keltrix.unwrap_stack(stack, items_at_once=4, threads=4, progress=False)
                while helper.is_alive():
                    time.sleep(0.001)
                time.sleep(0.01)
            except KeyboardInterrupt:
                outcome = "interrupted"
            helper.join()
            left = [t.name for t in threading.enumerate() if t not in threads]
            print(delay, outcome, settled(base) - base, len(left))
    """)
    assert done.returncode == 0, done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    assert len(lines) == 30, done.stdout
    for delay, outcome, native, python in lines:
        assert (native, python) == ("0", "0"), done.stdout
        if float(delay) <= 0.005:
            assert outcome == "interrupted", done.stdout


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


def test_progress_bar_moves_as_items_finish(capsys):
    pytest.importorskip("tqdm")
    # Large enough to be watched from the calling thread while it runs.
    stack = noisy_stack(6, 300, 300, seed=4)
    out = keltrix.unwrap_stack(stack, items_at_once=2, threads=2, progress=True)
    assert "6/6" in capsys.readouterr().err
    assert same_bits(out, loop(stack))


def test_docstring_and_stub():
    doc = keltrix.unwrap_stack.__doc__
    for phrase in ("axis", "seed", "periodic", "mask", "threads", "items_at_once", "progress", "volumes",
                   "KeyboardInterrupt", "MaskedArray", "wrap_around", "workers", "DeprecationWarning"):
        assert phrase in doc
    with open(os.path.join(os.path.dirname(keltrix.__file__), "__init__.pyi")) as stub:
        stubs = [line for line in stub if line.startswith("def unwrap_stack")]
    assert len(stubs) == 2 and all("periodic" in line and "items_at_once" in line for line in stubs)
