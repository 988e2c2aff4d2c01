"""One-row commits on a column of 2,000,000 int64 rows, with a unique index
and without one, measured in one process.

    PYTHONPATH=build /usr/bin/python3 bench/unique_commits.py [--rows N] [--commits 20] [--dir D]

The unique index checks a commit's values through the posting segments of
its blocks (only the segments whose key range holds a new value are read)
and the rows after its blocks, so a one-row commit should cost no more than
twice the same commit without the index. Prints the build commit of the
rows and the median one-row commit of each, and their ratio.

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
from _morvenic import types as t


def measure(path, rows, commits, unique):
    shutil.rmtree(path, ignore_errors=True)
    ds = _morvenic.create(path, schema={"id": "int64"})
    if unique:
        ds["id"].create_index(t.UniqueIndex())
    ds.append({"id": np.arange(rows, dtype=np.int64)})
    start = time.perf_counter()
    ds.commit("rows")
    build = time.perf_counter() - start
    took = []
    for i in range(commits):
        ds.append({"id": [rows + i]})
        start = time.perf_counter()
        ds.commit("one row")
        took.append(time.perf_counter() - start)
    del ds
    return build, statistics.median(took)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--commits", type=int, default=20)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="unique_commits_")
    try:
        plain = measure(os.path.join(root, "plain"), args.rows, args.commits, False)
        unique = measure(os.path.join(root, "unique"), args.rows, args.commits, True)
    finally:
        if args.dir is None:
            shutil.rmtree(root, ignore_errors=True)
    print(f"one-row commits on {args.rows} int64 rows (median of {args.commits})")
    print(f"{'column':<16}{'rows commit s':>16}{'one-row commit s':>20}")
    print(f"{'no index':<16}{plain[0]:>16.3f}{plain[1]:>20.4f}")
    print(f"{'unique index':<16}{unique[0]:>16.3f}{unique[1]:>20.4f}")
    print(f"ratio unique / no index: {unique[1] / plain[1]:.2f} (goal: at most 2)")


if __name__ == "__main__":
    main()
