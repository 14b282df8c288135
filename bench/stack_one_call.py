"""One keltrix.unwrap_stack call in a process of its own, for timing a build as
a whole process (user, system and wall seconds, peak memory) against another:

    PYTHONPATH=build/release/python /usr/bin/time -v python3 bench/stack_one_call.py ORDER COUNT AT_ONCE THREADS

ORDER is C (every map row by row, copied as it is unwrapped) or F (column by
column, read in place); COUNT maps of 1024 x 1024, the same every run. Prints
a checksum of the result's bits, to compare the builds' results.
"""

import sys

import numpy as np

import keltrix

order, count, at_once, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(7)
r, c = np.mgrid[0:1024, 0:1024].astype(np.float32) / np.float32(1024)
base = (40 * r * r + 30 * c * c).astype(np.float32)
stack = np.empty((count, 1024, 1024), dtype=np.float32)
for i in range(count):
    surface = base * np.float32(1 + 0.05 * i) + rng.standard_normal((1024, 1024), dtype=np.float32) * np.float32(0.3)
    stack[i] = np.remainder(surface + np.float32(np.pi), np.float32(2 * np.pi)) - np.float32(np.pi)
if order == "F":
    stack = np.asfortranarray(np.moveaxis(stack, 0, 2)).transpose(2, 0, 1)
# Maps at once were `workers` before they were `items_at_once`.
name = "items_at_once" if "items_at_once" in keltrix.unwrap_stack.__code__.co_varnames else "workers"
out = keltrix.unwrap_stack(stack, threads=threads, progress=False, **{name: at_once})
print(int(out.view(np.uint32).sum(dtype=np.uint64)))
