"""keltrix: fast, exact, quality-guided phase unwrapping of maps and volumes.

    >>> import keltrix, numpy
    >>> unwrapped = keltrix.unwrap(wrapped)
    >>> unwrapped = keltrix.unwrap_stack(maps, axis=0)    # every map (or volume), several at once

See ``help(keltrix.unwrap)`` and ``help(keltrix.unwrap_stack)``; for Dask
clusters, ``keltrix.dask``.
"""

import numpy as _np

from . import _checks, _folding, _progress
from ._folding import FoldedInputWarning
from ._keltrix import __version__
from ._keltrix import check_grid_memory as _check_grid_memory
from ._keltrix import unwrap as _unwrap
from ._stack import unwrap_stack

__all__ = ["FoldedInputWarning", "unwrap", "unwrap_stack"]


def unwrap(phase, *, periodic=_checks.NO_AXIS, mask=None, quality=None, seed=None, threads=None, progress=None,
           wrap_around=None):
    """Unwrap a two-dimensional map or a three-dimensional volume of wrapped phase.

    Each value of the result is the value of ``phase`` plus the whole multiple
    of 2*pi that makes the map or volume continuous, the smoothest places
    joined first. Every operation is one IEEE single-precision operation, so
    the result is the same bits on every machine and for every thread count,
    and the same as from ``keltrix`` in MATLAB or Octave and from the
    ``keltrix`` program for the same data and the same pseudo-random draws.

    Parameters
    ----------
    phase : array_like, two- or three-dimensional, real
        Wrapped phase in radians, nominally within [-pi, pi]. float32 is used
        as it is; other real dtypes (float64, integers, bool) are converted to
        float32. Any memory order and any strides: element [r, c] (or
        [r, c, s]) of the array is row r, column c (and slice s), so a
        transposed or sliced view gives the result of the data it shows. A
        three-dimensional array is unwrapped as a volume: neighbours across
        slices are joined too, so the slices share one multiple of 2*pi, as
        slice-by-slice unwrapping cannot give them (for a stack of unrelated
        maps, each with its own multiple, see ``unwrap_stack``). A volume of
        one slice (shape (M, N, 1)) gives exactly the result of the map. A
        ``numpy.ma.MaskedArray`` is accepted: masked elements are invalid,
        and the result is a masked array with the same mask.
    periodic : bool or sequence of bool, default False
        Which axes wrap around, so that their first and last rows (columns,
        slices) are neighbours: a map on a cylinder, a ring or a torus, or in
        polar coordinates over a whole turn. One bool for every axis, or one
        per axis of ``phase`` (rows, columns[, slices]). An axis that wraps
        around must be at least 3 long. Default: none. (``periodic`` is the
        word of the C++ engine and the program's ``--periodic``; the older
        spelling ``wrap_around=`` still works for a release, with a
        DeprecationWarning; giving both is a TypeError.)
    mask : array_like of bool, optional
        The same shape as ``phase``; True marks an invalid element (NumPy's
        masked-array convention; integers count as True when not zero). An
        invalid element comes back as NaN, or masked in a masked array. The
        ``keltrix`` program's ``--invalid FILE`` has this sense; its
        ``--mask FILE`` the opposite one of brain and coherence masks.
    quality : array_like, optional
        How far each element's phase can be trusted, larger = more reliable:
        a coherence, a magnitude, an SNR (any unit: only ratios count). The
        same shape as ``phase``, any real dtype, converted to float32 as
        ``quality.astype(numpy.float32)`` converts it. Pairs of neighbours
        are then joined in the order of their roughness times their
        unreliability, an element's unreliability being the map's largest
        quality divided by its own: a pair half as reliable as the best
        counts as twice as rough. Exactly: with qmax the largest quality of
        a valid element, a pair (a, b) of two elements whose roughness comes
        from their lines is keyed (r_a + r_b) * (qmax/q_a + qmax/q_b), held
        to at most 2**23 (each r held to at most 2**22), in single
        precision; every other pair keeps the key r_a + r_b. A quality map
        that is the same everywhere changes nothing, nor does scaling it by
        a power of two; a quality of 0 makes an element's pairs join last.
        Every value where the phase is valid must be finite and 0 or more
        (ValueError naming the first that is not); the values of invalid
        elements are never used. Masked elements of a masked array are
        invalid, as if ``mask`` said so.
    seed : int, optional
        When given (0 ... 2**32 - 1), the border elements' pseudo-random
        draws come from a generator started at this state, and the
        process-wide sequence is left untouched; ``seed=1`` gives the result
        of a fresh process. When omitted, the call continues the process-wide
        sequence (one draw per element), as successive calls in MATLAB or
        Octave do.
    threads : int, optional
        The most worker threads; default one per core that no other task
        keeps busy as the call starts. A small map uses fewer (one per 32768
        pixels). The result does not depend on it.
    progress : bool, optional
        A progress bar on standard error of the engine's own report (its
        stage, and the pairs of neighbours joined), through ``tqdm`` when it
        is installed (silently none otherwise). By default it shows on a
        terminal once a call has taken a couple of seconds; True shows it
        always, False never. It does not change the result.

    Returns
    -------
    numpy.ndarray (or numpy.ma.MaskedArray for a masked input)
        A new float32 array of the same shape.

    Invalid elements: an element that is NaN, +Inf or -Inf (or masked) is
    never joined and comes back exactly as it went in (masked in a masked
    array). No multiple of 2*pi passes through it, so each connected region
    of valid elements (through their four neighbours in a map, six in a
    volume) is unwrapped on its own, with a whole shift of its own. An
    element next to an invalid one (diagonals included) takes its roughness
    from the lines through it that hold no invalid element. Mark bad data as
    invalid, never as zeros.

    Input beyond one turn: unwrapping follows a step of at most one turn
    past pi between neighbours. When two neighbours (along the axes and
    their diagonals) differ by more than 3*pi, as sums and differences of
    phases or partly unwrapped maps can, the input is unwrapped folded into
    [-pi, pi] instead (by the IEEE remainder by 2*pi, as
    ``numpy.angle(numpy.exp(1j * phase))`` folds it), and a
    ``keltrix.FoldedInputWarning`` says so; the result is that of the
    wrapped input. Without such steps the input is unwrapped as it is.

    The interpreter lock is released while the data is unwrapped, so
    several Python threads can unwrap at once. Ctrl-C (SIGINT) stops a call
    within a short while and raises KeyboardInterrupt; an interrupted call
    leaves the process-wide sequence of draws as it found it.

    Raises
    ------
    TypeError
        for complex or non-numeric input, a mask that is not boolean, a
        quality that is not real numbers, a periodic that is not bools, a
        seed or thread count that is not an integer, a progress that is not
        True, False or None, or both periodic and wrap_around.
    ValueError
        for an array that is not two- or three-dimensional, a mask or a
        quality of another shape, a quality that is NaN, infinite or
        negative where the phase is valid, a periodic of another length or
        on an axis shorter than 3, data too large for the engine's 32-bit
        counts (more than 2147483647 elements or neighbour pairs), or a seed
        or thread count out of range.
    MemoryError
        when the result and the working memory cannot be obtained, by what
        the system says is available (checked before anything is allocated).
    RuntimeError
        when the compiled core was built with fused multiply-adds or fast-math
        and would give other results (rebuild it with -ffp-contract=off).
    """
    periodic, periodic_name = _checks.renamed("periodic", periodic, "wrap_around", wrap_around)
    seed = _checks.seed(seed)
    threads = _checks.threads(threads)
    progress = _checks.progress(progress)
    masked_input = isinstance(phase, _np.ma.MaskedArray)
    invalid = _np.ma.getmaskarray(phase) if masked_input else None
    data = _np.ma.getdata(phase) if masked_input else _np.asanyarray(phase)
    _checks.phase_dtype(data.dtype)
    if data.ndim not in (2, 3):
        raise ValueError(f"phase must be two- or three-dimensional, not {data.ndim}-dimensional "
                         f"(shape {data.shape})")
    flags = _checks.axes_that_wrap(periodic, data.ndim, periodic_name)
    if mask is not None:
        given = _np.asarray(mask)
        _checks.mask_dtype(given.dtype)
        if given.shape != data.shape:
            raise ValueError(f"mask has shape {given.shape}, but phase has shape {data.shape}")
        given = given != 0
        invalid = given if invalid is None else invalid | given
    qualities = None
    if quality is not None:
        qualities, unknown = _checks.quality_values(quality, data.shape, f"phase has shape {data.shape}")
        if unknown is not None:
            invalid = unknown if invalid is None else invalid | unknown
    # The limits and the memory, before the conversions, which may copy all
    # the data.
    converts = invalid is not None or data.dtype != _np.float32 or not data.flags.f_contiguous \
        or not data.flags.aligned
    _check_grid_memory(data.shape, flags, (data.size * 4 if converts else 0) +
                       (data.size * 4 if qualities is not None and not _checks.as_float32(qualities, "F") else 0))
    if qualities is not None:
        qualities = qualities.astype(_np.float32, order="F", copy=False)
    if invalid is None:
        values = _np.asarray(data, dtype=_np.float32, order="F")
    else:
        # A copy of its own, whatever the input, since invalid elements are set.
        values = _np.array(data, dtype=_np.float32, order="F")
        values[invalid] = _np.nan
    shown = _progress.bar(progress, None, "pair") if data.size else None
    report = _progress.Engine(shown) if shown is not None else None
    finished = False
    try:
        result, folded = _unwrap(values, seed, threads, flags, report, qualities)
        finished = True
    finally:
        if report is not None:
            report.close(finished)
    _folding.warn(folded, 1, "volume" if data.ndim == 3 else "map", stacklevel=2)
    if masked_input:
        return _np.ma.MaskedArray(result, mask=invalid.copy())
    return result
