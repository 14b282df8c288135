"""Stacks of maps or volumes: every one unwrapped on its own, several at once.

The engine's stack runner does the work (the compiled unwrap_stack): it
shares the items out over its threads, each item with its own generator
started at the same seed, so no result depends on which thread took which
one or when. This module checks the arguments, makes the result and hands
the stack over as it lies in memory.
"""

import numpy as np

from . import _checks, _folding, _progress
from ._keltrix import check_grid_memory as _check_grid_memory
from ._keltrix import unwrap_stack as _unwrap_stack

# Read by the runner as they are, element by element; other dtypes are
# converted to float32 first.
_AS_THEY_ARE = (np.dtype(np.float32), np.dtype(np.float64))


def unwrap_stack(stack, *, axis=0, seed=1, periodic=_checks.NO_AXIS, mask=None, threads=None,
                 items_at_once=_checks.Default(None), progress=None, wrap_around=None, workers=None):
    """Unwrap every map or volume of a stack on its own, several at once.

    A three-dimensional stack holds maps, a four-dimensional one volumes: the
    elements along ``axis``. The result is, bit for bit, that of a loop over
    them calling ``keltrix.unwrap(item, periodic=..., mask=..., seed=seed)``:
    every item's pseudo-random draws come from a generator of its own started
    at ``seed``, as if each were unwrapped first thing in a fresh process. So
    the result depends neither on ``items_at_once`` nor on ``threads`` nor on
    which item happened to finish first, and the process-wide sequence of
    draws is left alone. Each volume is unwrapped as a whole (its slices share
    one multiple of 2*pi); the items of the stack have nothing to do with one
    another.

    Parameters
    ----------
    stack : array_like, three- or four-dimensional, real
        The maps (three dimensions) or volumes (four), one per index along
        ``axis``; what ``keltrix.unwrap`` accepts for one map or volume, it
        accepts for each (dtypes, memory order, strides, a
        ``numpy.ma.MaskedArray``). An item's axes are the stack's other
        axes, in order: its rows, columns (and slices). float32 and float64
        stacks are read where they lie, item by item; other dtypes are
        converted to float32 first.
    axis : int, default 0
        The axis that counts the items; negative counts from the end.
    seed : int, default 1
        The state every item's generator starts at (0 ... 2**32 - 1); 1 gives
        each item the result of a fresh process.
    periodic : bool or sequence of bool, default False
        As for ``keltrix.unwrap``, for every item: one bool for all its axes,
        or one per axis of an item (rows, columns[, slices]); an axis that
        wraps around must be at least 3 long.
    mask : array_like of bool, optional
        True marks an invalid element, as for ``keltrix.unwrap``: either the
        stack's own shape (a mask per item) or one item's shape (the same mask
        for every item).
    threads : int, optional
        Threads for the whole stack; default all cores. They are shared out
        among the items being unwrapped at once.
    items_at_once : int, optional
        How many items are unwrapped at once (1 ... 4096); default as many as
        there are threads (or items, when fewer). Each gets its share of
        ``threads``.
    progress : bool, optional
        A progress bar of the items done on standard error, through ``tqdm``
        when it is installed (silently none otherwise). By default it shows on
        a terminal once a stack has taken a couple of seconds; True shows it
        always, False never.
    wrap_around, workers
        The older spellings of ``periodic`` and ``items_at_once``: they still
        work for a release, with a DeprecationWarning; giving both spellings
        of one is a TypeError.

    Returns
    -------
    numpy.ndarray (or numpy.ma.MaskedArray for a masked input)
        A new float32 array of the stack's shape. Each item in it is laid out
        as ``keltrix.unwrap`` lays out its result, column by column.

    An item with steps of more than 3*pi between neighbours is unwrapped
    folded into [-pi, pi], as ``keltrix.unwrap`` does, and one
    ``keltrix.FoldedInputWarning`` says how many were.

    Ctrl-C (KeyboardInterrupt) stops the stack within a short while: no
    further item is started, those being unwrapped are stopped, and every
    thread of the call has ended when it raises. An item refused for memory
    while others were being unwrapped is tried again with fewer at once (the
    result is the same); one refused on its own raises MemoryError.

    Raises
    ------
    The errors of ``keltrix.unwrap`` for the items, its options (the mask
    and periodic among them) and the mask, checked before any item is
    unwrapped; and further ``TypeError`` for a seed of None or an axis,
    items_at_once or progress that is not of its type, ``ValueError`` for a
    stack that is neither three- nor four-dimensional, a mask of neither
    accepted shape or an items_at_once out of range,
    ``numpy.exceptions.AxisError`` (a ``ValueError``) for an axis out of
    range, ``MemoryError`` when the result cannot be had beside one item's
    work. When an item fails, no further item is started, those being
    unwrapped are stopped, and its error is raised with a note naming the
    item.
    """
    periodic, periodic_name = _checks.renamed("periodic", periodic, "wrap_around", wrap_around)
    items_at_once, at_once_name = _checks.renamed("items_at_once", items_at_once, "workers", workers)
    if seed is None:
        raise TypeError("unwrap_stack needs a seed: every map or volume starts its own generator at it "
                        "(1, the default, is a fresh process's)")
    axis = _checks.whole("axis", axis)
    items_at_once = _checks.whole(at_once_name, items_at_once, 1, _checks.MOST_ITEMS_AT_ONCE)
    progress = _checks.progress(progress)

    data = np.asanyarray(stack)
    axis = _checks.stack_axis(data.shape, axis)
    count = data.shape[axis]
    item_shape = data.shape[:axis] + data.shape[axis + 1:]
    noun = "map" if len(item_shape) == 2 else "volume"
    given = _given_mask(mask, data.shape, item_shape)
    seed = _checks.seed(seed)
    threads = _checks.threads(threads)
    masked = isinstance(data, np.ma.MaskedArray)
    values = np.ma.getdata(data) if masked else data
    _checks.phase_dtype(values.dtype)
    flags = _checks.axes_that_wrap(periodic, len(item_shape), periodic_name)
    if given is not None:
        _checks.mask_dtype(given.dtype)

    # The item's shape against the limits and its axes that wrap around, and
    # room for the result (its mask, a converted copy) and one item's work,
    # before any of it is had.
    converts = not _as_it_is(values)
    per_element = 4 + (1 if masked else 0) + (4 if converts else 0) + (1 if given is not None else 0)
    result_bytes = values.size * per_element
    try:
        _check_grid_memory(item_shape, flags, result_bytes)
    except MemoryError as error:
        if hasattr(error, "add_note"):
            error.add_note(f"(beside the stack's result of {result_bytes >> 20} MiB)")
        raise

    out = _new_stack(count, item_shape, axis)
    if masked:
        # The result's mask, a new array: the input's and the mask's invalid elements.
        invalid = np.array(np.ma.getmaskarray(data), dtype=bool)
        if given is not None:
            invalid |= np.expand_dims(given != 0, axis) if given.ndim < data.ndim else given != 0
        runner_mask = invalid
    else:
        runner_mask = given if given is None or given.dtype.itemsize == 1 else given != 0
    if converts:
        values = values.astype(np.float32)
    if out.size:
        _run(values, out, axis, runner_mask, seed, threads, items_at_once, flags, progress, noun)
    if masked:
        return np.ma.MaskedArray(out, mask=invalid)
    return out


def _run(values, out, axis, mask, seed, threads, items_at_once, flags, progress, noun):
    count = values.shape[axis]
    shown = _progress.bar(progress, count, noun)
    report = _progress.Items(shown) if shown is not None else None
    finished = False
    try:
        folded = _unwrap_stack(values, out, axis, mask, seed, threads if threads is not None else _checks.cores(),
                               items_at_once or 0, flags, report)
        finished = True
    finally:
        if report is not None:
            report.close(count if finished else None)
    _folding.warn(folded, count, noun, stacklevel=3)


def _as_it_is(values):
    """Whether the runner reads the array as it lies: float32 or float64 in
    the machine's byte order, aligned, strides of whole elements."""
    return values.dtype in _AS_THEY_ARE and values.dtype.isnative and values.flags.aligned and \
        all(s % values.itemsize == 0 for s in values.strides)


def _given_mask(mask, stack_shape, item_shape):
    """The mask as an array of the stack's or one item's shape, or None."""
    if mask is None:
        return None
    given = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if given.shape in (item_shape, stack_shape):
        return given
    raise _checks.mask_shape_error(given.shape, stack_shape, item_shape)


def _new_stack(count, item_shape, axis):
    """An empty float32 stack whose every item is laid out column by column."""
    # Items first with their axes reversed, then turned round: each item is
    # then in Fortran order, as the compiled call writes it.
    reversed_axes = tuple(range(len(item_shape), 0, -1))
    items = np.empty((count,) + item_shape[::-1], dtype=np.float32).transpose((0,) + reversed_axes)
    return np.moveaxis(items, 0, axis)
