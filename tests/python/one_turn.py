"""Values folded into [-pi, pi] as the program folds input beyond one turn:
the IEEE remainder of each finite value by float32's 2*pi, in double,
rounded once to float32; NaN and infinities as they are."""

import math

import numpy as np

TWO_PI = float(np.float32(2 * np.pi))


def fold(values):
    values = np.asarray(values, dtype=np.float32)
    flat = [math.remainder(float(v), TWO_PI) if math.isfinite(v) else v for v in values.ravel()]
    return np.array(flat, dtype=np.float64).astype(np.float32).reshape(values.shape)
