"""Stacks of maps: every map unwrapped on its own, several at once.

The compiled call releases the interpreter lock, so a few Python threads keep
every core busy; each map starts its own generator at the same seed, so no
result depends on which thread took which map or when.
"""

import operator
import os
import queue
import threading

import numpy as np

from ._keltrix import StopFlag as _StopFlag
from ._keltrix import check_memory as _check_memory

# How often the calling thread wakes to move the progress bar and to notice
# Ctrl-C while the maps are being unwrapped.
_WAKE_SECONDS = 0.05
# A progress bar shows only for stacks that take longer than this.
_PROGRESS_DELAY_SECONDS = 2.0
# One Python thread per worker; far more than cores would only cost memory.
_MOST_WORKERS = 4096


def unwrap_stack(stack, *, axis=0, seed=1, mask=None, threads=None, workers=None, progress=None):
    """Unwrap every map of a stack on its own, several maps at once.

    The result is, bit for bit, that of a loop over the maps along ``axis``
    calling ``keltrix.unwrap(map, mask=..., seed=seed)``: every map's
    pseudo-random draws come from a generator of its own started at ``seed``,
    as if each map were unwrapped first thing in a fresh process. So the
    result depends neither on ``workers`` nor on ``threads`` nor on which map
    happened to finish first, and the process-wide sequence of draws is left
    alone.

    Parameters
    ----------
    stack : array_like, three-dimensional, real
        The maps, one per index along ``axis``; what ``keltrix.unwrap``
        accepts for one map, it accepts for each (dtypes, memory order,
        strides, a ``numpy.ma.MaskedArray``).
    axis : int, default 0
        The axis that counts the maps; negative counts from the end.
    seed : int, default 1
        The state every map's generator starts at (0 ... 2**32 - 1); 1 gives
        each map the result of a fresh process.
    mask : array_like of bool, optional
        True marks an invalid pixel, as for ``keltrix.unwrap``: either the
        stack's own shape (a mask per map) or one map's shape (the same mask
        for every map).
    threads : int, optional
        Threads for the whole stack; default all cores. They are shared out
        among the maps being unwrapped at once.
    workers : int, optional
        How many maps are unwrapped at once; default as many as there are
        threads (or maps, when fewer). Each gets its share of ``threads``.
    progress : bool, optional
        A progress bar on standard error, through ``tqdm`` when it is
        installed (silently none otherwise). By default it shows on a
        terminal once a stack has taken a couple of seconds; True shows it
        always, False never.

    Returns
    -------
    numpy.ndarray (or numpy.ma.MaskedArray for a masked input)
        A new float32 array of the stack's shape. Each map in it is laid out
        as ``keltrix.unwrap`` lays out its result, column by column.

    Ctrl-C (KeyboardInterrupt) stops the stack within a short while: no
    further map is started and the maps being unwrapped are stopped. A map
    refused for memory while other maps were being unwrapped is tried again
    with fewer at once (the result is the same); one refused on its own
    raises MemoryError.

    Raises
    ------
    The errors of ``keltrix.unwrap`` for the maps, its options and the mask,
    checked before any map is unwrapped wherever they do not depend on a
    map's values; and further ``TypeError`` for a seed of None or an axis,
    worker count or progress that is not of its type, ``ValueError`` for a
    stack that is not three-dimensional, a mask of neither accepted shape or a
    worker count out of range (1 ... 4096), ``numpy.exceptions.AxisError``
    (a ``ValueError``) for an axis out of range, ``MemoryError`` when the
    result cannot be had beside one map's work. When a map fails, no further map is started,
    those being unwrapped are stopped, and its error is raised with a note
    naming the map.
    """
    from . import unwrap

    if seed is None:
        raise TypeError("unwrap_stack needs a seed: every map starts its own generator at it "
                        "(1, the default, is a fresh process's)")
    axis = _whole_number("axis", axis)
    workers = None if workers is None else _whole_number("workers", workers)
    if workers is not None and not 1 <= workers <= _MOST_WORKERS:
        raise ValueError(f"workers must be from 1 to {_MOST_WORKERS}, not {workers}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")

    data = np.asanyarray(stack)
    axis = _stack_axis(data.shape, axis)
    count = data.shape[axis]
    map_shape = data.shape[:axis] + data.shape[axis + 1:]

    mask_of = _mask_per_map(mask, data.shape, map_shape, axis)

    # The options, the dtype and the mask go through unwrap's own checks on
    # an empty corner of the stack first, so that they are refused before any
    # work and in unwrap's words.
    corner = data[(slice(0, 0),) * data.ndim].reshape((0,) * len(map_shape))
    unwrap(corner, mask=mask_of(None), seed=seed, threads=threads)

    total_threads = threads if threads is not None else _cores()
    if workers is None:
        workers = total_threads
    workers = max(1, min(workers, count))
    shares = [max(1, total_threads // workers + (j < total_threads % workers)) for j in range(workers)]

    # Room for the whole result and the first map's work, before either is had.
    masked = isinstance(data, np.ma.MaskedArray)
    result_bytes = count * int(np.prod(map_shape)) * (5 if masked else 4)
    try:
        _check_memory(*map_shape, result_bytes)
    except MemoryError as error:
        if hasattr(error, "add_note"):
            error.add_note(f"(beside the stack's result of {result_bytes >> 20} MiB)")
        raise

    out = _new_stack(count, map_shape, axis)
    out_mask = np.zeros(data.shape, dtype=bool) if masked else None
    place = (slice(None),) * axis

    def one(i, share, stop):
        result = unwrap(data[place + (i,)], mask=mask_of(i), seed=seed, threads=share, _stop=stop)
        if out_mask is not None:
            out_mask[place + (i,)] = np.ma.getmaskarray(result)
            result = np.ma.getdata(result)
        out[place + (i,)] = result

    _run(count, shares, one, progress)
    if out_mask is not None:
        return np.ma.MaskedArray(out, mask=out_mask)
    return out


def _run(count, shares, one, progress):
    """one(i, share, stop) for every i in range(count), on len(shares) threads;
    setting `stop` stops the maps being unwrapped."""
    maps = _Maps(count, len(shares))
    finished = queue.SimpleQueue()  # a map index per map done, None per thread ended

    def work(share):
        try:
            i = maps.take()
            while i is not None:
                try:
                    one(i, share, maps.flag)
                except MemoryError as error:
                    if maps.refused():
                        i = maps.again(i)  # with fewer maps at once
                        continue
                    maps.fail(i, error)
                    return
                except BaseException as error:  # handed to the calling thread
                    maps.done()
                    maps.fail(i, error)
                    return
                maps.done()
                finished.put(i)
                i = maps.take()
        finally:
            finished.put(None)

    bar = _progress_bar(count, progress)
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
        # Ctrl-C, most likely: no further map, the running ones stopped and
        # waited for.
        maps.stop()
        for thread in threads:
            if thread.ident is not None:
                thread.join()
        raise
    finally:
        if bar is not None:
            bar.close()
    if maps.failure is not None:
        i, error = maps.failure
        if hasattr(error, "add_note"):
            error.add_note(f"(map {i} of the stack)")
        raise error


class _Maps:
    """Hands the maps' indices to the threads, in order.

    A map refused for memory while other maps were being unwrapped is tried
    again with fewer maps at once; only a map refused while it was the only
    one fails the stack, as it would have failed in a loop. A refused call
    holds nothing and draws from a generator of its own, so trying it again
    gives the bits it would have given the first time.
    """

    def __init__(self, count, limit):
        self.flag = _StopFlag()  # handed to every call, set to stop them
        self.failure = None      # (index, error) of the map that stopped the stack
        self._changed = threading.Condition()
        self._count = count
        self._next = 0
        self._limit = limit      # maps at once
        self._running = {}       # thread -> whether its map has had company
        self._stopped = False

    def take(self):
        """The next map's index, once there is room for it; None when none is left."""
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
        """After a MemoryError: True when the map is to be tried again."""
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
        """The first failure stops the stack; what the stop makes of other maps is no failure."""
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


def _mask_per_map(mask, stack_shape, map_shape, axis):
    """A function from a map's index to its mask; None gives an empty corner."""
    if mask is None:
        return lambda i: None
    given = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if given.shape == map_shape:
        corner = given[(slice(0, 0),) * given.ndim]
        return lambda i: corner if i is None else given
    if given.shape == stack_shape:
        place = (slice(None),) * axis
        corner = given[(slice(0, 0),) * given.ndim].reshape((0,) * len(map_shape))
        return lambda i: corner if i is None else given[place + (i,)]
    raise _mask_shape_error(given.shape, stack_shape, map_shape)


def _mask_shape_error(mask_shape, stack_shape, map_shape):
    return ValueError(f"mask has shape {mask_shape}, but the stack has shape {stack_shape} "
                      f"and its maps {map_shape}")


def _new_stack(count, map_shape, axis):
    """An empty float32 stack whose every map is laid out column by column."""
    # Maps first with their axes reversed, then turned round: each map is then
    # in Fortran order, as the compiled call writes it.
    reversed_axes = tuple(range(len(map_shape), 0, -1))
    maps = np.empty((count,) + map_shape[::-1], dtype=np.float32).transpose((0,) + reversed_axes)
    return np.moveaxis(maps, 0, axis)


def _whole_number(name, value):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _stack_axis(shape, axis):
    """The axis that counts the maps, from 0, checked against the stack's shape."""
    if len(shape) != 3:
        raise ValueError("stack must be three-dimensional (maps along one axis), "
                         f"not {len(shape)}-dimensional (shape {shape})")
    if not -3 <= axis < 3:
        exceptions = getattr(np, "exceptions", np)  # NumPy 1.25 moved it there
        raise exceptions.AxisError(axis, 3, "axis")
    return axis % 3


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _progress_bar(count, progress):
    if progress is False or count == 0:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    if progress:
        return tqdm(total=count, unit="map", desc="keltrix", disable=False)
    # None: tqdm leaves it out where standard error is no terminal.
    return tqdm(total=count, unit="map", desc="keltrix", disable=None, delay=_PROGRESS_DELAY_SECONDS)
