"""Row reads from Python against numpy memmap baselines, in one process.

Writes N rows of float32[128] (default 1,000,000, or the first argument),
then times random single rows (`ds["v"][i]`, `ds[i]["v"]`), lists of 64
random rows and 64-row slices, each next to the same reads of a memmap of
the same bytes. Page cache warm; medians of three runs.

Run: PYTHONPATH=build /usr/bin/python3 bench/bench_rows.py [rows] [dir]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import _morvenic

WIDTH = 128
SINGLE_READS = 10_000
GATHERS = 500
GATHER_SIZE = 64


def median_rate(run, rows_per_run):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return rows_per_run / statistics.median(times)


def build(directory, rows):
    data = np.random.default_rng(1).random((rows, WIDTH), dtype=np.float32)
    raw = os.path.join(directory, "raw.f32")
    data.tofile(raw)
    ds = _morvenic.create(os.path.join(directory, "ds"), schema={"v": _morvenic.types.Array("float32", [WIDTH])})
    step = 100_000
    for first in range(0, rows, step):
        ds.append({"v": data[first:first + step]})
    ds.commit("rows")
    return ds, np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH)), data


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    directory = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="morvenic-rows-")
    try:
        ds, memmap, data = build(directory, rows)
        column = ds["v"]
        rng = np.random.default_rng(2)
        singles = rng.integers(0, rows, SINGLE_READS).tolist()
        gathers = [rng.integers(0, rows, GATHER_SIZE).tolist() for _ in range(GATHERS)]
        starts = rng.integers(0, rows - GATHER_SIZE, GATHERS).tolist()
        assert np.array_equal(ds["v"][singles[0]], data[singles[0]])
        assert np.array_equal(ds["v"][gathers[0]], data[gathers[0]])
        # Warm the page cache and the reader caches.
        for i in singles:
            column[i]
        np.asarray(memmap).sum()

        table = []

        def row(name, ours, baseline):
            table.append((name, ours, baseline, ours / baseline))

        row("ds['v'][i]", median_rate(lambda: [ds["v"][i] for i in singles], SINGLE_READS),
            median_rate(lambda: [np.array(memmap[i]) for i in singles], SINGLE_READS))
        row("ds[i]['v']", median_rate(lambda: [ds[i]["v"] for i in singles], SINGLE_READS),
            median_rate(lambda: [np.array(memmap[i]) for i in singles], SINGLE_READS))
        row("ds['v'][list of 64]", median_rate(lambda: [ds["v"][g] for g in gathers], GATHERS * GATHER_SIZE),
            median_rate(lambda: [memmap[g] for g in gathers], GATHERS * GATHER_SIZE))
        row("ds['v'][a:a+64]",
            median_rate(lambda: [ds["v"][a:a + GATHER_SIZE] for a in starts], GATHERS * GATHER_SIZE),
            median_rate(lambda: [np.array(memmap[a:a + GATHER_SIZE]) for a in starts], GATHERS * GATHER_SIZE))
        print(f"{rows} rows of float32[{WIDTH}]")
        print(f"{'read':24} {'rows/s':>12} {'numpy rows/s':>14} {'ratio':>7}")
        for name, ours, baseline, ratio in table:
            print(f"{name:24} {ours:12,.0f} {baseline:14,.0f} {ratio:7.2f}")
    finally:
        if len(sys.argv) <= 2:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
