"""Stacks of maps or volumes on a Dask cluster.

    >>> import dask.array as da
    >>> from dask.distributed import Client
    >>> import keltrix.dask
    >>> client = Client("tcp://scheduler-host:8786")   # or Client(LocalCluster())
    >>> maps = da.from_array(stack, chunks=(1, -1, -1))  # or da.from_zarr(...), ...
    >>> unwrapped = keltrix.dask.unwrap_stack(maps, axis=0).compute()

The result is the same bits as ``keltrix.unwrap_stack`` on the same stack,
whatever the chunks, the workers or the order they run in. Importing this
module does not import Dask; calling it does (``python3-dask`` and, for a
cluster, ``python3-distributed``).
"""

import warnings

import numpy as np

from . import _checks
from ._stack import unwrap_stack as _unwrap_stack


def unwrap_stack(stack, *, axis=0, seed=1, periodic=_checks.NO_AXIS, mask=None, quality=None, threads=1,
                 items_at_once=_checks.Default(1), wrap_around=None, workers=None):
    """Unwrap every map or volume of a Dask array on its own, one task per chunk.

    The stack is rechunked so that every chunk holds whole maps or volumes
    (the chunks along ``axis`` are kept; a NumPy array is split into one item
    per chunk), and each chunk is unwrapped by ``keltrix.unwrap_stack`` on
    whichever Dask worker runs it. The result is a lazy Dask array of float32
    with the stack's shape and chunks: ``.compute()`` it, or store it.

    Parameters
    ----------
    stack : dask.array.Array or array_like, three- or four-dimensional, real
        The maps (three dimensions) or volumes (four), one per index along
        ``axis``.
    axis, seed, periodic, mask, quality
        As for ``keltrix.unwrap_stack``, with its defaults; a mask or a
        quality map of the stack's shape may be a Dask array too, and is
        chunked like the stack.
    threads, items_at_once : int, default 1
        Passed to ``keltrix.unwrap_stack`` for each chunk. Their defaults are
        Dask's own, not ``unwrap_stack``'s (all cores): Dask already runs one
        task per worker thread, so by default each chunk's items are
        unwrapped one after another on one thread and a machine's cores are
        busy with as many tasks; with Dask workers of one thread each,
        ``threads`` (and ``items_at_once``) can be the worker's cores.
        Neither changes the result.
    wrap_around, workers
        The older spellings of ``periodic`` and ``items_at_once``, as for
        ``keltrix.unwrap_stack``.

    There is no ``progress``: a lazy array's progress is Dask's to show
    (``dask.diagnostics.ProgressBar``, or the dashboard of a cluster).

    Errors in the arguments are raised by this call, before any task runs;
    an error in a map or volume is raised by ``compute``.
    """
    import dask.array as da

    periodic, periodic_name = _checks.renamed("periodic", periodic, "wrap_around", wrap_around)
    items_at_once, at_once_name = _checks.renamed("items_at_once", items_at_once, "workers", workers)
    axis = _checks.whole("axis", axis)
    periodic = _checks.once(periodic)
    if not isinstance(stack, da.Array):
        given = np.asanyarray(stack)
        if given.ndim in (3, 4) and -given.ndim <= axis < given.ndim:
            chunks = [-1] * given.ndim
            chunks[axis] = 1
            stack = da.from_array(given, chunks=tuple(chunks), asarray=False)
        else:
            stack = da.from_array(given)
    axis = _checks.stack_axis(stack.shape, axis)
    stack = stack.rechunk({d: -1 for d in range(stack.ndim) if d != axis})

    item_shape = stack.shape[:axis] + stack.shape[axis + 1:]
    empty_shape = stack.shape[:axis] + (0,) + stack.shape[axis + 1:]
    # A mask or quality map of the stack's shape goes along with the stack,
    # chunk by chunk; one of an item's shape is sent with every task.
    per_map, shared, empties = [], {}, {}
    for name, given in (("mask", mask), ("quality", quality)):
        if given is None:
            continue
        if not hasattr(given, "shape") or not hasattr(given, "dtype"):
            given = np.asarray(given)
        if tuple(given.shape) == stack.shape:
            per_map.append((name, given))
            empties[name] = np.empty(empty_shape, dtype=given.dtype)
        elif tuple(given.shape) == item_shape:
            shared[name] = np.asanyarray(given)
            empties[name] = shared[name]
        else:
            raise _checks.shape_error(name, tuple(given.shape), stack.shape, item_shape)

    # Every argument through unwrap_stack's own checks, on no items at all
    # (but of the items' shape, so that an axis too short to wrap around is
    # refused here), in the spellings the caller used.
    empty = np.empty(empty_shape, dtype=stack.dtype)
    if isinstance(stack._meta, np.ma.MaskedArray):
        empty = np.ma.MaskedArray(empty)
    spelled = {periodic_name: periodic, at_once_name: items_at_once}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # already given above
        _unwrap_stack(empty, axis=axis, seed=seed, threads=threads, progress=False, **empties, **spelled)

    options = dict(axis=axis, seed=seed, periodic=periodic, threads=threads, items_at_once=items_at_once,
                   progress=False)
    meta = stack._meta.astype(np.float32)
    parts = [given.rechunk(stack.chunks) if isinstance(given, da.Array)
             else da.from_array(given, chunks=stack.chunks, asarray=False) for _, given in per_map]
    return da.map_blocks(_unwrap_chunk, stack, *parts, dtype=np.float32, meta=meta,
                         per_map=tuple(name for name, _ in per_map), **shared, **options)


def _unwrap_chunk(chunk, *parts, per_map=(), **options):
    # Runs on a Dask worker, which imports keltrix for it.
    return _unwrap_stack(chunk, **dict(zip(per_map, parts)), **options)
