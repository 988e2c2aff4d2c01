#!/usr/bin/python3
"""Appends and commits from Python next to writing the same values to plain
files, both sides alternately in one process:

- the commit of one column of distinct float32, distinct int64 and int64 in
  100 groups (the column appended before the clock starts), against tofile
  + fsync of the same array;
- append + commit of five columns (id int64, x float32, g int64 in 100
  groups, t one word of 5,000 drawn Zipf-like, v float32[128]) and of the
  same rows without v, against tofile + fsync of each numeric column and
  the texts joined by newlines, written and synced.

    PYTHONPATH=build /usr/bin/python3 bench/commit_paths.py [--rows N] [--runs 5] [--dir D]

Ratios are the anchor's time over ours (above 1: we are faster). Every
figure is the median of the runs; the machine's load is printed first.

Not a test: it prints figures and never fails on them.
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import _morvenic

WIDTH = 128
WORD_COUNT = 5_000
STEP = 250_000


def words(rows, rng):
    """Words of 5,000 made-up ones, drawn with Zipf-like frequencies."""
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    vocabulary = ["".join(letters[rng.integers(0, 26, int(rng.integers(2, 10)))]) for _ in range(WORD_COUNT)]
    weights = 1.0 / np.arange(1, WORD_COUNT + 1)
    drawn = rng.choice(WORD_COUNT, size=rows, p=weights / weights.sum())
    return [vocabulary[i] for i in drawn]


def fsynced(path, write):
    with open(path, "wb") as out:
        write(out)
        out.flush()
        os.fsync(out.fileno())


def plain_files(directory, columns):
    """tofile + fsync of each numeric column, the texts joined and synced."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    start = time.perf_counter()
    for name, values in columns.items():
        path = os.path.join(directory, name)
        if isinstance(values, list):
            fsynced(path, lambda out, v=values: out.write("\n".join(v).encode()))
        else:
            fsynced(path, lambda out, v=values: v.tofile(out))
    return time.perf_counter() - start


def append_commit(path, schema, columns, timed_append):
    """Seconds of append (when timed) and commit of `columns` into a new dataset."""
    shutil.rmtree(path, ignore_errors=True)
    ds = _morvenic.create(path, schema=schema)
    rows = len(next(iter(columns.values())))
    start = time.perf_counter()
    for first in range(0, rows, STEP):
        ds.append({name: values[first:first + STEP] for name, values in columns.items()})
    if not timed_append:
        start = time.perf_counter()
    ds.commit("bench")
    seconds = time.perf_counter() - start
    del ds
    return seconds


def alternate(runs, ours, theirs):
    """Medians of both sides, run one after the other, after one warm-up each."""
    ours()
    theirs()
    mine, anchor = [], []
    for _ in range(runs):
        mine.append(ours())
        anchor.append(theirs())
    return statistics.median(mine), statistics.median(anchor)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", help="directory for the datasets and files (default: a new temporary one)")
    parser.add_argument("--only", help="run only the rows whose name holds this text")
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="morvenic-commit-bench-")
    rows = args.rows
    rng = np.random.default_rng(11)
    ids = rng.permutation(rows).astype(np.int64)
    x = rng.permutation(np.arange(rows, dtype=np.float32) / np.float32(rows)).astype(np.float32)
    g = rng.integers(0, 100, rows).astype(np.int64)
    t = words(rows, rng)
    v = rng.random((rows, WIDTH), dtype=np.float32)
    vector = _morvenic.types.Array("float32", shape=[WIDTH])
    cases = [
        ("commit of 1M distinct float32", {"x": "float32"}, {"x": x}, False, 0.5),
        ("commit of 1M distinct int64", {"id": "int64"}, {"id": ids}, False, 0.5),
        ("commit of int64 in 100 groups", {"g": "int64"}, {"g": g}, False, 0.5),
        ("append + commit, 5 columns", {"id": "int64", "x": "float32", "g": "int64", "t": "str", "v": vector},
         {"id": ids, "x": x, "g": g, "t": t, "v": v}, True, 0.8),
        ("append + commit (id, x, g, t)", {"id": "int64", "x": "float32", "g": "int64", "t": "str"},
         {"id": ids, "x": x, "g": g, "t": t}, True, 0.5),
    ]
    load = os.getloadavg()
    print(f"{rows:,} rows, median of {args.runs} runs, both sides alternately; "
          f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs", flush=True)
    print(f"{'path':<32} {'ours ms':>10} {'anchor ms':>10} {'ratio':>8} {'goal':>7}  anchor")
    try:
        for name, schema, columns, timed_append, goal in cases:
            if args.only and args.only not in name:
                continue
            dataset = os.path.join(root, "dataset")
            raw = os.path.join(root, "raw")
            ours, theirs = alternate(args.runs, lambda: append_commit(dataset, schema, columns, timed_append),
                                     lambda: plain_files(raw, columns))
            anchor = "tofile + fsync" + (" (texts joined)" if "t" in columns else "")
            print(f"{name:<32} {ours * 1e3:>10.1f} {theirs * 1e3:>10.1f} {theirs / ours:>7.2f}x {goal:>6.2f}x  "
                  f"{anchor}", flush=True)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
