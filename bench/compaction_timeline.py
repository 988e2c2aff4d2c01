"""Commit and refresh times per commit on a grown dataset, across the log's
compactions of its small commits.

    PYTHONPATH=build /usr/bin/python3 bench/compaction_timeline.py --grown D [--files 4000]
        [--commits 124] [--rows 500] [--out times.json]

The dataset at D (made on the first run: `--files` commits of `--rows` rows
each, one datafile per column a commit) is copied to a scratch folder; one
handle then commits `--rows` rows `--commits` times, and after each commit a
second handle refreshes and reads 64 listed rows of every column. Each line
gives the commit, refresh and read times in ms and whether the log folded
its small commits into a range file at that commit; the summary gives the
medians, 99th percentiles and maxima, apart for the commits that folded.

Not a test: it prints figures and never fails on them.
"""

import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import _morvenic

SCHEMA = {"id": "int64", "x": "float32", "v": _morvenic.types.Array("float32", [4])}


def rows_from(first, count):
    ids = np.arange(first, first + count, dtype=np.int64)
    return {"id": ids, "x": (ids % 97).astype(np.float32),
            "v": ids.astype(np.float32)[:, None] + np.arange(4, dtype=np.float32)}


def range_files(url):
    """The range files of the main branch's log folder."""
    root = os.path.join(url, "_morvenic_log")
    count = 0
    for name in os.listdir(root):
        folder = os.path.join(root, name)
        if name == "_meta" or not os.path.isdir(folder):
            continue
        for f in os.listdir(folder):
            if len(f) >= 19 and f[10] in "opqst" and f[11:19] != "00000000":
                count += 1
    return count


def build(url, files, rows):
    ds = _morvenic.create(url, schema=SCHEMA)
    ds.commit("created")
    for k in range(files):
        ds.append(rows_from(k * rows, rows))
        ds.commit()
    return files * rows


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(label, values):
    if not values:
        return f"{label}: none"
    return (f"{label}: median {statistics.median(values):.2f} p99 {percentile(values, 99):.2f} "
            f"max {max(values):.2f} (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grown", required=True)
    parser.add_argument("--files", type=int, default=4000)
    parser.add_argument("--commits", type=int, default=124)
    parser.add_argument("--rows", type=int, default=500)
    parser.add_argument("--out", default=None)
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(args.grown):
        start = time.monotonic()
        build(args.grown, args.files, args.rows)
        print(f"built {args.grown} in {time.monotonic() - start:.0f} s")
    scratch = tempfile.mkdtemp(prefix="compaction_timeline_")
    url = os.path.join(scratch, "ds")
    shutil.copytree(args.grown, url)
    try:
        w = _morvenic.open(url)
        r = _morvenic.open_read_only(url)
        first = len(w)
        rng = np.random.default_rng(1)
        lines = []
        ranges = range_files(url)
        for k in range(args.commits):
            w.append(rows_from(first + k * args.rows, args.rows))
            t0 = time.perf_counter()
            w.commit()
            t1 = time.perf_counter()
            r.refresh()
            t2 = time.perf_counter()
            listed = rng.integers(0, len(r), 64).tolist()
            for column in SCHEMA:
                r[column][listed]
            t3 = time.perf_counter()
            now = range_files(url)
            lines.append({"commit": 1000 * (t1 - t0), "refresh": 1000 * (t2 - t1), "read": 1000 * (t3 - t2),
                          "folded": now != ranges})
            ranges = now
            if not args.quiet:
                line = lines[-1]
                print(f"{k:4d} commit {line['commit']:7.2f} refresh {line['refresh']:7.2f} "
                      f"read {line['read']:7.2f}{'  folded' if line['folded'] else ''}", flush=True)
        assert len(r) == first + args.commits * args.rows
        for kind in ("commit", "refresh", "read"):
            print(summary(kind + " (all)", [line[kind] for line in lines]))
            print(summary(kind + " (folding)", [line[kind] for line in lines if line["folded"]]))
            print(summary(kind + " (others)", [line[kind] for line in lines if not line["folded"]]))
        if args.out:
            with open(args.out, "w") as out:
                json.dump(lines, out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
