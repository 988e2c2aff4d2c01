#!/usr/bin/python3
"""Two reads of a training loop over 200,000 rows of float32[128] committed
in 10 appends of 20,000, page cache warm, each side in a fresh process and
the sides in turn every round:

- `open_read_only(path).batches(256)` over an `Array("float32",
  shape=[128])` column against `np.array(memmap[lo:lo + 256])` over a raw
  file of the same values (best of 3 passes per process);
- a whole-column read `col[:]` of the same values in a `list[np.float32]`
  column, the process's first read, against `np.fromfile` of the raw file.

Goal: >= 1x each. Medians of the rounds.

    PYTHONPATH=build /usr/bin/python3 bench/loop_reads.py [--rounds N]

Not a test: it prints figures and never fails on them. The data live in a
temporary directory removed at the end."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROWS = 200_000
STEP = 20_000
DIM = 128


def make(path):
    import _morvenic
    rng = np.random.default_rng(7)
    values = rng.standard_normal((ROWS, DIM), dtype=np.float32)
    arrays = _morvenic.create(os.path.join(path, "arrays"),
                              schema={"v": _morvenic.types.Array("float32", shape=[DIM])})
    lists = _morvenic.create(os.path.join(path, "lists"), schema={"v": list[np.float32]})
    for start in range(0, ROWS, STEP):
        arrays.append({"v": values[start:start + STEP]})
        arrays.commit(f"rows from {start}")
        lists.append({"v": values[start:start + STEP]})
        lists.commit(f"rows from {start}")
    values.tofile(os.path.join(path, "v.raw"))


def child(kind, path):
    """Seconds of one read of `kind`, printed as JSON."""
    raw = os.path.join(path, "v.raw")
    if kind == "batches":
        import _morvenic
        view = _morvenic.open_read_only(os.path.join(path, "arrays"))
        passes = []
        for _ in range(3):
            start = time.perf_counter()
            rows = sum(len(batch["v"]) for batch in view.batches(256))
            passes.append(time.perf_counter() - start)
        assert rows == ROWS
        seconds = min(passes)
    elif kind == "memmap":
        memmap = np.memmap(raw, dtype=np.float32, mode="r").reshape(-1, DIM)
        passes = []
        for _ in range(3):
            start = time.perf_counter()
            rows = sum(len(np.array(memmap[lo:lo + 256])) for lo in range(0, len(memmap), 256))
            passes.append(time.perf_counter() - start)
        assert rows == ROWS
        seconds = min(passes)
    elif kind == "column":
        import _morvenic
        column = _morvenic.open_read_only(os.path.join(path, "lists"))["v"]
        start = time.perf_counter()
        values = column[:]
        seconds = time.perf_counter() - start
        assert len(values) == ROWS
    else:
        start = time.perf_counter()
        values = np.fromfile(raw, dtype=np.float32)
        seconds = time.perf_counter() - start
        assert values.size == ROWS * DIM
    print(json.dumps({"seconds": seconds}))


def warm(path):
    """Reads every file of the data once, so that each child finds all of it
    in the page cache whatever the machine evicted since the last one."""
    for folder, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def run(kind, path):
    warm(path)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path],
                          check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.path)
        return
    directory = tempfile.mkdtemp(prefix="morvenic_bench_loop_reads_")
    try:
        make(directory)
        kinds = ("batches", "memmap", "column", "fromfile")
        times = {kind: [] for kind in kinds}
        for _ in range(args.rounds):
            for kind in kinds:
                times[kind].append(run(kind, directory))
        m = {kind: statistics.median(spent) for kind, spent in times.items()}
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    rows = [("batches(256) over one float32[128] column, 200,000 rows in 10 commits", m["batches"],
             "np.array(memmap[lo:lo + 256])", m["memmap"]),
            ("col[:] of a list[np.float32] column, same values, fresh process", m["column"], "np.fromfile",
             m["fromfile"])]
    width = max(len(r[0]) for r in rows)
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"medians of {args.rounds} rounds, load average {load}; ratio = anchor's time / ours")
    for path, ours, anchor, theirs in rows:
        ratio = theirs / ours
        print(f"{path:<{width}}  {ours * 1e3:>8.2f} ms  {anchor:<30}  {theirs * 1e3:>8.2f} ms  {ratio:>6.2f}x  "
              f">= 1x  {'yes' if ratio >= 1.0 else 'no'}")


if __name__ == "__main__":
    main()
