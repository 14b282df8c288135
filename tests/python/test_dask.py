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
from test_stack import masked_stack, noisy_stack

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


@pytest.mark.parametrize("axis, chunks", [(0, (3, 7, 11)), (0, (1, -1, -1)), (1, (5, 2, 9)), (2, (4, 40, 1))])
def test_same_bits_as_unwrap_stack(client, axis, chunks):
    stack = np.moveaxis(noisy_stack(7, 40, 30, seed=axis), 0, axis)
    lazy = keltrix.dask.unwrap_stack(da.from_array(stack, chunks=chunks), axis=axis, seed=9)
    assert isinstance(lazy, da.Array) and lazy.dtype == np.float32
    out = lazy.compute()
    assert same_bits(out, keltrix.unwrap_stack(stack, axis=axis, seed=9))
    # Every map ran in one task, on the workers.
    assert set(client.run(lambda: "keltrix" in sys.modules).values()) == {True}


def test_numpy_stacks_and_masks(client):
    stack, holes, per_map = masked_stack(6)
    expected = keltrix.unwrap_stack(stack, mask=per_map)
    assert same_bits(keltrix.dask.unwrap_stack(stack, mask=per_map).compute(), expected)
    lazy_mask = da.from_array(per_map, chunks=(2, 10, 10))
    assert same_bits(keltrix.dask.unwrap_stack(da.from_array(stack, chunks=(4, -1, -1)), mask=lazy_mask).compute(),
                     expected)
    assert same_bits(keltrix.dask.unwrap_stack(stack, mask=holes, threads=2, workers=2).compute(),
                     keltrix.unwrap_stack(stack, mask=holes))
    masked = keltrix.dask.unwrap_stack(np.ma.MaskedArray(stack, mask=per_map)).compute()
    assert isinstance(masked, np.ma.MaskedArray)
    assert np.array_equal(np.ma.getmaskarray(masked), per_map)
    assert same_bits(np.ma.getdata(masked), expected)


@pytest.mark.parametrize("options, error", [
    (dict(seed=-1), ValueError),
    (dict(seed=None), TypeError),
    (dict(threads=0), ValueError),
    (dict(workers=0), ValueError),
    (dict(axis=3), ValueError),
    (dict(axis="0"), TypeError),
    (dict(mask=np.zeros((4, 4), dtype=bool)), ValueError),
    (dict(mask=np.zeros((3, 4, 5), dtype=np.float32)), TypeError),
])
def test_errors_before_any_task(options, error):
    stack = da.zeros((3, 4, 5), dtype=np.float32, chunks=(1, 4, 5))
    with pytest.raises(error):
        keltrix.dask.unwrap_stack(stack, **options)
    with pytest.raises(TypeError):
        keltrix.dask.unwrap_stack(da.zeros((3, 4, 5), dtype=np.complex64))
    with pytest.raises(ValueError):
        keltrix.dask.unwrap_stack(da.zeros((4, 5)))
