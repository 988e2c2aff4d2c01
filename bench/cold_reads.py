"""First reads of a dataset whose files are not in the page cache, and the
training loop over batches of several columns, next to numpy doing the same.

    PYTHONPATH=build /usr/bin/python3 bench/cold_reads.py [--rows N] [--runs 3] [--dir D]

Every cold run is a fresh process, so that no open file or mapping of an
earlier run serves it, and starts its read as its anchor does: the files
out of the page cache and the memory it fills just touched
(`bench_support.run_cold_child`). Prints one table:
- `ds["v"][:]` of a float32[128] column against np.fromfile of the same bytes;
- `open_read_only(p).batches(256)` over that column against
  np.array(memmap[i:i+256]) copies;
- warm, the same two reads, so that a change for the first read is seen not
  to cost the later ones;
- warm, `batches(256)` over four columns (float32[128], int64, float32, str)
  against numpy copying each column's 256 rows and a list of 256 strings.
Cold figures are the median of 5 fresh processes per side (--cold-runs),
which the goal is judged on, and the lowest of them.

Not a test: it prints figures and never fails on them.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import run_cold_child, wait_for_go  # noqa: E402

WIDTH = 128
BATCH = 256
APPEND_ROWS = 50_000


def words(rows):
    stems = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
    return [f"{stems[i % 8]}{i}" for i in range(rows)]


def write_datasets(root, rows):
    rng = np.random.default_rng(7)
    vectors = os.path.join(root, "vectors")
    wide = os.path.join(root, "wide")
    raw = os.path.join(root, "plain.f32")
    for path in (vectors, wide):
        shutil.rmtree(path, ignore_errors=True)
    ds = _morvenic.create(vectors, schema={"v": _morvenic.types.Array("float32", shape=[WIDTH])})
    wds = _morvenic.create(wide, schema={"v": _morvenic.types.Array("float32", shape=[WIDTH]), "label": np.int64,
                                         "x": np.float32, "t": str})
    with open(raw, "wb") as out:
        for first in range(0, rows, APPEND_ROWS):
            n = min(APPEND_ROWS, rows - first)
            v = rng.random((n, WIDTH), dtype=np.float32)
            v.tofile(out)
            ds.append({"v": v})
            wds.append({"v": v, "label": np.arange(first, first + n, dtype=np.int64),
                        "x": rng.random(n, dtype=np.float32), "t": words(n)})
    ds.commit("bench")
    wds.commit("bench")
    del ds, wds
    return vectors, wide, raw


def training_loop(view, columns=("v",)):
    rows = 0
    for batch in view.batches(BATCH):
        rows += len(batch[columns[0]])
    return rows


def memmap_batches(memmap):
    rows = 0
    for first in range(0, len(memmap), BATCH):
        rows += len(np.array(memmap[first:first + BATCH]))
    return rows


def thread_times():
    """Per thread of this process: (name, ms on a CPU, ms runnable but waiting for one)."""
    times = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/self/task/{task}/schedstat") as f:
                on_cpu, waiting = (int(v) / 1e6 for v in f.read().split()[:2])
        except OSError:
            continue
        times[task] = (name, on_cpu, waiting)
    return times


def where_time_went(before, after, wall_ms):
    """The busiest threads of a run: on a CPU, waiting for one, and blocked
    (on the disk, a lock or a wakeup), in ms of the run's wall time."""
    parts = []
    for task, (name, on_cpu, waiting) in after.items():
        _, cpu0, wait0 = before.get(task, (name, 0.0, 0.0))
        cpu, wait = on_cpu - cpu0, waiting - wait0
        if cpu > 0.05 * wall_ms:
            parts.append((cpu, f"{name}: cpu {cpu:.0f} runnable {wait:.0f} blocked {max(wall_ms - cpu - wait, 0):.0f}"))
    return f"wall {wall_ms:.0f} ms; " + "; ".join(p for _, p in sorted(parts, reverse=True))


def child(case, dataset, raw, rows):
    """One cold read in this fresh process; prints its rate and where the
    time of its busiest threads went."""
    if case == "scan":
        column = _morvenic.open_read_only(dataset)["v"]
        wait_for_go()
        before = thread_times()
        start = time.perf_counter()
        units = column[:].nbytes
    elif case == "fromfile":
        wait_for_go()
        before = thread_times()
        start = time.perf_counter()
        units = np.fromfile(raw, dtype=np.float32).nbytes
    elif case == "loop":
        view = _morvenic.open_read_only(dataset)
        wait_for_go()
        before = thread_times()
        start = time.perf_counter()
        units = training_loop(view)
    else:
        memmap = np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH))
        wait_for_go()
        before = thread_times()
        start = time.perf_counter()
        units = memmap_batches(memmap)
    wall = time.perf_counter() - start
    print(json.dumps([units / wall, where_time_went(before, thread_times(), wall * 1000)]))


def cold_rate(case, dataset, raw, rows):
    """The rate of one cold read in a fresh process, and where its time went."""
    # The page cache and the output of a read each take the raw file's bytes.
    rate, note = run_cold_child([sys.executable, __file__, "--child", case, "--dataset", dataset, "--raw", raw,
                                 "--rows", str(rows)], [dataset, raw], 2 * os.path.getsize(raw))
    return rate, note


def warm_rate(runs, body):
    rates = []
    for _ in range(runs):
        start = time.perf_counter()
        units = body()
        rates.append(units / (time.perf_counter() - start))
    return statistics.median(rates)


def numpy_wide_batches(v, label, x, texts):
    rows = 0
    for first in range(0, len(v), BATCH):
        end = first + BATCH
        batch = {"v": np.array(v[first:end]), "label": np.array(label[first:end]), "x": np.array(x[first:end]),
                 "t": list(texts[first:end])}
        rows += len(batch["v"])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows (default 1,000,000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per warm figure")
    parser.add_argument("--cold-runs", type=int, default=5,
                        help="fresh processes per side and cold figure (default 5: the goal is on their median)")
    parser.add_argument("--dir", help="directory for the datasets (default: a new temporary one)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--dataset", help=argparse.SUPPRESS)
    parser.add_argument("--raw", help=argparse.SUPPRESS)
    parser.add_argument("--only", help="cold, warm or wide (default: all)")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.dataset, args.raw, args.rows)
        return
    root = args.dir or tempfile.mkdtemp(prefix="morvenic-cold-reads-", dir=os.environ.get("BENCH_DIR"))
    os.makedirs(root, exist_ok=True)
    rows = args.rows
    try:
        vectors, wide, raw = write_datasets(root, rows)
        table = []
        slow_notes = []

        def row(name, ours, theirs, anchor, goal):
            table.append((name, ours, theirs, anchor, goal))

        if args.only in (None, "cold"):
            for label, case, anchor_case, anchor, scale in (
                    ('cold ds["v"][:] (MB/s)', "scan", "fromfile", "np.fromfile", 1e6),
                    ("cold batches(256) (rows/s)", "loop", "memmap", "np.array(memmap[i:i+256])", 1.0)):
                ours, theirs, notes = [], [], []
                for run in range(args.cold_runs):
                    # Which side goes first alternates, so that neither
                    # always follows the other's process.
                    first, second = (case, anchor_case) if run % 2 == 0 else (anchor_case, case)
                    got = {first: cold_rate(first, vectors, raw, rows), second: cold_rate(second, vectors, raw, rows)}
                    ours.append(got[case][0] / scale)
                    theirs.append(got[anchor_case][0] / scale)
                    notes += [got[case], got[anchor_case]]
                row(label + " median", statistics.median(ours), statistics.median(theirs), anchor, 0.9)
                row(label + " lowest", min(ours), min(theirs), anchor, 0.9)
                # The slowest run of each side, with where its time went: a
                # run whose threads were mostly runnable was short of CPUs,
                # one mostly blocked waited for the disk (or a lock).
                for name, side in ((label, notes[0::2]), (anchor, notes[1::2])):
                    slow_notes.append(f"slowest {name}: " + min(side)[1])
        if args.only in (None, "warm"):
            column = _morvenic.open_read_only(vectors)["v"]
            column[:]
            np.fromfile(raw, dtype=np.float32)
            row('warm ds["v"][:] (MB/s)', warm_rate(args.runs, lambda: column[:].nbytes) / 1e6,
                warm_rate(args.runs, lambda: np.fromfile(raw, dtype=np.float32).nbytes) / 1e6, "np.fromfile", 1.0)
            view = _morvenic.open_read_only(vectors)
            memmap = np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH))
            row("warm batches(256) (rows/s)", warm_rate(args.runs, lambda: training_loop(view)),
                warm_rate(args.runs, lambda: memmap_batches(memmap)), "np.array(memmap[i:i+256])", 1.0)
            del column, view, memmap
        if args.only in (None, "wide"):
            wview = _morvenic.open_read_only(wide)
            memmap = np.memmap(raw, dtype=np.float32, mode="r", shape=(rows, WIDTH))
            label = np.arange(rows, dtype=np.int64)
            x = np.random.default_rng(1).random(rows, dtype=np.float32)
            texts = words(rows)
            first = next(iter(wview.batches(BATCH)))
            assert sorted(first) == ["label", "t", "v", "x"], sorted(first)
            training_loop(wview)
            row("warm batches(256), 4 columns (rows/s)", warm_rate(args.runs, lambda: training_loop(wview)),
                warm_rate(args.runs, lambda: numpy_wide_batches(memmap, label, x, texts)),
                "numpy per-column copies + list of str", 1.0)
        width = max(len(r[0]) for r in table)
        print(f"{'path':<{width}}  {'ours':>12}  {'anchor':>12}  {'ratio':>6}  goal  anchor")
        for name, ours, theirs, anchor, goal in table:
            print(f"{name:<{width}}  {ours:>12.4g}  {theirs:>12.4g}  {ours / theirs:>6.2f}  {goal:>4}  {anchor}")
        for note in slow_notes:
            print(note)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
