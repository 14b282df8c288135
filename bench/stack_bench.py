"""Maps per second for a stack: keltrix.unwrap_stack across counts of maps at
once, and hand-written loops of keltrix.unwrap calls on all cores, in the same
run; with --against, unwrap_stack of another build beside this one's.

    PYTHONPATH=build/release/python python3 bench/stack_bench.py [--maps 200] [--side 1024]
        [--at-once 1-15] [--repeats 3] [--order C] [--against OTHER/python] [--no-loops] [--out FILE.md]

Every case runs once per round, --repeats rounds. The result of every run is
checked against unwrap_stack's, bit for bit. --order F lays every map out
column by column (read in place); C, the default, row by row (each map is
copied as it is unwrapped). --against names another build's python folder
(for instance main's build/release/python): its keltrix is imported under
another name and timed in the same rounds; --no-loops leaves the hand-written
loops out.
"""

import argparse
import concurrent.futures
import datetime
import importlib.util
import inspect
import os
import platform
import statistics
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


def load_against(folder):
    """keltrix from another build's python folder, as the module keltrix_against."""
    package = os.path.join(os.path.abspath(folder), "keltrix")
    found = importlib.util.spec_from_file_location("keltrix_against", os.path.join(package, "__init__.py"),
                                                  submodule_search_locations=[package])
    module = importlib.util.module_from_spec(found)
    sys.modules["keltrix_against"] = module
    found.loader.exec_module(module)
    return module


def at_once(module, count):
    """The keyword for maps at once in that build's spelling (workers before it was renamed)."""
    name = "items_at_once" if "items_at_once" in inspect.signature(module.unwrap_stack).parameters else "workers"
    return {name: count}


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
    parser.add_argument("--at-once", "--workers", dest="at_once", type=worker_counts, default=None,
                        help="maps at once, e.g. 1-15 or 1,2,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--order", choices=("C", "F"), default="C")
    parser.add_argument("--against", help="another build's python folder, timed beside this one")
    parser.add_argument("--no-loops", action="store_true", help="time unwrap_stack only")
    parser.add_argument("--out", help="also write the results, with the machine, to this file")
    args = parser.parse_args()
    n = cores()
    counts = args.at_once or list(range(1, n + 1))
    builds = [("", keltrix)]
    if args.against:
        builds.append(("against: ", load_against(args.against)))

    stack = make_stack(args.maps, args.side)
    if args.order == "F":
        # Every map column by column, one after another.
        stack = np.asfortranarray(np.moveaxis(stack, 0, 2)).transpose(2, 0, 1)
    expected = keltrix.unwrap_stack(stack, **at_once(keltrix, n))

    def check(result):
        got = np.asarray(result, dtype=np.float32)
        if not np.array_equal(got.view(np.uint32), expected.view(np.uint32)):
            sys.exit("a result differs from the first")

    cases = []
    for prefix, module in builds:
        for w in counts:
            share = f"{n // w}" if n % w == 0 else f"{n // w}-{n // w + 1}"
            cases.append((f"{prefix}unwrap_stack({w} at once)", w, share if n >= w else "1",
                          lambda w=w, module=module: module.unwrap_stack(stack, threads=n, **at_once(module, w))))
        cases.append((f"{prefix}unwrap_stack, default maps at once and threads", min(n, args.maps), "1",
                      lambda module=module: module.unwrap_stack(stack)))
    stacks = len(cases)
    for name, loop in [] if args.no_loops else LOOPS:
        serial = loop is serial_loop
        cases.append((name, 1 if serial else n, str(n if serial else 1), lambda loop=loop: loop(stack, n)))

    # Every case once per round, so that a change in the machine's load
    # falls on all of them alike.
    times = [[] for _ in cases]
    loads = [load()]
    for round_ in range(args.repeats):
        for (name, _, _, run), seconds in zip(cases, times):
            start = time.perf_counter()
            result = run()
            seconds.append(time.perf_counter() - start)
            check(result)
            del result
            print(f"round {round_ + 1}: {name}: {seconds[-1]:.3f} s", file=sys.stderr, flush=True)
        loads.append(load())

    lines = [f"# keltrix stack benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC", "",
             "## Machine", "", "```"] + machine() + ["```", "",
             f"A stack of {args.maps} maps of {args.side} x {args.side} (float32, {stack.nbytes >> 20} MiB, "
             f"each map {'column' if args.order == 'F' else 'row'} by {'column' if args.order == 'F' else 'row'}), "
             f"seed 1, on {n} cores. Every case ran once in each of {args.repeats} rounds; the best, the "
             "median and the worst round are given, with maps per second from the best. Load average (1, 5, 15 minutes) "
             f"before the first round and after each: {'; '.join(loads)}.", "",
             "| call | maps at once | threads per map | best s | median s | worst s | maps per second |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for (name, pool, per_map, _), seconds in zip(cases, times):
        lines.append(f"| {name} | {pool} | {per_map} | {min(seconds):.3f} | {statistics.median(seconds):.3f} | "
                     f"{max(seconds):.3f} | {args.maps / min(seconds):.1f} |")
    default = min(times[len(counts)])
    if not args.no_loops:
        best_loop = min(min(seconds) for seconds in times[stacks:])
        lines += ["", f"Default unwrap_stack against the best hand-written loop: {best_loop / default:.3f} times as "
                  f"fast ({args.maps / default:.1f} against {args.maps / best_loop:.1f} maps per second)."]
    if args.against:
        per_build = len(counts) + 1
        lines += ["", "This build against the other, case by case (time of the other over this one's; above 1: "
                  "this one is faster):", "", "| case | best | median | worst |", "|---|---:|---:|---:|"]
        for k in range(per_build):
            ours, theirs = times[k], times[per_build + k]
            lines.append(f"| {cases[k][0]} | {min(theirs) / min(ours):.3f} | "
                         f"{statistics.median(theirs) / statistics.median(ours):.3f} | "
                         f"{max(theirs) / max(ours):.3f} |")
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
