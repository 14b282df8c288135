"""Tests of keltrix.dask on a local cluster of worker processes: the same bits
as keltrix.unwrap_stack."""

import os
import subprocess
import sys

import numpy as np
import pytest

import keltrix
import keltrix.dask
from test_keltrix import same_bits
from test_stack import masked_stack, masked_volumes, noisy_stack, noisy_volumes

PYTHON = os.environ.get("KELTRIX_PYTHON", sys.executable)

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


def test_no_dask_import_unless_used():
    code = ("import sys, numpy, keltrix, keltrix.dask\n"
            "keltrix.unwrap_stack(numpy.zeros((2, 3, 3)))\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))\n")
    done = subprocess.run([PYTHON, "-c", code], check=True, capture_output=True, text=True, env=dict(os.environ))
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize("axis, chunks, periodic", [
    (0, (3, 7, 11), False), (0, (1, -1, -1), False), (1, (5, 2, 9), False), (2, (4, 40, 1), False),
    (0, (2, 10, 10), (True, False)),
    # Volumes, with axes that wrap around.
    (0, (2, 7, 5, 3), (True, False, True)), (3, (-1, -1, -1, 2), True), (1, (3, 3, 4, 5), (False, True, True)),
])
def test_same_bits_as_unwrap_stack(client, axis, chunks, periodic):
    if len(chunks) == 3:
        stack = np.moveaxis(noisy_stack(7, 40, 30, seed=axis), 0, axis)
    else:
        stack = np.moveaxis(noisy_volumes(5, 12, 10, 6, seed=axis), 0, axis)
    lazy = keltrix.dask.unwrap_stack(da.from_array(stack, chunks=chunks), axis=axis, seed=9, periodic=periodic)
    assert isinstance(lazy, da.Array) and lazy.dtype == np.float32
    out = lazy.compute()
    expected = keltrix.unwrap_stack(stack, axis=axis, seed=9, periodic=periodic)
    assert same_bits(out, expected)
    if periodic is not False:
        assert not same_bits(expected, keltrix.unwrap_stack(stack, axis=axis, seed=9))
    # Every map ran in one task, on the workers.
    assert set(client.run(lambda: "keltrix" in sys.modules).values()) == {True}


def test_numpy_stacks_and_masks(client):
    stack, holes, per_map = masked_stack(6)
    expected = keltrix.unwrap_stack(stack, mask=per_map)
    assert same_bits(keltrix.dask.unwrap_stack(stack, mask=per_map).compute(), expected)
    lazy_mask = da.from_array(per_map, chunks=(2, 10, 10))
    assert same_bits(keltrix.dask.unwrap_stack(da.from_array(stack, chunks=(4, -1, -1)), mask=lazy_mask).compute(),
                     expected)
    assert same_bits(keltrix.dask.unwrap_stack(stack, mask=holes, threads=2, items_at_once=2).compute(),
                     keltrix.unwrap_stack(stack, mask=holes))
    masked = keltrix.dask.unwrap_stack(np.ma.MaskedArray(stack, mask=per_map)).compute()
    assert isinstance(masked, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(masked), per_map)
    assert same_bits(np.ma.getdata(masked), expected)
    # Volumes of a NumPy array, one per task, with a mask per volume and one
    # for all, their axes wrapping around.
    volumes, shared, per_volume = masked_volumes()
    for mask in (per_volume, shared):
        assert same_bits(keltrix.dask.unwrap_stack(volumes, axis=0, mask=mask, periodic=(True, True, False))
                         .compute(), keltrix.unwrap_stack(volumes, mask=mask, periodic=(True, True, False)))


MAPS = np.zeros((3, 4, 5), dtype=np.float32)
VOLUMES = np.zeros((3, 4, 5, 2), dtype=np.float32)


@pytest.mark.parametrize("stack, options, error", [
    (MAPS, dict(seed=-1), ValueError),
    (MAPS, dict(seed=None), TypeError),
    (MAPS, dict(threads=0), ValueError),
    (MAPS, dict(items_at_once=0), ValueError),
    (MAPS, dict(axis=3), ValueError),
    (MAPS, dict(axis="0"), TypeError),
    (MAPS, dict(mask=np.zeros((4, 4), dtype=bool)), ValueError),
    (MAPS, dict(mask=np.zeros((3, 4, 5), dtype=np.float32)), TypeError),
    (MAPS, dict(periodic="rows"), TypeError),
    (MAPS, dict(periodic=(True, True, True)), ValueError),
    (MAPS, dict(periodic=True, wrap_around=True), TypeError),
    (MAPS, dict(items_at_once=1, workers=1), TypeError),
    (VOLUMES, dict(axis=4), ValueError),
    (VOLUMES, dict(periodic=True), ValueError),  # volumes of 4x5x2: too few slices
    (VOLUMES, dict(periodic=(False, True, True), axis=2), ValueError),  # 3x4x2: too few slices
    (VOLUMES, dict(mask=np.zeros((4, 5), dtype=bool)), ValueError),
])
def test_errors_before_any_task(stack, options, error):
    chunks = (1,) + stack.shape[1:]
    with pytest.raises(error):
        keltrix.dask.unwrap_stack(da.from_array(stack, chunks=chunks), **options)
    with pytest.raises(TypeError):
        keltrix.dask.unwrap_stack(da.zeros((3, 4, 5), dtype=np.complex64))
    with pytest.raises(ValueError):
        keltrix.dask.unwrap_stack(da.zeros((4, 5)))
    with pytest.raises(ValueError):
        keltrix.dask.unwrap_stack(da.zeros((2, 3, 4, 5, 6)))


def test_the_same_keywords_and_defaults_as_unwrap_stack_but_dasks_own():
    import inspect
    ours = inspect.signature(keltrix.dask.unwrap_stack).parameters
    theirs = inspect.signature(keltrix.unwrap_stack).parameters
    # A lazy array's progress is Dask's; threads and items at once are one
    # per task, since Dask runs a task per worker thread.
    assert set(theirs) - set(ours) == {"progress"}
    for name, parameter in ours.items():
        assert parameter.kind == theirs[name].kind, name  # axis keyword-only, as unwrap_stack's
        if name not in ("threads", "items_at_once"):
            assert repr(parameter.default) == repr(theirs[name].default), name
    assert ours["threads"].default == 1 and repr(ours["items_at_once"].default) == "1"
    with pytest.raises(TypeError):
        keltrix.dask.unwrap_stack(np.zeros((3, 4, 5)), 0)


def test_older_spellings_with_a_warning(client):
    stack = noisy_stack(4, 12, 10, seed=3)
    with pytest.warns(DeprecationWarning) as warned:
        lazy = keltrix.dask.unwrap_stack(stack, wrap_around=(False, True), workers=2)
    said = " ".join(str(w.message) for w in warned)
    assert "now called periodic" in said and "now called items_at_once" in said
    assert all(w.filename == __file__ for w in warned)
    assert same_bits(lazy.compute(), keltrix.unwrap_stack(stack, periodic=(False, True)))


def test_quality_maps_of_the_stack_or_of_one_item(client):
    stack, holes, per_map = masked_stack(5)
    quality = np.random.default_rng(4).uniform(0, 1, stack.shape)
    expected = keltrix.unwrap_stack(stack, quality=quality, mask=per_map)
    assert not same_bits(expected, keltrix.unwrap_stack(stack, mask=per_map))
    for given in (quality, da.from_array(quality, chunks=(2, 10, 10))):
        assert same_bits(keltrix.dask.unwrap_stack(stack, quality=given, mask=per_map).compute(), expected)
    assert same_bits(keltrix.dask.unwrap_stack(da.from_array(stack, chunks=(3, -1, -1)), quality=quality[0],
                                               mask=holes).compute(),
                     keltrix.unwrap_stack(stack, quality=quality[0], mask=holes))
    with pytest.raises(ValueError, match=r"quality has shape \(4, 4\)"):
        keltrix.dask.unwrap_stack(stack, quality=np.ones((4, 4)))
    with pytest.raises(TypeError, match="real"):
        keltrix.dask.unwrap_stack(stack, quality=np.ones(stack.shape[1:], dtype=np.complex64))
