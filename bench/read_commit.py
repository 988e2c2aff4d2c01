"""Reads and commits of float32[128] rows from Python, next to numpy doing the
same on a plain file of the same bytes, measured in one process.

    PYTHONPATH=build /usr/bin/python3 bench/read_commit.py [--rows N] [--runs 3] [--dir D]

Prints one table: random single rows against np.array(memmap[i]), lists of 64
random rows against memmap[idx], 64-row slices against memmap slices, the
whole column against np.fromfile (with the peak memory of each, as the
resident high-water mark of a child process per case, relative to the data),
and append + commit against tofile + fsync of the same bytes. Every figure is
the median of the runs; the page cache is warm for the reads.

Not a test: it prints figures and never fails on them.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _morvenic

from bench_support import median_rate, status_kib, timed

WIDTH = 128
BATCH = 10_000
SINGLE_READS = 10_000
LIST_READS = 200
LIST_SIZE = 64
SLICE_READS = 2_000
SLICE_SIZE = 64


def make_values(rows):
    rng = np.random.default_rng(7)
    return rng.random((rows, WIDTH), dtype=np.float32)


def append_and_commit(path, values):
    shutil.rmtree(path, ignore_errors=True)
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[WIDTH])})
    start = time.perf_counter()
    for first in range(0, len(values), BATCH):
        ds.append({"v": values[first:first + BATCH]})
    ds.commit("bench")
    seconds = time.perf_counter() - start
    del ds
    return values.nbytes, seconds


def tofile_and_fsync(path, values):
    start = time.perf_counter()
    with open(path, "wb") as out:
        values.tofile(out)
        out.flush()
        os.fsync(out.fileno())
    return values.nbytes, time.perf_counter() - start


def random_rows(rows, count, seed):
    return np.random.default_rng(seed).integers(0, rows, count).tolist()


def read_memory(case, dataset, raw, rows):
    """Resident growth of one whole-column read in a fresh child process, in
    bytes: (peak during the read, what stays once the result is freed)."""
    child = subprocess.run(
        [sys.executable, __file__, "--child", case, "--dataset", dataset, "--raw", raw, "--rows", str(rows)],
        check=True, capture_output=True, text=True, env=dict(os.environ))
    peak, kept = child.stdout.split()[-2:]
    return int(peak), int(kept)


def child_main(args):
    # Everything but the read itself is loaded first, so the growth of the
    # high-water mark is the read's own.
    ds = _morvenic.open(args.dataset)
    column = ds["v"]
    if args.child == "scan":
        column[0:1]
    before = status_kib("VmRSS")
    if args.child == "scan":
        values = column[:]
    else:
        values = np.fromfile(args.raw, dtype=np.float32).reshape(-1, WIDTH)
    assert values.shape == (args.rows, WIDTH)
    peak = status_kib("VmHWM") - before
    del values
    print(peak * 1024, max(status_kib("VmRSS") - before, 0) * 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of float32[128] (default 1,000,000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure; the median is printed")
    parser.add_argument("--dir", help="directory for the dataset and the plain file (default: a new temporary one)")
    parser.add_argument("--child", choices=["scan", "fromfile"], help=argparse.SUPPRESS)
    parser.add_argument("--dataset", help=argparse.SUPPRESS)
    parser.add_argument("--raw", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(args)
        return

    root = args.dir or tempfile.mkdtemp(prefix="morvenic-bench-")
    os.makedirs(root, exist_ok=True)
    dataset = os.path.join(root, "dataset")
    raw = os.path.join(root, "plain.f32")
    rows = args.rows
    try:
        values = make_values(rows)
        data_bytes = values.nbytes
        table = []

        commit_rate = median_rate(args.runs, lambda: append_and_commit(dataset, values))
        tofile_rate = median_rate(args.runs, lambda: tofile_and_fsync(raw, values))
        table.append(("append + commit (MB/s)", commit_rate / 1e6, tofile_rate / 1e6, "tofile + fsync", 0.8))
        del values

        ds = _morvenic.open(dataset)
        column = ds["v"]
        memmap = np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH))
        # Warm the page cache for both files.
        column[:]
        np.fromfile(raw, dtype=np.float32)

        singles = random_rows(rows, SINGLE_READS, 1)
        single_rate = median_rate(args.runs, lambda: timed(lambda: sum(column[i] is not None for i in singles)))
        row_first_rate = median_rate(args.runs, lambda: timed(lambda: sum(ds[i]["v"] is not None for i in singles)))
        memmap_single = median_rate(args.runs,
                                    lambda: timed(lambda: sum(np.array(memmap[i]) is not None for i in singles)))
        table.append(('ds["v"][i] (rows/s)', single_rate, memmap_single, "np.array(memmap[i])", 0.5))
        table.append(('ds[i]["v"] (rows/s)', row_first_rate, memmap_single, "np.array(memmap[i])", 0.5))

        lists = [random_rows(rows, LIST_SIZE, 100 + k) for k in range(LIST_READS)]
        list_rate = median_rate(args.runs, lambda: timed(lambda: sum(len(column[idx]) for idx in lists)))
        memmap_list = median_rate(args.runs, lambda: timed(lambda: sum(len(memmap[idx]) for idx in lists)))
        table.append(('ds["v"][64 random] (rows/s)', list_rate, memmap_list, "memmap[idx]", 0.5))

        starts = random_rows(max(rows - SLICE_SIZE, 1), SLICE_READS, 2)
        slice_rate = median_rate(args.runs, lambda: timed(lambda: sum(len(column[s:s + SLICE_SIZE]) for s in starts)))
        memmap_slice = median_rate(args.runs, lambda: timed(lambda: sum(len(np.array(memmap[s:s + SLICE_SIZE]))
                                                                        for s in starts)))
        table.append(('ds["v"][s:s+64] (rows/s)', slice_rate, memmap_slice, "np.array(memmap[s:s+64])", 0.5))

        scan_rate = median_rate(args.runs, lambda: timed(lambda: column[:].nbytes))
        fromfile_rate = median_rate(args.runs, lambda: timed(lambda: np.fromfile(raw, dtype=np.float32).nbytes))
        table.append(('ds["v"][:] (MB/s)', scan_rate / 1e6, fromfile_rate / 1e6, "np.fromfile", 1.0))
        del memmap, column, ds

        scan_memory = [read_memory("scan", dataset, raw, rows) for _ in range(args.runs)]
        fromfile_memory = [read_memory("fromfile", dataset, raw, rows) for _ in range(args.runs)]
        memory_rows = [
            ('ds["v"][:] peak memory / data', 0, "at most 1.1x"),
            ('ds["v"][:] kept after free / data', 1, "nothing kept"),
        ]

        print(f"{rows:,} rows of float32[{WIDTH}] ({data_bytes / 1e6:,.0f} MB), median of {args.runs} runs")
        print(f"{'case':<30} {'morvenic':>14} {'numpy':>14}  {'ratio':>7}  {'goal':>6}  baseline")
        for name, ours, theirs, baseline, goal in table:
            ratio = ours / theirs
            print(f"{name:<30} {ours:>14,.1f} {theirs:>14,.1f}  {ratio:>6.3f}x  {goal:>5.1f}x  {baseline}")
        for name, field, goal in memory_rows:
            ours = statistics.median(m[field] for m in scan_memory) / data_bytes
            theirs = statistics.median(m[field] for m in fromfile_memory) / data_bytes
            print(f"{name:<30} {ours:>13.2f}x {theirs:>13.2f}x  {'':>7}  {'':>6} np.fromfile; goal: {goal}")
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
