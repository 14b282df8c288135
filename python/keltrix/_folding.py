"""Input beyond one turn: the warning that the input was unwrapped folded.

The engine follows a step of at most one turn past pi between neighbours; a
map whose neighbours differ by more than 3*pi (sums or differences of phases,
a partly unwrapped map) is unwrapped folded into [-pi, pi] instead, and the
caller is told once, with this warning.
"""

import warnings


class FoldedInputWarning(UserWarning):
    """The input had steps of more than 3*pi between neighbours and was
    unwrapped folded into [-pi, pi] (as numpy.angle(numpy.exp(1j * phase))
    folds it, to the last bit: the IEEE remainder by 2*pi in single
    precision)."""


def warn(folded, count, noun, stacklevel):
    """Tells the caller, once, that `folded` of `count` maps or volumes were
    unwrapped folded."""
    if not folded:
        return
    which = f"the {noun}" if count == 1 else f"{folded} of the {count} {noun}s"
    warnings.warn(f"{which} had steps of more than 3*pi between neighbours, which unwrapping cannot "
                  f"follow, and {'was' if folded == 1 else 'were'} unwrapped folded into [-pi, pi] "
                  "first; the result is that of the wrapped input", FoldedInputWarning,
                  stacklevel=stacklevel + 1)
