"""The read paths users run most, next to numpy doing the same on a plain file
of the same bytes, measured in one process with the page cache warm.

    PYTHONPATH=build /usr/bin/python3 bench/read_paths.py [--rows N] [--runs 3] [--dir D]

Prints one table of rates and their ratio to the numpy baseline:
- the training loop `open_read_only(p).batches(256)` over float32[128] rows,
  in order against np.array(memmap[i:i+256]) copies, and in the shuffled order
  of `SAMPLE BY` against sorted random gathers of 256 rows;
- lists of 64 random rows against memmap[idx]; single rows ds["v"][i] and
  ds[i]["v"] against np.array(memmap[i]);
- whole-column reads of every float-vector schema against np.fromfile, with
  the peak memory of each (the resident high-water mark of a child process
  per case, relative to the data);
- the same whole-column reads and the in-order training loop after a commit
  that updated 1% of the rows, spread over each column, against the same
  read of the column before the updates;
- the `id` column of the result of `SELECT * WHERE x > 0.5`, read whole,
  against gathering the same rows of a plain file.
Every figure is the median of the runs.

Not a test: it prints figures and never fails on them.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import _morvenic

from bench_support import median_rate, status_kib, timed

WIDTH = 128
BATCH = 256
APPEND_ROWS = 10_000
SINGLE_READS = 10_000
LIST_READS = 300
LIST_SIZE = 64
# Every this many rows one is updated: 1% of the rows.
UPDATE_STEP = 100

SCHEMAS = {
    "array": lambda: _morvenic.types.Array("float32", shape=[WIDTH]),
    "list": lambda: list[np.float32],
}


def write_dataset(path, schema, values):
    shutil.rmtree(path, ignore_errors=True)
    ds = _morvenic.create(path, schema={"v": SCHEMAS[schema]()})
    for first in range(0, len(values), APPEND_ROWS):
        ds.append({"v": values[first:first + APPEND_ROWS]})
    ds.commit("bench")
    del ds


def write_query_dataset(path, rows):
    shutil.rmtree(path, ignore_errors=True)
    rng = np.random.default_rng(11)
    ids = np.arange(rows, dtype=np.int64)
    xs = rng.random(rows, dtype=np.float32)
    ds = _morvenic.create(path, schema={"id": np.int64, "x": np.float32})
    for first in range(0, rows, 100_000):
        ds.append({"id": ids[first:first + 100_000], "x": xs[first:first + 100_000]})
    ds.commit("bench")
    del ds
    return ids, xs


def read_memory(case, dataset, raw, rows):
    """Peak resident growth of one whole-column read in a fresh child process."""
    child = subprocess.run(
        [sys.executable, __file__, "--child", case, "--dataset", dataset, "--raw", raw, "--rows", str(rows)],
        check=True, capture_output=True, text=True, env=dict(os.environ))
    return int(child.stdout.split()[-1])


def child_main(args):
    # Everything but the read itself is loaded first, so the growth of the
    # high-water mark is the read's own.
    if args.child == "scan":
        column = _morvenic.open(args.dataset)["v"]
        column[0:1]
    before = status_kib("VmRSS")
    if args.child == "scan":
        values = column[:]
    else:
        values = np.fromfile(args.raw, dtype=np.float32).reshape(-1, WIDTH)
    assert values.shape == (args.rows, WIDTH), values.shape
    print((status_kib("VmHWM") - before) * 1024)


def training_loop(view):
    rows = 0
    for batch in view.batches(BATCH):
        rows += len(batch["v"])
    return rows


def memmap_batches(memmap):
    rows = 0
    for first in range(0, len(memmap), BATCH):
        rows += len(np.array(memmap[first:first + BATCH]))
    return rows


def memmap_sorted_gathers(memmap, order):
    rows = 0
    for first in range(0, len(order), BATCH):
        rows += len(memmap[np.sort(order[first:first + BATCH])])
    return rows


def updated_reads(name, plain, path, count, plain_scan_rate, plain_loop_rate, runs):
    """Table rows of the reads of a column after a commit that updated 1% of
    its rows, against the same reads without updates. The plain file gets the
    same new values, to check the reads by."""
    ds = _morvenic.open(path)
    new_values = np.memmap(plain, dtype=np.float32, mode="r+", shape=(count, WIDTH))
    for i in range(UPDATE_STEP // 2, count, UPDATE_STEP):
        ds["v"][i] = np.full(WIDTH, -i, np.float32)
        new_values[i] = -i
    ds.commit("updates")
    new_values.flush()
    assert np.array_equal(ds["v"][:], np.fromfile(plain, dtype=np.float32).reshape(-1, WIDTH))
    scan_rate = median_rate(runs, lambda: timed(lambda: ds["v"][:].nbytes))
    label = "Array(shape=[128])" if name == "array" else "list[np.float32]"
    rows = [(f'ds["v"][:] {label}, 1% updated (MB/s)', scan_rate / 1e6, plain_scan_rate / 1e6,
             "the same read without updates", 0.5)]
    if name == "array":
        view = _morvenic.open_read_only(path)
        loop_rate = median_rate(runs, lambda: timed(lambda: training_loop(view)))
        rows.append(("batches(256), in order, 1% updated (rows/s)", loop_rate, plain_loop_rate,
                     "the same loop without updates", 0.5))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of float32[128] (default 1,000,000)")
    parser.add_argument("--list-rows", type=int, default=200_000,
                        help="rows of the list[np.float32] column (default 200,000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure; the median is printed")
    parser.add_argument("--dir", help="directory for the datasets and plain files (default: a new temporary one)")
    parser.add_argument("--child", choices=["scan", "fromfile"], help=argparse.SUPPRESS)
    parser.add_argument("--dataset", help=argparse.SUPPRESS)
    parser.add_argument("--raw", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(args)
        return

    root = args.dir or tempfile.mkdtemp(prefix="morvenic-read-paths-")
    os.makedirs(root, exist_ok=True)
    rows = args.rows
    try:
        values = np.random.default_rng(7).random((rows, WIDTH), dtype=np.float32)
        array_path = os.path.join(root, "array")
        raw = os.path.join(root, "plain.f32")
        write_dataset(array_path, "array", values)
        values.tofile(raw)
        list_rows = min(args.list_rows, rows)
        list_path = os.path.join(root, "list")
        list_raw = os.path.join(root, "plain_list.f32")
        write_dataset(list_path, "list", values[:list_rows])
        values[:list_rows].tofile(list_raw)
        del values
        table = []

        memmap = np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH))
        view = _morvenic.open_read_only(array_path)
        # Warm the page cache for both files.
        view["v"][:]
        np.fromfile(raw, dtype=np.float32)

        loop_rate = median_rate(args.runs, lambda: timed(lambda: training_loop(view)))
        memmap_loop = median_rate(args.runs, lambda: timed(lambda: memmap_batches(memmap)))
        table.append(("batches(256), in order (rows/s)", loop_rate, memmap_loop, "np.array(memmap[i:i+256])", 1.0))

        shuffled = view.query("SELECT * SAMPLE BY 1 REPLACE FALSE")
        order = np.random.default_rng(3).permutation(rows)
        sample_rate = median_rate(args.runs, lambda: timed(lambda: training_loop(shuffled)))
        memmap_sample = median_rate(args.runs, lambda: timed(lambda: memmap_sorted_gathers(memmap, order)))
        table.append(("batches(256), SAMPLE BY (rows/s)", sample_rate, memmap_sample, "memmap[sorted 256 random]", 1.0))
        del shuffled

        ds = _morvenic.open(array_path)
        column = ds["v"]
        lists = [np.random.default_rng(100 + k).integers(0, rows, LIST_SIZE).tolist() for k in range(LIST_READS)]
        list_rate = median_rate(args.runs, lambda: timed(lambda: sum(len(column[idx]) for idx in lists)))
        memmap_list = median_rate(args.runs, lambda: timed(lambda: sum(len(memmap[idx]) for idx in lists)))
        table.append(('ds["v"][64 random] (rows/s)', list_rate, memmap_list, "memmap[idx]", 1.0))

        singles = np.random.default_rng(1).integers(0, rows, SINGLE_READS).tolist()
        single_rate = median_rate(args.runs, lambda: timed(lambda: sum(column[i] is not None for i in singles)))
        row_first = median_rate(args.runs, lambda: timed(lambda: sum(ds[i]["v"] is not None for i in singles)))
        memmap_single = median_rate(args.runs,
                                    lambda: timed(lambda: sum(np.array(memmap[i]) is not None for i in singles)))
        table.append(('ds["v"][i] (rows/s)', single_rate, memmap_single, "np.array(memmap[i])", 0.8))
        table.append(('ds[i]["v"] (rows/s)', row_first, memmap_single, "np.array(memmap[i])", 0.6))

        scans = [("array", column, raw, array_path, rows)]
        list_column = _morvenic.open(list_path)["v"]
        list_column[:]
        np.fromfile(list_raw, dtype=np.float32)
        scans.append(("list", list_column, list_raw, list_path, list_rows))
        memory = []
        plain_scan_rates = {}
        for name, scanned, plain, path, count in scans:
            scan_rate = median_rate(args.runs, lambda: timed(lambda: scanned[:].nbytes))
            plain_scan_rates[name] = scan_rate
            fromfile_rate = median_rate(args.runs,
                                        lambda: timed(lambda: np.fromfile(plain, dtype=np.float32).nbytes))
            label = "Array(shape=[128])" if name == "array" else "list[np.float32]"
            table.append((f'ds["v"][:] {label} (MB/s)', scan_rate / 1e6, fromfile_rate / 1e6, "np.fromfile", 1.0))
            data_bytes = count * WIDTH * 4
            ours = statistics.median(read_memory("scan", path, plain, count) for _ in range(args.runs))
            theirs = statistics.median(read_memory("fromfile", path, plain, count) for _ in range(args.runs))
            memory.append((f'ds["v"][:] {label} peak / data', ours / data_bytes, theirs / data_bytes))
        scanned_files = [(name, plain, path, count) for name, _, plain, path, count in scans]
        del memmap, column, ds, list_column, view, scans

        for name, plain, path, count in scanned_files:
            table.extend(updated_reads(name, plain, path, count, plain_scan_rates[name], loop_rate, args.runs))

        query_path = os.path.join(root, "query")
        ids, xs = write_query_dataset(query_path, rows)
        ids_raw = os.path.join(root, "plain_ids.i64")
        ids.tofile(ids_raw)
        ids_memmap = np.memmap(ids_raw, dtype=np.int64, mode="r")
        positions = np.flatnonzero(xs > 0.5)
        query_ds = _morvenic.open_read_only(query_path)
        result = query_ds.query("SELECT * WHERE x > 0.5")
        assert len(result) == len(positions)
        result_rate = median_rate(args.runs, lambda: timed(lambda: len(result["id"][:])))
        gather_rate = median_rate(args.runs, lambda: timed(lambda: len(ids_memmap[positions])))
        # Shown beside the others, with no goal of its own: the query paths'
        # goals are measured against DuckDB in bench/query_paths.py.
        table.append(("query result id[:] (rows/s)", result_rate, gather_rate, "memmap[positions]", None))

        print(f"{rows:,} rows of float32[{WIDTH}] ({rows * WIDTH * 4 / 1e6:,.0f} MB), list column {list_rows:,} rows, "
              f"median of {args.runs} runs")
        print(f"{'case':<44} {'morvenic':>14} {'numpy':>14}  {'ratio':>7}  {'goal':>6}  baseline")
        for name, ours, theirs, baseline, goal in table:
            goal_text = "-" if goal is None else f"{goal:.1f}x"
            print(f"{name:<44} {ours:>14,.1f} {theirs:>14,.1f}  {ours / theirs:>6.3f}x  {goal_text:>6}  {baseline}")
        for name, ours, theirs in memory:
            print(f"{name:<44} {ours:>13.2f}x {theirs:>13.2f}x  {'':>7}  {'':>6}  np.fromfile; goal: at most 1.1x")
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
