"""The arguments of keltrix.unwrap, keltrix.unwrap_stack and keltrix.dask,
checked in one place and refused in the same words by all three."""

import operator
import os
import warnings

import numpy as np

MOST_THREADS = 4096
MOST_ITEMS_AT_ONCE = 4096
SEEDS = (0, 0xFFFFFFFF)


class Default:
    """The default of an argument that has an older spelling: it reads as
    its value (in help(), as a bool, as an integer) and tells that the
    argument was not given, so that it and its older spelling are not both
    taken."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return repr(self.value)

    def __bool__(self):
        return bool(self.value)

    def __index__(self):
        return operator.index(self.value)


NO_AXIS = Default(False)


def renamed(name, value, old_name, old_value):
    """The value of an argument with an older spelling, and the spelling
    used: the old one (None when not given) still works for a release, with
    a DeprecationWarning; both given is a TypeError."""
    given = not isinstance(value, Default)
    if not given:
        value = value.value
    if old_value is None:
        return value, name
    if given:
        raise TypeError(f"{old_name} is the older spelling of {name}; give only {name}")
    warnings.warn(f"{old_name} is now called {name}; {old_name} will be removed in a later release",
                  DeprecationWarning, stacklevel=3)
    return old_value, old_name


def whole(name, value, lowest=None, highest=None):
    """An integer argument (None passes), refused when it is not one or out of range."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if (lowest is not None and value < lowest) or (highest is not None and value > highest):
        raise ValueError(f"{name} must be from {lowest} to {highest}, not {value}")
    return value


def seed(value):
    return whole("seed", value, *SEEDS)


def threads(value):
    return whole("threads", value, 1, MOST_THREADS)


def progress(value):
    if value is not None and not isinstance(value, bool):
        raise TypeError(f"progress must be True, False or None, not {type(value).__name__}")
    return value


def phase_dtype(dtype):
    """Refuses what is not real numbers."""
    if dtype.kind == "c":
        raise TypeError("phase must be real; for a complex field give numpy.angle(field)")
    if dtype.kind not in "fiub":
        raise TypeError(f"phase must be a real numeric array, not {dtype}")


def quality_dtype(dtype):
    if dtype.kind == "c":
        raise TypeError("quality must be real; for a complex coherence give numpy.abs(coherence)")
    if dtype.kind not in "fiub":
        raise TypeError(f"quality must be a real numeric array (larger = more reliable), not {dtype}")


def quality_values(quality, shapes, shapes_words):
    """The quality map's values, not yet converted, and the elements a masked
    array masks (None when it is none). `shapes` is the shape, or the shapes,
    it may have; `shapes_words` says whose, for the message."""
    given = quality if isinstance(quality, np.ndarray) else np.asarray(quality)
    unknown = np.ma.getmaskarray(given) if isinstance(given, np.ma.MaskedArray) else None
    values = np.ma.getdata(given)
    quality_dtype(values.dtype)
    allowed = shapes if isinstance(shapes, list) else [shapes]
    if values.shape not in allowed:
        raise ValueError(f"quality has shape {values.shape}, but {shapes_words}")
    if unknown is not None and not unknown.any():
        unknown = None
    return values, unknown


def as_float32(values, order=None):
    """Whether the engine reads these values as they are: float32 in the
    machine's byte order, aligned, strides of whole elements (and in Fortran
    order, when `order` is "F")."""
    return values.dtype == np.float32 and values.dtype.isnative and values.flags.aligned and \
        all(s % values.itemsize == 0 for s in values.strides) and (order != "F" or values.flags.f_contiguous)


def mask_dtype(dtype):
    if dtype.kind not in "bui":
        raise TypeError(f"mask must be a boolean array (True marks an invalid element), not {dtype}")


def once(periodic):
    """periodic as a value that can be read more than once (an iterator
    cannot); what is not a sequence is left for axes_that_wrap to refuse."""
    if isinstance(periodic, (bool, np.bool_, str, bytes)):
        return periodic
    try:
        return tuple(periodic)
    except TypeError:
        return periodic


def axes_that_wrap(periodic, ndim, name="periodic"):
    """periodic as one bool per axis of the engine (rows, columns, slices);
    `name` is the spelling the caller used, for the messages."""
    if isinstance(periodic, (bool, np.bool_)):
        flags = (bool(periodic),) * ndim
    elif isinstance(periodic, (str, bytes)):
        raise TypeError(f"{name} must be a bool or one bool per axis (rows, columns, slices), "
                        f"not the text {periodic!r}")
    else:
        try:
            flags = tuple(periodic)
        except TypeError:
            raise TypeError(f"{name} must be a bool or one bool per axis, "
                            f"not {type(periodic).__name__}") from None
        if len(flags) != ndim:
            raise ValueError(f"{name} has {len(flags)} {'entry' if len(flags) == 1 else 'entries'}, "
                             f"but phase has {ndim} axes")
        for flag in flags:
            if not isinstance(flag, (bool, np.bool_)):
                raise TypeError(f"{name} must hold bools, not {type(flag).__name__}")
        flags = tuple(bool(flag) for flag in flags)
    return flags + (False,) * (3 - ndim)


def stack_axis(shape, axis):
    """The axis that counts the items, from 0, checked against the stack's shape."""
    if len(shape) not in (3, 4):
        raise ValueError("stack must be three-dimensional (maps along one axis) or four-dimensional "
                         f"(volumes along one axis), not {len(shape)}-dimensional (shape {shape})")
    rank = len(shape)
    if not -rank <= axis < rank:
        exceptions = getattr(np, "exceptions", np)  # NumPy 1.25 moved it there
        raise exceptions.AxisError(axis, rank, "axis")
    return axis % rank


def shape_error(name, shape, stack_shape, item_shape):
    """A mask or quality map of neither the stack's shape nor an item's."""
    return ValueError(f"{name} has shape {shape}, but {stack_words(stack_shape, item_shape)}")


def stack_words(stack_shape, item_shape):
    items = "maps" if len(item_shape) == 2 else "volumes"
    return f"the stack has shape {stack_shape} and its {items} {item_shape}"


def mask_shape_error(mask_shape, stack_shape, item_shape):
    return shape_error("mask", mask_shape, stack_shape, item_shape)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
