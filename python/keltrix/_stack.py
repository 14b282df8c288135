"""Stacks of maps or volumes: every one unwrapped on its own, several at once.

The compiled call releases the interpreter lock, so a few Python threads keep
every core busy; each map or volume starts its own generator at the same
seed, so no result depends on which thread took which one or when.
"""

import operator
import os
import queue
import threading

import numpy as np

from ._keltrix import StopFlag as _StopFlag
from ._keltrix import check_grid_memory as _check_grid_memory

# How often the calling thread wakes to move the progress bar and to notice
# Ctrl-C while the stack is being unwrapped.
_WAKE_SECONDS = 0.05
# A progress bar shows only for stacks that take longer than this.
_PROGRESS_DELAY_SECONDS = 2.0
# One Python thread per worker; far more than cores would only cost memory.
_MOST_WORKERS = 4096


def unwrap_stack(stack, *, axis=0, seed=1, wrap_around=False, mask=None, threads=None, workers=None,
                 progress=None):
    """Unwrap every map or volume of a stack on its own, several at once.

    A three-dimensional stack holds maps, a four-dimensional one volumes: the
    elements along ``axis``. The result is, bit for bit, that of a loop over
    them calling ``keltrix.unwrap(item, wrap_around=..., mask=..., seed=seed)``:
    every item's pseudo-random draws come from a generator of its own started
    at ``seed``, as if each were unwrapped first thing in a fresh process. So
    the result depends neither on ``workers`` nor on ``threads`` nor on which
    item happened to finish first, and the process-wide sequence of draws is
    left alone. Each volume is unwrapped as a whole (its slices share one
    multiple of 2*pi); the items of the stack have nothing to do with one
    another.

    Parameters
    ----------
    stack : array_like, three- or four-dimensional, real
        The maps (three dimensions) or volumes (four), one per index along
        ``axis``; what ``keltrix.unwrap`` accepts for one map or volume, it
        accepts for each (dtypes, memory order, strides, a
        ``numpy.ma.MaskedArray``). An item's axes are the stack's other
        axes, in order: its rows, columns (and slices).
    axis : int, default 0
        The axis that counts the items; negative counts from the end.
    seed : int, default 1
        The state every item's generator starts at (0 ... 2**32 - 1); 1 gives
        each item the result of a fresh process.
    wrap_around : bool or sequence of bool, default False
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
    workers : int, optional
        How many items are unwrapped at once; default as many as there are
        threads (or items, when fewer). Each gets its share of ``threads``.
    progress : bool, optional
        A progress bar on standard error, through ``tqdm`` when it is
        installed (silently none otherwise). By default it shows on a
        terminal once a stack has taken a couple of seconds; True shows it
        always, False never.

    Returns
    -------
    numpy.ndarray (or numpy.ma.MaskedArray for a masked input)
        A new float32 array of the stack's shape. Each item in it is laid out
        as ``keltrix.unwrap`` lays out its result, column by column.

    Ctrl-C (KeyboardInterrupt) stops the stack within a short while: no
    further item is started and those being unwrapped are stopped. An item
    refused for memory while others were being unwrapped is tried again with
    fewer at once (the result is the same); one refused on its own raises
    MemoryError.

    Raises
    ------
    The errors of ``keltrix.unwrap`` for the items, its options (the mask
    and wrap_around among them) and the mask, checked before any item is
    unwrapped wherever they do not depend on an item's values; and further
    ``TypeError`` for a seed of None or an axis, worker count or progress
    that is not of its type, ``ValueError`` for a stack that is neither
    three- nor four-dimensional, a mask of neither accepted shape or a worker
    count out of range (1 ... 4096), ``numpy.exceptions.AxisError`` (a
    ``ValueError``) for an axis out of range, ``MemoryError`` when the
    result cannot be had beside one item's work. When an item fails, no
    further item is started, those being unwrapped are stopped, and its
    error is raised with a note naming the item.
    """
    from . import _axes_that_wrap, unwrap

    if seed is None:
        raise TypeError("unwrap_stack needs a seed: every map or volume starts its own generator at it "
                        "(1, the default, is a fresh process's)")
    axis = _whole_number("axis", axis)
    workers = None if workers is None else _whole_number("workers", workers)
    if workers is not None and not 1 <= workers <= _MOST_WORKERS:
        raise ValueError(f"workers must be from 1 to {_MOST_WORKERS}, not {workers}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")
    wrap_around = _once(wrap_around)

    data = np.asanyarray(stack)
    axis = _stack_axis(data.shape, axis)
    count = data.shape[axis]
    item_shape = data.shape[:axis] + data.shape[axis + 1:]
    noun = "map" if len(item_shape) == 2 else "volume"

    mask_of = _mask_per_item(mask, data.shape, item_shape, axis)

    # The options, the dtype and the mask go through unwrap's own checks on
    # an empty corner of the stack first, so that they are refused before any
    # work and in unwrap's words.
    corner = data[(slice(0, 0),) * data.ndim].reshape((0,) * len(item_shape))
    unwrap(corner, wrap_around=wrap_around, mask=mask_of(None), seed=seed, threads=threads)

    total_threads = threads if threads is not None else _cores()
    if workers is None:
        workers = total_threads
    workers = max(1, min(workers, count))
    shares = [max(1, total_threads // workers + (j < total_threads % workers)) for j in range(workers)]

    # The item's shape against the limits and its axes that wrap around (what
    # the empty corner cannot show), and room for the whole result and the
    # first item's work, before either is had.
    masked = isinstance(data, np.ma.MaskedArray)
    result_bytes = count * int(np.prod(item_shape)) * (5 if masked else 4)
    try:
        _check_grid_memory(item_shape, _axes_that_wrap(wrap_around, len(item_shape)), result_bytes)
    except MemoryError as error:
        if hasattr(error, "add_note"):
            error.add_note(f"(beside the stack's result of {result_bytes >> 20} MiB)")
        raise

    out = _new_stack(count, item_shape, axis)
    out_mask = np.zeros(data.shape, dtype=bool) if masked else None
    place = (slice(None),) * axis

    def one(i, share, stop):
        result = unwrap(data[place + (i,)], wrap_around=wrap_around, mask=mask_of(i), seed=seed,
                        threads=share, _stop=stop)
        if out_mask is not None:
            out_mask[place + (i,)] = np.ma.getmaskarray(result)
            result = np.ma.getdata(result)
        out[place + (i,)] = result

    _run(count, shares, one, progress, noun)
    if out_mask is not None:
        return np.ma.MaskedArray(out, mask=out_mask)
    return out


def _run(count, shares, one, progress, noun):
    """one(i, share, stop) for every i in range(count), on len(shares) threads;
    setting `stop` stops the items being unwrapped. `noun` names an item."""
    items = _Items(count, len(shares))
    finished = queue.SimpleQueue()  # an index per item done, None per thread ended

    def work(share):
        try:
            i = items.take()
            while i is not None:
                try:
                    one(i, share, items.flag)
                except MemoryError as error:
                    if items.refused():
                        i = items.again(i)  # with fewer at once
                        continue
                    items.fail(i, error)
                    return
                except BaseException as error:  # handed to the calling thread
                    items.done()
                    items.fail(i, error)
                    return
                items.done()
                finished.put(i)
                i = items.take()
        finally:
            finished.put(None)

    bar = _progress_bar(count, progress, noun)
    threads = [threading.Thread(target=work, args=(share,), daemon=True, name=f"keltrix-stack-{j}")
               for j, share in enumerate(shares)]
    try:
        for thread in threads:
            thread.start()
        running = len(threads)
        while running:
            try:
                item = finished.get(timeout=_WAKE_SECONDS)
            except queue.Empty:
                continue
            if item is None:
                running -= 1
            elif bar is not None:
                bar.update(1)
    except BaseException:
        # Ctrl-C, most likely: no further item, the running ones stopped and
        # waited for.
        items.stop()
        for thread in threads:
            if thread.ident is not None:
                thread.join()
        raise
    finally:
        if bar is not None:
            bar.close()
    if items.failure is not None:
        i, error = items.failure
        if hasattr(error, "add_note"):
            error.add_note(f"({noun} {i} of the stack)")
        raise error


class _Items:
    """Hands the items' indices to the threads, in order.

    An item refused for memory while others were being unwrapped is tried
    again with fewer at once; only an item refused while it was the only
    one fails the stack, as it would have failed in a loop. A refused call
    holds nothing and draws from a generator of its own, so trying it again
    gives the bits it would have given the first time.
    """

    def __init__(self, count, limit):
        self.flag = _StopFlag()  # handed to every call, set to stop them
        self.failure = None      # (index, error) of the item that stopped the stack
        self._changed = threading.Condition()
        self._count = count
        self._next = 0
        self._limit = limit      # items at once
        self._running = {}       # thread -> whether its item has had company
        self._stopped = False

    def take(self):
        """The next item's index, once there is room for it; None when none is left."""
        with self._changed:
            while not self._stopped and self._next < self._count and len(self._running) >= self._limit:
                self._changed.wait()
            if self._next >= self._count or not self._wait_for_room():
                return None
            i = self._next
            self._next += 1
            return i

    def again(self, i):
        """i again once there is room for it, or None when stopped."""
        with self._changed:
            return i if self._wait_for_room() else None

    def done(self):
        with self._changed:
            del self._running[threading.get_ident()]
            self._changed.notify_all()

    def refused(self):
        """After a MemoryError: True when the item is to be tried again."""
        with self._changed:
            had_company = self._running.pop(threading.get_ident())
            self._changed.notify_all()
            if not had_company or self._stopped:
                return False
            self._limit = max(1, min(self._limit, len(self._running) + 1) - 1)
            return True

    def stop(self):
        with self._changed:
            self._stopped = True
            self.flag.set()
            self._changed.notify_all()

    def fail(self, i, error):
        """The first failure stops the stack; what the stop makes of other items is no failure."""
        with self._changed:
            if not self._stopped:
                self.failure = (i, error)
        self.stop()

    def _wait_for_room(self):
        while not self._stopped and len(self._running) >= self._limit:
            self._changed.wait()
        if self._stopped:
            return False
        alone = not self._running
        for thread in self._running:
            self._running[thread] = True
        self._running[threading.get_ident()] = not alone
        return True


def _mask_per_item(mask, stack_shape, item_shape, axis):
    """A function from an item's index to its mask; None gives an empty corner."""
    if mask is None:
        return lambda i: None
    given = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if given.shape == item_shape:
        corner = given[(slice(0, 0),) * given.ndim]
        return lambda i: corner if i is None else given
    if given.shape == stack_shape:
        place = (slice(None),) * axis
        corner = given[(slice(0, 0),) * given.ndim].reshape((0,) * len(item_shape))
        return lambda i: corner if i is None else given[place + (i,)]
    raise _mask_shape_error(given.shape, stack_shape, item_shape)


def _mask_shape_error(mask_shape, stack_shape, item_shape):
    items = "maps" if len(item_shape) == 2 else "volumes"
    return ValueError(f"mask has shape {mask_shape}, but the stack has shape {stack_shape} "
                      f"and its {items} {item_shape}")


def _new_stack(count, item_shape, axis):
    """An empty float32 stack whose every item is laid out column by column."""
    # Items first with their axes reversed, then turned round: each item is
    # then in Fortran order, as the compiled call writes it.
    reversed_axes = tuple(range(len(item_shape), 0, -1))
    items = np.empty((count,) + item_shape[::-1], dtype=np.float32).transpose((0,) + reversed_axes)
    return np.moveaxis(items, 0, axis)


def _whole_number(name, value):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _stack_axis(shape, axis):
    """The axis that counts the items, from 0, checked against the stack's shape."""
    if len(shape) not in (3, 4):
        raise ValueError("stack must be three-dimensional (maps along one axis) or four-dimensional "
                         f"(volumes along one axis), not {len(shape)}-dimensional (shape {shape})")
    rank = len(shape)
    if not -rank <= axis < rank:
        exceptions = getattr(np, "exceptions", np)  # NumPy 1.25 moved it there
        raise exceptions.AxisError(axis, rank, "axis")
    return axis % rank


def _once(wrap_around):
    """wrap_around as a value that can be read more than once (an iterator
    cannot); what is not a sequence is left for unwrap to refuse."""
    if isinstance(wrap_around, (bool, np.bool_, str, bytes)):
        return wrap_around
    try:
        return tuple(wrap_around)
    except TypeError:
        return wrap_around


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _progress_bar(count, progress, noun):
    if progress is False or count == 0:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    if progress:
        return tqdm(total=count, unit=noun, desc="keltrix", disable=False)
    # None: tqdm leaves it out where standard error is no terminal.
    return tqdm(total=count, unit=noun, desc="keltrix", disable=None, delay=_PROGRESS_DELAY_SECONDS)
