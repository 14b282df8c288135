#!/usr/bin/python3
"""The README's gallery: maps made from real data with a known truth,
unwrapped by keltrix and by a least-squares unwrapper, scored against the
truth and drawn.

  PYTHONPATH=build/release/python /usr/bin/python3 examples/gallery.py OUT_DIR
      [--lsq build/release/bench/least_squares/keltrix_lsq] [--repeats 11]
      [--threads 4] [--cases coast,mri,relief,aliased]

Writes OUT_DIR/CASE.png for every case, OUT_DIR/gallery.md (the table) and
OUT_DIR/gallery.json (the same figures). The data is python-matplotlib-data's
(gallery_cases.py says how each map is made); NumPy, SciPy and matplotlib are
Debian's (python3-numpy, python3-scipy, python3-matplotlib).

How pixels off are counted: for every valid pixel, its whole turns against
the truth, round((result - truth) / 2 pi); in every connected region of
valid pixels (4-neighbours, as keltrix joins them) the most common number of
turns is taken out, and the pixels left with any other number are off. So a
region shifted as a whole by whole turns is right, as it is for any
unwrapper: the phase says nothing of its absolute level.

Both unwrappers run on --threads threads: keltrix through its Python module
with seed 1, least squares as keltrix_lsq --congruent (the least-squares
solution rounded to the input plus whole turns, so that its pixels can be
counted the same way). The times are the median and the worst of --repeats
calls: keltrix's in this process, least squares' as the program reports it
(its planning included, its files not). Four threads, not all cores: on a
machine shared with other work, FFTW's threads on all of its cores can take
many times as long as on a few.
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
from scipy import ndimage

import gallery_cases
import gallery_pictures
import keltrix

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LSQ = os.path.join(HERE, "..", "build", "release", "bench", "least_squares", "keltrix_lsq")


def turns_off(result, truth):
    """Each valid pixel's whole turns off the truth, its region's most common
    number taken out (NaN where invalid), and that most common number."""
    valid = np.isfinite(result)
    regions, count = ndimage.label(valid)
    k = np.round((result[valid].astype(np.float64) - truth[valid]) / (2 * np.pi)).astype(np.int64)
    labels = regions[valid]
    # Count every (region, k) as one integer; each region's last in the
    # order of its counts is its most common.
    low = k.min(initial=0)
    span = k.max(initial=0) - low + 1
    pairs, counts = np.unique(labels * span + (k - low), return_counts=True)
    order = np.lexsort((counts, pairs // span))
    region = (pairs // span)[order]
    last = np.r_[region[1:] != region[:-1], True]
    common = np.zeros(count + 1, np.int64)
    common[region[last]] = (pairs % span + low)[order][last]
    turns = np.full(result.shape, np.nan)
    turns[valid] = k - common[labels]
    shift = np.zeros(result.shape)
    shift[valid] = common[labels]
    return turns, shift


def unwrap_keltrix(phase, repeats, threads):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = keltrix.unwrap(phase, seed=1, threads=threads)
        times.append(time.perf_counter() - start)
    return result, times


def unwrap_least_squares(phase, repeats, threads, lsq, scratch):
    source, target = os.path.join(scratch, "wrapped.npy"), os.path.join(scratch, "lsq.npy")
    np.save(source, phase)
    times = []
    for _ in range(repeats):
        line = subprocess.run([lsq, source, target, "--congruent", "--threads", str(threads)], check=True,
                              capture_output=True, text=True).stdout
        # "keltrix_lsq: IN -> OUT: RxC in 0.123 s (planning 0.010 s)"
        times.append(float(line.split(" in ")[-1].split()[0]))
    return np.load(target), times


def scored(case, result, times):
    turns, shift = turns_off(result, case["truth"])
    return {"shown": result - 2 * np.pi * shift, "turns": turns,
            "off": int(np.count_nonzero(turns[np.isfinite(turns)])),
            "seconds": statistics.median(times), "worst": max(times)}


def percent(off, valid):
    return f"{off:,} ({100.0 * off / valid:.2g} %)"


def milliseconds(result):
    return f"{result['seconds'] * 1000:.0f} ms ({result['worst'] * 1000:.0f})"


def table(rows, threads, repeats):
    """The markdown table of the figures, and how each map was made."""
    lines = [f"| case | map, file of `{gallery_cases.PACKAGE}` | valid pixels | keltrix: pixels off | "
             "keltrix: time | least squares: pixels off | least squares: time |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        k, l = r["keltrix"], r["least squares"]
        lines.append(f"| {r['title']} | {r['shape']}, `{r['source']}` | {r['valid']:,} | "
                     f"{percent(k['off'], r['valid'])} | {milliseconds(k)} | "
                     f"{percent(l['off'], r['valid'])} | {milliseconds(l)} |")
    lines.append("")
    calls = "one call" if repeats == 1 else f"the median (worst) of {repeats} calls"
    lines.append(f"Times: {calls} of each, on {threads} threads.")
    lines.append("")
    lines += [f"- {r['title']}: {r['what']}." for r in rows]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--lsq", default=DEFAULT_LSQ, help="the least-squares program (keltrix_lsq)")
    parser.add_argument("--repeats", type=int, default=11, help="calls of each unwrapper timed")
    parser.add_argument("--threads", type=int, default=4, help="threads of each unwrapper")
    parser.add_argument("--cases", default=",".join(gallery_cases.CASES))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in args.cases.split(","):
            case = gallery_cases.CASES[name]()
            results = {
                "keltrix": scored(case, *unwrap_keltrix(case["phase"], args.repeats, args.threads)),
                "least squares": scored(case, *unwrap_least_squares(case["phase"], args.repeats,
                                                                    args.threads, args.lsq, scratch)),
            }
            gallery_pictures.draw(case, results, os.path.join(args.out, name + ".png"))
            rows.append({"name": name, "title": case["title"], "source": case["source"],
                         "what": case["what"], "shape": "%d × %d" % case["phase"].shape,
                         "valid": int(np.isfinite(case["phase"]).sum()),
                         **{who: {key: r[key] for key in ("off", "seconds", "worst")}
                            for who, r in results.items()}})
            print(f"{name}: keltrix {results['keltrix']['off']} off, "
                  f"least squares {results['least squares']['off']} off", flush=True)
    with open(os.path.join(args.out, "gallery.md"), "w") as f:
        f.write(table(rows, args.threads, args.repeats))
    with open(os.path.join(args.out, "gallery.json"), "w") as f:
        json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
