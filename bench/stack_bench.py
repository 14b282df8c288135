"""Maps per second for a stack: keltrix.unwrap_stack across worker counts, and
hand-written loops of keltrix.unwrap calls on all cores, in the same run.

    PYTHONPATH=build/release/python python3 bench/stack_bench.py [--maps 200] [--side 1024]
        [--workers 1-15] [--repeats 3] [--out FILE.md]

Every figure is the best of --repeats runs. The result of every run is checked
against the first, bit for bit.
"""

import argparse
import concurrent.futures
import datetime
import os
import platform
import subprocess
import sys
import time

import numpy as np

import keltrix


def make_stack(count, side):
    """Wrapped smooth surfaces with noise, each map different."""
    rng = np.random.default_rng(2027)
    r, c = np.mgrid[0:side, 0:side].astype(np.float32) / np.float32(side)
    stack = np.empty((count, side, side), dtype=np.float32)
    for i in range(count):
        a, b, k = rng.uniform(20, 60, 3).astype(np.float32)
        surface = a * r * r + b * c * c + k * r * c + rng.normal(0, 0.4, (side, side)).astype(np.float32)
        stack[i] = np.angle(np.exp(1j * surface))
    return stack


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# Hand-written loops, as a user would write them, on all cores.
def serial_loop(stack, n):
    return [keltrix.unwrap(m, seed=1, threads=n) for m in stack]


def pool_into_list(stack, n):
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(lambda m: keltrix.unwrap(m, seed=1, threads=1), stack))


def pool_into_array(stack, n):
    out = np.empty(stack.shape, dtype=np.float32)

    def one(i):
        out[i] = keltrix.unwrap(stack[i], seed=1, threads=1)

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        list(pool.map(one, range(len(stack))))
    return out


LOOPS = [
    ("loop: one map at a time on all threads", serial_loop),
    ("loop: thread pool, 1 thread per map, results in a list", pool_into_list),
    ("loop: thread pool, 1 thread per map, results in one array", pool_into_array),
]


def best_of(repeats, run, check):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        seconds = time.perf_counter() - start
        check(result)
        best = seconds if best is None else min(best, seconds)
    return best


def worker_counts(text):
    if "-" in text:
        low, high = (int(x) for x in text.split("-"))
        return list(range(low, high + 1))
    return [int(x) for x in text.split(",")]


def machine():
    lines = []
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        keep = ("Model name", "Architecture", "CPU(s)", "Thread", "Core", "Socket", "L2", "L3")
        lines += [line for line in lscpu.splitlines() if line.startswith(keep)]
    except (OSError, subprocess.CalledProcessError):
        lines.append(f"{platform.machine()}, {cores()} cores")
    try:
        with open("/proc/meminfo") as meminfo:
            lines.append(meminfo.readline().strip())
    except OSError:
        pass
    lines.append(f"kernel {platform.release()}, Python {platform.python_version()}, NumPy {np.__version__}, "
                 f"keltrix {keltrix.__version__}")
    return lines


def load():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maps", type=int, default=200)
    parser.add_argument("--side", type=int, default=1024)
    parser.add_argument("--workers", type=worker_counts, default=None, help="e.g. 1-15 or 1,2,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", help="also write the results, with the machine, to this file")
    args = parser.parse_args()
    n = cores()
    workers = args.workers or list(range(1, n + 1))

    stack = make_stack(args.maps, args.side)
    expected = keltrix.unwrap_stack(stack, workers=n)

    def check(result):
        got = np.asarray(result, dtype=np.float32)
        if not np.array_equal(got.view(np.uint32), expected.view(np.uint32)):
            sys.exit("a result differs from the first")

    lines = [f"# keltrix stack benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC", "",
             "## Machine", "", "```"] + machine() + ["```", "",
             f"A stack of {args.maps} maps of {args.side} x {args.side} (float32, {stack.nbytes >> 20} MiB), "
             f"seed 1; {n} cores; best of {args.repeats} runs; load average before: {load()}.", "",
             "| call | workers | threads per map | seconds | maps per second |", "|---|---:|---:|---:|---:|"]
    print("\n".join(lines), flush=True)

    def row(text):
        lines.append(text)
        print(text, flush=True)

    best_batch = None
    for w in workers:
        seconds = best_of(args.repeats, lambda: keltrix.unwrap_stack(stack, workers=w, threads=n), check)
        share = f"{n // w}" if n % w == 0 else f"{n // w}-{n // w + 1}"
        row(f"| unwrap_stack | {w} | {share if n >= w else 1} | {seconds:.3f} | {args.maps / seconds:.1f} |")
        best_batch = seconds if best_batch is None else min(best_batch, seconds)
    default = best_of(args.repeats, lambda: keltrix.unwrap_stack(stack), check)
    row(f"| unwrap_stack, default workers and threads | {min(n, args.maps)} | 1 | {default:.3f} | "
        f"{args.maps / default:.1f} |")
    best_loop = None
    for name, loop in LOOPS:
        seconds = best_of(args.repeats, lambda: loop(stack, n), check)
        per_map = n if loop is serial_loop else 1
        pool = 1 if loop is serial_loop else n
        row(f"| {name} | {pool} | {per_map} | {seconds:.3f} | {args.maps / seconds:.1f} |")
        best_loop = seconds if best_loop is None else min(best_loop, seconds)
    row("")
    row(f"Default unwrap_stack against the best hand-written loop: {best_loop / default:.3f} times as fast "
        f"({args.maps / default:.1f} against {args.maps / best_loop:.1f} maps per second). "
        f"Load average after: {load()}.")
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
