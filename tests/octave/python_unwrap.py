"""keltrix.unwrap on the cases that python_unwrap.m wrote into FOLDER, in order.

FOLDER/cases.txt holds one case a line:
    INDEX DTYPE ROWS COLS SLICES PERIODIC SEED THREADS MASK FOLD QUALITY
with PERIODIC one 0 or 1 per axis, and "-" for an option not given. Each
case's data is FOLDER/INDEX.in (column-major, DTYPE), its mask, when MASK is
1, FOLDER/INDEX.mask (uint8, non-zero = keep, MATLAB's sense), its quality
map, when QUALITY names a dtype, FOLDER/INDEX.quality (column-major); the result
goes to FOLDER/INDEX.out (float32, column-major). FOLD 1: the data, as float32,
is folded into one turn first, as the engine folds it (the IEEE remainder
by the single-precision 2*pi, exact in double, rounded once to single).
"""

import inspect
import math
import sys
from pathlib import Path

import numpy as np

import keltrix

TWO_PI = float(np.float32(2 * math.pi))
PERIODIC = "periodic" if "periodic" in inspect.signature(keltrix.unwrap).parameters else "wrap_around"


def fold(values):
    flat = values.astype(np.float32).astype(np.float64).ravel(order="F")
    out = np.array([math.remainder(v, TWO_PI) if math.isfinite(v) else v for v in flat])
    return out.astype(np.float32).reshape(values.shape, order="F")


def main(folder):
    folder = Path(folder)
    for line in (folder / "cases.txt").read_text().splitlines():
        index, dtype, rows, cols, slices, periodic, seed, threads, mask, folded, quality = line.split()
        shape = (int(rows), int(cols)) if slices == "-" else (int(rows), int(cols), int(slices))
        phase = np.fromfile(folder / f"{index}.in", dtype=dtype).reshape(shape, order="F")
        options = {}
        if periodic != "-":
            options[PERIODIC] = tuple(flag == "1" for flag in periodic)
        if seed != "-":
            options["seed"] = int(seed)
        if threads != "-":
            options["threads"] = int(threads)
        if mask == "1":
            keep = np.fromfile(folder / f"{index}.mask", dtype=np.uint8).reshape(shape, order="F")
            options["mask"] = keep == 0  # NumPy's sense: True leaves an element out
        if quality != "-":
            options["quality"] = np.fromfile(folder / f"{index}.quality", dtype=quality).reshape(shape, order="F")
        if folded == "1":
            phase = fold(phase)
        result = keltrix.unwrap(phase, **options)
        np.asarray(result, dtype=np.float32).ravel(order="F").tofile(folder / f"{index}.out")


if __name__ == "__main__":
    main(sys.argv[1])
